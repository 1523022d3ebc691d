// The two kinds of fresh-VM benchmark, each in its own file, behind
// fresh_vm.h's registration and printing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "bench/fresh_vm.h"

namespace halvex_bench {

// first_start.cpp
void registerFirstStarts(FreshVmBenchmarks& out);
void printFirstStarts(std::ostream& out, const SummaryReporter& reporter, const FreshVmBenchmarks& b);
int firstStartChild(const std::vector<std::string>& args);

// streaming_cost.cpp; only where the build has the speech samples.
void registerStreaming(FreshVmBenchmarks& out);
void printStreaming(std::ostream& out, const SummaryReporter& reporter, const FreshVmBenchmarks& b);
int streamingChild(const std::vector<std::string>& args);
void endStreaming();

}  // namespace halvex_bench
