#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) and runs each for a set time, starting
# from the seeds under fuzz/corpus and the inputs found by earlier runs; JOBS
# targets at a time (each runs on one core).
# Usage: fuzz.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz}
seconds=${2:-60}
jobs=${JOBS:-$(nproc)}
targets=(http_request intent scope policy content)

cxx=${FUZZ_CXX:-clang++-16}
# A build directory configured from fuzz/ alone (as it once was) cannot be
# reconfigured from the top: its cache goes, the corpus found so far stays.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
# The top-level project with GATEWAY_FUZZ builds the fuzz targets and the
# libraries they link, as those libraries are declared there.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DGATEWAY_FUZZ=ON -DGATEWAY_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

if command -v llvm-symbolizer >/dev/null; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer)}; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its log holds libFuzzer's output.
fuzz_one() {
  local t=$1 corpus="$build/corpus/$1"
  mkdir -p "$corpus" "$build/artifacts"
  # New inputs go to the first directory, never to the committed seeds.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$corpus" "$root/fuzz/corpus/$t" >"$build/$t.log" 2>&1
}

# Reports target i, in order, once it has ended.
status=0
report() {
  local t=${targets[$1]}
  local log="$build/$t.log"
  if wait "${pids[$1]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} inputs executed in ${seconds}s, no failure"
  else
    echo "fuzz_$t: FAILED; the input is under $build/artifacts, the log is $log"
    tail -40 "$log"
    status=1
  fi
}

# JOBS targets at a time: the next starts once the earliest still running ends.
pids=()
reported=0
for i in "${!targets[@]}"; do
  if [ $((i - reported)) -ge "$jobs" ]; then
    report "$reported"
    reported=$((reported + 1))
  fi
  fuzz_one "${targets[$i]}" &
  pids[i]=$!
done
while [ "$reported" -lt "${#targets[@]}" ]; do
  report "$reported"
  reported=$((reported + 1))
done
exit "$status"
