#!/usr/bin/env bash
# KorvexSetup-<version>.msi installed under Wine's msiexec, on a fresh prefix
# of its own: silent install, everything read back (install_check_test.exe),
# upgrade to a newer package, downgrade refused, silent uninstall leaving
# nothing behind.
#
#   install_test.sh PREFIX CHECK_EXE PACKAGE VERSION NEWER_PACKAGE NEWER_VERSION [HOST32_EXE]
#
# The installed host tool, KorvexCheck.exe, must find the installed driver
# through HKLM\SOFTWARE\ASIO and create it through COM, as a host does.
# HOST32_EXE is the x86 korvex-sim.exe, a 32-bit host: the same through the
# 32-bit view, from the x86 DLL under Program Files (x86). A machine that
# cannot run 32-bit programs skips that step and says so.
#
# Every Wine command gets </dev/null and writes to a file: Wine's helper
# processes inherit the standard streams of whoever starts them, and CTest
# reads ours through a pipe. The files are shown afterwards.
set -u
[ $# -ge 6 ] && [ $# -le 7 ] || { echo "usage: install_test.sh PREFIX CHECK_EXE PACKAGE VERSION NEWER_PACKAGE NEWER_VERSION [HOST32_EXE]" >&2; exit 2; }
host32=${7:+$(realpath "$7")}
prefix=$(realpath -m "$1") check=$(realpath "$2")
old_msi=$(realpath "$3") old_version=$4
new_msi=$(realpath "$5") new_version=$6

WINE=${KORVEX_WINE:-/usr/lib/wine/wine64}
WINE32=${KORVEX_WINE32:-/usr/lib/wine/wine}
WINESERVER=${KORVEX_WINESERVER:-/usr/lib/wine/wineserver}
export WINEPREFIX=$prefix WINEDEBUG=-all
logs=$prefix.logs

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
step() { echo; echo "--- $* ($((SECONDS - started)) s)"; }
started=$SECONDS

winpath() { echo "Z:${1//\//\\}"; }

# Runs a Wine program with its output in $logs/<name>.out; returns its exit
# code (a Windows exit code's low byte).
wine_run() {
  local name=$1
  shift
  "$WINE" "$@" </dev/null >"$logs/$name.out" 2>&1
}

stop_server() { "$WINESERVER" -k </dev/null >/dev/null 2>&1; "$WINESERVER" -w </dev/null >/dev/null 2>&1; }
trap stop_server EXIT
trap "exit 1" TERM INT

# msiexec with a verbose log; expected exit code as the first argument.
msiexec() {
  local name=$1 expected=$2
  shift 2
  wine_run "$name" msiexec "$@" /qn /l*v "$(winpath "$logs/$name.msilog")"
  local rc=$?
  if [ "$rc" -eq "$expected" ]; then pass "msiexec $* exited $rc"
  else fail "msiexec $* exited $rc, expected $expected (log $logs/$name.msilog)"; fi
}

# install_check_test with a filter; its output is shown.
check() {
  local name=$1
  shift
  wine_run "$name" "$check" "$@"
  local rc=$?
  sed 's/^/    /' "$logs/$name.out"
  [ "$rc" -eq 0 ] && pass "$name" || fail "$name (exit $rc)"
}

program_files=$prefix/drive_c/Program\ Files
installed=$program_files/SAVANTIX/Lyrenta\ Vazozo
program_files_x86=$prefix/drive_c/Program\ Files\ \(x86\)
installed_x86=$program_files_x86/SAVANTIX/Lyrenta\ Vazozo

# The installed files are byte for byte those of the given package.
same_files_as() {
  local msi=$1 unpacked=$logs/unpacked-$(basename "$1")
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  msiextract -C "$unpacked" "$msi" >/dev/null 2>&1 || { fail "msiextract $msi"; return; }
  local name
  for name in KorvexASIO.dll KorvexS.exe KorvexCheck.exe; do
    if cmp -s "$installed/$name" "$unpacked/SAVANTIX/Lyrenta Vazozo/$name"; then
      pass "installed $name is the one of $(basename "$msi")"
    else
      fail "installed $name is not the one of $(basename "$msi")"
    fi
  done
  if cmp -s "$installed_x86/KorvexASIO.dll" "$unpacked/Program Files/SAVANTIX/Lyrenta Vazozo/KorvexASIO.dll"; then
    pass "installed x86 KorvexASIO.dll (Program Files (x86)) is the one of $(basename "$msi")"
  else
    fail "installed x86 KorvexASIO.dll (Program Files (x86)) is not the one of $(basename "$msi")"
  fi
}

# A host finds the installed driver through HKLM\SOFTWARE\ASIO and creates it
# through COM: KorvexCheck.exe or korvex-sim.exe probe, of either
# architecture. No card here: "not present", the verdict with its next step,
# exit status 1.
host_probe() {
  local name=$1 exe=$2 loader=$3 rc
  "$loader" "$exe" probe --driver "SAVANTIX Lyrenta Vazozo" </dev/null >"$logs/$name.out" 2>&1
  rc=$?
  sed 's/^/    /' "$logs/$name.out"
  if [ "$rc" -eq 1 ] && grep -q "SAVANTIX Lyrenta Vazozo not present" "$logs/$name.out" &&
     grep -q "^Card            NOT FOUND" "$logs/$name.out" && grep -q "^Next step " "$logs/$name.out"; then
    pass "$name: $(basename "$exe") probe found the installed driver and created it (no card: NOT FOUND, next step, exit 1)"
  else
    fail "$name: $(basename "$exe") probe of the installed driver (exit $rc)"
  fi
}

# The installed KorvexCheck.exe with its arguments; output in $logs/<name>.out,
# shown; sets $rc.
korvex_check() {
  local name=$1
  shift
  wine_run "$name" "$installed/KorvexCheck.exe" "$@"
  rc=$?
  sed 's/^/    /' "$logs/$name.out"
}
has() { grep -qF -- "$2" "$logs/$1.out"; }

reg_add() { wine_run reg-add reg add "$@" /f || fail "reg add $*"; }
reg_has() { wine_run reg-query reg query "$1"; }

other_clsid='{3F8B2C11-6D4A-4E27-9A0B-5C1D2E3F4A5B}'
other_name='AAA Other Maker Test Driver'
simcard_clsid='{7C1E5A3D-9B42-4F0E-8D61-2A5C3B9E0F14}'
simcard_name='SAVANTIX Lyrenta Simulated Card'
ours_clsid='{029A27F2-F2C8-4892-A690-C710D91F32B0}'

# KorvexCheck.exe beside another maker's driver, registered under a name that
# sorts first: probe opens ours, found by its class, and names it; stream
# runs through the other driver when named, judged from the host's side.
check_tool_beside_others() {
  [ -n "${KORVEX_OTHER_DRIVER:-}" ] || { fail "KORVEX_OTHER_DRIVER is not set"; return; }
  local other
  other=$(winpath "$(realpath "$KORVEX_OTHER_DRIVER")")
  reg_add "HKLM\\SOFTWARE\\Classes\\CLSID\\$other_clsid\\InprocServer32" /ve /d "$other"
  reg_add "HKLM\\SOFTWARE\\Classes\\CLSID\\$other_clsid\\InprocServer32" /v ThreadingModel /d Apartment
  reg_add "HKLM\\SOFTWARE\\ASIO\\$other_name" /v CLSID /d "$other_clsid"
  reg_add "HKLM\\SOFTWARE\\ASIO\\$other_name" /v Description /d "another maker's driver"

  korvex_check check-help --help
  if [ "$rc" -eq 0 ] && has check-help "Usage: KorvexCheck <command>" && ! grep -qiE "korvex-sim|service|simulat" "$logs/check-help.out"; then
    pass "KorvexCheck --help: its own name and help, nothing of the simulator"
  else
    fail "KorvexCheck --help (exit $rc)"
  fi

  korvex_check check-probe-beside probe
  if [ "$rc" -eq 1 ] && has check-probe-beside "HKLM\\SOFTWARE\\ASIO\\SAVANTIX Lyrenta Vazozo (found by its class among" &&
     has check-probe-beside "CLSID $ours_clsid" && has check-probe-beside "Opened          the SAVANTIX Lyrenta Vazozo driver" &&
     has check-probe-beside "Card            NOT FOUND" && has check-probe-beside "Next step"; then
    pass "KorvexCheck probe with '$other_name' registered first: opened ours by its class, named it; no card: NOT FOUND, next step, exit 1"
  else
    fail "KorvexCheck probe beside another maker's driver (exit $rc)"
  fi

  korvex_check check-stream-other stream --driver "$other_name" --seconds 2 --play 0,1
  if [ "$rc" -eq 0 ] && has check-stream-other "Opened          a driver of another class" &&
     has check-stream-other "none missing" && has check-stream-other "outputReady accepted" &&
     has check-stream-other "(within one half): right" && has check-stream-other "latencies reported: in 512, out 512"; then
    pass "KorvexCheck stream through another driver: judged from the host's side (callbacks, position, outputReady, latencies)"
  else
    fail "KorvexCheck stream through another driver (exit $rc)"
  fi

  # Bad input: a clear error and exit status 2 before anything is opened.
  local args
  for args in "probe --driver=" "probe --model six" "stream --play 9" "stream --seconds 0" "loopback --buffer 0" "nonsense"; do
    # shellcheck disable=SC2086
    korvex_check check-bad $args
    if [ "$rc" -eq 2 ] && [ -s "$logs/check-bad.out" ] && ! has check-bad "Driver object"; then
      pass "KorvexCheck $args: refused, exit 2: $(head -n 1 "$logs/check-bad.out" | tr -d '\r')"
    else
      fail "KorvexCheck $args: exit $rc"
    fi
  done

}

# Another maker's driver outlives our removal; then it goes too.
other_driver_survives_removal() {
  if reg_has "HKLM\\SOFTWARE\\ASIO\\$other_name"; then
    pass "another maker's entry under HKLM\\SOFTWARE\\ASIO is still there after the removal"
  else
    fail "the removal took another maker's entry under HKLM\\SOFTWARE\\ASIO"
  fi
  wine_run reg-delete reg delete "HKLM\\SOFTWARE\\ASIO\\$other_name" /f
  wine_run reg-delete reg delete "HKLM\\SOFTWARE\\Classes\\CLSID\\$other_clsid" /f
}

# The simulated card registered with regsvr32 beside the installed driver:
# both entries listed, each created by its own class; regsvr32 /u takes away
# its own keys only.
simcard_beside_installed() {
  [ -n "${KORVEX_SIMCARD_DLL:-}" ] || { fail "KORVEX_SIMCARD_DLL is not set"; return; }
  local dll
  dll=$(winpath "$(realpath "$KORVEX_SIMCARD_DLL")")
  wine_run regsvr32 regsvr32 /s "$dll"
  rc=$?
  [ "$rc" -eq 0 ] && pass "regsvr32 KorvexASIO-simcard.dll" || fail "regsvr32 KorvexASIO-simcard.dll (exit $rc)"
  wine_run asio-keys reg query "HKLM\\SOFTWARE\\ASIO"
  sed 's/^/    /' "$logs/asio-keys.out"
  if has asio-keys "SOFTWARE\\ASIO\\SAVANTIX Lyrenta Vazozo" && has asio-keys "SOFTWARE\\ASIO\\$simcard_name"; then
    pass "both listed under HKLM\\SOFTWARE\\ASIO"
  else
    fail "HKLM\\SOFTWARE\\ASIO does not list both drivers"
  fi
  korvex_check check-probe-simcard probe --driver "$simcard_name"
  if [ "$rc" -eq 0 ] && has check-probe-simcard "CLSID $simcard_clsid" && has check-probe-simcard "Card            PRESENT"; then
    pass "KorvexCheck probe --driver '$simcard_name': created by its own class, the simulated card present"
  else
    fail "KorvexCheck probe of the simulated card (exit $rc)"
  fi
  korvex_check check-probe-ours probe
  if has check-probe-ours "CLSID $ours_clsid" && has check-probe-ours "Card            NOT FOUND"; then
    pass "KorvexCheck probe still opens the installed driver by its class"
  else
    fail "KorvexCheck probe with the simulated card registered (exit $rc)"
  fi
  KORVEX_SIMCARD_MODEL=nine wine_run check-bad-setting "$installed/KorvexCheck.exe" probe --driver "$simcard_name"
  rc=$?
  sed 's/^/    /' "$logs/check-bad-setting.out"
  if [ "$rc" -eq 1 ] && has check-bad-setting "KORVEX_SIMCARD_MODEL=nine: not one of pico, six, duo0, duo, eight"; then
    pass "KORVEX_SIMCARD_MODEL=nine refused: no card, the reason in the driver's message"
  else
    fail "a bad KORVEX_SIMCARD_MODEL (exit $rc)"
  fi
  wine_run regsvr32-u regsvr32 /u /s "$dll"
  rc=$?
  [ "$rc" -eq 0 ] && pass "regsvr32 /u KorvexASIO-simcard.dll" || fail "regsvr32 /u KorvexASIO-simcard.dll (exit $rc)"
  if reg_has "HKLM\\SOFTWARE\\ASIO\\$simcard_name" || reg_has "HKLM\\SOFTWARE\\Classes\\CLSID\\$simcard_clsid"; then
    fail "regsvr32 /u left the simulated card's keys"
  else
    pass "regsvr32 /u removed the simulated card's entry and class"
  fi
  if reg_has "HKLM\\SOFTWARE\\ASIO\\SAVANTIX Lyrenta Vazozo" && reg_has "HKLM\\SOFTWARE\\Classes\\CLSID\\$ours_clsid\\InprocServer32"; then
    pass "the installed driver's entry and class are still there"
  else
    fail "regsvr32 /u of the simulated card took the installed driver's keys"
  fi
}

# Wine's 32-bit loader is a 32-bit Linux program; some kernels do not run those.
runs_32bit() { "$WINE32" --version </dev/null >/dev/null 2>&1; [ $? -ne 126 ]; }

service_pid() { sed -n 's/.*service KorvexS: state 4 pid \([0-9]*\).*/\1/p' "$logs/$1.out"; }

step "fresh prefix $prefix"
stop_server
rm -rf "$prefix" "$logs"
mkdir -p "$logs"
WINEDLLOVERRIDES='mscoree=d;mshtml=d' wine_run wineboot wineboot -i
"$WINESERVER" -w </dev/null >/dev/null 2>&1
[ -f "$prefix/system.reg" ] || { fail "wineboot -i did not create the prefix"; exit 1; }
# One server for the whole test; the services live as long as it does.
"$WINESERVER" -p </dev/null >/dev/null 2>&1
wine_run wineboot-session wineboot

step "install $old_version"
msiexec install-old 0 /i "$(winpath "$old_msi")"
check installed-old --gtest_filter='Installed.*:AsioHost.*' "$old_version"
same_files_as "$old_msi"
old_pid=$(service_pid installed-old)
host_probe host-probe "$installed/KorvexCheck.exe" "$WINE"

step "KorvexCheck beside another maker's driver"
check_tool_beside_others

step "the simulated card beside the installed driver"
simcard_beside_installed
if [ -n "$host32" ]; then
  if runs_32bit; then
    host_probe host32-probe "$host32" "$WINE32"
  else
    echo "SKIPPED: the 32-bit host's probe: this machine does not run 32-bit programs ($WINE32: exec format error)"
  fi
fi

step "upgrade to $new_version"
msiexec upgrade 0 /i "$(winpath "$new_msi")"
check upgraded --gtest_filter='Installed.*:AsioHost.*' "$new_version"
same_files_as "$new_msi"
new_pid=$(service_pid upgraded)
if [ -n "$old_pid" ] && [ -n "$new_pid" ] && [ "$old_pid" != "$new_pid" ]; then
  pass "service restarted by the upgrade (pid $old_pid, now $new_pid)"
else
  fail "service not restarted by the upgrade (pid '$old_pid', then '$new_pid')"
fi

step "downgrade to $old_version refused"
# ERROR_INSTALL_FAILURE 1603; the shell sees its low byte.
msiexec downgrade $((1603 % 256)) /i "$(winpath "$old_msi")"
# Wine's log leaves out the launch condition's text; it shows which
# condition refused: the newer product found by the upgrade table.
grep -q '^Property(S): WIX_DOWNGRADE_DETECTED = {' "$logs/downgrade.msilog" \
  && pass "refused because the newer product was detected ($(sed -n 's/^Property(S): WIX_DOWNGRADE_DETECTED = //p' "$logs/downgrade.msilog" | tr -d '\r'))" \
  || fail "WIX_DOWNGRADE_DETECTED not set in $logs/downgrade.msilog"
check after-downgrade --gtest_filter='Installed.*' "$new_version"
same_files_as "$new_msi"

step "uninstall"
msiexec uninstall 0 /x "$(winpath "$new_msi")"
check removed --gtest_filter='Removed.*'
other_driver_survives_removal
for folder in "$program_files/SAVANTIX" "$program_files_x86/SAVANTIX"; do
  if [ -e "$folder" ]; then
    fail "left behind: $(find "$folder" | tr '\n' ' ')"
  else
    pass "nothing at ${folder#"$prefix/drive_c/"}"
  fi
done

step "done"
stop_server
echo "wall time $((SECONDS - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs in $logs"
  exit 1
fi
# The prefix is several hundred megabytes and of no use once the test passed.
rm -rf "$prefix"
echo "all checks passed"
