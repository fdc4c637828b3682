#!/usr/bin/env bash
# Builds tools/fuzz/fuzz_appairage.cpp with clang's libFuzzer, ASan and UBSan
# and runs it for the given number of seconds (default 60) from the seed
# corpus in tools/fuzz/corpus (new inputs go to a temporary folder).
set -euo pipefail
ICI="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SECONDES="${1:-60}"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
S="$ICI/src"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$S" \
  "$ICI/tools/fuzz/fuzz_appairage.cpp" "$S/local/json.cpp" "$S/local/texte.cpp" \
  "$S/trust/rendezvous.cpp" "$S/trust/cpace.cpp" "$S/trust/elligator.cpp" \
  "$S/trust/primitives.cpp" "$S/trust/aleatoire_linux.cpp" "$S/trust/fingerprint.cpp" \
  "$S/trust/fingerprint_linux.cpp" "$S/agent/journal_agent.cpp" "$S/agent/journal_agent_linux.cpp" \
  -lsodium -lpthread -o "$TMP/fuzz_appairage"
mkdir -p "$TMP/nouveaux"
"$TMP/fuzz_appairage" -max_total_time="$SECONDES" -max_len=4097 "$TMP/nouveaux" "$ICI/tools/fuzz/corpus"
