// The first start of a VM's life, a given time after the plug-in's load:
// each in a fresh VM, through the plug-in, into the no-op helper and into
// the shipped layer. The shipped layer prepares its start path on a thread
// of its own from its load on, so how soon the start comes matters.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/fresh_vm.h"
#include "bench/fresh_vm_parts.h"
#include "bench/jvm_bench.h"
#include "bench/paced_calls.h"
#include "bench/paced_frames.h"
#include "bench/shipped_layer.h"
#include "bench/workload.h"

namespace halvex_bench {
namespace {

using Clock = std::chrono::steady_clock;
using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;

constexpr int64_t kLateNs = 1'000'000;
const int kDelaysMs[] = {0, 10, 100};

int freshVms() {
  const char* n = std::getenv("HALVEX_BENCH_FRESH_VMS");
  if (n != nullptr && std::atoi(n) > 0) return std::atoi(n);
  return briefRun() ? 1 : 20;
}

std::string initAsrValue(int port) {
  return R"({"appkey":"a1b2c3d4e5f6","secret":"0123456789abcdef0123456789abcdef","host":"ws://127.0.0.1:)" +
         std::to_string(port) + R"(/silent?"})";
}

// Each iteration one fresh VM.
void firstStarts(benchmark::State& state, bool shipped, int delayMs) {
  if (sharedShippedLayer(state) == nullptr) return;  // for its local service
  const std::string mode = std::string("first_start ") + (shipped ? "shipped" : "noop") + " " +
                           std::to_string(delayMs) + " " + std::to_string(sharedServicePort());
  std::vector<int64_t> starts, loads, inits;
  for (auto _ : state) {
    const ChildRun run = runChild(mode, 60);
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    const int64_t ns = static_cast<int64_t>(run.results.at("start_ns"));
    starts.push_back(ns);
    loads.push_back(static_cast<int64_t>(run.results.at("load_ns")));
    inits.push_back(static_cast<int64_t>(run.results.at("since_load_ns")));
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  const int64_t late = std::count_if(starts.begin(), starts.end(), [](int64_t ns) { return ns > kLateNs; });
  const Percentiles s = percentiles(starts);
  const Percentiles l = percentiles(loads);
  const Percentiles at = percentiles(inits);
  state.counters["vms"] = static_cast<double>(starts.size());
  state.counters["start_p50_ns"] = s.p50;
  state.counters["start_max_ns"] = s.max;
  state.counters["over_1ms"] = static_cast<double>(late);
  state.counters["load_p50_ns"] = l.p50;
  state.counters["load_max_ns"] = l.max;
  state.counters["since_load_p50_ns"] = at.p50;
}

}  // namespace

void registerFirstStarts(FreshVmBenchmarks& out) {
  out.vms = freshVms();
  for (bool shipped : {false, true}) {
    for (int delay : kDelaysMs) {
      const std::string name = std::string("first_start/") +
                               (shipped ? "shipped_via_plugin" : "noop_via_plugin") + "/after_" +
                               std::to_string(delay) + "ms";
      const std::string label = std::string(shipped ? "shipped layer" : "no-op helper") + ", " +
                                std::to_string(delay) + " ms after the load";
      out.firstStarts.push_back({label, name});
      benchmark::RegisterBenchmark(name.c_str(), firstStarts, shipped, delay)
          ->Iterations(out.vms)
          ->Repetitions(1)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

void printFirstStarts(std::ostream& out, const SummaryReporter& reporter,
                      const FreshVmBenchmarks& b) {
  reporter.printCounters(
      out,
      "The first \"start_asr\" of a fresh VM, through the plug-in, a given time after the plug-in's "
      "load (" + std::to_string(b.vms) + " VMs each), us:",
      b.firstStarts,
      {{"VMs", "vms", 1},
       {"start p50", "start_p50_ns", 1e-3},
       {"start max", "start_max_ns", 1e-3},
       {"over 1 ms", "over_1ms", 1},
       {"came after", "since_load_p50_ns", 1e-3},
       {"load p50", "load_p50_ns", 1e-3},
       {"load max", "load_max_ns", 1e-3}});
}

// [child] "first_start PATH DELAY_MS PORT": the load (for the shipped layer,
// a copy of the plug-in loaded from the layer's class loader, which
// initialises the layer), the filter opened, "init_asr", then "start_asr"
// DELAY_MS after the load's end (at once for 0), timed.
int firstStartChild(const std::vector<std::string>& args) {
  if (args.size() != 4) return childError("usage: first_start noop|shipped DELAY_MS PORT");
  const bool shipped = args[1] == "shipped";
  const auto delay = std::chrono::milliseconds(std::atoi(args[2].c_str()));
  const int port = std::atoi(args[3].c_str());
  JNIEnv* env = jvm.env();
  zorvan_refptr<IAudioFilter> filter;
  Clock::time_point loaded;
  int64_t loadNs = 0;
  std::string error;
  if (shipped) {
    filter = loadShippedPluginFirst(env, HALVEX_BENCH_SHIPPED_CLASS_PATH, loadNs, error);
    loaded = Clock::now();
  } else {
    loaded = jvm.pluginLoadedAt();
    loadNs = jvm.pluginLoadNs();
    filter = openSpeechFilter();
    if (!filter) error = "the plug-in registered no \"Halvex\" provider";
  }
  if (!filter) return childError(error);
  if (setProperty(*filter, "init_asr", initAsrValue(port)) != 0) {
    return childError("\"init_asr\" was refused");
  }
  std::this_thread::sleep_until(loaded + delay);
  const Clock::time_point begin = Clock::now();
  const int status = setProperty(*filter, "start_asr", kStartAsrValue);
  const Clock::time_point end = Clock::now();
  if (status != 0) return childError("\"start_asr\" was refused");
  childResult("start_ns", static_cast<double>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count()));
  childResult("since_load_ns", static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       begin - loaded)
                                                       .count()));
  childResult("load_ns", static_cast<double>(loadNs));
  setProperty(*filter, "stop_asr", "{}");
  return 0;
}

}  // namespace halvex_bench
