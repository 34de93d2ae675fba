#!/usr/bin/env bash
# CI's fuzz step, run by .ci/run after the sanitized tests: builds every fuzz
# target (each fuzz/fuzz_*.cpp but the shared world) with clang and runs each
# with fuzz/run.sh from its seeds for a few seconds, one process each, one
# after the other. A target that no longer builds, a seed generator whose
# seeds the reader no longer reads, or any finding (a crash, a sanitizer
# report, a leak, a broken invariant, a timeout, memory past the limit) fails
# CI with the fuzzer's report; the input is kept in the folder it names.
# A few seconds find only what is near the seeds: the long runs are by hand
# (see docs/DEVELOPING.md).
#   fuzz/ci.sh [SECONDS_EACH]     8 by default: under a minute for the six
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-8}
. scripts/common.sh
zindle_install_packages "${ZINDLE_SANITIZER_PACKAGES[@]}"

targets=()
for source in fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  [ "$name" = fuzz_world ] || targets+=("${name#fuzz_}")
done
built=("${targets[@]/#/fuzz_}")
for generator in fuzz/*_seeds.cpp; do built+=("$(basename "$generator" .cpp)"); done

start=$SECONDS
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZINDLE_FUZZ=ON -DZINDLE_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${built[@]}"
echo "Fuzz targets built in $((SECONDS - start)) s: ${built[*]}"

# A folder of this run's own, so that what an earlier run kept under
# /tmp/zindle-fuzz-TARGET neither hides nor stands in for today's seeds.
work=$(mktemp -d /tmp/zindle-fuzz-ci.XXXXXX)
failed=()
for target in "${targets[@]}"; do
  log="$work/$target.log"
  if ZINDLE_FUZZ_WORK="$work/$target" fuzz/run.sh "$target" "$seconds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$target: clean, ${runs:-?} inputs in $seconds s"
  else
    failed+=("$target")
    echo "fuzz_$target: FAILED; its report (whole log: $log, the input beside it):"
    tail -n 80 "$log"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets with a finding or a failure: ${failed[*]}" >&2
  exit 1
fi
rm -rf "$work"
echo "Fuzzing took $((SECONDS - start)) s in all"
