// How long each command holds the delegate's lock, through the plug-in, into
// the no-op helper and into the shipped Java layer (a copy of the plug-in
// bound to it), their cycles taking turns in one benchmark, and the frames
// that wait behind them.
#pragma once

#include <ostream>
#include <vector>

#include "bench/summary.h"

namespace halvex_bench {

struct CommandHolds {
  std::vector<SummaryReporter::Row> rows;  // no-op helper, shipped layer: one benchmark
  int cycles = 0;
};

// [VM thread] Registers both, after the paced benchmarks, whose shipped
// layer and local service they share. HALVEX_BENCH_BRIEF=1 keeps them short.
CommandHolds registerCommandHolds();

void printCommandHolds(std::ostream& out, const SummaryReporter& reporter,
                       const CommandHolds& holds);

}  // namespace halvex_bench
