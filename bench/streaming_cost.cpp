// What a recognition session costs the phone while it streams: the CPU time
// and the wake-ups of each thread per second of real-time audio, the
// messages the layer sends, what it allocates and the collections that
// makes, its memory loaded and idle and what a session adds, and how soon
// the answers come. Each path in a fresh VM with a 64 MB heap, through the
// plug-in, with the speech samples on a 10 ms audio clock; the shipped layer
// against the offline speech service on 127.0.0.1, through a relay that
// counts its messages.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/fresh_vm.h"
#include "bench/fresh_vm_parts.h"
#include "bench/jvm_bench.h"
#include "bench/local_service.h"
#include "bench/message_counter.h"
#include "bench/paced_calls.h"
#include "bench/shipped_layer.h"
#include "bench/thread_usage.h"
#include "bench/workload.h"
#include "tools/demo_host/wav_file.h"
#include "tools/embedded_jvm/embedded_jvm.h"

namespace halvex_bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;

constexpr int kRate = 16000;
constexpr size_t kFrameSamples = kRate / 100;  // 10 ms
constexpr auto kFramePeriod = milliseconds(10);
const char kPhrases[] =
    R"({"phrases":["the quick brown fox jumps over the lazy dog","please call me back tomorrow morning",)"
    R"("the weather is nice today","i would like a cup of coffee"]})";
const char kStartValue[] = R"({"lang":"en","sample":"16k","user_id":"bench-user"})";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double envSeconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atof(v) > 0 ? std::atof(v) : fallback;
}

// The streaming window, the idle window before it, and the short sessions
// after it. HALVEX_BENCH_STREAM_SECONDS sets the window (e.g. 600 for ten
// minutes of audio).
struct StreamPlan {
  double windowSeconds;
  double idleSeconds;
  int sessions;
};
StreamPlan streamPlan() {
  const bool brief = briefRun();
  return {envSeconds("HALVEX_BENCH_STREAM_SECONDS", brief ? 1 : 10), brief ? 0.5 : 5,
          brief ? 1 : 5};
}

// [child] The speech samples at 16 kHz mono, each one sentence.
bool readSentences(std::vector<std::vector<int16_t>>& out, std::string& error) {
  for (int i = 1; i <= 4; ++i) {
    demo::WavAudio wav;
    const std::string path =
        std::string(HALVEX_BENCH_SAMPLES_DIR) + "/sentence" + std::to_string(i) + "-16k.wav";
    if (!demo::readWav(path, wav, error)) return false;
    if (wav.sampleRate != kRate || wav.channels != 1) {
      error = path + " is not 16 kHz mono";
      return false;
    }
    out.push_back(std::move(wav.samples));
  }
  return true;
}

// [child] An audio thread ("bench-audio"): `audio` into `filter` as 10 ms
// frames on a 10 ms clock, from its start to its end or to stop(), looped
// when `loop`. A late frame goes at once and the clock keeps its period
// from there, as in the other paced benchmarks.
class AudioStream {
 public:
  AudioStream(IAudioFilter& filter, const std::vector<int16_t>& audio, bool loop)
      : thread([this, &filter, &audio, loop] { run(filter, audio, loop); }) {}
  ~AudioStream() { stop(); }

  void stop() {
    stopping.store(true);
    if (thread.joinable()) thread.join();
  }
  // Until the audio ended (not looped) or the deadline.
  void awaitEnd(Clock::time_point deadline) {
    while (!ended.load() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  }
  int64_t frames() const { return sent.load(); }
  int64_t firstFrameNs() const { return firstNs.load(); }
  int64_t lastFrameEndNs() const { return lastEndNs.load(); }

 private:
  void run(IAudioFilter& filter, const std::vector<int16_t>& audio, bool loop) {
    nameThisThread("bench-audio");
    std::unique_ptr<AudioPcmFrame> in = makeFrame({"16k_mono_10ms", kFrameSamples, 1});
    std::unique_ptr<AudioPcmFrame> out = makeFrame({"16k_mono_10ms", kFrameSamples, 1});
    Pacer pacer(kFramePeriod);
    size_t at = 0;
    while (!stopping.load(std::memory_order_relaxed)) {
      if (at + kFrameSamples > audio.size()) {
        if (!loop) break;
        at = 0;
      }
      std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), kFrameSamples, in->data);
      at += kFrameSamples;
      int64_t begin = 0;
      pacer.timed([&] {
        begin = nowNs();
        filter.adaptAudioFrame(*in, *out);
      });
      if (sent.load(std::memory_order_relaxed) == 0) firstNs.store(begin);
      lastEndNs.store(nowNs());
      sent.fetch_add(1);
    }
    ended.store(true);
  }

  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> firstNs{0};
  std::atomic<int64_t> lastEndNs{0};
  std::thread thread;
};

// [child] The bench's VmCounters, looked up once.
struct VmCounters {
  jclass cls = nullptr;
  jmethodID young = nullptr, youngMs = nullptr, heap = nullptr, nonHeap = nullptr,
            classes = nullptr, allocated = nullptr;

  bool find(JNIEnv* env, std::string& error) {
    std::string thrown;
    cls = embedded_jvm::findGlobalClass(env, "io/zorvan/rte/extension/halvex/bench/VmCounters", thrown);
    if (cls == nullptr) {
      error = "the benchmark's Java classes are missing: " + thrown;
      return false;
    }
    for (auto [m, name, sig] : {std::tuple{&young, "youngCollections", "()J"},
                                std::tuple{&youngMs, "youngCollectionMillis", "()J"},
                                std::tuple{&heap, "heapUsedAfterCollection", "()J"},
                                std::tuple{&nonHeap, "nonHeapUsed", "()J"},
                                std::tuple{&classes, "loadedClasses", "()J"},
                                std::tuple{&allocated, "allocatedBytes", "(Z)J"}}) {
      *m = embedded_jvm::findStaticMethod(env, cls, name, sig, thrown);
      if (*m == nullptr) {
        error = "the benchmark's VmCounters lacks " + std::string(name) + ": " + thrown;
        return false;
      }
    }
    return true;
  }
  double call(JNIEnv* env, jmethodID m) {
    const jlong v = env->CallStaticLongMethod(cls, m);
    return embedded_jvm::takeException(env).empty() ? static_cast<double>(v) : -1;
  }
  double allocatedBy(JNIEnv* env, bool all) {
    const jlong v = env->CallStaticLongMethod(cls, allocated, all ? JNI_TRUE : JNI_FALSE);
    return embedded_jvm::takeException(env).empty() ? static_cast<double>(v) : -1;
  }
};

// Result keys of the thread kinds.
const char* kindKey(int kind) {
  static const char* const keys[kThreadKinds] = {"writer", "reader", "events", "layer_other",
                                                 "audio",  "relay",  "vm"};
  return keys[kind];
}
bool isLayers(int kind) { return kind <= static_cast<int>(ThreadKind::kLayerOther); }

// [child] The memory of the process now, under `prefix`.
void memoryResults(JNIEnv* env, VmCounters& vm, const std::string& prefix) {
  childResult(prefix + "heap_bytes", vm.call(env, vm.heap));  // first: it collects
  childResult(prefix + "rss_bytes", static_cast<double>(residentBytes()));
  childResult(prefix + "non_heap_bytes", vm.call(env, vm.nonHeap));
  childResult(prefix + "classes", vm.call(env, vm.classes));
  childResult(prefix + "threads", static_cast<double>(sampleThreads().size()));
}

// Until the session's closing event, or 30 s.
bool awaitClosed() {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (ShippedLayer::answerTimes().closedNs == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

double median(std::vector<int64_t> v) { return percentiles(v).p50; }

}  // namespace

// [child] "streaming noop|shipped SPEECH_PORT": see the file's comment.
int streamingChild(const std::vector<std::string>& args) {
  if (args.size() != 3) return childError("usage: streaming noop|shipped SPEECH_PORT");
  const bool shipped = args[1] == "shipped";
  const StreamPlan plan = streamPlan();
  JNIEnv* env = jvm.env();
  std::string error;
  std::vector<std::vector<int16_t>> sentences;
  if (!readSentences(sentences, error)) return childError(error);
  std::vector<int16_t> looped;
  for (const auto& s : sentences) {
    looped.insert(looped.end(), s.begin(), s.end());
    looped.insert(looped.end(), kRate * 3 / 10, 0);  // 0.3 s between sentences
  }
  VmCounters vm;
  if (!vm.find(env, error)) return childError(error);

  ShippedLayer layer;
  MessageCounter relay;
  zorvan_refptr<IAudioFilter> filter;
  if (shipped) {
    if (!layer.load(env, HALVEX_BENCH_SHIPPED_CLASS_PATH, error)) return childError(error);
    filter = shippedPluginFilter(env, layer, error);
    if (!filter) return childError(error);
    if (!relay.start(std::atoi(args[2].c_str()), error)) return childError(error);
    layer.setSessionExtras(env, kPhrases);
    // For trying the layer's settings, e.g. '{"audioMessageMillis":50}'.
    const char* settings = std::getenv("HALVEX_BENCH_LAYER_SETTINGS");
    if (settings != nullptr && !layer.setLayerSettings(env, settings)) {
      return childError(std::string("the layer refused HALVEX_BENCH_LAYER_SETTINGS: ") + settings);
    }
  } else {
    filter = openSpeechFilter();
    if (!filter) return childError("the plug-in registered no \"Halvex\" provider");
  }
  // Past the layer's warm-up at load.
  std::this_thread::sleep_for(milliseconds(briefRun() ? 500 : 2000));
  memoryResults(env, vm, "idle_");
  std::this_thread::sleep_for(milliseconds(500));

  // Loaded, no session, nothing streaming.
  double idleProcessCpu = 0;
  {
    const std::vector<ThreadSample> from = sampleThreads();
    const int64_t cpu0 = processCpuNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(plan.idleSeconds));
    const int64_t cpu1 = processCpuNs();
    const auto usage = usageBetween(from, sampleThreads());
    idleProcessCpu = static_cast<double>(cpu1 - cpu0) / plan.idleSeconds;
    childResult("idle_process_cpu_ns_per_s", idleProcessCpu);
    double layerWakeUps = 0;
    for (int k = 0; k < kThreadKinds; ++k) {
      if (isLayers(k)) layerWakeUps += usage[static_cast<size_t>(k)].wakeUps;
    }
    childResult("idle_layer_wake_ups_per_s", layerWakeUps / plan.idleSeconds);
  }

  const std::string init =
      R"({"appkey":"bench-app","secret":"bench-secret","host":"ws://127.0.0.1:)" +
      std::to_string(shipped ? relay.port() : 1) + R"(/v1/ws?"})";
  if (setProperty(*filter, "init_asr", init) != 0) return childError("\"init_asr\" was refused");
  ShippedLayer::resetAnswerTimes();
  const jlong noopFramesBefore = jvm.frames();
  if (setProperty(*filter, "start_asr", kStartValue) != 0) {
    return childError("\"start_asr\" was refused");
  }
  const LayerEvents eventsBefore = ShippedLayer::events();
  {
    AudioStream stream(*filter, looped, true);
    // Past the connect and the first answers: the steady stream.
    std::this_thread::sleep_for(std::chrono::duration<double>(briefRun() ? 0.5 : 2.0));
    const std::vector<ThreadSample> from = sampleThreads();
    const int64_t cpu0 = processCpuNs();
    const double young0 = vm.call(env, vm.young), youngMs0 = vm.call(env, vm.youngMs);
    const double layerBytes0 = vm.allocatedBy(env, false), allBytes0 = vm.allocatedBy(env, true);
    const int64_t messages0 = relay.binaryMessages(), bytes0 = relay.binaryBytes();
    const int64_t frames0 = stream.frames();
    std::this_thread::sleep_for(std::chrono::duration<double>(plan.windowSeconds));
    const int64_t frames = stream.frames() - frames0;
    const int64_t messages = relay.binaryMessages() - messages0;
    const int64_t bytes = relay.binaryBytes() - bytes0;
    const double layerBytes = vm.allocatedBy(env, false) - layerBytes0;
    const double allBytes = vm.allocatedBy(env, true) - allBytes0;
    const double young = vm.call(env, vm.young) - young0;
    const double youngMs = vm.call(env, vm.youngMs) - youngMs0;
    const int64_t cpu1 = processCpuNs();
    const auto usage = usageBetween(from, sampleThreads());
    childResult("session_rss_bytes", static_cast<double>(residentBytes()));
    stream.stop();

    // Per second of the audio the window sent.
    const double audioSeconds = static_cast<double>(frames) * 0.01;
    if (frames <= 0) return childError("no frame went out in the window");
    double layerCpu = 0, layerWakeUps = 0, layerPreempted = 0;
    for (int k = 0; k < kThreadKinds; ++k) {
      const KindUsage& u = usage[static_cast<size_t>(k)];
      const std::string key = kindKey(k);
      childResult(key + "_cpu_ns_per_s", u.cpuNs / audioSeconds);
      childResult(key + "_wake_ups_per_s", u.wakeUps / audioSeconds);
      childResult(key + "_preempted_per_s", u.preempted / audioSeconds);
      childResult(key + "_threads", u.threads);
      if (isLayers(k)) {
        layerCpu += u.cpuNs;
        layerWakeUps += u.wakeUps;
        layerPreempted += u.preempted;
      }
    }
    childResult("layer_cpu_ns_per_s", layerCpu / audioSeconds);
    childResult("layer_wake_ups_per_s", layerWakeUps / audioSeconds);
    childResult("layer_preempted_per_s", layerPreempted / audioSeconds);
    // The relay is the benchmark's: the process less it.
    const double relayCpu = usage[static_cast<size_t>(ThreadKind::kRelay)].cpuNs;
    const double processCpu = (static_cast<double>(cpu1 - cpu0) - relayCpu) / audioSeconds;
    childResult("process_cpu_ns_per_s", processCpu);
    childResult("process_less_idle_cpu_ns_per_s", processCpu - idleProcessCpu);
    childResult("window_audio_s", audioSeconds);
    childResult("frames_per_s", static_cast<double>(frames) / audioSeconds);
    childResult("young_collections", young);
    childResult("young_collection_ms", youngMs);
    childResult("all_alloc_bytes_per_s", allBytes / audioSeconds);
    if (shipped) {
      childResult("layer_alloc_bytes_per_s", layerBytes / audioSeconds);
      childResult("messages_per_s", static_cast<double>(messages) / audioSeconds);
      childResult("frames_per_message",
                  messages > 0 ? static_cast<double>(frames) / static_cast<double>(messages) : 0);
      if (messages > 0) {
        childResult("bytes_per_message", static_cast<double>(bytes) / static_cast<double>(messages));
        childResult("layer_alloc_bytes_per_message", layerBytes / static_cast<double>(messages));
      }
    }
  }
  if (setProperty(*filter, "stop_asr", "{}") != 0) return childError("\"stop_asr\" was refused");
  if (!shipped) {
    if (jvm.frames() == noopFramesBefore) return childError("no frame reached the no-op helper");
  } else {
    if (!awaitClosed()) return childError("the streamed session never closed");
    const LayerEvents end = ShippedLayer::events();
    if (end.errors != eventsBefore.errors) return childError("the session failed: " + end.lastError);
    if (ShippedLayer::answerTimes().partials == 0) {
      return childError("the service sent no partial result while the audio streamed");
    }
    // Short sessions of one sentence each, as an app's.
    std::vector<int64_t> firstPartial, final;
    for (int i = 0; i < plan.sessions; ++i) {
      std::this_thread::sleep_for(milliseconds(300));
      ShippedLayer::resetAnswerTimes();
      if (setProperty(*filter, "start_asr", kStartValue) != 0) {
        return childError("\"start_asr\" was refused");
      }
      // The smoke run sends the first second only: enough for a partial.
      std::vector<int16_t> sentence = sentences[static_cast<size_t>(i) % sentences.size()];
      if (briefRun()) sentence.resize(std::min<size_t>(sentence.size(), kRate));
      AudioStream stream(*filter, sentence, false);
      stream.awaitEnd(Clock::now() + std::chrono::seconds(30));
      stream.stop();
      setProperty(*filter, "stop_asr", "{}");
      if (!awaitClosed()) return childError("a short session never closed");
      const AnswerTimes t = ShippedLayer::answerTimes();
      if (t.partials == 0 || t.finals == 0) {
        return childError("a short session had no partial or no final answer: " +
                          ShippedLayer::events().lastClosed);
      }
      firstPartial.push_back(t.firstPartialNs - stream.firstFrameNs());
      final.push_back(t.lastFinalNs - stream.lastFrameEndNs());
    }
    const LayerEvents end2 = ShippedLayer::events();
    if (end2.errors != eventsBefore.errors) return childError("a session failed: " + end2.lastError);
    childResult("first_partial_ns", median(firstPartial));
    childResult("first_partial_max_ns", percentiles(firstPartial).max);
    childResult("final_ns", median(final));
    childResult("final_max_ns", percentiles(final).max);
    childResult("sessions", static_cast<double>(plan.sessions));
  }
  std::this_thread::sleep_for(milliseconds(briefRun() ? 200 : 1500));  // the sessions' sockets close
  memoryResults(env, vm, "after_");
  return 0;
}

namespace {

// The offline speech service, started by the first streaming benchmark.
struct Speech {
  bool tried = false;
  std::string error;
  LocalService service;
};
Speech speech;

void streaming(benchmark::State& state, bool shipped) {
  if (!speech.tried) {
    speech.tried = true;
    if (!speech.service.start(HALVEX_BENCH_PYTHON, HALVEX_BENCH_SPEECH_SERVICE, 60, speech.error)) {
      speech.error = "the offline speech service did not start: " + speech.error;
    }
  }
  if (!speech.error.empty()) {
    state.SkipWithError(speech.error.c_str());
    return;
  }
  const StreamPlan plan = streamPlan();
  const std::string mode = std::string("streaming ") + (shipped ? "shipped" : "noop") + " " +
                           std::to_string(speech.service.port());
  for (auto _ : state) {
    const ChildRun run = runChild(mode, plan.windowSeconds + plan.idleSeconds + plan.sessions * 10 + 60);
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    for (const auto& [key, value] : run.results) state.counters[key] = value;
    state.SetIterationTime(plan.windowSeconds);
  }
}

struct Cell {
  std::string key;  // empty: nothing in this column
  double scale;
};
struct Line {
  std::string label;
  std::vector<Cell> cells;  // one per column
};

// A table of the two paths side by side, the shipped layer's columns first:
// each line's cells for each path, "-" where a path has no such figure.
void sideBySide(std::ostream& out, const SummaryReporter& reporter, const FreshVmBenchmarks& b,
                const std::string& title, const std::vector<std::string>& columns,
                const std::vector<Line>& lines) {
  out << "\n" << title << "\n";
  char cell[64];
  std::snprintf(cell, sizeof cell, "%-44s", "");
  out << cell;
  for (const char* path : {"shipped", "no-op"}) {
    for (const std::string& c : columns) {
      std::snprintf(cell, sizeof cell, " %14s", (std::string(path) + " " + c).c_str());
      out << cell;
    }
  }
  out << "\n";
  for (const Line& line : lines) {
    std::snprintf(cell, sizeof cell, "%-44s", line.label.c_str());
    out << cell;
    for (size_t path : {size_t{1}, size_t{0}}) {
      for (const Cell& c : line.cells) {
        const std::optional<double> v =
            c.key.empty() ? std::nullopt : reporter.counter(b.streaming[path].name, c.key);
        if (v) {
          std::snprintf(cell, sizeof cell, " %14.2f", *v * c.scale);
        } else {
          std::snprintf(cell, sizeof cell, " %14s", "-");
        }
        out << cell;
      }
    }
    out << "\n";
  }
}

}  // namespace

void registerStreaming(FreshVmBenchmarks& out) {
  out.windowSeconds = streamPlan().windowSeconds;
  out.streaming = {{"no-op helper, through the plug-in", "streaming/noop_via_plugin"},
                   {"shipped layer, through the plug-in", "streaming/shipped_via_plugin"}};
  for (size_t i = 0; i < out.streaming.size(); ++i) {
    benchmark::RegisterBenchmark(out.streaming[i].name.c_str(), streaming, i == 1)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
}

void printStreaming(std::ostream& out, const SummaryReporter& reporter, const FreshVmBenchmarks& b) {
  if (b.streaming.empty()) return;
  constexpr double kMs = 1e-6;
  constexpr double kMb = 1.0 / (1 << 20);
  char window[32];
  std::snprintf(window, sizeof window, "%g", b.windowSeconds);
  std::vector<Line> perThread;
  for (int k = 0; k < kThreadKinds; ++k) {
    if (k == static_cast<int>(ThreadKind::kRelay)) continue;
    const std::string key = kindKey(k);
    perThread.push_back({threadKindLabel(static_cast<ThreadKind>(k)),
                         {{key + "_cpu_ns_per_s", kMs}, {key + "_wake_ups_per_s", 1},
                          {key + "_preempted_per_s", 1}}});
  }
  perThread.push_back({"the layer's threads together",
                       {{"layer_cpu_ns_per_s", kMs}, {"layer_wake_ups_per_s", 1},
                        {"layer_preempted_per_s", 1}}});
  perThread.push_back({"the process (less the message counter)", {{"process_cpu_ns_per_s", kMs}, {"", 1}, {"", 1}}});
  perThread.push_back({"the process, loaded and idle", {{"idle_process_cpu_ns_per_s", kMs}, {"", 1}, {"", 1}}});
  perThread.push_back({"the process, streaming less idle",
                       {{"process_less_idle_cpu_ns_per_s", kMs}, {"", 1}, {"", 1}}});
  sideBySide(out, reporter, b,
             std::string("Per second of real-time audio, ") + window +
                 " s of 16 kHz speech on a 10 ms clock through the plug-in, each path in a fresh VM"
                 " (64 MB heap); the shipped layer's service the offline one on 127.0.0.1:",
             {"CPU ms", "wake-ups", "preempted"}, perThread);
  sideBySide(out, reporter, b, "What the layer sent while streaming, and what it allocated:",
             {"msgs/s", "frames/msg", "B/msg", "alloc B/msg"},
             {{"messages (binary), the layer's threads",
               {{"messages_per_s", 1}, {"frames_per_message", 1}, {"bytes_per_message", 1},
                {"layer_alloc_bytes_per_message", 1}}}});
  sideBySide(out, reporter, b, "", {"layer B/s", "all B/s", "young GCs", "GC ms"},
             {{"allocation per second; collections in the window",
               {{"layer_alloc_bytes_per_s", 1}, {"all_alloc_bytes_per_s", 1}, {"young_collections", 1},
                {"young_collection_ms", 1}}}});
  sideBySide(out, reporter, b, "The offline service's answers, short sessions of one sentence, ms:",
             {"partial p50", "partial max", "final p50", "final max"},
             {{"first audio -> 1st partial; last frame -> final",
               {{"first_partial_ns", kMs}, {"first_partial_max_ns", kMs}, {"final_ns", kMs},
                {"final_max_ns", kMs}}}});
  sideBySide(out, reporter, b, "Memory (MB; the heap after a full collection):",
             {"RSS", "heap", "non-heap", "classes", "threads"},
             {{"loaded and idle",
               {{"idle_rss_bytes", kMb}, {"idle_heap_bytes", kMb}, {"idle_non_heap_bytes", kMb},
                {"idle_classes", 1}, {"idle_threads", 1}}},
              {"with a session streaming", {{"session_rss_bytes", kMb}, {"", 1}, {"", 1}, {"", 1}, {"", 1}}},
              {"after the sessions, idle",
               {{"after_rss_bytes", kMb}, {"after_heap_bytes", kMb}, {"after_non_heap_bytes", kMb},
                {"after_classes", 1}, {"after_threads", 1}}}});
}

void endStreaming() { speech.service.stop(); }

}  // namespace halvex_bench
