// Benchmarks that need a VM of their own: the first start after a load, and
// what a session costs in CPU, wake-ups and memory. The benchmark binary
// runs itself again with HALVEX_BENCH_CHILD set; the child makes its VM,
// measures one thing and prints "result KEY VALUE" lines, which the parent
// turns into counters.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bench/summary.h"

namespace halvex_bench {

struct ChildRun {
  bool ok = false;
  std::string error;  // what the child said on an "error" line, or how it ended
  std::map<std::string, double> results;
};

// [any thread] Runs this binary with HALVEX_BENCH_CHILD=`mode` and waits for
// it, `timeoutSeconds` at most (then it is killed). Its stderr is ours.
ChildRun runChild(const std::string& mode, double timeoutSeconds);

// [child] One figure for the parent.
void childResult(const std::string& key, double value);
// [child] Why it could not measure; the child then ends with status 1.
int childError(const std::string& what);

// [child, on the thread that will make the VM] The VM options `mode` needs.
std::vector<std::string> childVmOptions(const std::string& mode);
// [child, VM started] Runs `mode`; the process's exit status.
int runChildMode(const std::string& mode);

// The words of `text`, split on spaces.
std::vector<std::string> words(const std::string& text);

// HALVEX_BENCH_BRIEF=1, the smoke run.
bool briefRun();

struct FreshVmBenchmarks {
  std::vector<SummaryReporter::Row> firstStarts;  // by path and delay
  std::vector<SummaryReporter::Row> streaming;    // no-op helper, shipped layer
  int vms = 0;
  double windowSeconds = 0;
};

// [VM thread] Registers them, after the paced benchmarks (whose local service
// the first starts use).
FreshVmBenchmarks registerFreshVmBenchmarks();
void printFreshVmBenchmarks(std::ostream& out, const SummaryReporter& reporter,
                            const FreshVmBenchmarks& b);
// [VM thread] Stops the speech service the streaming benchmarks started.
void endFreshVmBenchmarks();

}  // namespace halvex_bench
