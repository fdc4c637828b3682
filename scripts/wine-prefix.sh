#!/usr/bin/env bash
# Prepares the private wine prefix of the Windows tests and starts one
# wineserver for the run. Sourced by scripts/test.sh; by hand:
#   ORVANE_BUILD=build source scripts/wine-prefix.sh && (cd build/windows && ctest -R wine.)
export WINEPREFIX="${WINEPREFIX:-${ORVANE_BUILD:-$PWD/build}/wineprefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
if [ ! -f "$WINEPREFIX/.ready-v2" ]; then
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  # Ask for no debugger on crashes (wine still starts winedbg for a fault no
  # filter handles: the crash tests install their own last filter).
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1
  wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1
  # No display here: windows (message-only, hidden, layered) need the null
  # graphics driver, or their creation fails.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.ready-v2"
fi
# One wineserver, with wine's system processes started detached from any
# test's output, for the whole run.
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null
