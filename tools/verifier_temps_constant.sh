#!/usr/bin/env bash
# Checks that the Elligator map, the reduction before it and the generator
# derivation neither branch on nor index memory with their secret input:
# builds tools/temps_constant.cpp at -O0, -O2 and -O3 with g++ and clang++ and
# runs it under valgrind's memcheck with the input marked undefined. A
# deliberate branch on the secret is run first and must be reported.
#
#   verifier_temps_constant.sh [compiler:flag ...]   (default: all six)
set -euo pipefail
ICI="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
SOURCES=("$ICI/tools/temps_constant.cpp" "$ICI/src/trust/elligator.cpp" "$ICI/src/trust/cpace.cpp"
         "$ICI/src/port/primitives.cpp" "$ICI/src/port/aleatoire_linux.cpp")
VG=(valgrind -q --error-exitcode=3 --exit-on-first-error=no)
status=0
VARIANTES=("$@")
((${#VARIANTES[@]})) || VARIANTES=(g++:-O0 g++:-O2 g++:-O3 clang++:-O0 clang++:-O2 clang++:-O3)
for v in "${VARIANTES[@]}"; do
  cxx="${v%%:*}" opt="${v#*:}"
  bin="$TMP/tc-$cxx$opt"
  "$cxx" -std=c++20 "$opt" -gdwarf-4 -Wall -Wextra -I"$ICI/src" "${SOURCES[@]}" -lsodium -o "$bin"
  if "${VG[@]}" "$bin" temoin >/dev/null 2>"$TMP/temoin.log"; then
    echo "FAIL $cxx $opt: memcheck did not see the deliberate branch" >&2
    status=1
    continue
  fi
  if "${VG[@]}" "$bin" >/dev/null 2>"$TMP/run.log"; then
    echo "ok   $cxx $opt: no branch or address depends on the secret"
  else
    echo "FAIL $cxx $opt:" >&2
    head -40 "$TMP/run.log" >&2
    status=1
  fi
done
exit $status
