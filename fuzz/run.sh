#!/usr/bin/env bash
# Runs every fuzzer of a fuzzing build for a bounded time, side by side.
#   fuzz/run.sh BUILD_DIR [SECONDS] [extra libFuzzer flags...]
# New inputs go to BUILD_DIR/corpus/NAME (the seeds in fuzz/corpus stay as
# they are); a crash, leak, timeout or out-of-memory input is written to
# BUILD_DIR/artifacts/ and fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))

mapfile -t fuzzers < "$build/fuzz/fuzzers.txt"
((${#fuzzers[@]})) || { echo "no fuzzers in $build" >&2; exit 1; }
mkdir -p "$build/artifacts"

pids=()
for name in "${fuzzers[@]}"; do
  mkdir -p "$build/corpus/$name"
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$@" \
    "$build/corpus/$name" "$here/corpus/$name" >"$build/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!fuzzers[@]}"; do
  name=${fuzzers[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$name.log")
    echo "fuzz $name: ${runs:-?} executions in $seconds s, no finding"
  else
    failed=1
    echo "fuzz $name FAILED:"
    tail -n 60 "$build/$name.log"
  fi
done
exit $failed
