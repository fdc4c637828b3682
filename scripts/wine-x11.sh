#!/usr/bin/env bash
# The virtual display of the wine tests that need real windows: an Xvfb
# (unless ORVANE_X11_DISPLAY names one already running) and a wine prefix of
# its own whose graphics driver is x11, so that the null-driver prefix of the
# other wine tests stays as it is. Sourced by scripts/test.sh and
# scripts/wine-x11-run.sh; orvane_x11_arreter stops what this file started.
export WINEPREFIX="${ORVANE_BUILD:-$PWD/build}/wineprefix-x11"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
orvane_x11_xvfb=""
if [ -z "${ORVANE_X11_DISPLAY:-}" ]; then
  # Xvfb picks a free display number itself and writes it on fd 3.
  orvane_x11_numero="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -wr -nolisten tcp -noreset 3>"$orvane_x11_numero" \
    >/dev/null 2>&1 </dev/null &
  orvane_x11_xvfb=$!
  for _ in $(seq 1 100); do [ -s "$orvane_x11_numero" ] && break; sleep 0.1; done
  ORVANE_X11_DISPLAY=":$(tr -d '\n' <"$orvane_x11_numero")"
  rm -f "$orvane_x11_numero"
  export ORVANE_X11_DISPLAY
fi
export DISPLAY="$ORVANE_X11_DISPLAY"
if [ ! -f "$WINEPREFIX/.ready-x11-v3" ]; then
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 </dev/null
  wineserver -w
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1
  wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d x11 /f >/dev/null 2>&1
  # Windows 10 2004 or later (wine's own "win10" is 1903): the masking
  # screen is only put up where capture can leave it out.
  wine winecfg /v win10 >/dev/null 2>&1
  wineserver -w
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentBuildNumber /t REG_SZ /d 19045 /f >/dev/null 2>&1
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentBuild /t REG_SZ /d 19045 /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.ready-x11-v3"
fi
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null

orvane_x11_arreter() {
  WINEPREFIX="${ORVANE_BUILD:-$PWD/build}/wineprefix-x11" wineserver -k 2>/dev/null || true
  if [ -n "$orvane_x11_xvfb" ]; then
    kill "$orvane_x11_xvfb" 2>/dev/null
    wait "$orvane_x11_xvfb" 2>/dev/null
    orvane_x11_xvfb=""
    unset ORVANE_X11_DISPLAY
  fi
  return 0
}
