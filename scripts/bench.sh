#!/usr/bin/env bash
# The benchmark command: builds with optimisation and runs every benchmark
# binary. Extra arguments go to each binary (e.g. --benchmark_filter=frame).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVEX_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "${JOBS:-$(nproc)}"

for bin in halvex_bench_native halvex_bench_jvm; do
  [ -x "$build/bench/$bin" ] || continue
  echo "== $bin"
  "$build/bench/$bin" --benchmark_repetitions=5 --benchmark_display_aggregates_only=true "$@"
done
