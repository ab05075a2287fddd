#!/usr/bin/env bash
# The Wine side of the Windows tests: one prefix per build directory and one
# persistent Wine server for a whole test run.
#
#   wine-env.sh setup PREFIX          create PREFIX if needed, start the server
#   wine-env.sh stop PREFIX           stop the server (and every Wine process
#                                     of PREFIX)
#   wine-env.sh run PREFIX EXE ARGS   run a Windows program (the CTest emulator);
#                                     a 32-bit image (PE32, i386) runs under
#                                     the 32-bit loader, in the same prefix
#
# Wine's 32-bit loader is a 32-bit Linux program. Where the kernel refuses
# those, and a private binfmt_misc instance can be made (i386-namespace.sh)
# and qemu's emulator of i386 is there (.ci/install-qemu-i386.sh), every
# command of a prefix (its server, wineboot and the tests) runs in such a
# namespace, where each i386 program goes through the emulator while the
# server and the 64-bit side stay native. Real time does not hold there: a
# test whose verdict is real time (KORVEX_REALTIME_VERDICT=1) is skipped
# with that reason. Without either, a 32-bit program is skipped.
#
# Everything that may leave a Wine process behind (the server, wineboot and
# the helpers it starts) runs with stdin, stdout and stderr detached: those
# processes inherit whatever they are started with, and a caller that reads a
# pipe (CTest does) would otherwise wait for them for ever.
#
# Environment: KORVEX_WINE (default /usr/lib/wine/wine64), KORVEX_WINE32
# (default /usr/lib/wine/wine), KORVEX_WINESERVER (default
# /usr/lib/wine/wineserver), KORVEX_QEMU_I386 (default
# ~/.cache/korvex/qemu/qemu-i386), WINEDEBUG (default -all).
set -u

WINE=${KORVEX_WINE:-/usr/lib/wine/wine64}
WINE32=${KORVEX_WINE32:-/usr/lib/wine/wine}
WINESERVER=${KORVEX_WINESERVER:-/usr/lib/wine/wineserver}
QEMU_I386=${KORVEX_QEMU_I386:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex/qemu/qemu-i386}
I386_NAMESPACE=$(dirname "${BASH_SOURCE[0]}")/i386-namespace.sh
export WINEDEBUG=${WINEDEBUG:--all}

die() { echo "wine-env.sh: $*" >&2; exit 1; }

usage() { die "usage: wine-env.sh setup|stop PREFIX | run PREFIX EXE [ARGS...]"; }

detached() { "$@" </dev/null >/dev/null 2>&1; }

# The loader for a program: Wine's 64-bit loader does not start a 32-bit
# image. A PE file's machine field (after "PE\0\0", at the offset stored at
# 0x3C) is 014c for i386.
loader_for() {
  local file=$1 offset machine
  [ -f "$file" ] || { echo "$WINE"; return; }
  offset=$(od -An -tu4 -j60 -N4 "$file" 2>/dev/null | tr -d ' ')
  machine=$(od -An -tx2 -j$((${offset:-0} + 4)) -N2 "$file" 2>/dev/null | tr -d ' ')
  if [ "$machine" = 014c ]; then echo "$WINE32"; else echo "$WINE"; fi
}

# Raised whenever configure_prefix changes, so that existing prefixes are
# configured again.
PREFIX_SETTINGS=2

prefix_ready() { [ "$(cat "$WINEPREFIX/.korvex-ready" 2>/dev/null)" = "$PREFIX_SETTINGS" ]; }

configure_prefix() {
  # Headless windows: without this CreateWindowExW returns NULL.
  detached "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f ||
    die "could not set the null graphics driver in $WINEPREFIX"
  # A crashing program gets a backtrace on stderr and ends, instead of
  # waiting for ever on a crash dialog nobody sees.
  detached "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f ||
    die "could not turn off the crash dialog in $WINEPREFIX"
}

# Creates (or finishes configuring) the prefix.
prepare_prefix() {
  [ -x "$WINE" ] || die "no Wine loader at $WINE (install wine64)"
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Serialise concurrent first uses of the same prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if ! prefix_ready; then
    # The waits below need a server that ends by itself: stop one left
    # running for an older configuration of this prefix.
    if [ -d "$WINEPREFIX" ]; then
      detached "$WINESERVER" -k
      detached "$WINESERVER" -w
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      rm -rf "$WINEPREFIX"
      echo "wine-env.sh: creating $WINEPREFIX" >&2
      # No Mono or Gecko installers in a new prefix.
      WINEDLLOVERRIDES='mscoree=d;mshtml=d' detached "$WINE" wineboot -i
      detached "$WINESERVER" -w
      [ -f "$WINEPREFIX/system.reg" ] || die "wineboot -i did not create $WINEPREFIX"
    fi
    configure_prefix
    detached "$WINESERVER" -w
    echo "$PREFIX_SETTINGS" >"$WINEPREFIX/.korvex-ready"
  fi
  flock -u 9
  exec 9>&-
}

# Starts a persistent server unless one already serves the prefix, then the
# prefix's own processes (services, explorer), so that no test program is the
# one that starts them with its own stdio. A server started here lives for
# LINGER seconds after its last client ("" = until stopped).
start_server() {
  local linger=$1 rc
  detached "$WINESERVER" -p"$linger"
  rc=$?
  case $rc in
    0) detached "$WINE" wineboot ;;
    2) ;;  # a server is already running for this prefix
    *) die "wineserver -p failed ($rc)" ;;
  esac
}

# How this machine runs Wine's 32-bit loader: native, qemu (inside the
# namespace, or to be re-entered into one), or none (with the reason on
# stdout after "none ").
i386_mode() {
  if [ "${KORVEX_I386_MODE:-}" = qemu ]; then echo qemu; return; fi
  [ -x "$WINE32" ] || { echo "none: no 32-bit Wine loader at $WINE32"; return; }
  "$WINE32" --version </dev/null >/dev/null 2>&1
  [ $? -eq 126 ] || { echo native; return; }
  local refused="this machine does not run 32-bit programs ($WINE32: exec format error)"
  [ -x "$QEMU_I386" ] || { echo "none: $refused and no emulator at $QEMU_I386 (.ci/install-qemu-i386.sh)"; return; }
  "$I386_NAMESPACE" probe || { echo "none: $refused and no private binfmt_misc namespace (Linux 6.7 or later)"; return; }
  echo emulate
}

[ $# -ge 2 ] || usage
cmd=$1
export WINEPREFIX=$(realpath -m "$2")
shift 2

# A prefix whose 32-bit side is emulated: every command of it runs in the
# namespace, so that whatever Wine starts there (wineboot's programs, the
# services) reaches the emulator too. Only the x86 tier's prefixes have a
# 32-bit side that runs (KORVEX_WINE_I386=1, set by the x86 toolchain's
# tests); a run of a 32-bit image asks for it as well.
needs_i386() {
  [ "${KORVEX_WINE_I386:-}" = 1 ] && return 0
  [ "$cmd" = run ] && [ "$(loader_for "$1")" = "$WINE32" ]
}
if [ "${KORVEX_I386_MODE:-}" != qemu ] && needs_i386 "${1:-}"; then
  mode=$(i386_mode)
  if [ "$mode" = emulate ]; then
    exec "$I386_NAMESPACE" emulate "$QEMU_I386" -- "${BASH_SOURCE[0]}" "$cmd" "$WINEPREFIX" "$@"
  fi
fi

case $cmd in
  setup)
    [ $# -eq 0 ] || usage
    prefix_ready || prepare_prefix
    start_server ""
    # Fail here, not in every test, when the prefix cannot run a program.
    detached "$WINE" cmd /c exit 0 || die "Wine cannot run a program in $WINEPREFIX"
    echo "wine-env.sh: Wine server up for $WINEPREFIX"
    ;;
  stop)
    [ $# -eq 0 ] || usage
    if [ -d "$WINEPREFIX" ]; then
      detached "$WINESERVER" -k
      detached "$WINESERVER" -w
    fi
    echo "wine-env.sh: Wine server stopped for $WINEPREFIX"
    ;;
  run)
    [ $# -ge 1 ] || usage
    # Outside CTest's fixture (a test run by hand, a single test): make the
    # prefix and a server that ends by itself a minute after the last program.
    prefix_ready || prepare_prefix
    start_server 60
    loader=$(loader_for "$1")
    # A 32-bit program that this machine can neither run nor emulate is not
    # run at all, which a test reports as skipped; under emulation neither is
    # one whose verdict is real time.
    if [ "$loader" = "$WINE32" ]; then
      mode=$(i386_mode)
      case $mode in
        none:*)
          echo "wine-env.sh: skipped: ${mode#none: }" >&2
          exit 77
          ;;
        qemu)
          if [ "${KORVEX_REALTIME_VERDICT:-}" = 1 ]; then
            echo "wine-env.sh: skipped: a real-time verdict, and real time does not hold under qemu's emulation of i386 (the kernel refuses 32-bit programs)" >&2
            exit 77
          fi
          ;;
      esac
    fi
    exec "$loader" "$@"
    ;;
  *)
    usage
    ;;
esac
