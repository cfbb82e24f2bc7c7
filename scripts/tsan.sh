#!/usr/bin/env bash
# ThreadSanitizer run, by hand (CI does not run it): builds build/tsan and runs the test
# programs whose names match a regex, a few side by side, each with its own report files.
#   bash scripts/tsan.sh [PROGRAM_REGEX] [PARALLEL]
# Default: every media and platform test program. GTEST_FILTER narrows the cases. Output and
# reports go to build/tsan/reports/; the first of our own frames of each report is summed up
# at the end. Needs root, as the system tests do.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
pattern=${1:-'^(media|platform)_.*_test$'}
parallel=${2:-3}

# ccache when it is there; ORVIK_JOBS limits the build on a shared machine.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build/tsan -DORVIK_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build/tsan -j"${ORVIK_JOBS:-$(nproc)}"

# TSan's shadow memory does not fit the larger mmap randomisation of newer kernels: every
# instrumented program would die at start ("unexpected memory mapping").
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  exec_prefix=(setarch "$(uname -m)" -R)
else
  exec_prefix=()
fi

reports="$root/build/tsan/reports"
rm -rf "$reports"
mkdir -p "$reports"
mapfile -t programs < <(find build/tsan/tests -maxdepth 2 -type f -executable \( -name '*_test' -o -name '*_tests' \) |
  while read -r p; do [[ $(basename "$p") =~ $pattern ]] && echo "$p"; done | sort)
[ "${#programs[@]}" -gt 0 ] || { echo "no test program matches $pattern"; exit 2; }

run_one() {
  local p=$1 name rc=0
  name=$(basename "$p")
  # A failing program must still leave its status (set -e would end this job first).
  (cd "$(dirname "$p")" &&
    ORVIK_BUILD_DIR="$root/build/tsan" ORVIK_SOURCE_DIR="$root" \
    TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4 exitcode=0 \
suppressions=$root/tests/tsan.supp log_path=$reports/$name.tsan" \
    "${exec_prefix[@]}" timeout 1800 "./$name" >"$reports/$name.out" 2>&1) || rc=$?
  echo "$rc" >"$reports/$name.rc"
}
running=0
for p in "${programs[@]}"; do
  run_one "$p" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

status=0
for p in "${programs[@]}"; do
  name=$(basename "$p")
  races=$(cat "$reports/$name".tsan.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
  rc=$(cat "$reports/$name.rc")
  printf '%-32s exit %-3s reports %s\n' "$name" "$rc" "$races"
  [ "$rc" = 0 ] && [ "$races" = 0 ] || status=1
done
if ls "$reports"/*.tsan.* >/dev/null 2>&1; then
  echo "Where the reports meet our code (the first frame of ours of each access):"
  cat "$reports"/*.tsan.* | awk '
    /^  (Write|Read|Previous|Atomic)/ { want = 1; next }
    want && /^ +#[0-9]+ / && /\.\.\/(base|platform|sipstack|media|daemon|webapi|tools|tests)\// {
      sub(/^ +#[0-9]+ /, ""); sub(/ \(.*/, ""); print; want = 0 }' | sort | uniq -c | sort -rn | head -n 40
fi
exit "$status"
