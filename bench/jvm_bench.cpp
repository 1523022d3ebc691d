// The speech filter with a real Java VM behind it: frames into a Java
// helper that returns at once, against a bare JNI call with a direct buffer
// over the same bytes; commands into Java; how long frames wait while a
// command's Java call is slow. Frames on an audio clock and in bursts, the
// shipped Java layer's among them, are in paced_frames.cpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "bench/command_holds.h"
#include "bench/fresh_vm.h"
#include "bench/jvm_bench.h"
#include "bench/paced_frames.h"
#include "bench/summary.h"
#include "bench/workload.h"

namespace halvex_bench {
namespace {

using Clock = std::chrono::steady_clock;
using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;

}  // namespace

JvmHost jvm;

void callWithFrame(JNIEnv* env, jclass helper, jmethodID method, AudioPcmFrame& frame,
                   size_t bytes) {
  jobject buffer = env->NewDirectByteBuffer(frame.data, static_cast<jlong>(bytes));
  if (buffer == nullptr) {
    env->ExceptionClear();
    return;
  }
  env->CallStaticVoidMethod(helper, method, buffer);
  if (env->ExceptionCheck()) env->ExceptionClear();
  env->DeleteLocalRef(buffer);
}

zorvan_refptr<IAudioFilter> streamingFilter(benchmark::State& state) {
  zorvan_refptr<IAudioFilter> filter = openSpeechFilter();
  if (!filter) {
    state.SkipWithError("the plug-in registered no \"Halvex\" provider");
  } else if (setProperty(*filter, "start_asr", kStartAsrValue) != 0) {
    state.SkipWithError("\"start_asr\" was not accepted");
    filter = nullptr;
  }
  return filter;
}

namespace {

void sendToJava(JNIEnv* env, AudioPcmFrame& frame, size_t bytes) {
  callWithFrame(env, jvm.helperClass(), jvm.sendAsrAudioFrame(), frame, bytes);
}

// The floor of the way into Java: one direct buffer over the frame's bytes
// and one static call, on the same attached thread. Correct JNI adds two
// cheap calls: the exception check before the next JNI call, and deleting
// the local reference, or the attached thread's table would grow.
void jniFloor(benchmark::State& state, const FrameShape& shape) {
  std::unique_ptr<AudioPcmFrame> frame = makeFrame(shape);
  JNIEnv* env = jvm.env();
  size_t bytes = shape.bytes();
  benchmark::DoNotOptimize(bytes);
  for (auto _ : state) sendToJava(env, *frame, bytes);
}

// The whole floor of a frame into Java: the copy, the lock and the call.
void fullFloor(benchmark::State& state, const FrameShape& shape) {
  std::unique_ptr<AudioPcmFrame> in = makeFrame(shape);
  std::unique_ptr<AudioPcmFrame> out = makeFrame(shape);
  JNIEnv* env = jvm.env();
  std::mutex mutex;
  size_t bytes = shape.bytes();
  benchmark::DoNotOptimize(bytes);
  for (auto _ : state) {
    std::memcpy(out->data, in->data, bytes);
    std::lock_guard<std::mutex> lock(mutex);
    sendToJava(env, *out, bytes);
  }
}

void jvmFrame(benchmark::State& state, const FrameShape& shape) {
  zorvan_refptr<IAudioFilter> filter = streamingFilter(state);
  if (!filter) return;
  std::unique_ptr<AudioPcmFrame> in = makeFrame(shape);
  std::unique_ptr<AudioPcmFrame> out = makeFrame(shape);
  const jlong framesBefore = jvm.frames();
  const uint64_t allocationsBefore = threadAllocations();
  for (auto _ : state) {
    bool passed = filter->adaptAudioFrame(*in, *out);
    benchmark::DoNotOptimize(passed);
  }
  const uint64_t allocations = threadAllocations() - allocationsBefore;
  if (jvm.frames() - framesBefore != static_cast<jlong>(state.iterations())) {
    state.SkipWithError("frames did not reach the Java helper");
    return;
  }
  state.counters["mallocs/frame"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void jvmCommand(benchmark::State& state, const std::string& key, const std::string& value) {
  zorvan_refptr<IAudioFilter> filter = openSpeechFilter();
  if (!filter) {
    state.SkipWithError("the plug-in registered no \"Halvex\" provider");
    return;
  }
  const jlong before = jvm.commands();
  for (auto _ : state) {
    int status = setProperty(*filter, key, value);
    benchmark::DoNotOptimize(status);
  }
  if (jvm.commands() - before != static_cast<jlong>(state.iterations())) {
    state.SkipWithError("the commands did not reach the Java helper");
  }
}

// Frames every 10 ms on an audio thread of their own while the app thread
// sends "start_asr" commands whose Java call sleeps 50 ms. Each iteration is
// one slow command; its time is the command's.
void slowCommand(benchmark::State& state) {
  constexpr auto kFramePeriod = std::chrono::milliseconds(10);
  constexpr auto kCommandGap = std::chrono::milliseconds(40);
  zorvan_refptr<IAudioFilter> filter = streamingFilter(state);
  if (!filter) return;

  std::atomic<bool> stop{false};
  std::atomic<int64_t> longestNs{0};
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> lateFrames{0};
  std::thread audio([&] {
    std::unique_ptr<AudioPcmFrame> in = makeFrame(frameShapes()[1]);
    std::unique_ptr<AudioPcmFrame> out = makeFrame(frameShapes()[1]);
    Clock::time_point next = Clock::now();
    while (!stop.load()) {
      const Clock::time_point begin = Clock::now();
      filter->adaptAudioFrame(*in, *out);
      const int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
      longestNs.store(std::max(longestNs.load(), ns));
      frames.fetch_add(1);
      if (ns > std::chrono::nanoseconds(kFramePeriod).count()) lateFrames.fetch_add(1);
      next = std::max(next + kFramePeriod, Clock::now());
      std::this_thread::sleep_until(next);
    }
  });

  jvm.setCommandSleepMillis(50);
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    setProperty(*filter, "start_asr", kStartAsrValue);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    std::this_thread::sleep_for(kCommandGap);  // apps do not send commands back to back
  }
  jvm.setCommandSleepMillis(0);
  stop.store(true);
  audio.join();

  state.counters["longest_frame_wait_ms"] = static_cast<double>(longestNs.load()) / 1e6;
  state.counters["frames_over_10ms"] = static_cast<double>(lateFrames.load());
  state.counters["frames"] = static_cast<double>(frames.load());
}


// A fresh VM's one measurement (fresh_vm.h), for a parent run.
int child(const std::string& mode) {
  std::string error;
  const char* check = std::getenv("HALVEX_BENCH_CHECK_JNI");
  if (!jvm.start(check != nullptr && std::strcmp(check, "1") == 0, error, childVmOptions(mode))) {
    return childError(error);
  }
  return runChildMode(mode);
}

std::string name(const char* kind, const FrameShape& s) { return std::string(kind) + "/" + s.name; }

int run(int argc, char** argv) {
  std::string error;
  const char* check = std::getenv("HALVEX_BENCH_CHECK_JNI");
  if (!jvm.start(check != nullptr && std::strcmp(check, "1") == 0, error)) {
    std::cerr << "halvex_bench_jvm: " << error << "\n";
    return 1;
  }

  std::vector<Comparison> bare, full;
  for (const FrameShape& shape : frameShapes()) {
    benchmark::RegisterBenchmark(name("jni_floor", shape).c_str(), jniFloor, shape);
    benchmark::RegisterBenchmark(name("jni_full_floor", shape).c_str(), fullFloor, shape);
    benchmark::RegisterBenchmark(name("jvm_frame", shape).c_str(), jvmFrame, shape);
    bare.push_back({shape.name, name("jni_floor", shape), name("jvm_frame", shape)});
    full.push_back({shape.name, name("jni_full_floor", shape), name("jvm_frame", shape)});
  }
  const std::vector<std::string> commands = registerCommands("jvm_command", jvmCommand);
  benchmark::RegisterBenchmark("slow_command/start_asr_50ms", slowCommand)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  const PacedBenchmarks paced = registerPacedBenchmarks();
  const CommandHolds holds = registerCommandHolds();
  const FreshVmBenchmarks fresh = registerFreshVmBenchmarks();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "\nMachine: " << machineDescription() << "\n";
  reporter.printComparisons(std::cout,
                            "Frame path into Java against NewDirectByteBuffer + CallStaticVoidMethod:",
                            bare, {"mallocs/frame"});
  reporter.printComparisons(std::cout,
                            "Frame path into Java against memcpy + one lock + that JNI call:",
                            full, {});
  reporter.printTimes(std::cout, "Command path into Java, setProperty:", commands, {});
  reporter.printTimes(std::cout, "Frames during a 50 ms command (time: the command):",
                      {"slow_command/start_asr_50ms/iterations:10/manual_time"},
                      {"longest_frame_wait_ms", "frames_over_10ms", "frames"},
                      SummaryReporter::Unit::kMilliseconds);
  printPacedBenchmarks(std::cout, reporter, paced);
  printCommandHolds(std::cout, reporter, holds);
  printFreshVmBenchmarks(std::cout, reporter, fresh);
  endFreshVmBenchmarks();
  endPacedBenchmarks();
  benchmark::Shutdown();
  return reporter.sawErrors() ? 1 : 0;
}

}  // namespace
}  // namespace halvex_bench

int main(int argc, char** argv) {
  // The VM and the benchmarks run on a thread of their own, as the java
  // launcher runs main: the primordial thread is a poor place for a VM.
  int status = 1;
  const char* child = std::getenv("HALVEX_BENCH_CHILD");
  std::thread runner([&] {
    status = child != nullptr ? halvex_bench::child(child) : halvex_bench::run(argc, argv);
  });
  runner.join();
  // Threads the plug-in attached stay attached, so the VM is never destroyed;
  // the process just ends.
  std::exit(status);
}
