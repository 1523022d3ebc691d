// The speech filter's own cost with no Java VM bound: the proxies find no
// JNI helper and return at once, so what is left is the library's work,
// measured against the floor the work sets (one copy, one lock).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "bench/summary.h"
#include "bench/workload.h"
#include "extension/status.h"

namespace halvex_bench {
namespace {

using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::extension::kOk;

// The floor of one frame: copy its bytes, take and drop one uncontended lock.
void floorFrame(benchmark::State& state, const FrameShape& shape) {
  std::unique_ptr<AudioPcmFrame> in = makeFrame(shape);
  std::unique_ptr<AudioPcmFrame> out = makeFrame(shape);
  std::mutex mutex;
  size_t bytes = shape.bytes();
  benchmark::DoNotOptimize(bytes);  // as unknown to the compiler as a header's count
  for (auto _ : state) {
    std::memcpy(out->data, in->data, bytes);
    { std::lock_guard<std::mutex> lock(mutex); }
    benchmark::DoNotOptimize(out->data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.bytes()));
}

// adaptAudioFrame of a streaming filter, as the host's audio thread calls it.
void nativeFrame(benchmark::State& state, const FrameShape& shape) {
  zorvan_refptr<IAudioFilter> filter = openSpeechFilter();
  if (!filter) {
    state.SkipWithError("the plug-in registered no \"Halvex\" provider");
    return;
  }
  if (setProperty(*filter, "start_asr", kStartAsrValue) != kOk) {
    state.SkipWithError("\"start_asr\" was not accepted");
    return;
  }
  std::unique_ptr<AudioPcmFrame> in = makeFrame(shape);
  std::unique_ptr<AudioPcmFrame> out = makeFrame(shape);
  filter->adaptAudioFrame(*in, *out);  // first-call costs stay out of the count

  const uint64_t before = threadAllocations();
  for (auto _ : state) {
    bool passed = filter->adaptAudioFrame(*in, *out);
    benchmark::DoNotOptimize(passed);
    benchmark::ClobberMemory();
  }
  const uint64_t allocations = threadAllocations() - before;
  state.counters["allocs/frame"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.bytes()));
}

void nativeCommand(benchmark::State& state, const std::string& key,
                   const std::string& value) {
  zorvan_refptr<IAudioFilter> filter = openSpeechFilter();
  if (!filter) {
    state.SkipWithError("the plug-in registered no \"Halvex\" provider");
    return;
  }
  if (setProperty(*filter, key, value) != kOk) {
    state.SkipWithError("the command was not accepted");
    return;
  }
  const uint64_t before = threadAllocations();
  for (auto _ : state) {
    int status = setProperty(*filter, key, value);
    benchmark::DoNotOptimize(status);
  }
  state.counters["allocs/call"] =
      static_cast<double>(threadAllocations() - before) /
      static_cast<double>(state.iterations());
}

std::string floorName(const FrameShape& s) { return std::string("floor/") + s.name; }
std::string frameName(const FrameShape& s) { return std::string("native_frame/") + s.name; }

}  // namespace
}  // namespace halvex_bench

int main(int argc, char** argv) {
  using namespace halvex_bench;
  // Loaded as the app loads it; its static initialiser registers "Halvex"
  // with the stand-in host this binary links.
  if (dlopen(HALVEX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", HALVEX_PLUGIN_PATH, dlerror());
    return 1;
  }

  std::vector<Comparison> frames;
  for (const FrameShape& shape : frameShapes()) {
    benchmark::RegisterBenchmark(floorName(shape).c_str(), floorFrame, shape);
    benchmark::RegisterBenchmark(frameName(shape).c_str(), nativeFrame, shape);
    frames.push_back({shape.name, floorName(shape), frameName(shape)});
  }
  const std::vector<std::string> commands = registerCommands("native_command", nativeCommand);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "\nMachine: " << machineDescription() << "\n";
  reporter.printComparisons(std::cout, "Native frame path (no JVM) against memcpy + one lock:",
                            frames, {"allocs/frame"});
  reporter.printTimes(std::cout, "Command path (no JVM), setProperty:", commands,
                      {"allocs/call"});
  benchmark::Shutdown();
  return reporter.sawErrors() ? 1 : 0;
}
