#include "bench/command_holds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/jvm_bench.h"
#include "bench/paced_calls.h"
#include "bench/paced_frames.h"
#include "bench/shipped_layer.h"
#include "bench/workload.h"

namespace halvex_bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;

// An app's pace, not back to back: after each command the event thread has
// time for what it queued, and the audio flows for a while after a start.
constexpr auto kCommandGap = milliseconds(10);
constexpr auto kStreaming = milliseconds(20);
constexpr auto kFramePeriod = milliseconds(10);
// A frame call longer than this is late for an audio thread with a 10 ms
// budget; one longer than the period is a whole frame late.
constexpr int64_t kLateNs = 1'000'000;

enum Command { kInitAsr, kStartAsr, kStopAsr, kInitEval, kStartEval, kStopEval, kCommands };
const char* const kNames[kCommands] = {"init_asr",  "start_asr",  "stop_asr",
                                       "init_eval", "start_eval", "stop_eval"};

int cycles() {
  const char* brief = std::getenv("HALVEX_BENCH_BRIEF");
  return brief != nullptr && std::strcmp(brief, "1") == 0 ? 3 : 300;
}

// The same values for both paths; the endpoints are the silent local
// service, which reads everything and answers once.
std::vector<std::string> commandValues(int port) {
  const std::string base = "ws://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> v(kCommands);
  v[kInitAsr] = R"({"appkey":"a1b2c3d4e5f6","secret":"0123456789abcdef0123456789abcdef","host":")" +
                base + R"(/silent?"})";
  v[kStartAsr] = kStartAsrValue;
  v[kStopAsr] = "{}";
  v[kInitEval] = R"({"host":")" + base + R"(/silent?"})";
  v[kStartEval] = propertyCases()[kStartEval].typical;
  v[kStopEval] = "{}";
  return v;
}

// The cycles of the six commands on `filter`, with frames every 10 ms on an
// audio thread of their own; each iteration one cycle.
void holds(benchmark::State& state, const zorvan_refptr<IAudioFilter>& filter,
           const std::vector<std::string>& values) {
  std::vector<int64_t> byCommand[kCommands];
  std::vector<int64_t> frameNs;
  frameNs.reserve(static_cast<size_t>(state.max_iterations) * 16 + 64);
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::unique_ptr<AudioPcmFrame> in = makeFrame(frameShapes()[1]);
    std::unique_ptr<AudioPcmFrame> out = makeFrame(frameShapes()[1]);
    Pacer pacer(kFramePeriod);
    while (!stop.load(std::memory_order_relaxed) && frameNs.size() < frameNs.capacity()) {
      frameNs.push_back(pacer.timed([&] { filter->adaptAudioFrame(*in, *out); }));
    }
  });
  auto command = [&](Command c) {
    const Clock::time_point begin = Clock::now();
    const int status = setProperty(*filter, kNames[c], values[c]);
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
    if (status != 0) state.SkipWithError((std::string(kNames[c]) + " was refused").c_str());
    byCommand[c].push_back(ns);
    std::this_thread::sleep_for(kCommandGap);
    return ns;
  };
  bool first = true;
  for (auto _ : state) {
    int64_t cycleNs = 0;
    for (Command c : {kInitAsr, kStartAsr}) cycleNs += command(c);
    std::this_thread::sleep_for(kStreaming);
    for (Command c : {kStopAsr, kInitEval, kStartEval}) cycleNs += command(c);
    std::this_thread::sleep_for(kStreaming);
    cycleNs += command(kStopEval);
    state.SetIterationTime(static_cast<double>(cycleNs) * 1e-9);
    if (first) {
      first = false;
      state.counters["first_start_asr_ns"] = static_cast<double>(byCommand[kStartAsr][0]);
      state.counters["first_start_eval_ns"] = static_cast<double>(byCommand[kStartEval][0]);
    }
  }
  stop.store(true);
  audio.join();
  for (int c = 0; c < kCommands; ++c) {
    const Percentiles p = percentiles(byCommand[c]);
    const std::string name = kNames[c];
    state.counters[name + "_p50_ns"] = p.p50;
    state.counters[name + "_p99_ns"] = p.p99;
    state.counters[name + "_max_ns"] = p.max;
  }
  int64_t late = 0, whole = 0;
  for (int64_t ns : frameNs) {
    late += ns > kLateNs;
    whole += ns > std::chrono::nanoseconds(kFramePeriod).count();
  }
  const Percentiles f = percentiles(frameNs);
  state.counters["frames"] = static_cast<double>(frameNs.size());
  state.counters["frames_over_1ms"] = static_cast<double>(late);
  state.counters["frames_over_10ms"] = static_cast<double>(whole);
  state.counters["frame_p99_ns"] = f.p99;
  state.counters["frame_max_ns"] = f.max;
}

void noopHolds(benchmark::State& state) {
  ShippedLayer* layer = sharedShippedLayer(state);  // for the same service
  if (layer == nullptr) return;
  zorvan_refptr<IAudioFilter> filter = openSpeechFilter();
  if (!filter) {
    state.SkipWithError("the plug-in registered no \"Halvex\" provider");
    return;
  }
  const jlong before = jvm.commands();
  holds(state, filter, commandValues(sharedServicePort()));
  if (jvm.commands() - before != static_cast<jlong>(state.iterations()) * kCommands) {
    state.SkipWithError("the commands did not reach the no-op helper");
  }
}

void shippedHolds(benchmark::State& state) {
  ShippedLayer* layer = sharedShippedLayer(state);
  if (layer == nullptr) return;
  std::string error;
  zorvan_refptr<IAudioFilter> filter = shippedPluginFilter(jvm.env(), *layer, error);
  if (!filter) {
    state.SkipWithError(error.c_str());
    return;
  }
  // An app starts its first session some time after the load: the layer
  // prepares its start path on a thread of its own meanwhile.
  static bool firstRun = true;
  if (firstRun) std::this_thread::sleep_for(std::chrono::seconds(1));
  firstRun = false;
  layer->cancelSessions(jvm.env(), "command holds begin");
  const int64_t closedBefore = ShippedLayer::events().closed;
  holds(state, filter, commandValues(sharedServicePort()));
  // Nothing of these sessions may fail a later benchmark's.
  layer->cancelSessions(jvm.env(), "command holds end");
  std::this_thread::sleep_for(milliseconds(200));
  // Each start of the plug-in made a session of the shipped layer, which
  // a later start or the cancel closed.
  if (ShippedLayer::events().closed == closedBefore) {
    state.SkipWithError("the plug-in's starts made no session of the shipped layer");
  }
}

}  // namespace

CommandHolds registerCommandHolds() {
  CommandHolds out;
  out.cycles = cycles();
  out.rows = {{"no-op helper, through the plug-in", "command_holds/noop_via_plugin"},
              {"shipped layer, through the plug-in", "command_holds/shipped_via_plugin"}};
  for (auto [row, run] : {std::pair{&out.rows[0], noopHolds},
                          std::pair{&out.rows[1], shippedHolds}}) {
    benchmark::RegisterBenchmark(row->name.c_str(), run)
        ->Iterations(out.cycles)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return out;
}

void printCommandHolds(std::ostream& out, const SummaryReporter& reporter,
                       const CommandHolds& holds) {
  std::vector<SummaryReporter::Column> columns;
  for (const char* name : kNames) {
    const std::string n = name;
    columns.push_back({n + " p50", n + "_p50_ns", 1e-3});
    columns.push_back({n + " p99", n + "_p99_ns", 1e-3});
    columns.push_back({n + " max", n + "_max_ns", 1e-3});
  }
  reporter.printCounters(out,
                         "Command holds through the plug-in, " + std::to_string(holds.cycles) +
                             " cycles of the six commands, us:",
                         holds.rows, columns);
  reporter.printCounters(
      out, "The first start of each service in the run, and the frames (one every 10 ms) behind the commands:",
      holds.rows,
      {{"1st start_asr us", "first_start_asr_ns", 1e-3},
       {"1st start_eval us", "first_start_eval_ns", 1e-3},
       {"frames", "frames", 1},
       {"over 1 ms", "frames_over_1ms", 1},
       {"over 10 ms", "frames_over_10ms", 1},
       {"frame p99 us", "frame_p99_ns", 1e-3},
       {"frame max us", "frame_max_ns", 1e-3}});
}

}  // namespace halvex_bench
