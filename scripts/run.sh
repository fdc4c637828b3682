#!/usr/bin/env bash
# The agent end to end on this machine, from nothing: builds the Linux
# development agent, starts the test relay on loopback with a fresh
# self-signed certificate, writes relay.conf and the relay's pin into a
# development data folder, starts the agent, pairs a test phone through the
# local API, opens a session through the relay and keeps it for a while
# with one live line, then prints a summary.
#
#   bash scripts/run.sh [--secondes N] [--sortie DIR] [--garder]
#
#   --secondes N  how long the session lasts (20 by default)
#   --sortie DIR  the development folder: data folder, account folder,
#                 logs, the received image and sound (/tmp/orvane-demo)
#   --garder      leave the agent running at the end, for a relay of your
#                 own: write DIR/ProgramData/Orvane/relay.conf (host=...,
#                 port=...) and relay-empreinte.conf (empreinte=sha256//...)
#                 and give the token in ORVANE_RELAY_TOKEN; the agent
#                 follows relay.conf as it changes
#
# Every process started here is stopped at the end, on Ctrl-C too.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# One place for the dependency cache, shared by deps.sh and the builds.
export ORVANE_DEPS="${ORVANE_DEPS:-${HOME:-/root}/.cache/orvane-agent-deps}"
BUILD="${ORVANE_BUILD:-$HERE/build}"
JOBS="${ORVANE_JOBS:-$(nproc)}"

sortie=/tmp/orvane-demo
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --secondes) args+=(--secondes "${2:?--secondes takes a number}"); shift 2 ;;
    --sortie) sortie="${2:?--sortie takes a folder}"; shift 2 ;;
    --garder) args+=(--garder); shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

bash "$HERE/scripts/deps.sh"
echo "run: building the development agent (log: $BUILD/run-build.log)"
mkdir -p "$BUILD"
if ! { cmake -S "$HERE" -B "$BUILD/linux-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF &&
       cmake --build "$BUILD/linux-release" -j "$JOBS" --target orvane-agent; } >"$BUILD/run-build.log" 2>&1; then
  tail -n 40 "$BUILD/run-build.log" >&2
  echo "run: the build failed" >&2
  exit 1
fi

# A fresh development folder each time: only what this script made before
# is removed.
mkdir -p "$sortie"
rm -rf "$sortie/ProgramData" "$sortie/compte" "$sortie"/relai* "$sortie"/*.log "$sortie/image.png" \
  "$sortie/son.wav" "$sortie/processus"

pilote=""
arreter() {
  trap - INT TERM EXIT
  [ -n "$pilote" ] && kill "$pilote" 2>/dev/null && wait "$pilote" 2>/dev/null
  # Whatever the driver could not stop itself (it was killed outright).
  if [ -f "$sortie/processus" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$sortie/processus"
  fi
}
trap 'arreter; exit 130' INT
trap 'arreter; exit 143' TERM
trap arreter EXIT

/usr/bin/python3 "$HERE/tools/systeme.py" demo --agent "$BUILD/linux-release/src/orvane-agent" \
  --sortie "$sortie" --processus "$sortie/processus" ${args[@]+"${args[@]}"} &
pilote=$!
status=0
wait "$pilote" || status=$?
pilote=""
exit $status
