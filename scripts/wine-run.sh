#!/usr/bin/env bash
# Runs one Windows test binary under wine, in the private prefix that
# scripts/test.sh prepares (WINEPREFIX); one wine process per binary.
set -u
: "${WINEPREFIX:=${ORVANE_BUILD:-$PWD/build}/wineprefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
# Wine's system processes (services, plugplay...) start with the first wine
# program and inherit its standard handles; under a persistent wineserver
# they outlive it and would keep the test runner's pipes open for ever. Start
# them here, detached from our output, before the test itself.
wineserver -p >/dev/null 2>&1 </dev/null || true
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null
exe="$1"; shift
# Each binary's whole output is also kept, so the summary can count cases.
logs="${ORVANE_BUILD:-$(dirname "$WINEPREFIX")}/wine-logs"
mkdir -p "$logs"
log="$logs/$(basename "$exe" .exe).log"
wine "$exe" --gtest_color=no "$@" 2>&1 | tee "$log"
exit "${PIPESTATUS[0]}"
