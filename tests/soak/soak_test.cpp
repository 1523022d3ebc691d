// A long session through the shipped plug-in in a real JVM with -Xcheck:jni:
// 60,000 frames of 10 ms (ten minutes of audio) pushed as fast as they go
// from a native audio thread, with property calls between the blocks and
// alongside them. Afterwards the JNI references the VM holds and the
// process's resident memory must be where they were after the warm-up.
//
// References are counted by the VM itself: the JVMTI heap walk reports every
// JNI global and local reference as a root, whichever thread holds it.
#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/status.h"
#include "host/extension_entry.h"
#include "tests/support/jvm_harness.h"
#include "tools/standin_host/standin_host.h"

namespace {

using halvex_test::JavaArg;
using halvex_test::JavaCall;
using halvex_test::JvmHarness;
using zorvan::zorvan_refptr;
using zorvan::media::base::AudioPcmFrame;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionProvider;
using zorvan::rtc::extension::kInvalidArgument;
using zorvan::rtc::extension::kNoHandler;
using zorvan::rtc::extension::kOk;

constexpr int kFrames = 60000;
constexpr int kBlock = 1000;        // frames between two rounds of commands
constexpr int kWarmupBlocks = 20;   // until the JIT has settled
constexpr int kSamples = 480;       // 10 ms, 48 kHz, mono
constexpr int kBytes = kSamples * 2;
// With the Java heap touched in full at start (see CMakeLists.txt) the VM's
// own growth after the warm-up stays far below this; a leak of 50 bytes a
// frame would not.
constexpr long kRssGrowthBoundKb = 2 * 1024;

struct JniRoots {
  int global = 0;
  int local = 0;
};

jint JNICALL countRoot(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo*, jlong,
                       jlong, jlong, jlong*, jlong*, jint, void* data) {
  auto* roots = static_cast<JniRoots*>(data);
  if (kind == JVMTI_HEAP_REFERENCE_JNI_GLOBAL) ++roots->global;
  if (kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) ++roots->local;
  return 0;  // roots only: follow nothing further
}

JniRoots countJniRoots(jvmtiEnv* ti) {
  JniRoots roots;
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = countRoot;
  EXPECT_EQ(ti->FollowReferences(0, nullptr, nullptr, &callbacks, &roots), JVMTI_ERROR_NONE);
  return roots;
}

long residentKb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The host's audio thread: one native thread for the whole session, running
// one job at a time.
class AudioThread {
 public:
  AudioThread() : thread([this] { loop(); }) {}
  ~AudioThread() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    wake.notify_all();
    thread.join();
  }
  void start(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex);
    job = std::move(fn);
    wake.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [this] { return !job; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return quit || job; });
      if (quit) return;
      lock.unlock();
      job();
      lock.lock();
      job = nullptr;
      wake.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> job;
  bool quit = false;
  std::thread thread;
};

void fillFrame(AudioPcmFrame& frame, int index) {
  frame.samplesPerChannel = kSamples;
  frame.channelCount = 1;
  frame.bytesPerSample = 2;
  for (int i = 0; i < kSamples; ++i) {
    frame.data[i] = static_cast<int16_t>((index * 31 + i * 7) & 0x7fff);
  }
}

int set(IAudioFilter& filter, const char* key, const std::string& value) {
  return filter.setProperty(key, value.data(), static_cast<int>(value.size()));
}

// What the commands before block b leave running: "asr", "eval" or "".
struct Step {
  std::vector<std::pair<const char*, std::string>> commands;
  const char* frameMethod;  // where the block's frames go, or null
};

const std::vector<Step>& plan() {
  static const std::vector<Step> steps = {
      {{{"init_asr", R"({"appkey":"k","secret":"s"})"}, {"start_asr", "{}"}},
       "sendAsrAudioFrame"},
      {{{"init_eval", "{}"},
        {"start_eval", R"({"appkey":"k","displayText":"hello","eof":"eof"})"}},
       "sendEvalAudioFrame"},
      {{{"stop_asr", "{}"}}, nullptr},
      {{{"start_asr", R"({"sample":"8k"})"}}, "sendAsrAudioFrame"},
      {{{"stop_eval", "[]"}}, nullptr},
      {{{"start_eval", R"({"appkey":"k","displayText":"again","eof":"eof"})"}},
       "sendEvalAudioFrame"},
      // Rejected commands change nothing: evaluation keeps the audio.
      {{{"start_asr", "{"}, {"no_such_property", "{}"}, {"init_asr", "{}"}},
       "sendEvalAudioFrame"},
      {{{"stop_eval", "{}"}}, nullptr},
  };
  return steps;
}

// The calls a block made: the commands' calls, then exactly one frame call
// per frame to the expected method, each a direct buffer over the frame.
void checkBlock(const std::vector<JavaCall>& calls, const char* frameMethod, int firstFrame,
                int block) {
  int frames = 0;
  AudioPcmFrame expected;
  for (const JavaCall& call : calls) {
    if (call.method != "sendAsrAudioFrame" && call.method != "sendEvalAudioFrame") continue;
    ASSERT_NE(frameMethod, nullptr) << "block " << block << ": frame reached " << call.method;
    ASSERT_EQ(call.method, frameMethod) << "block " << block;
    ASSERT_EQ(call.args.size(), 1u);
    const JavaArg& buffer = call.args[0];
    ASSERT_TRUE(buffer.direct);
    ASSERT_EQ(buffer.capacity, kBytes);
    fillFrame(expected, firstFrame + frames);
    ASSERT_EQ(buffer.bytes.size(), static_cast<size_t>(kBytes));
    ASSERT_EQ(std::memcmp(buffer.bytes.data(), expected.data, kBytes), 0)
        << "block " << block << ", frame " << frames;
    ++frames;
  }
  EXPECT_EQ(frames, frameMethod != nullptr ? kBlock : 0) << "block " << block;
}

TEST(Soak, SessionOf60000FramesLeavesNoReferenceAndNoGrowth) {
  JvmHarness& jvm = JvmHarness::start();
  ASSERT_TRUE(jvm.pluginLoaded()) << jvm.loadFailure();
  jvmtiEnv* ti = nullptr;
  ASSERT_EQ(jvm.vm()->GetEnv(reinterpret_cast<void**>(&ti), JVMTI_VERSION_1_2), JNI_OK);
  jvmtiCapabilities caps{};
  caps.can_tag_objects = 1;  // FollowReferences needs it
  ASSERT_EQ(ti->AddCapabilities(&caps), JVMTI_ERROR_NONE);

  // The count sees a reference of ours come and go.
  {
    const JniRoots before = countJniRoots(ti);
    jobject probe = jvm.newJavaObject(jvm.env());
    jobject global = jvm.env()->NewGlobalRef(probe);
    const JniRoots with = countJniRoots(ti);
    EXPECT_EQ(with.global, before.global + 1);
    EXPECT_EQ(with.local, before.local + 1);
    jvm.env()->DeleteGlobalRef(global);
    jvm.env()->DeleteLocalRef(probe);
  }

  // The host side, as the plug-in registered itself at load.
  standin::reset();
  zorvan::rtc::ProviderFactory factory = standin::findFactory("Halvex");
  ASSERT_NE(factory, nullptr);
  factory();
  zorvan_refptr<IExtensionProvider> provider = standin::heldProvider("Halvex");
  ASSERT_TRUE(provider);
  zorvan_refptr<IAudioFilter> filter = provider->createAudioFilter("ASR_EVAL");
  ASSERT_TRUE(filter);

  AudioThread audio;
  std::vector<AudioPcmFrame> frames(2);
  JniRoots warm;
  long warmRss = 0;
  const int blocks = kFrames / kBlock;
  for (int b = 0; b < blocks; ++b) {
    const Step& step = plan()[b % plan().size()];
    for (const auto& command : step.commands) set(*filter, command.first, command.second);

    const int first = b * kBlock;
    audio.start([&, first] {
      for (int i = 0; i < kBlock; ++i) {
        AudioPcmFrame& in = frames[0];
        fillFrame(in, first + i);
        filter->adaptAudioFrame(in, frames[1]);
      }
    });
    // Property calls that change nothing, contending with the frames.
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(set(*filter, "no_such_property", "{}"), kNoHandler);
      EXPECT_EQ(set(*filter, "start_asr", "{\"lang\":"), kInvalidArgument);
      char out[8];
      EXPECT_EQ(filter->getProperty("start_asr", out, sizeof(out)), kOk);
    }
    audio.wait();

    checkBlock(jvm.calls(), step.frameMethod, first, b);
    jvm.clearCalls();
    if (HasFatalFailure()) return;
    if (b == kWarmupBlocks - 1) {
      warm = countJniRoots(ti);
      warmRss = residentKb();
    }
  }
  const JniRoots end = countJniRoots(ti);
  const long endRss = residentKb();
  std::printf("soak: %d frames; JNI roots global %d -> %d, local %d -> %d; RSS %ld -> %ld kB\n",
              kFrames, warm.global, end.global, warm.local, end.local, warmRss, endRss);
  EXPECT_EQ(end.global, warm.global);
  EXPECT_EQ(end.local, warm.local);
#if defined(__SANITIZE_ADDRESS__)
  // ASan's quarantine keeps freed memory on purpose; the references and the
  // VM's warnings are still checked.
  (void)kRssGrowthBoundKb;
#else
  EXPECT_LT(endRss - warmRss, kRssGrowthBoundKb);
#endif
}

}  // namespace
