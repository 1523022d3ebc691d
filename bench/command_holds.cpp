#include "bench/command_holds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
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

// One path's filter, its audio thread's frames and its commands. Each
// path's frames come on a 10 ms grid of its own (the two grids 5 ms apart),
// and each command is sent a random 0-200 us before one of its frames is
// due, so that in most cycles a frame begins while a command holds the
// lock: how long such a frame takes is what the command costs the audio.
struct Path {
  zorvan_refptr<IAudioFilter> filter;
  std::vector<std::string> values;
  Clock::time_point grid;  // its frames are due at grid + k * kFramePeriod
  std::vector<int64_t> byCommand[kCommands];
  struct Span {
    int64_t begin, end;  // ns from the grid's origin
    Command command;
  };
  std::vector<Span> spans;
  struct Frame {
    int64_t begin, ns;
  };
  std::vector<Frame> frames;
};

constexpr auto kGridOffset = std::chrono::microseconds(5000);
constexpr int64_t kLeadNs = 200'000;  // a command comes up to this long before a frame

int64_t since(Clock::time_point origin, Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin).count();
}

// The path's audio thread: a frame at every tick of its grid, a late one
// at once and the next at the next tick, so a stall never becomes a burst.
void sendFrames(Path& p, const std::atomic<bool>& stop) {
  std::unique_ptr<AudioPcmFrame> in = makeFrame(frameShapes()[1]);
  std::unique_ptr<AudioPcmFrame> out = makeFrame(frameShapes()[1]);
  int64_t tick = 1;
  while (!stop.load(std::memory_order_relaxed) && p.frames.size() < p.frames.capacity()) {
    const int64_t now = since(p.grid, Clock::now());
    tick = std::max(tick, now / std::chrono::nanoseconds(kFramePeriod).count() + 1);
    std::this_thread::sleep_until(p.grid + tick * kFramePeriod);
    const Clock::time_point begin = Clock::now();
    p.filter->adaptAudioFrame(*in, *out);
    p.frames.push_back({since(p.grid, begin), since(begin, Clock::now())});
    ++tick;
  }
}

// One cycle of the six commands on the path, each after kCommandGap and
// then up to kLeadNs before its next frame (at least 1 ms ahead).
int64_t cycle(benchmark::State& state, Path& p, std::mt19937& random) {
  std::uniform_int_distribution<int64_t> lead(0, kLeadNs);
  auto command = [&](Command c) {
    std::this_thread::sleep_for(kCommandGap);
    const int64_t periodNs = std::chrono::nanoseconds(kFramePeriod).count();
    const int64_t now = since(p.grid, Clock::now());
    int64_t target = (now / periodNs + 1) * periodNs - lead(random);
    if (target < now + 1'000'000) target += periodNs;
    std::this_thread::sleep_until(p.grid + std::chrono::nanoseconds(target));
    const Clock::time_point begin = Clock::now();
    const int status = setProperty(*p.filter, kNames[c], p.values[c]);
    const Clock::time_point end = Clock::now();
    if (status != 0) state.SkipWithError((std::string(kNames[c]) + " was refused").c_str());
    p.byCommand[c].push_back(since(begin, end));
    p.spans.push_back({since(p.grid, begin), since(p.grid, end), c});
    return since(begin, end);
  };
  int64_t cycleNs = 0;
  for (Command c : {kInitAsr, kStartAsr}) cycleNs += command(c);
  std::this_thread::sleep_for(kStreaming);
  for (Command c : {kStopAsr, kInitEval, kStartEval}) cycleNs += command(c);
  std::this_thread::sleep_for(kStreaming);
  cycleNs += command(kStopEval);
  return cycleNs;
}

// The path's figures, as counters under `prefix`.
void report(benchmark::State& state, Path& p, const std::string& prefix) {
  auto set = [&](const std::string& name, double v) { state.counters[prefix + name] = v; };
  for (int c = 0; c < kCommands; ++c) {
    const std::string name = kNames[c];
    set(name + "_first_ns", p.byCommand[c].empty() ? 0 : static_cast<double>(p.byCommand[c][0]));
    set(name + "_over_1ms", static_cast<double>(std::count_if(
                                p.byCommand[c].begin(), p.byCommand[c].end(),
                                [](int64_t ns) { return ns > kLateNs; })));
    const Percentiles q = percentiles(p.byCommand[c]);
    set(name + "_p50_ns", q.p50);
    set(name + "_p99_ns", q.p99);
    set(name + "_max_ns", q.max);
  }
  const int64_t periodNs = std::chrono::nanoseconds(kFramePeriod).count();
  std::vector<int64_t> all;
  int64_t late = 0, whole = 0;
  for (const Path::Frame& f : p.frames) {
    all.push_back(f.ns);
    late += f.ns > kLateNs;
    whole += f.ns > periodNs;
  }
  const Percentiles f = percentiles(all);
  set("frames", static_cast<double>(p.frames.size()));
  set("frames_over_1ms", static_cast<double>(late));
  set("frames_over_10ms", static_cast<double>(whole));
  set("frame_p99_ns", f.p99);
  set("frame_max_ns", f.max);

  // The frames that began while a command held the lock; both lists are in
  // time order.
  int64_t during = 0, duringLate = 0, duringWhole = 0, behindStart = 0, duringMax = 0;
  size_t at = 0;
  for (const Path::Span& span : p.spans) {
    while (at < p.frames.size() && p.frames[at].begin < span.begin) ++at;
    for (size_t i = at; i < p.frames.size() && p.frames[i].begin <= span.end; ++i) {
      const int64_t ns = p.frames[i].ns;
      ++during;
      duringMax = std::max(duringMax, ns);
      if (ns > kLateNs) {
        ++duringLate;
        behindStart += span.command == kStartAsr || span.command == kStartEval;
      }
      duringWhole += ns > periodNs;
    }
  }
  set("during_frames", static_cast<double>(during));
  set("during_over_1ms", static_cast<double>(duringLate));
  set("during_over_10ms", static_cast<double>(duringWhole));
  set("during_over_1ms_per_1000", during > 0 ? 1000.0 * static_cast<double>(duringLate) / static_cast<double>(during) : 0);
  set("during_over_10ms_per_1000", during > 0 ? 1000.0 * static_cast<double>(duringWhole) / static_cast<double>(during) : 0);
  set("during_late_behind_start", static_cast<double>(behindStart));
  set("during_max_ns", static_cast<double>(duringMax));
}

// Both paths in the same run, their cycles taking turns: no-op helper,
// shipped layer, no-op helper, ... Each iteration one cycle of each.
void holds(benchmark::State& state) {
  ShippedLayer* layer = sharedShippedLayer(state);
  if (layer == nullptr) return;
  std::string error;
  Path noop, shipped;
  noop.filter = openSpeechFilter();
  shipped.filter = shippedPluginFilter(jvm.env(), *layer, error);
  if (!noop.filter) {
    state.SkipWithError("the plug-in registered no \"Halvex\" provider");
    return;
  }
  if (!shipped.filter) {
    state.SkipWithError(error.c_str());
    return;
  }
  noop.values = shipped.values = commandValues(sharedServicePort());
  // An app starts its first session some time after the load: the layer
  // prepares its start path on a thread of its own meanwhile.
  static bool firstRun = true;
  if (firstRun) std::this_thread::sleep_for(std::chrono::seconds(1));
  firstRun = false;
  layer->cancelSessions(jvm.env(), "command holds begin");
  const int64_t closedBefore = ShippedLayer::events().closed;
  const jlong noopCommandsBefore = jvm.commands();

  const Clock::time_point origin = Clock::now();
  noop.grid = origin;
  shipped.grid = origin + kGridOffset;
  std::atomic<bool> stop{false};
  std::vector<std::thread> audio;
  for (Path* p : {&noop, &shipped}) {
    p->frames.reserve(static_cast<size_t>(state.max_iterations) * 80 + 200);
    p->spans.reserve(static_cast<size_t>(state.max_iterations) * kCommands);
    audio.emplace_back([p, &stop] { sendFrames(*p, stop); });
  }
  std::mt19937 random(33);
  for (auto _ : state) {
    cycle(state, noop, random);
    state.SetIterationTime(static_cast<double>(cycle(state, shipped, random)) * 1e-9);
  }
  stop.store(true);
  for (std::thread& t : audio) t.join();
  report(state, noop, "noop.");
  report(state, shipped, "shipped.");

  if (jvm.commands() - noopCommandsBefore != static_cast<jlong>(state.iterations()) * kCommands) {
    state.SkipWithError("the commands did not reach the no-op helper");
  }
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
  const std::string name = "command_holds/side_by_side";
  out.rows = {{"no-op helper, through the plug-in", name, "noop."},
              {"shipped layer, through the plug-in", name, "shipped."}};
  benchmark::RegisterBenchmark(name.c_str(), holds)
      ->Iterations(out.cycles)
      ->Repetitions(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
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
      {{"1st start_asr us", "start_asr_first_ns", 1e-3},
       {"1st start_eval us", "start_eval_first_ns", 1e-3},
       {"frames", "frames", 1},
       {"over 1 ms", "frames_over_1ms", 1},
       {"over 10 ms", "frames_over_10ms", 1},
       {"frame p99 us", "frame_p99_ns", 1e-3},
       {"frame max us", "frame_max_ns", 1e-3}});
  reporter.printCounters(out, "Commands over 1 ms, of " + std::to_string(holds.cycles) + " each:",
                         holds.rows,
                         {{"init_asr", "init_asr_over_1ms", 1},
                          {"start_asr", "start_asr_over_1ms", 1},
                          {"stop_asr", "stop_asr_over_1ms", 1},
                          {"init_eval", "init_eval_over_1ms", 1},
                          {"start_eval", "start_eval_over_1ms", 1},
                          {"stop_eval", "stop_eval_over_1ms", 1}});
  reporter.printCounters(
      out,
      "Frames that began while a command held the lock (each command sent 0-200 us before a frame"
      " was due), and how long they took:",
      holds.rows,
      {{"frames", "during_frames", 1},
       {"over 1 ms", "during_over_1ms", 1},
       {"over 10 ms", "during_over_10ms", 1},
       {">1ms per 1000", "during_over_1ms_per_1000", 1},
       {">10ms per 1000", "during_over_10ms_per_1000", 1},
       {">1ms, a start", "during_late_behind_start", 1},
       {"max us", "during_max_ns", 1e-3}});
}

}  // namespace halvex_bench
