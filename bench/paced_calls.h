// Calls made on a clock, the way an audio thread makes them, each one timed:
// a caller that sleeps between frames finds colder caches and a sleeping
// consumer, which a tight loop hides.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace halvex_bench {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pacer(Clock::duration period) : period(period), tick(Clock::now()) {}

  // Sleeps until the next tick, then times one call, in ns. A caller that
  // fell behind calls at once and keeps the period from there, so a stall
  // never turns into a burst.
  template <typename Call>
  int64_t timed(Call&& call) {
    tick = std::max(tick + period, Clock::now());
    std::this_thread::sleep_until(tick);
    const Clock::time_point begin = Clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
  }

 private:
  Clock::duration period;
  Clock::time_point tick;
};

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
};

// Nearest-rank percentiles of `ns`, which it sorts; zeros when empty.
Percentiles percentiles(std::vector<int64_t>& ns);

// The four as the counters "p50_ns", "p99_ns", "p99.9_ns" and "max_ns".
void setPercentileCounters(benchmark::State& state, const Percentiles& p);

}  // namespace halvex_bench
