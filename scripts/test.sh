#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then runs each fuzz target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh

cmake -S . -B build/test -DORVIK_SANITIZE=ON -DORVIK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir build/test -j"$jobs" --output-on-failure --timeout 600 || status=1

# Fuzzing: a separate clang build with libFuzzer, each target for ORVIK_FUZZ_SECONDS.
fuzz_seconds=${ORVIK_FUZZ_SECONDS:-20}
cmake -S . -B build/fuzz -DORVIK_FUZZ=ON -DORVIK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzzers
# The targets run side by side, a few at a time, each for the same bounded time.
run_fuzzer() {
  local f=$1 name corpus seeds=()
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  mkdir -p "build/fuzz/artifacts/$name"
  if "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="build/fuzz/artifacts/$name/" \
       "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
    echo pass >"build/fuzz/$name.result"
  else
    echo fail >"build/fuzz/$name.result"
  fi
}
# Each target is single-threaded: one per core.
fuzz_parallel=$jobs
running=0
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  rm -f "build/fuzz/$(basename "$f").result"
  run_fuzzer "$f" &
  running=$((running + 1))
  if [ "$running" -ge "$fuzz_parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
fuzz_pass=0
fuzz_fail=0
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  if [ "$(cat "build/fuzz/$name.result" 2>/dev/null)" = pass ]; then
    echo "fuzz $name: passed (${fuzz_seconds}s)"
    fuzz_pass=$((fuzz_pass + 1))
  else
    echo "fuzz $name: FAILED"; tail -n 40 "build/fuzz/$name.log"
    fuzz_fail=$((fuzz_fail + 1))
    status=1
  fi
done
echo "fuzz: $fuzz_pass passed, $fuzz_fail failed"
exit $status
