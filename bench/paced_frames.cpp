#include "bench/paced_frames.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <fstream>
#include <map>

#include "bench/alloc_counter.h"
#include "bench/jvm_bench.h"
#include "bench/local_service.h"
#include "bench/paced_calls.h"
#include "bench/shipped_layer.h"
#include "bench/workload.h"

namespace halvex_bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;

// Each benchmark warms up faster than the audio clock first, so that the JIT
// has compiled what the calls run. The local service reads everything and
// answers once, after the first frame.
constexpr auto kFramePeriod = milliseconds(1);
constexpr auto kWarmUpPeriod = microseconds(200);
constexpr int kSettleCalls = 500;
constexpr int kFirstFrames = 50;
// Bursts of 1000 frames are 10 s of audio, a third of the layer's outgoing
// bound. Between them the caller sleeps 50 ms, and longer only if the layer
// has not sent what the burst left waiting by then.
constexpr auto kBurstGap = milliseconds(50);
constexpr auto kDrainDeadline = std::chrono::seconds(5);
// 10 ms at 16 kHz mono, 320 bytes: what an audio thread hands over.
const FrameShape& pacedShape() {
  static const FrameShape shape{"16k_mono_10ms", 160, 1};
  return shape;
}
// The tight loop the goal is set against: the 20 ms frame at 16 kHz.
const FrameShape& tightLoopShape() { return frameShapes()[1]; }

struct PacedPlan {
  std::chrono::nanoseconds period;  // of the calls on the clock
  int warmUpCalls;
  int calls;     // measured, per benchmark
  int sessions;  // for the first frames
  int burstFrames;  // back to back; 1000 frames of 10 ms are 10 s of audio
  int warmUpBursts;
  int bursts;  // measured, per benchmark
};

// HALVEX_BENCH_BRIEF=1 (the smoke run) keeps each of them short.
PacedPlan pacedPlan() {
  const char* brief = std::getenv("HALVEX_BENCH_BRIEF");
  if (brief != nullptr && std::strcmp(brief, "1") == 0) return {kFramePeriod, 100, 200, 2, 200, 1, 2};
  return {kFramePeriod, 10000, 10000, 20, 1000, 10, 10};
}

// The host's own pace: one frame every 10 ms, 3000 calls (30 s) measured.
PacedPlan hostPacePlan() {
  PacedPlan plan = pacedPlan();
  plan.period = milliseconds(10);
  plan.calls = plan.calls >= 10000 ? 3000 : 50;
  return plan;
}

// Faster than the audio clock, slowed to it while `behind` says the
// receiving side lags, then half a second on the audio clock to settle.
// It slows rather than waits: a layer may update what it reports only when
// a frame comes.
template <typename Call, typename Behind>
void warmUp(Call& call, int calls, Behind behind, std::chrono::nanoseconds settlePeriod) {
  Pacer pacer(kWarmUpPeriod);
  for (int i = 0; i < calls; ++i) {
    if (behind()) std::this_thread::sleep_for(kFramePeriod);
    pacer.timed(call);
  }
  Pacer settle(settlePeriod);
  for (int i = 0; i < kSettleCalls; ++i) settle.timed(call);
}
bool neverBehind() { return false; }

// The measured loop: one call per iteration, its time the iteration's, and
// the calling thread's Java heap bytes and native allocations around them.
template <typename Call>
void measurePaced(benchmark::State& state, JNIEnv* env, Call& call,
                  std::chrono::nanoseconds period) {
  std::vector<int64_t> times;
  times.reserve(static_cast<size_t>(state.max_iterations));
  Pacer pacer(period);
  const jlong heapBefore = javaHeapAllocated(env);
  const uint64_t mallocsBefore = threadAllocations();
  for (auto _ : state) {
    const int64_t ns = pacer.timed(call);
    times.push_back(ns);
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  const uint64_t mallocs = threadAllocations() - mallocsBefore;
  const jlong heapAfter = javaHeapAllocated(env);
  const double calls = static_cast<double>(state.iterations());
  setPercentileCounters(state, percentiles(times));
  state.counters["mallocs/call"] = static_cast<double>(mallocs) / calls;
  if (heapBefore >= 0 && heapAfter >= 0) {
    state.counters["java_B/call"] = static_cast<double>(heapAfter - heapBefore) / calls;
  }
}

// One call timed on its own, with no sleep before it: the two clock reads
// around it are the same for every path, and burstClockOnly measures them.
template <typename Call>
int64_t timedNow(Call& call) {
  const Clock::time_point begin = Clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
}

// What one pause between bursts found.
struct Drain {
  bool drained = true;
  int64_t drainNs = 0;  // from the burst's end until `behind` was false
};

// The same pause after every burst, whatever the path: the gap from the
// burst's end, or longer if `behind` still says the receiving side has not
// caught up (polled every millisecond, for five seconds at most).
template <typename Behind>
Drain pause(Behind& behind) {
  const Clock::time_point end = Clock::now();
  Drain d;
  while (behind()) {
    if (Clock::now() - end > kDrainDeadline) {
      d.drained = false;
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  d.drainNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - end).count();
  std::this_thread::sleep_until(end + kBurstGap);
  return d;
}

// Bursts of calls back to back, each followed by a pause: the caches stay
// hot through a burst, as in a tight loop, while every call is timed on its
// own. One iteration is one burst, its time that of its calls; the Java heap
// bytes and native allocations are counted over the bursts only. `after`
// runs once after each burst, outside both. False when a pause gave up.
template <typename Call, typename Behind, typename After>
bool measureBursts(benchmark::State& state, JNIEnv* env, const PacedPlan& plan, Call& call,
                   Behind behind, After after) {
  for (int b = 0; b < plan.warmUpBursts; ++b) {
    for (int i = 0; i < plan.burstFrames; ++i) timedNow(call);
    if (!pause(behind).drained) return false;
  }
  std::vector<int64_t> times;
  times.reserve(static_cast<size_t>(state.max_iterations) * static_cast<size_t>(plan.burstFrames));
  int64_t heapBytes = 0;
  bool heapCounted = true;
  uint64_t mallocs = 0;
  int64_t drainNs = 0;
  for (auto _ : state) {
    int64_t total = 0;
    const jlong heapBefore = javaHeapAllocated(env);
    const uint64_t mallocsBefore = threadAllocations();
    for (int i = 0; i < plan.burstFrames; ++i) {
      const int64_t ns = timedNow(call);
      times.push_back(ns);
      total += ns;
    }
    mallocs += threadAllocations() - mallocsBefore;
    const jlong heapAfter = javaHeapAllocated(env);
    if (heapBefore < 0 || heapAfter < 0) heapCounted = false;
    heapBytes += heapAfter - heapBefore;
    state.SetIterationTime(static_cast<double>(total) * 1e-9);
    after();
    const Drain d = pause(behind);
    drainNs = std::max(drainNs, d.drainNs);
    if (!d.drained) return false;
  }
  const double calls = static_cast<double>(times.size());
  setPercentileCounters(state, percentiles(times));
  state.counters["mallocs/call"] = static_cast<double>(mallocs) / calls;
  if (heapCounted) state.counters["java_B/call"] = static_cast<double>(heapBytes) / calls;
  state.counters["drained_max_ms"] = static_cast<double>(drainNs) / 1e6;
  return true;
}
void nothingAfter() {}

// The calls a burst benchmark makes in all.
jlong burstCalls(const benchmark::State& state, const PacedPlan& plan) {
  return (plan.warmUpBursts + static_cast<jlong>(state.iterations())) * plan.burstFrames;
}

// The timing alone: two clock reads around nothing, in the same bursts.
void burstClockOnly(benchmark::State& state, PacedPlan plan) {
  auto call = [] {};
  measureBursts(state, jvm.env(), plan, call, neverBehind, nothingAfter);
}

// adaptAudioFrame on one 320 B frame, into the no-op helper.
struct PluginCall {
  zorvan_refptr<IAudioFilter> filter;
  std::unique_ptr<AudioPcmFrame> in = makeFrame(pacedShape());
  std::unique_ptr<AudioPcmFrame> out = makeFrame(pacedShape());

  void operator()() {
    bool passed = filter->adaptAudioFrame(*in, *out);
    benchmark::DoNotOptimize(passed);
  }
};

// The same call the shipped layer gets below, into the no-op helper.
struct NoopCall {
  JNIEnv* env;
  std::unique_ptr<AudioPcmFrame> frame = makeFrame(pacedShape());

  void operator()() {
    callWithFrame(env, jvm.helperClass(), jvm.sendAsrAudioFrame(), *frame, pacedShape().bytes());
  }
};

// The calls a paced benchmark makes in all.
jlong pacedCalls(const benchmark::State& state, const PacedPlan& plan) {
  return plan.warmUpCalls + kSettleCalls + static_cast<jlong>(state.iterations());
}

// Skips the benchmark unless the no-op helper got each of its `calls` since
// it had counted `before`.
void expectFramesReached(benchmark::State& state, jlong before, jlong calls) {
  if (jvm.frames() - before != calls) state.SkipWithError("frames did not reach the Java helper");
}

template <typename Call>
void burstNoService(benchmark::State& state, const PacedPlan& plan, Call& call) {
  const jlong before = jvm.frames();
  measureBursts(state, jvm.env(), plan, call, neverBehind, nothingAfter);
  expectFramesReached(state, before, burstCalls(state, plan));
}

template <typename Call>
void pacedNoService(benchmark::State& state, const PacedPlan& plan, Call& call) {
  const jlong before = jvm.frames();
  warmUp(call, plan.warmUpCalls, neverBehind, plan.period);
  measurePaced(state, jvm.env(), call, plan.period);
  expectFramesReached(state, before, pacedCalls(state, plan));
}

void burstPluginFrame(benchmark::State& state, PacedPlan plan) {
  PluginCall call{streamingFilter(state)};
  if (call.filter) burstNoService(state, plan, call);
}

void burstNoopCall(benchmark::State& state, PacedPlan plan) {
  NoopCall call{jvm.env()};
  burstNoService(state, plan, call);
}

// The plug-in's floor: adaptAudioFrame into the no-op helper.
void pacedPluginFrame(benchmark::State& state, PacedPlan plan) {
  PluginCall call{streamingFilter(state)};
  if (call.filter) pacedNoService(state, plan, call);
}

void pacedNoopCall(benchmark::State& state, PacedPlan plan) {
  NoopCall call{jvm.env()};
  pacedNoService(state, plan, call);
}

// The shipped layer and a silent local service for it, set up by the first
// benchmark that needs them and kept to the end of the run.
struct Shipped {
  bool tried = false;
  std::string error;
  ShippedLayer layer;
  LocalService service;
};
Shipped shipped;

ShippedLayer* shippedLayer(benchmark::State& state) {
  if (!shipped.tried) {
    shipped.tried = true;
    std::string error;
    if (!shipped.layer.load(jvm.env(), HALVEX_BENCH_SHIPPED_CLASS_PATH, error)) {
      shipped.error = error;
    } else if (!shipped.service.start(HALVEX_BENCH_PYTHON, HALVEX_BENCH_SERVICE, 20.0, error)) {
      shipped.error = "the local speech service did not start: " + error;
    } else {
      // The path makes the service read the options and the audio and
      // answer once, after the first frame; nothing after the end marker.
      shipped.layer.initAsr(jvm.env(), "a1b2c3d4e5f6", "0123456789abcdef0123456789abcdef",
                            "ws://127.0.0.1:" + std::to_string(shipped.service.port()) +
                                "/silent?");
    }
  }
  if (!shipped.error.empty()) {
    state.SkipWithError(shipped.error.c_str());
    return nullptr;
  }
  return &shipped.layer;
}

// What the layer reported between two snapshots, for an error message.
std::string failure(const LayerEvents& before, const LayerEvents& after) {
  std::string what;
  if (after.errors != before.errors) what += "; error: " + after.lastError;
  if (after.closed != before.closed) what += "; closed: " + after.lastClosed;
  return what;
}

// Until the service has answered more than `answers` times; false after
// five seconds without.
bool awaitAnswer(int64_t answers) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (ShippedLayer::results() <= answers) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// The shipped layer's frame call on one 320 B frame.
struct ShippedCall {
  ShippedLayer* layer;
  JNIEnv* env;
  std::unique_ptr<AudioPcmFrame> frame = makeFrame(pacedShape());

  void operator()() {
    callWithFrame(env, layer->helperClass(), layer->sendAsrAudioFrame(), *frame,
                  pacedShape().bytes());
  }
};

// A new recognition session fed by `feed` until the service answers; false
// (the benchmark skipped) when it never does. `open` then holds the events
// so far.
template <typename Feed>
bool openStreaming(benchmark::State& state, ShippedCall& call, Feed feed, LayerEvents& before,
                   LayerEvents& open) {
  call.layer->cancelSessions(call.env, "a new benchmark");
  before = ShippedLayer::events();
  call.layer->startAsr(call.env);
  feed();
  if (!awaitAnswer(before.results)) {
    call.layer->cancelSessions(call.env, "the benchmark gave up");
    state.SkipWithError(("the session never streamed: the local service got no audio" +
                         failure(before, ShippedLayer::events()))
                            .c_str());
    return false;
  }
  open = ShippedLayer::events();
  return true;
}

// Ends the session; false (the benchmark skipped) when it failed or closed
// while it was measured.
bool closeStreaming(benchmark::State& state, ShippedCall& call, const LayerEvents& before,
                    const LayerEvents& open) {
  const LayerEvents end = ShippedLayer::events();
  call.layer->cancelSessions(call.env, "the benchmark is done");
  if (end.errors != before.errors || end.closed != open.closed) {
    state.SkipWithError(("the session ended during the run" + failure(open, end)).c_str());
    return false;
  }
  return true;
}

void shippedFrame(benchmark::State& state, PacedPlan plan) {
  ShippedLayer* layer = shippedLayer(state);
  if (layer == nullptr) return;
  ShippedCall call{layer, jvm.env()};
  LayerEvents before, open;
  // Held to a second of audio waiting, far from the layer's bound.
  auto feed = [&] {
    warmUp(call, plan.warmUpCalls, [&] { return layer->pendingAudioMillis(call.env) > 1000; },
           plan.period);
  };
  if (!openStreaming(state, call, feed, before, open)) return;
  measurePaced(state, call.env, call, plan.period);
  state.counters["pending_ms_after"] = static_cast<double>(layer->pendingAudioMillis(call.env));
  closeStreaming(state, call, before, open);
}

// The shipped layer through a copy of the plug-in bound to it: the frame
// path of a host's audio thread, on a session the plug-in's "start_asr"
// opened.
void shippedPluginFrame(benchmark::State& state, PacedPlan plan) {
  ShippedLayer* layer = shippedLayer(state);
  if (layer == nullptr) return;
  JNIEnv* env = jvm.env();
  std::string error;
  PluginCall call{shippedPluginFilter(env, *layer, error)};
  if (!call.filter) {
    state.SkipWithError(error.c_str());
    return;
  }
  layer->cancelSessions(env, "a new benchmark");
  const LayerEvents before = ShippedLayer::events();
  const std::string init =
      R"({"appkey":"a1b2c3d4e5f6","secret":"0123456789abcdef0123456789abcdef","host":"ws://127.0.0.1:)" +
      std::to_string(shipped.service.port()) + R"(/silent?"})";
  if (setProperty(*call.filter, "init_asr", init) != 0 ||
      setProperty(*call.filter, "start_asr", kStartAsrValue) != 0) {
    state.SkipWithError("the plug-in refused init_asr or start_asr");
    return;
  }
  warmUp(call, plan.warmUpCalls, [&] { return layer->pendingAudioMillis(env) > 1000; },
         plan.period);
  if (!awaitAnswer(before.results)) {
    layer->cancelSessions(env, "the benchmark gave up");
    state.SkipWithError("the session never streamed: the local service got no audio");
    return;
  }
  const LayerEvents open = ShippedLayer::events();
  measurePaced(state, env, call, plan.period);
  const LayerEvents end = ShippedLayer::events();
  layer->cancelSessions(env, "the benchmark is done");
  if (end.errors != before.errors || end.closed != open.closed) {
    state.SkipWithError(("the session ended during the run" + failure(open, end)).c_str());
  }
}

// The shipped layer's frame call in bursts, each well inside the outgoing
// bound, on a session that streams: after each burst the caller waits until
// the layer reports nothing waiting to be sent.
void shippedBurst(benchmark::State& state, PacedPlan plan) {
  ShippedLayer* layer = shippedLayer(state);
  if (layer == nullptr) return;
  ShippedCall call{layer, jvm.env()};
  LayerEvents before, open;
  // The first frames wait in the ring until the connection opens; the
  // service answers once it has the first.
  auto feed = [&] {
    Pacer pacer(kFramePeriod);
    for (int i = 0; i < 10; ++i) pacer.timed(call);
  };
  if (!openStreaming(state, call, feed, before, open)) return;
  jlong mostPending = 0;
  auto behind = [&] { return layer->pendingAudioMillis(call.env) != 0; };
  auto recordPending = [&] {
    mostPending = std::max(mostPending, layer->pendingAudioMillis(call.env));
  };
  const bool drained = measureBursts(state, call.env, plan, call, behind, recordPending);
  state.counters["most_pending_ms"] = static_cast<double>(mostPending);
  if (closeStreaming(state, call, before, open) && !drained) {
    state.SkipWithError("the layer still had audio waiting 5 s after a burst");
  }
}

// The same bursts on a session that moves to a new connection after each
// one (HalvexHelper.networkChanged()): each burst finds it leaving its
// connection, between connections or catching up on the new one. The frame
// call must not notice. "resumes": the new connections that took audio (the
// service answers each once, after its first audio).
void shippedBurstReconnecting(benchmark::State& state, PacedPlan plan) {
  ShippedLayer* layer = shippedLayer(state);
  if (layer == nullptr) return;
  ShippedCall call{layer, jvm.env()};
  LayerEvents before, open;
  auto feed = [&] {
    Pacer pacer(kFramePeriod);
    for (int i = 0; i < 10; ++i) pacer.timed(call);
  };
  if (!openStreaming(state, call, feed, before, open)) return;
  jlong mostPending = 0;
  bool moved = true;
  auto behind = [&] { return layer->pendingAudioMillis(call.env) != 0; };
  auto move = [&] {
    mostPending = std::max(mostPending, layer->pendingAudioMillis(call.env));
    moved = moved && layer->networkChanged(call.env);
  };
  const bool drained = measureBursts(state, call.env, plan, call, behind, move);
  state.counters["most_pending_ms"] = static_cast<double>(mostPending);
  state.counters["resumes"] = static_cast<double>(ShippedLayer::events().results - open.results);
  if (!moved) {
    call.layer->cancelSessions(call.env, "the benchmark gave up");
    state.SkipWithError("the layer has no networkChanged()");
    return;
  }
  if (closeStreaming(state, call, before, open) && !drained) {
    state.SkipWithError("the layer still had audio waiting 5 s after a burst");
  }
}

// Sleeps of the layer's threads (its own, "halvex-...", and OkHttp's and
// Okio's), by thread id: every sleep ends in a wake-up. The kernel counts
// them as voluntary context switches.
std::map<int, long> layerThreadSleeps() {
  std::map<int, long> sleeps;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return sleeps;
  for (dirent* e = readdir(tasks); e != nullptr; e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name.rfind("halvex-", 0) != 0 && name.rfind("OkHttp", 0) != 0 && name.rfind("Okio", 0) != 0) continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps[std::atoi(e->d_name)] = std::atol(line.c_str() + 24);
    }
  }
  closedir(tasks);
  return sleeps;
}

long wakeUpsBetween(const std::map<int, long>& before, const std::map<int, long>& after) {
  long total = 0;
  for (const auto& [tid, n] : after) {
    auto was = before.find(tid);
    total += n - (was == before.end() ? 0 : was->second);
  }
  return total;
}

// The layer's wake-ups with a session open: with no audio (as while it
// connects or waits for the answer), and with a 10 ms frame every 10 ms.
// Each iteration is one window of `windowSeconds`.
constexpr auto kStreamPeriod = milliseconds(10);
void shippedWakeUps(benchmark::State& state, PacedPlan plan, bool streaming) {
  ShippedLayer* layer = shippedLayer(state);
  if (layer == nullptr) return;
  ShippedCall call{layer, jvm.env()};
  LayerEvents before, open;
  auto feed = [&] {
    Pacer pacer(kStreamPeriod);
    for (int i = 0; i < 10; ++i) pacer.timed(call);
  };
  if (!openStreaming(state, call, feed, before, open)) return;
  const double windowSeconds = plan.calls >= 10000 ? 10 : 1;
  const int frames = static_cast<int>(windowSeconds * 100);
  long wakeUps = 0;
  double seconds = 0;
  // Past the layer's own pause after the last frame.
  std::this_thread::sleep_for(milliseconds(500));
  for (auto _ : state) {
    const std::map<int, long> from = layerThreadSleeps();
    const Clock::time_point begin = Clock::now();
    if (streaming) {
      Pacer pacer(kStreamPeriod);
      for (int i = 0; i < frames; ++i) pacer.timed(call);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
    }
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    wakeUps += wakeUpsBetween(from, layerThreadSleeps());
    seconds += took;
    state.SetIterationTime(took);
  }
  state.counters["wake_ups/s"] = static_cast<double>(wakeUps) / seconds;
  if (streaming) {
    state.counters["wake_ups/frame"] = static_cast<double>(wakeUps) / (seconds * 100);
  }
  closeStreaming(state, call, before, open);
}

void shippedWakeUpsWaiting(benchmark::State& state, PacedPlan plan) { shippedWakeUps(state, plan, false); }
void shippedWakeUpsStreaming(benchmark::State& state, PacedPlan plan) { shippedWakeUps(state, plan, true); }

// Each iteration one new session: startAsr, then its first 50 frames on the
// audio clock, before and while the connection opens. The iteration's time
// is that of the 50 calls together.
void shippedFirstFrames(benchmark::State& state) {
  ShippedLayer* layer = shippedLayer(state);
  if (layer == nullptr) return;
  JNIEnv* env = jvm.env();
  ShippedCall call{layer, env};
  const size_t sessions = static_cast<size_t>(state.max_iterations);
  std::vector<int64_t> starts, firstCalls, first10, first50, callsBeforeAnswer;
  starts.reserve(sessions);
  firstCalls.reserve(sessions);
  first10.reserve(sessions * 10);
  first50.reserve(sessions * kFirstFrames);
  callsBeforeAnswer.reserve(sessions);
  int64_t heapBytes = 0;
  bool heapCounted = true;
  uint64_t mallocs = 0;
  bool unanswered = false;
  const LayerEvents before = ShippedLayer::events();
  for (auto _ : state) {
    layer->cancelSessions(env, "the next session");
    std::this_thread::sleep_for(milliseconds(50));  // the last session's socket closes
    const int64_t answers = ShippedLayer::results();
    const Clock::time_point begin = Clock::now();
    layer->startAsr(env);
    starts.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin)
                         .count());

    Pacer pacer(kFramePeriod);
    int64_t total = 0;
    int64_t beforeAnswer = -1;
    const jlong heapBefore = javaHeapAllocated(env);
    const uint64_t mallocsBefore = threadAllocations();
    for (int i = 0; i < kFirstFrames; ++i) {
      if (beforeAnswer < 0 && ShippedLayer::results() != answers) beforeAnswer = i;
      const int64_t ns = pacer.timed(call);
      total += ns;
      first50.push_back(ns);
      if (i < 10) first10.push_back(ns);
      if (i == 0) firstCalls.push_back(ns);
    }
    mallocs += threadAllocations() - mallocsBefore;
    const jlong heapAfter = javaHeapAllocated(env);
    if (heapBefore < 0 || heapAfter < 0) heapCounted = false;
    heapBytes += heapAfter - heapBefore;
    state.SetIterationTime(static_cast<double>(total) * 1e-9);
    if (beforeAnswer < 0) {
      beforeAnswer = kFirstFrames;
      if (!awaitAnswer(answers)) unanswered = true;
    }
    callsBeforeAnswer.push_back(beforeAnswer);
  }
  layer->cancelSessions(env, "the benchmark is done");
  const LayerEvents after = ShippedLayer::events();
  if (unanswered) {
    state.SkipWithError(("a session never streamed: the local service got no audio" +
                         failure(before, after))
                            .c_str());
    return;
  }
  if (after.errors != before.errors) {
    state.SkipWithError(("a session failed" + failure(before, after)).c_str());
    return;
  }
  const Percentiles start = percentiles(starts);
  const Percentiles one = percentiles(firstCalls);
  const Percentiles ten = percentiles(first10);
  const Percentiles fifty = percentiles(first50);
  state.counters["start_p50_ns"] = start.p50;
  state.counters["call1_p50_ns"] = one.p50;
  state.counters["call1_max_ns"] = one.max;
  state.counters["calls1-10_p50_ns"] = ten.p50;
  state.counters["calls1-10_max_ns"] = ten.max;
  state.counters["calls1-50_p50_ns"] = fifty.p50;
  state.counters["calls1-50_max_ns"] = fifty.max;
  state.counters["calls_before_answer"] = percentiles(callsBeforeAnswer).p50;
  const double calls = static_cast<double>(first50.size());
  state.counters["mallocs/call"] = static_cast<double>(mallocs) / calls;
  if (heapCounted) state.counters["java_B/call"] = static_cast<double>(heapBytes) / calls;
}

}  // namespace

PacedBenchmarks registerPacedBenchmarks() {
  // One long repetition each: their figures are percentiles over the calls.
  const PacedPlan plan = pacedPlan();
  const std::string shape = std::string("/") + pacedShape().name;
  PacedBenchmarks out;
  out.sessions = plan.sessions;
  out.burstFrames = plan.burstFrames;
  out.frames = {
      {"no-op helper, through the plug-in", "paced_frame/noop_via_plugin" + shape},
      {"no-op helper, direct call", "paced_frame/noop_helper" + shape},
      {"shipped layer, direct call", "paced_frame/shipped_layer" + shape},
  };
  const PacedPlan hostPace = hostPacePlan();
  out.hostPaceCalls = hostPace.calls;
  out.hostPace = {
      {"no-op helper, through the plug-in", "host_pace_frame/noop_via_plugin" + shape},
      {"no-op helper, direct call", "host_pace_frame/noop_helper" + shape},
      {"shipped layer, direct call", "host_pace_frame/shipped_layer" + shape},
      {"shipped layer, through the plug-in", "host_pace_frame/shipped_via_plugin" + shape},
  };
  out.firstFrames = {
      {"shipped layer, new session", "first_frames/shipped_layer" + shape}};
  out.wakeUps = {
      {"session open, no audio", "wake_ups/shipped_layer/no_audio"},
      {"a 10 ms frame every 10 ms", "wake_ups/shipped_layer/streaming" + shape},
  };
  out.bursts = {
      {"clock reads only", "burst_frame/clock_only" + shape},
      {"no-op helper, through the plug-in", "burst_frame/noop_via_plugin" + shape},
      {"no-op helper, direct call", "burst_frame/noop_helper" + shape},
      {"shipped layer, direct call", "burst_frame/shipped_layer" + shape},
      {"shipped layer, session moved after each burst", "burst_frame/shipped_layer_reconnecting" + shape},
  };
  for (auto [row, run] : {std::pair{&out.frames[0], pacedPluginFrame},
                          std::pair{&out.frames[1], pacedNoopCall},
                          std::pair{&out.frames[2], shippedFrame}}) {
    benchmark::RegisterBenchmark(row->name.c_str(), run, plan)
        ->Iterations(plan.calls)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (auto [row, run] : {std::pair{&out.hostPace[0], pacedPluginFrame},
                          std::pair{&out.hostPace[1], pacedNoopCall},
                          std::pair{&out.hostPace[2], shippedFrame},
                          std::pair{&out.hostPace[3], shippedPluginFrame}}) {
    benchmark::RegisterBenchmark(row->name.c_str(), run, hostPace)
        ->Iterations(hostPace.calls)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (auto [row, run] : {std::pair{&out.bursts[0], burstClockOnly},
                          std::pair{&out.bursts[1], burstPluginFrame},
                          std::pair{&out.bursts[2], burstNoopCall},
                          std::pair{&out.bursts[3], shippedBurst},
                          std::pair{&out.bursts[4], shippedBurstReconnecting}}) {
    benchmark::RegisterBenchmark(row->name.c_str(), run, plan)
        ->Iterations(plan.bursts)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (auto [row, run] : {std::pair{&out.wakeUps[0], shippedWakeUpsWaiting},
                          std::pair{&out.wakeUps[1], shippedWakeUpsStreaming}}) {
    benchmark::RegisterBenchmark(row->name.c_str(), run, plan)
        ->Iterations(3)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark(out.firstFrames[0].name.c_str(), shippedFirstFrames)
      ->Iterations(plan.sessions)
      ->Repetitions(1)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  return out;
}

namespace {

// "p50 of the shipped layer / <what>: <ratio>" for each reference that has
// a figure.
struct Reference {
  const char* what;
  std::optional<double> ns;
};
void printRatios(std::ostream& out, const char* path, std::optional<double> ns,
                 std::initializer_list<Reference> references) {
  for (const Reference& r : references) {
    if (!ns || !r.ns || *r.ns <= 0) continue;
    char line[240];
    std::snprintf(line, sizeof line, "p50 of the shipped layer %s / %s: %.2f\n", path, r.what,
                  *ns / *r.ns);
    out << line;
  }
}

std::optional<double> minus(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return std::nullopt;
  return *a - *b;
}

}  // namespace

void printPacedBenchmarks(std::ostream& out, const SummaryReporter& reporter,
                          const PacedBenchmarks& paced) {
  const std::vector<SummaryReporter::Column> columns = {
      {"p50", "p50_ns", 1e-3},          {"p99", "p99_ns", 1e-3},
      {"p99.9", "p99.9_ns", 1e-3},      {"max", "max_ns", 1e-3},
      {"java B/call", "java_B/call", 1}, {"mallocs/call", "mallocs/call", 1}};
  reporter.printCounters(out, "A 16 kHz mono frame (320 B) every 1 ms, us per call:",
                         paced.frames, columns);
  // The goal is set against the no-op helper's path; on the same clock
  // that path pays for the caches a sleeping thread finds cold, in a tight
  // loop it does not.
  const std::optional<double> tightLoop =
      reporter.timeNs(std::string("jvm_frame/") + tightLoopShape().name);
  printRatios(out, "on the clock", reporter.counter(paced.frames[2].name, "p50_ns"),
              {{"the no-op helper through the plug-in, same clock",
                reporter.counter(paced.frames[0].name, "p50_ns")},
               {"the same call into the no-op helper, same clock",
                reporter.counter(paced.frames[1].name, "p50_ns")},
               {"the no-op helper through the plug-in, tight loop (jvm_frame)", tightLoop}});

  reporter.printCounters(out,
                         "The same frame every 10 ms (the host's pace), " +
                             std::to_string(paced.hostPaceCalls) + " calls, us per call:",
                         paced.hostPace, columns);
  printRatios(out, "every 10 ms, direct", reporter.counter(paced.hostPace[2].name, "p50_ns"),
              {{"the same call into the no-op helper, same clock",
                reporter.counter(paced.hostPace[1].name, "p50_ns")}});
  printRatios(out, "every 10 ms, through the plug-in",
              reporter.counter(paced.hostPace[3].name, "p50_ns"),
              {{"the no-op helper through the plug-in, same clock",
                reporter.counter(paced.hostPace[0].name, "p50_ns")}});

  std::vector<SummaryReporter::Column> burstColumns = columns;
  burstColumns.push_back({"drained in ms", "drained_max_ms", 1});
  burstColumns.push_back({"most pending ms", "most_pending_ms", 1});
  reporter.printCounters(out,
                         "The same frame in bursts of " + std::to_string(paced.burstFrames) +
                             " back to back, each call timed, us per call:",
                         paced.bursts, burstColumns);
  // Every burst call is timed between the same two clock reads; net of
  // their p50 the ratios compare the calls themselves.
  const std::optional<double> clock = reporter.counter(paced.bursts[0].name, "p50_ns");
  const std::optional<double> viaPlugin = reporter.counter(paced.bursts[1].name, "p50_ns");
  const std::optional<double> direct = reporter.counter(paced.bursts[2].name, "p50_ns");
  const std::optional<double> layer = reporter.counter(paced.bursts[3].name, "p50_ns");
  printRatios(out, "in bursts", layer,
              {{"the no-op helper through the plug-in, in bursts", viaPlugin},
               {"the same call into the no-op helper, in bursts", direct}});
  printRatios(out, "in bursts, net of the clock reads", minus(layer, clock),
              {{"the no-op helper through the plug-in, the same", minus(viaPlugin, clock)},
               {"the same call into the no-op helper, the same", minus(direct, clock)},
               {"the no-op helper through the plug-in, tight loop (jvm_frame)", tightLoop}});

  reporter.printCounters(out, "Wake-ups of the shipped layer's threads (its own, OkHttp's, Okio's):",
                         paced.wakeUps,
                         {{"per second", "wake_ups/s", 1}, {"per frame", "wake_ups/frame", 1}});

  reporter.printCounters(
      out,
      "First frames of a session (after startAsr, one every 1 ms), us; over " +
          std::to_string(paced.sessions) + " sessions:",
      paced.firstFrames,
      {{"startAsr p50", "start_p50_ns", 1e-3}, {"1st p50", "call1_p50_ns", 1e-3},
       {"1st max", "call1_max_ns", 1e-3}, {"1-10 p50", "calls1-10_p50_ns", 1e-3},
       {"1-10 max", "calls1-10_max_ns", 1e-3}, {"1-50 p50", "calls1-50_p50_ns", 1e-3},
       {"1-50 max", "calls1-50_max_ns", 1e-3}, {"before answer", "calls_before_answer", 1},
       {"java B/call", "java_B/call", 1}, {"mallocs/call", "mallocs/call", 1}});
}

ShippedLayer* sharedShippedLayer(benchmark::State& state) { return shippedLayer(state); }
int sharedServicePort() { return shipped.service.port(); }

void endPacedBenchmarks() {
  if (shipped.layer.helperClass() != nullptr) {
    shipped.layer.cancelSessions(jvm.env(), "the run is over");
  }
  shipped.service.stop();
}

}  // namespace halvex_bench
