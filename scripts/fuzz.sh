#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ and runs each for a given time.
# Usage: scripts/fuzz.sh [seconds per target, default 300] [target ...]
# Targets: fuzz_reader, fuzz_rebuild, fuzz_listing (default: all). The corpus grows in
# build-fuzz/corpus/<target> from run to run, starting from seeds written by
# the tests' archive builder; a crashing input is saved as
# build-fuzz/artifacts/<target>-crash-* and makes the script fail. Each run
# appends "<date> <target> <seconds> <executions>" to build-fuzz/fuzz-log.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_reader fuzz_rebuild fuzz_listing)

scripts/install_deps.sh clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target make_fuzz_seeds "${targets[@]}"
build-fuzz/fuzz/make_fuzz_seeds build-fuzz/seeds
mkdir -p build-fuzz/artifacts

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/$t.log"
  echo "== $t for ${seconds}s"
  # -rss_limit_mb and -malloc_limit_mb catch an allocation that the input
  # cannot justify; -timeout catches a hang.
  if ! build-fuzz/fuzz/"$t" "build-fuzz/corpus/$t" build-fuzz/seeds \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -dict=fuzz/vfs3.dict -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$t-" >"$log" 2>&1; then
    status=1
    echo "!! $t found a fault; see $log and build-fuzz/artifacts/"
    grep -E "ERROR|SUMMARY|round trip broken|Test unit written" "$log" | head -20 || true
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "$(date -u +%FT%TZ) $t ${seconds} ${runs:-0}" >>build-fuzz/fuzz-log.txt
  echo "   $t: ${runs:-0} executions in ${seconds}s, corpus $(ls "build-fuzz/corpus/$t" | wc -l) inputs"
done
exit $status
