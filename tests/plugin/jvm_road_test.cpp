// The whole extension in a real JVM with -Xcheck:jni, next to the stand-in
// host, driven only through the host's interfaces: load, factory, control,
// enumeration, filter, properties, frames from the host's audio thread,
// events from a Java thread, unload.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/extension_audio_filter.h"
#include "extension/status.h"
#include "host/extension_entry.h"
#include "jni/jni_exports.h"
#include "tests/support/declared_version.h"
#include "tests/support/jvm_harness.h"
#include "tests/support/speech_test_support.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;
using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionProvider;

constexpr char kStartEval[] =
    R"({"appkey":"A","displayText":"hello world","eof":"E","Language":"en"})";

class JvmRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = &JvmHarness::start();
    ASSERT_TRUE(harness->pluginLoaded()) << harness->loadFailure();
    standin::reset();
    harness->resetHelper();
  }

  // What the host does once the library is loaded.
  zorvan_refptr<IAudioFilter> hostCreatesTheFilter() {
    zorvan::rtc::ProviderFactory factory = standin::findFactory("Halvex");
    EXPECT_NE(factory, nullptr);
    if (factory == nullptr) return nullptr;
    factory();
    provider = standin::heldProvider("Halvex");
    EXPECT_TRUE(provider);
    if (!provider) return nullptr;
    provider->setExtensionControl(standin::control());
    IExtensionProvider::ExtensionMetaInfo infos[1] = {};
    int count = 0;
    provider->enumerateExtensions(infos, count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(infos[0].type, IExtensionProvider::kAudioFilter);
    EXPECT_STREQ(infos[0].extensionName, "ASR_EVAL");
    return provider->createAudioFilter("ASR_EVAL");
  }

  // Frames go in from a native thread of their own, as the host's audio
  // thread does; the thread ends (and leaves the VM) before this returns.
  static std::vector<bool> pushFrames(IAudioFilter& filter,
                                      const std::vector<AudioPcmFrame*>& frames) {
    std::vector<bool> results;
    std::thread audio([&] {
      for (AudioPcmFrame* f : frames) results.push_back(filter.adaptAudioFrame(*f, *f));
    });
    audio.join();
    return results;
  }

  JvmHarness* harness = nullptr;
  zorvan_refptr<IExtensionProvider> provider;
};

TEST_F(JvmRoad, FromLoadToUnload) {
  const auto entries = standin::entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].providerName, "Halvex");

  zorvan_refptr<IAudioFilter> filter = hostCreatesTheFilter();
  ASSERT_TRUE(filter);
  EXPECT_TRUE(declaredVersionOnce());
  EXPECT_STREQ(filter->getName(), "ASR_EVAL");
  EXPECT_EQ(filter->getPreferredSampleRate(), 16000);
  EXPECT_TRUE(filter->isEnabled());
  ExtensionContext* context = ContextOf::of(filter.get());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->providerName, "Halvex");
  EXPECT_EQ(context->type, IExtensionProvider::kAudioFilter);
  EXPECT_EQ(context->extensionName, "ASR_EVAL");
  EXPECT_EQ(context->control, standin::control());
  EXPECT_EQ(harness->calls(), std::vector<JavaCall>{});  // creation calls no Java

  // Recognition.
  EXPECT_EQ(setProperty(*filter, "init_asr", R"({"appkey":"K","secret":"S"})"), kOk);
  EXPECT_EQ(setProperty(*filter, "start_asr", R"({"sample":"8k","punctuation":false})"), kOk);
  EXPECT_EQ(setProperty(*filter, "init_asr", "{}"), kInvalidArgument);
  EXPECT_EQ(setProperty(*filter, "Init_asr", "{}"), kNoHandler);
  EXPECT_EQ(filter->getPreferredSampleRate(), 8000);
  auto small = makeFrame(80, 1);
  auto stereo = makeFrame(480, 2);
  auto oversized = makeFrame(2000, 2);  // claims 8000 bytes of a 7680-byte array
  auto out = makeFrame(0, 0);
  std::vector<bool> results = pushFrames(*filter, {small.get(), stereo.get()});
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  std::thread audio([&] { EXPECT_TRUE(filter->adaptAudioFrame(*oversized, *out)); });
  audio.join();
  EXPECT_EQ(out->samplesPerChannel, 2000u);
  EXPECT_EQ(out->channelCount, 2u);
  filter->setEnabled(false);
  EXPECT_EQ(pushFrames(*filter, {small.get()}), std::vector<bool>{false});
  filter->setEnabled(true);
  EXPECT_EQ(setProperty(*filter, "stop_asr", "{}"), kOk);
  EXPECT_EQ(pushFrames(*filter, {small.get()}), std::vector<bool>{true});
  EXPECT_EQ(harness->calls(),
            (std::vector<JavaCall>{
                initAsrCall("K", "S", kAsrEndpoint),
                startAsrCall("general", "cn", "pcm", "8k", "true", false, true),
                sendCall("sendAsrAudioFrame", *small, 160),
                sendCall("sendAsrAudioFrame", *stereo, 1920),
                sendCall("sendAsrAudioFrame", *out, sizeof(out->data)),
                javaCall("stopAsr"),
            }));
  harness->clearCalls();

  // Evaluation; a start of recognition in between moves the audio over.
  EXPECT_EQ(setProperty(*filter, "init_eval", "{}"), kOk);
  EXPECT_EQ(setProperty(*filter, "start_eval", kStartEval), kOk);
  EXPECT_EQ(pushFrames(*filter, {small.get()}), std::vector<bool>{true});
  EXPECT_EQ(setProperty(*filter, "start_asr", "{}"), kOk);
  EXPECT_EQ(pushFrames(*filter, {stereo.get()}), std::vector<bool>{true});
  EXPECT_EQ(setProperty(*filter, "start_eval", kStartEval), kOk);
  EXPECT_EQ(setProperty(*filter, "stop_eval", "[]"), kOk);
  EXPECT_EQ(pushFrames(*filter, {small.get()}), std::vector<bool>{true});
  EXPECT_EQ(filter->getPreferredSampleRate(), 16000);
  const JavaCall startEval =
      startEvalCall("sent", "en", "A", "userid-001", "1.6", "pcm", "hello world", "E");
  EXPECT_EQ(harness->calls(), (std::vector<JavaCall>{
                                  initEvalCall(kEvalEndpoint),
                                  startEval,
                                  sendCall("sendEvalAudioFrame", *small, 160),
                                  startAsrCall(),
                                  sendCall("sendAsrAudioFrame", *stereo, 1920),
                                  startEval,
                                  javaCall("stopEval"),
                              }));

  // Results come back from a Java thread and reach the host's control.
  harness->fireEventOnJavaThread("Halvex", "ASR_EVAL", "asr_result", R"({"text":"ni hao"})");
  harness->fireEventOnJavaThread("Halvex", "ASR_EVAL", "", "");
  const auto events = standin::events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].provider, "Halvex");
  EXPECT_EQ(events[0].extension, "ASR_EVAL");
  EXPECT_EQ(events[0].key, "asr_result");
  EXPECT_EQ(events[0].value, R"({"text":"ni hao"})");
  EXPECT_EQ(events[1].key, "");
  EXPECT_EQ(events[1].value, "");

  // The VM unloads the library while a session still runs: from then on
  // nothing reaches Java, and nothing crashes.
  EXPECT_EQ(setProperty(*filter, "start_asr", "{}"), kOk);
  void* plugin = dlopen(JvmHarness::pluginPath(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(plugin, nullptr);
  auto onUnload = reinterpret_cast<decltype(&JNI_OnUnload)>(dlsym(plugin, "JNI_OnUnload"));
  ASSERT_NE(onUnload, nullptr);
  onUnload(harness->vm(), nullptr);
  harness->clearCalls();
  EXPECT_EQ(pushFrames(*filter, {small.get()}), std::vector<bool>{true});
  EXPECT_EQ(setProperty(*filter, "stop_asr", "{}"), kOk);
  EXPECT_EQ(harness->calls(), std::vector<JavaCall>{});
  dlclose(plugin);

  // The host lets go, then the VM goes away with the library.
  filter = nullptr;
  provider = nullptr;
  standin::releaseProviders();
  EXPECT_EQ(harness->calls(), std::vector<JavaCall>{});  // no stop on destruction
  EXPECT_EQ(harness->destroy(), JNI_OK);
}

TEST_F(JvmRoad, TwoFiltersKeepTheirOwnSessions) {
  zorvan_refptr<IAudioFilter> first = hostCreatesTheFilter();
  ASSERT_TRUE(first);
  zorvan_refptr<IAudioFilter> second = provider->createAudioFilter("ASR_EVAL");
  zorvan_refptr<IAudioFilter> other = provider->createAudioFilter("another");
  EXPECT_EQ(ContextOf::of(second.get()), ContextOf::of(first.get()));
  ExtensionContext* otherContext = ContextOf::of(other.get());
  ASSERT_NE(otherContext, nullptr);
  EXPECT_EQ(otherContext->type, IExtensionProvider::kUnknownExtension);
  EXPECT_EQ(otherContext->control, nullptr);

  EXPECT_EQ(setProperty(*first, "start_asr", R"({"sample":"8k"})"), kOk);
  EXPECT_EQ(setProperty(*second, "start_eval", kStartEval), kOk);
  EXPECT_EQ(setProperty(*other, "start_asr", R"({"lang":"en"})"), kOk);
  EXPECT_EQ(first->getPreferredSampleRate(), 8000);
  EXPECT_EQ(second->getPreferredSampleRate(), 16000);
  harness->clearCalls();
  auto frame = makeFrame(160, 1);
  // Recognition is fed by the filter that started it last; the first
  // filter's frames go nowhere, though it is still started.
  EXPECT_EQ(pushFrames(*first, {frame.get()}), std::vector<bool>{true});
  EXPECT_EQ(pushFrames(*second, {frame.get()}), std::vector<bool>{true});
  EXPECT_EQ(pushFrames(*other, {frame.get()}), std::vector<bool>{true});
  EXPECT_EQ(methodNames(harness->calls()),
            (std::vector<std::string>{"sendEvalAudioFrame", "sendAsrAudioFrame"}));

  auto videoFilter = provider->createVideoFilter("ASR_EVAL");
  auto videoSink = provider->createVideoSink("ASR_EVAL");
  ASSERT_TRUE(videoFilter);
  ASSERT_TRUE(videoSink);
  const char value[] = "{}";
  videoFilter->setEnabled(true);
  (void)videoFilter->setProperty("start_asr", value, sizeof(value));
  (void)videoSink->setProperty("start_asr", value, sizeof(value));
  zorvan::media::base::VideoFrame videoFrame{};
  (void)videoSink->onFrame(videoFrame);
  EXPECT_EQ(methodNames(harness->calls()).size(), 2u);  // nothing more reached Java
}

TEST_F(JvmRoad, ConcurrentCommandsFramesAndTogglesStayInStep) {
  zorvan_refptr<IAudioFilter> filter = hostCreatesTheFilter();
  ASSERT_TRUE(filter);
  const ConcurrentRun run = runConcurrently(*filter, 40, 1500, 1500);
  EXPECT_EQ(checkRouting(harness->calls(), run), std::vector<std::string>{});
  harness->clearCalls();
  auto frame = makeFrame(160, 1);
  EXPECT_EQ(pushFrames(*filter, {frame.get()}), std::vector<bool>{true});
  EXPECT_EQ(methodNames(harness->calls()), std::vector<std::string>{"sendEvalAudioFrame"});
}

TEST_F(JvmRoad, GetPropertyReturnsOnlyAfterTheCommandOrFrameInJava) {
  struct Case {
    const char* parkedIn;  // the helper method the busy call waits in
    const char* setupKey;
    const char* key;       // null: the busy call is a frame
    const char* value;
  };
  const Case cases[] = {
      {"initAsr", nullptr, "init_asr", R"({"appkey":"K","secret":"S"})"},
      {"sendAsrAudioFrame", "start_asr", nullptr, nullptr},
  };
  zorvan_refptr<IAudioFilter> filter = hostCreatesTheFilter();
  ASSERT_TRUE(filter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parkedIn);
    if (c.setupKey != nullptr) {
      ASSERT_EQ(setProperty(*filter, c.setupKey, "{}"), kOk);
    }
    harness->parkIn(c.parkedIn);
    auto frame = makeFrame(160, 1);
    std::thread busy([&] {
      if (c.key != nullptr) {
        EXPECT_EQ(setProperty(*filter, c.key, c.value), kOk);
      } else {
        EXPECT_TRUE(filter->adaptAudioFrame(*frame, *frame));
      }
    });
    const bool parked = harness->awaitParked(1, 10000);
    EXPECT_TRUE(parked);
    std::atomic<bool> returned{false};
    int parkedWhenReturned = -1;
    std::thread reader([&] {
      char buffer[2] = {'x', '\0'};
      EXPECT_EQ(filter->getProperty("start_asr", buffer, sizeof(buffer)), kOk);
      parkedWhenReturned = harness->parkedCalls();
      returned = true;
    });
    // Room for a getProperty that does not wait to come back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "getProperty returned while the call was in Java";
    harness->releaseParked();
    reader.join();
    busy.join();
    EXPECT_EQ(parkedWhenReturned, 0);
  }
}

}  // namespace
}  // namespace halvex_test
