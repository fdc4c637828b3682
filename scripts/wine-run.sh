#!/usr/bin/env bash
# Runs one Windows test binary under wine, in the private prefix that
# scripts/test.sh prepares (WINEPREFIX); one wine process per binary.
set -u
: "${WINEPREFIX:=${ORVANE_BUILD:-$PWD}/wineprefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
# winedbg must not attach to a crashing test; the crash net tests want the
# fault to reach their own handler and the process to end.
exe="$1"; shift
exec wine "$exe" --gtest_color=no "$@"
