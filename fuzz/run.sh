#!/usr/bin/env bash
# Runs one fuzz target for a given time: fuzz/run.sh TARGET SECONDS [BUILD]
# TARGET is receive, files, console, replay, spool or bans; BUILD the folder
# configured with -DZINDLE_FUZZ=ON (build-fuzz by default). The seed corpus is
# copied, so the inputs the fuzzer finds stay under /tmp/zindle-fuzz-<target>/
# (or ZINDLE_FUZZ_WORK, when set) and the repository's corpus stays small; a
# finding is written there as crash-* and so on. One process: no -jobs.
set -euo pipefail
target=${1:?target: receive, files, console, replay, spool or bans}
seconds=${2:?seconds}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${3:-$root/build-fuzz}" && pwd)
work=${ZINDLE_FUZZ_WORK:-/tmp/zindle-fuzz-$target}
mkdir -p "$work/corpus"
cp -n "$root/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
# A target whose seeds are binary has them written by its generator instead.
if [ -x "$build/fuzz/${target}_seeds" ]; then "$build/fuzz/${target}_seeds" "$work/corpus"; fi
dict=()
[ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
# The targets work in a folder of their own under /tmp, so every path given
# to them is absolute.
exec "$build/fuzz/fuzz_$target" "$work/corpus" "${dict[@]}" -max_total_time="$seconds" \
  -rss_limit_mb=2048 -max_len=4096 -timeout=30 -artifact_prefix="$work/" -print_final_stats=1
