#!/usr/bin/env bash
# Builds the agent and starts it. On this Linux machine the agent runs as the
# development build with its stand-ins; the Windows product is
# build/windows/src/orvane-agent.exe.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# One place for the dependency cache, shared by deps.sh and the builds.
export ORVANE_DEPS="${ORVANE_DEPS:-${HOME:-/root}/.cache/orvane-agent-deps}"
BUILD="${ORVANE_BUILD:-$HERE/build}"
bash "$HERE/scripts/deps.sh"
cmake -S "$HERE" -B "$BUILD/linux-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
cmake --build "$BUILD/linux-release" -j "$(nproc)"
if [ ! -x "$BUILD/linux-release/src/orvane-agent" ]; then
  echo "run: the agent's entry point is not built yet; there is nothing to start" >&2
  exit 2
fi
exec "$BUILD/linux-release/src/orvane-agent" "$@"
