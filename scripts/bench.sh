#!/usr/bin/env bash
# The benchmark command: builds with optimisation and runs every benchmark
# binary. Extra arguments go to each binary (e.g. --benchmark_filter=frame),
# except --long, which makes the streaming window ten minutes. RUNS=N runs
# each binary N times, one after the other.
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
for a in "$@"; do
  if [ "$a" = --long ]; then
    export HALVEX_BENCH_STREAM_SECONDS=${HALVEX_BENCH_STREAM_SECONDS:-600}
  else
    args+=("$a")
  fi
done
bash scripts/setup.sh
build=build/release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVEX_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "${JOBS:-$(nproc)}"

for bin in halvex_bench_native halvex_bench_jvm; do
  [ -x "$build/bench/$bin" ] || continue
  for run in $(seq "${RUNS:-1}"); do
    echo "== $bin (run $run, load average $(cut -d' ' -f1-3 /proc/loadavg))"
    "$build/bench/$bin" --benchmark_repetitions=5 --benchmark_display_aggregates_only=true ${args[@]+"${args[@]}"}
  done
done
