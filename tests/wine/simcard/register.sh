#!/usr/bin/env bash
# Registers KorvexASIO-simcard.dll in the build's Wine prefix as a host finds
# a driver, under its own class and its own entry, beside any other driver:
# HKLM\SOFTWARE\Classes\CLSID\{7C1E5A3D-...}\InprocServer32 (the DLL,
# Apartment) and HKLM\SOFTWARE\ASIO\SAVANTIX Lyrenta Simulated Card.
# The 64-bit DLL registers itself (regsvr32, as on Windows); the 32-bit DLL
# is written into the 32-bit view (WOW6432Node), where 32-bit hosts look,
# with reg.exe, which works on machines that run no 32-bit programs.
#
#   register.sh WINE_ENV PREFIX DLL [32|64]
set -eu
env_sh=$1 prefix=$2 dll=$(realpath "$3") view=${4:-64}
case $view in 32 | 64) ;; *) echo "register.sh: view $view is neither 32 nor 64" >&2; exit 2 ;; esac
clsid='{7C1E5A3D-9B42-4F0E-8D61-2A5C3B9E0F14}'
name='SAVANTIX Lyrenta Simulated Card'
description='SAVANTIX Lyrenta Vazozo ASIO Driver, simulated card (test build)'
windows_path="Z:${dll//\//\\}"
if [ "$view" = 64 ]; then
  "$env_sh" run "$prefix" regsvr32 /s "$windows_path" </dev/null >/dev/null 2>&1 ||
    { echo "register.sh: regsvr32 $windows_path failed" >&2; exit 1; }
else
  reg() { "$env_sh" run "$prefix" reg add "$@" "/reg:$view" /f </dev/null >/dev/null 2>&1; }
  reg "HKLM\\SOFTWARE\\Classes\\CLSID\\$clsid" /ve /d "$description"
  reg "HKLM\\SOFTWARE\\Classes\\CLSID\\$clsid\\InprocServer32" /ve /d "$windows_path"
  reg "HKLM\\SOFTWARE\\Classes\\CLSID\\$clsid\\InprocServer32" /v ThreadingModel /d Apartment
  reg "HKLM\\SOFTWARE\\ASIO\\$name" /v CLSID /d "$clsid"
  reg "HKLM\\SOFTWARE\\ASIO\\$name" /v Description /d "$description"
fi
echo "registered $windows_path as ASIO driver '$name' in the $view-bit registry view"
