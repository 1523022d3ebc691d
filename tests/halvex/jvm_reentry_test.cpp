// Calls back into the filter from inside the library's own calls into Java,
// in a real JVM with -Xcheck:jni. Each method of the calling-back helper
// fires an event on its calling thread; the host's handler of that event
// answers with a property call and a frame on the same filter, on the same
// thread, while the filter is still inside the command or frame. Those calls
// must come back at once, refused and without effect. A deadlock ends the
// process with a message (Watchdog) instead of hanging.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/status.h"
#include "host/extension_entry.h"
#include "tests/support/jvm_harness.h"
#include "tests/support/speech_test_support.h"
#include "tests/support/watchdog.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {
namespace {

using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionProvider;
using zorvan::rtc::extension::kInvalidArgument;
using zorvan::rtc::extension::kOk;

constexpr char kStartEval[] = R"({"appkey":"A","displayText":"d","eof":"E"})";
// What the handler sets: a command that would call Java, move the state and
// the sample rate if it took effect.
constexpr char kInnerKey[] = "start_asr";
constexpr char kInnerValue[] = R"({"sample":"8k"})";

// What the handler got back from the filter it called.
struct Answer {
  std::string key;  // the event's key: the helper method that fired it
  std::thread::id thread;
  int set = 1;
  int get = 1;
  bool bufferUntouched = false;
  bool frame = true;
};

// The host's event handler: on the first event after arm(), calls the
// target filter from the firing thread and keeps the answers.
class Handler {
 public:
  Handler() {
    standin::setEventListener([this](const standin::Event& e) { onEvent(e); });
  }
  ~Handler() { standin::setEventListener(nullptr); }

  void arm(IAudioFilter* filter) {
    std::lock_guard<std::mutex> lock(mutex);
    target = filter;
    answers.clear();
  }
  std::vector<Answer> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return answers;
  }

 private:
  void onEvent(const standin::Event& e) {
    IAudioFilter* filter;
    {
      std::lock_guard<std::mutex> lock(mutex);
      filter = target;
      target = nullptr;  // once: a call that got through fires again
    }
    if (filter == nullptr) return;
    Answer a;
    a.key = e.key;
    a.thread = std::this_thread::get_id();
    a.set = setProperty(*filter, kInnerKey, kInnerValue);
    char buffer[4] = {'x', 'y', 'z', '\0'};
    a.get = filter->getProperty(kInnerKey, buffer, sizeof(buffer));
    a.bufferUntouched = std::string(buffer) == "xyz";
    a.frame = filter->adaptAudioFrame(*in, *out);
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(a);
  }

  std::mutex mutex;
  IAudioFilter* target = nullptr;
  std::vector<Answer> answers;
  std::unique_ptr<AudioPcmFrame> in = makeFrame(160, 1);
  std::unique_ptr<AudioPcmFrame> out = makeFrame(0, 0);
};

class JvmReentry : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = &JvmHarness::start(JvmOptions{HelperVariant::kCallingBack});
    ASSERT_TRUE(harness->pluginLoaded()) << harness->loadFailure();
    standin::reset();
    harness->resetHelper();
    zorvan::rtc::ProviderFactory factory = standin::findFactory("Halvex");
    ASSERT_NE(factory, nullptr);
    factory();
    provider = standin::heldProvider("Halvex");
    ASSERT_TRUE(provider);
    provider->setExtensionControl(standin::control());
  }

  // One frame from a native thread of its own, as the host's audio thread.
  static bool pushFrame(IAudioFilter& filter, AudioPcmFrame& frame) {
    bool result = false;
    std::thread audio([&] { result = filter.adaptAudioFrame(frame, frame); });
    audio.join();
    return result;
  }

  // Where the next frame goes (the Java method), or "" for nowhere.
  std::string routeOfNextFrame(IAudioFilter& filter) {
    harness->clearCalls();
    auto frame = makeFrame(160, 1);
    EXPECT_TRUE(pushFrame(filter, *frame));
    const auto names = methodNames(harness->calls());
    return names.empty() ? "" : names.front();
  }

  JvmHarness* harness = nullptr;
  zorvan_refptr<IExtensionProvider> provider;
};

// One call into Java with the handler armed: a command (key, value) or, when
// key is null, a frame on a native audio thread after the setup command.
struct Case {
  const char* method;  // the helper method the call reaches
  const char* setupKey;
  const char* setupValue;
  const char* key;
  const char* value;
  const char* routes;  // where a frame goes afterwards; "" nowhere
};

const Case kCases[] = {
    {"initAsr", nullptr, nullptr, "init_asr", R"({"appkey":"K","secret":"S"})", ""},
    {"startAsr", nullptr, nullptr, "start_asr", "{}", "sendAsrAudioFrame"},
    {"stopAsr", "start_asr", "{}", "stop_asr", "{}", ""},
    {"initEval", nullptr, nullptr, "init_eval", "{}", ""},
    {"startEval", nullptr, nullptr, "start_eval", kStartEval, "sendEvalAudioFrame"},
    {"stopEval", "start_eval", kStartEval, "stop_eval", "{}", ""},
    {"sendAsrAudioFrame", "start_asr", "{}", nullptr, nullptr, "sendAsrAudioFrame"},
    {"sendEvalAudioFrame", "start_eval", kStartEval, nullptr, nullptr, "sendEvalAudioFrame"},
};

TEST_F(JvmReentry, CallsBackFromInsideEachMethodAreRefusedAtOnce) {
  Handler handler;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    zorvan_refptr<IAudioFilter> filter = provider->createAudioFilter("ASR_EVAL");
    ASSERT_TRUE(filter);
    if (c.setupKey != nullptr) {
      ASSERT_EQ(setProperty(*filter, c.setupKey, c.setupValue), kOk);
    }
    harness->clearCalls();

    handler.arm(filter.get());
    std::thread::id caller;
    {
      Watchdog watchdog(std::string("a call back into the filter from inside ") + c.method);
      if (c.key != nullptr) {
        caller = std::this_thread::get_id();
        EXPECT_EQ(setProperty(*filter, c.key, c.value), kOk);
      } else {
        auto frame = makeFrame(160, 1);
        std::thread audio([&] {
          caller = std::this_thread::get_id();
          EXPECT_TRUE(filter->adaptAudioFrame(*frame, *frame));
        });
        audio.join();
      }
    }
    // Only the outer call reached Java.
    EXPECT_EQ(methodNames(harness->calls()), std::vector<std::string>{c.method});
    const std::vector<Answer> answers = handler.taken();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].key, c.method);
    EXPECT_EQ(answers[0].thread, caller);
    EXPECT_EQ(answers[0].set, kInvalidArgument);
    EXPECT_EQ(answers[0].get, kInvalidArgument);
    EXPECT_TRUE(answers[0].bufferUntouched);
    EXPECT_FALSE(answers[0].frame);
    // The refused "start_asr" with "8k" changed neither rate nor state.
    EXPECT_EQ(filter->getPreferredSampleRate(), 16000);
    EXPECT_EQ(routeOfNextFrame(*filter), c.routes);
  }
}

TEST_F(JvmReentry, AnotherFilterCalledFromInsideACommandWorksNormally) {
  Handler handler;
  zorvan_refptr<IAudioFilter> first = provider->createAudioFilter("ASR_EVAL");
  zorvan_refptr<IAudioFilter> second = provider->createAudioFilter("ASR_EVAL");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  harness->clearCalls();
  handler.arm(second.get());
  {
    Watchdog watchdog("a call into another filter from inside startEval");
    EXPECT_EQ(setProperty(*first, "start_eval", kStartEval), kOk);
  }
  const std::vector<Answer> answers = handler.taken();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].set, kOk);
  EXPECT_EQ(answers[0].get, kOk);
  EXPECT_TRUE(answers[0].frame);
  // The second filter's command ran inside the first one's Java call, and
  // the second filter's frame went to its new recognition session.
  EXPECT_EQ(methodNames(harness->calls()),
            (std::vector<std::string>{"startEval", "startAsr", "sendAsrAudioFrame"}));
  EXPECT_EQ(second->getPreferredSampleRate(), 8000);
  EXPECT_EQ(first->getPreferredSampleRate(), 16000);
  EXPECT_EQ(routeOfNextFrame(*first), "sendEvalAudioFrame");
}

}  // namespace
}  // namespace halvex_test
