#!/usr/bin/env bash
# Runs one wine test on the virtual display (scripts/wine-x11.sh): the run's
# display when scripts/test.sh started one, else an Xvfb of its own for this
# binary, stopped at the end. Called as a WINE_WRAPPER with
# scripts/wine-run.sh and the binary.
set -u
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$HERE/scripts/wine-x11.sh"
# The screenshots a person can open afterwards.
export ORVANE_X11_CAPTURES="${ORVANE_BUILD:-$(dirname "$WINEPREFIX")}/x11-captures"
mkdir -p "$ORVANE_X11_CAPTURES"
"$@"
rc=$?
[ -z "$orvane_x11_xvfb" ] || orvane_x11_arreter
exit $rc
