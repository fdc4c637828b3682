#!/usr/bin/env bash
# The whole test suite on a fresh or warm machine: packages, dependencies,
# both targets, the Linux tests (ASan+UBSan, then TSan), the wine tests, and
# one summary at the end. Exit status 0 only when everything passed.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# One place for the dependency cache, shared by deps.sh and the builds.
export ORVANE_DEPS="${ORVANE_DEPS:-${HOME:-/root}/.cache/orvane-agent-deps}"
BUILD="${ORVANE_BUILD:-$HERE/build}"
# ORVANE_JOBS lowers the parallelism where several builds share one machine.
JOBS="${ORVANE_JOBS:-$(nproc)}"
export ORVANE_BUILD="$BUILD"

bash "$HERE/scripts/deps.sh" || { echo "summary: dependencies failed"; exit 1; }

configure() { # dir args...
  local dir="$1"; shift
  cmake -S "$HERE" -B "$BUILD/$dir" -G Ninja "$@" >/dev/null
}

status=0
declare -A passed failed
run_ctest() { # name dir extra-args...
  local name="$1" dir="$2"; shift 2
  local out="$BUILD/$name-ctest.log"
  (cd "$BUILD/$dir" && ctest --output-on-failure -j "$JOBS" "$@") >"$out" 2>&1
  local rc=$?
  grep -E 'tests passed|Total Test time' "$out"
  [ $rc -eq 0 ] || { status=1; grep -E '^\s+[0-9]+ - |Failed|\*\*\*' "$out" | head -40; }
  local line total fail
  line="$(grep -E 'tests passed, [0-9]+ tests failed out of' "$out" | tail -n1)"
  total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
  fail="$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")"
  [ -n "$total" ] || { total=0; fail=1; status=1; }
  passed[$name]=$((total - fail)); failed[$name]=$fail
}

echo "== linux (ASan+UBSan)"
configure linux -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=address
cmake --build "$BUILD/linux" -j "$JOBS" -- --quiet || { echo "summary: linux build failed"; exit 1; }
run_ctest linux linux

echo "== linux (TSan)"
configure linux-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=thread
cmake --build "$BUILD/linux-tsan" -j "$JOBS" -- --quiet || { echo "summary: linux tsan build failed"; exit 1; }
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest tsan linux-tsan -LE no_tsan

echo "== linux (release: agent and benchmarks)"
configure linux-release -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON
cmake --build "$BUILD/linux-release" -j "$JOBS" -- --quiet || { echo "summary: linux release build failed"; exit 1; }

echo "== fuzzers (clang, libFuzzer; ${ORVANE_FUZZ_SECONDS:-20} s each)"
CC=clang CXX=clang++ configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=OFF -DORVANE_FUZZ=ON
cmake --build "$BUILD/fuzz" -j "$JOBS" -- --quiet || { echo "summary: fuzz build failed"; exit 1; }
passed[fuzz]=0; failed[fuzz]=0
# The fuzzers run side by side, a few at a time; each one's log is kept.
fuzz_one() { # binary
  local f="$1" n; n="$(basename "$1")"
  local corpus="$BUILD/fuzz/corpus-$n"
  rm -rf "$corpus"; mkdir -p "$corpus"
  [ -d "$HERE/tests/fuzz/corpus/$n" ] && cp "$HERE/tests/fuzz/corpus/$n"/* "$corpus"/ 2>/dev/null
  if "$f" -max_total_time="${ORVANE_FUZZ_SECONDS:-20}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$BUILD/fuzz/$n-" "$corpus" >"$BUILD/fuzz/$n.log" 2>&1; then
    echo ok >"$BUILD/fuzz/$n.result"
  else
    echo failed >"$BUILD/fuzz/$n.result"
  fi
}
running=0
for f in "$BUILD"/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  rm -f "$BUILD/fuzz/$(basename "$f").result"
  fuzz_one "$f" &
  running=$((running + 1))
  if [ "$running" -ge $(( (JOBS + 1) / 2 )) ]; then wait -n; running=$((running - 1)); fi
done
wait
for f in "$BUILD"/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  n="$(basename "$f")"
  if [ "$(cat "$BUILD/fuzz/$n.result" 2>/dev/null)" = ok ]; then
    passed[fuzz]=$((passed[fuzz] + 1)); echo "fuzz $n: ok"
  else
    failed[fuzz]=$((failed[fuzz] + 1)); status=1; echo "fuzz $n: FAILED"; tail -n 30 "$BUILD/fuzz/$n.log"
  fi
done

echo "== windows (mingw-w64, tests under wine)"
configure windows -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$HERE/cmake/toolchain-mingw64.cmake"
cmake --build "$BUILD/windows" -j "$JOBS" -- --quiet || { echo "summary: windows build failed"; exit 1; }
WINEPREFIX="$BUILD/wineprefix" source "$HERE/scripts/wine-prefix.sh"
rm -rf "$BUILD/wine-logs"
run_ctest wine windows -j 4 -LE wine_x11
cases="$(cat "$BUILD"/wine-logs/*.log 2>/dev/null | tr -d '\r' | awk '/^\[  PASSED  \] [0-9]+ tests?\.$/ {s += $4} END {print s + 0}')"
echo "wine: ${cases:-0} test cases passed inside ${passed[wine]:-0} test binaries"
wineserver -k 2>/dev/null || true

echo "== windows on a virtual display (wine's X11 driver under Xvfb)"
# One Xvfb and one x11 prefix for these binaries, stopped at the end; the
# screenshots stay in $BUILD/x11-captures.
source "$HERE/scripts/wine-x11.sh"
rm -rf "$BUILD/x11-captures"
run_ctest wine_x11 windows -L wine_x11
tous="$(cat "$BUILD"/wine-logs/*.log 2>/dev/null | tr -d '\r' | awk '/^\[  PASSED  \] [0-9]+ tests?\.$/ {s += $4} END {print s + 0}')"
echo "wine_x11: $(( ${tous:-0} - ${cases:-0} )) test cases passed inside ${passed[wine_x11]:-0} test binaries, screenshots in $BUILD/x11-captures"
orvane_x11_arreter

echo
echo "== summary"
tp=0; tf=0
for k in linux tsan fuzz wine wine_x11; do
  printf '%-8s %5s passed, %s failed\n' "$k" "${passed[$k]:-0}" "${failed[$k]:-?}"
  tp=$((tp + ${passed[$k]:-0})); tf=$((tf + ${failed[$k]:-1}))
done
echo "summary: $tp passed, $tf failed"
[ $tf -eq 0 ] || status=1
exit $status
