// Calls back into the delegate from inside its own calls into Java, on the
// recording fake VM (so ThreadSanitizer sees them): the Java method's body
// calls the same delegate on the same thread, which must answer at once,
// refused and without effect. The real-JVM version, through the host's event
// handler, is jvm_reentry_test.cpp.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/status.h"
#include "halvex/halvex_extension_delegate.h"
#include "tests/support/fake_java_fixture.h"
#include "tests/support/speech_test_support.h"
#include "tests/support/watchdog.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;

constexpr char kStartEval[] = R"({"appkey":"a","displayText":"d","eof":"e"})";

struct Answer {
  std::string method;
  std::thread::id thread;
  int set = 1;
  int get = 1;
  bool frame = true;
};

class Reentry : public FakeJavaTest {
 protected:
  void TearDown() override {
    fake.onCall(nullptr);
    FakeJavaTest::TearDown();
  }

  // From inside the next call of `method`, once: a property call, a
  // GetProperty and a frame on `target`.
  void callBackFrom(const std::string& method, HalvexExtensionDelegate& target) {
    fake.onCall([this, method, &target](const std::string& called) {
      if (called != method || armed == false) return;
      armed = false;
      Answer a;
      a.method = called;
      a.thread = std::this_thread::get_id();
      a.set = setProperty(target, "start_asr", R"({"sample":"8k"})");
      char buffer[2] = {'x', '\0'};
      a.get = target.GetProperty("start_asr", buffer, sizeof(buffer));
      EXPECT_EQ(buffer[0], 'x');
      a.frame = target.ProcessFrame(*innerFrame);
      answers.push_back(a);
    });
    armed = true;
  }

  bool armed = false;  // set before the outer call, read after it
  std::vector<Answer> answers;
  std::unique_ptr<AudioPcmFrame> innerFrame = makeFrame(160, 1);
};

TEST_F(Reentry, CallsBackFromInsideEachMethodAreRefusedAtOnce) {
  struct Case {
    const char* method;
    const char* setupKey;  // brings the delegate into the state the call needs
    const char* setupValue;
    const char* key;       // null: a frame on an audio thread
    const char* value;
    SpeechState after;
  };
  const Case cases[] = {
      {"initAsr", nullptr, nullptr, "init_asr", R"({"appkey":"k","secret":"s"})",
       kAsrInitialized},
      {"startAsr", nullptr, nullptr, "start_asr", "{}", kAsrStarted},
      {"stopAsr", "start_asr", "{}", "stop_asr", "{}", kAsrStopped},
      {"initEval", nullptr, nullptr, "init_eval", "{}", kEvalInitialized},
      {"startEval", nullptr, nullptr, "start_eval", kStartEval, kEvalStarted},
      {"stopEval", "start_eval", kStartEval, "stop_eval", "{}", kEvalStopped},
      {"sendAsrAudioFrame", "start_asr", "{}", nullptr, nullptr, kAsrStarted},
      {"sendEvalAudioFrame", "start_eval", kStartEval, nullptr, nullptr, kEvalStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HalvexExtensionDelegate d;
    if (c.setupKey != nullptr) {
      ASSERT_EQ(setProperty(d, c.setupKey, c.setupValue), kOk);
    }
    fake.clearCalls();
    answers.clear();
    callBackFrom(c.method, d);
    std::thread::id caller;
    Watchdog watchdog(std::string("a call back into the delegate from inside ") + c.method);
    if (c.key != nullptr) {
      caller = std::this_thread::get_id();
      EXPECT_EQ(setProperty(d, c.key, c.value), kOk);
    } else {
      auto frame = makeFrame(160, 1);
      std::thread audio([&] {
        caller = std::this_thread::get_id();
        EXPECT_TRUE(d.ProcessFrame(*frame));
      });
      audio.join();
    }
    EXPECT_EQ(methodNames(fake.calls()), std::vector<std::string>{c.method});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].thread, caller);
    EXPECT_EQ(answers[0].set, kInvalidArgument);
    EXPECT_EQ(answers[0].get, kInvalidArgument);
    EXPECT_FALSE(answers[0].frame);
    EXPECT_EQ(d.CurrentState(), c.after);
    ExtensionConfig config{};
    d.GetExtensionConfig(config);
    EXPECT_EQ(config.sampleRate, 16000);
  }
}

TEST_F(Reentry, AnotherDelegateCalledFromInsideACommandWorksNormally) {
  HalvexExtensionDelegate first;
  HalvexExtensionDelegate second;
  callBackFrom("startEval", second);
  {
    Watchdog watchdog("a call into another delegate from inside startEval");
    EXPECT_EQ(setProperty(first, "start_eval", kStartEval), kOk);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].set, kOk);
  EXPECT_EQ(answers[0].get, kOk);
  EXPECT_TRUE(answers[0].frame);
  EXPECT_EQ(methodNames(fake.calls()),
            (std::vector<std::string>{"startEval", "startAsr", "sendAsrAudioFrame"}));
  EXPECT_EQ(first.CurrentState(), kEvalStarted);
  EXPECT_EQ(second.CurrentState(), kAsrStarted);
}

// Every call into Java calls back into the same delegate while other threads
// wait for its lock. A holder that let its lock go before forgetting that it
// held it would forget a thread that took the lock in between: that thread's
// call back would then wait for itself, and the watchdog ends the run.
TEST_F(Reentry, CallsBackRacingOtherThreadsForTheLockAreEachRefused) {
  constexpr int kFrameThreads = 3;
  constexpr int kFramesEach = 10000;
  constexpr int kCommands = 1000;
  HalvexExtensionDelegate d;
  ASSERT_EQ(setProperty(d, "start_asr", "{}"), kOk);
  std::atomic<int> bodies{0};
  std::atomic<int> refused{0};
  fake.onCall([&](const std::string&) {
    bodies.fetch_add(1);
    if (!d.ProcessFrame(*innerFrame)) refused.fetch_add(1);
  });
  std::atomic<int> accepted{0};
  std::atomic<int> commandsTaken{0};
  {
    Watchdog watchdog("a call back into the delegate while other threads wait for its lock");
    std::vector<std::thread> threads;
    for (int t = 0; t < kFrameThreads; ++t) {
      threads.emplace_back([&] {
        auto frame = makeFrame(16, 1);
        for (int i = 0; i < kFramesEach; ++i) {
          if (d.ProcessFrame(*frame)) accepted.fetch_add(1);
        }
      });
    }
    // Both starts route audio, so every frame calls Java.
    threads.emplace_back([&] {
      for (int i = 0; i < kCommands; ++i) {
        const bool eval = i % 2 == 0;
        if (setProperty(d, eval ? "start_eval" : "start_asr", eval ? kStartEval : "{}") == kOk) {
          commandsTaken.fetch_add(1);
        }
        if (i % 100 == 0) fake.clearCalls();  // keeps the record small
      }
    });
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(accepted.load(), kFrameThreads * kFramesEach);
  EXPECT_EQ(commandsTaken.load(), kCommands);
  EXPECT_EQ(bodies.load(), kFrameThreads * kFramesEach + kCommands);
  EXPECT_EQ(refused.load(), bodies.load());
}

}  // namespace
}  // namespace halvex_test
