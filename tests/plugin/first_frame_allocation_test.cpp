// A thread's first frame through the shipped plug-in, loaded by a real JVM
// as an app loads it, takes nothing from the heap: the frame path allocates
// nothing, and a library loaded at run time would pay for per-thread storage
// on each thread's first touch. This binary replaces malloc and operator new
// with counting versions (bench/alloc_counter.cpp), so allocations made
// inside the plug-in and by the C library on its behalf are counted; the
// count is per thread. Sanitizer builds, which own malloc, leave it out.
#include <jni.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/alloc_counter.h"
#include "extension/status.h"
#include "host/audio_frame.h"
#include "host/extension_entry.h"
#include "host/extension_provider.h"
#include "host/media_filters.h"
#include "tests/support/jvm_harness.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {
namespace {

using zorvan::zorvan_refptr;
using zorvan::media::base::AudioPcmFrame;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionProvider;
using zorvan::rtc::extension::kOk;

zorvan_refptr<IAudioFilter> hostCreatesTheFilter() {
  zorvan::rtc::ProviderFactory factory = standin::findFactory("Halvex");
  if (factory == nullptr) return nullptr;
  factory();
  zorvan_refptr<IExtensionProvider> provider = standin::heldProvider("Halvex");
  if (!provider) return nullptr;
  provider->setExtensionControl(standin::control());
  IExtensionProvider::ExtensionMetaInfo infos[1] = {};
  int count = 0;
  provider->enumerateExtensions(infos, count);
  return provider->createAudioFilter("ASR_EVAL");
}

// The allocations of one frame on a new native thread. The thread joins the
// VM by itself first, so the VM's own cost of attaching a thread is not
// counted; the plug-in then finds it attached, as it finds a host's audio
// thread from its second frame on.
uint64_t firstFrameOnANewThread(JavaVM* vm, IAudioFilter& filter, AudioPcmFrame& frame) {
  uint64_t counted = UINT64_MAX;
  std::thread audio([&] {
    JNIEnv* env = nullptr;
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
    const uint64_t before = halvex_bench::threadAllocations();
    filter.adaptAudioFrame(frame, frame);
    counted = halvex_bench::threadAllocations() - before;
    vm->DetachCurrentThread();
  });
  audio.join();
  return counted;
}

TEST(FirstFrame, OnEachNewThreadTakesNothingFromTheHeap) {
  JvmHarness& harness = JvmHarness::start();
  ASSERT_TRUE(harness.pluginLoaded()) << harness.loadFailure();
  zorvan_refptr<IAudioFilter> filter = hostCreatesTheFilter();
  ASSERT_TRUE(filter);
  const std::string start = R"({"sample":"16k"})";
  ASSERT_EQ(filter->setProperty("start_asr", start.data(), static_cast<int>(start.size())), kOk);
  AudioPcmFrame frame;
  frame.samplesPerChannel = 160;
  frame.channelCount = 1;
  frame.bytesPerSample = 2;
  // The VM's one-time work for the helper method is done on a thread of
  // its own first.
  firstFrameOnANewThread(harness.vm(), *filter, frame);
  harness.clearCalls();
  std::vector<uint64_t> counts;
  for (int thread = 0; thread < 3; ++thread) {
    counts.push_back(firstFrameOnANewThread(harness.vm(), *filter, frame));
  }
  EXPECT_EQ(counts, (std::vector<uint64_t>{0, 0, 0}));
  // Each frame went through to Java: the path counted is the whole one.
  EXPECT_EQ(methodNames(harness.calls()),
            (std::vector<std::string>(3, "sendAsrAudioFrame")));
}

}  // namespace
}  // namespace halvex_test
