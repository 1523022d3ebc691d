/*
 * Sorts the call times once, in the caller's vector, reads each percentile off by position, and
 * publishes the results as benchmark counters.
 */
#include "bench/paced_calls.h"

#include <cmath>

namespace halvex_bench {
namespace {

// Needs ascending, non-empty input: with n = 0 the index would wrap around.
double rank(const std::vector<int64_t>& sorted, double fraction) {
  const size_t n = sorted.size();
  // For 50 samples, 0.99 gives ceil(49.5) = 50, so index 49, the maximum.
  size_t index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(n)));
  index = std::min(std::max<size_t>(index, 1), n) - 1;
  return static_cast<double>(sorted[index]);
}

}  // namespace

Percentiles percentiles(std::vector<int64_t>& ns) {
  Percentiles p;
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  p.p50 = rank(ns, 0.50);
  p.p99 = rank(ns, 0.99);
  p.p999 = rank(ns, 0.999);
  p.max = static_cast<double>(ns.back());
  return p;
}

void setPercentileCounters(benchmark::State& state, const Percentiles& p) {
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  state.counters["p99.9_ns"] = p.p999;
  state.counters["max_ns"] = p.max;
}

}  // namespace halvex_bench
