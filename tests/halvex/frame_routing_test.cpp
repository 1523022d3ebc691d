// Where the speech delegate sends each frame, across the session states.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/extension_audio_filter.h"
#include "extension/ref_counted_object.h"
#include "extension/status.h"
#include "halvex/halvex_extension_delegate.h"
#include "tests/support/fake_java_fixture.h"
#include "tests/support/speech_test_support.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;
using zorvan::media::base::kMaxAudioSamples;

constexpr char kAsr[] = "sendAsrAudioFrame";
constexpr char kEval[] = "sendEvalAudioFrame";
constexpr char kInitAsr[] = R"({"appkey":"k","secret":"s"})";
constexpr char kStartEval[] = R"({"appkey":"a","displayText":"d","eof":"e"})";

using FrameRouting = FakeJavaTest;

// One step: a command (expecting its one Java call) or a frame (expecting
// where it goes, or nowhere).
struct Step {
  const char* key;       // null: a frame
  const char* value;
  const char* expected;  // the Java method called; null: none
};

TEST_F(FrameRouting, EveryFrameGoesWhereTheStateSays) {
  const Step steps[] = {
      {nullptr, nullptr, nullptr},  // idle
      {"init_asr", kInitAsr, "initAsr"},
      {nullptr, nullptr, nullptr},
      {"start_asr", "{}", "startAsr"},
      {nullptr, nullptr, kAsr},
      {nullptr, nullptr, kAsr},
      // A start of the other service moves the audio; nothing is stopped.
      {"start_eval", kStartEval, "startEval"},
      {nullptr, nullptr, kEval},
      {"start_asr", "{}", "startAsr"},
      {nullptr, nullptr, kAsr},
      // A stop of either service ends the audio for both.
      {"stop_eval", "{}", "stopEval"},
      {nullptr, nullptr, nullptr},
      {"start_eval", kStartEval, "startEval"},
      {nullptr, nullptr, kEval},
      {"stop_asr", "{}", "stopAsr"},
      {nullptr, nullptr, nullptr},
      // Rejected commands change nothing.
      {"start_asr", "{}", "startAsr"},
      {"start_eval", "{}", nullptr},
      {"init_asr", "{}", nullptr},
      {"START_EVAL", kStartEval, nullptr},
      {nullptr, nullptr, kAsr},
      // An init during a session ends its audio.
      {"init_asr", kInitAsr, "initAsr"},
      {nullptr, nullptr, nullptr},
      {"start_eval", kStartEval, "startEval"},
      {"init_eval", "{}", "initEval"},
      {nullptr, nullptr, nullptr},
  };
  HalvexExtensionDelegate d;
  auto frame = makeFrame(480, 1);
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    fake.clearCalls();
    if (s.key == nullptr) {
      EXPECT_TRUE(d.ProcessFrame(*frame));
      std::vector<JavaCall> expected;
      if (s.expected != nullptr) expected.push_back(sendCall(s.expected, *frame, 960));
      EXPECT_EQ(fake.calls(), expected);
    } else {
      setProperty(d, s.key, s.value);
      std::vector<std::string> expected;
      if (s.expected != nullptr) expected.push_back(s.expected);
      EXPECT_EQ(methodNames(fake.calls()), expected);
    }
  }
}

TEST_F(FrameRouting, DisabledFramesAnswerFalseAndSendNothingInAnyState) {
  const char* const commands[][2] = {
      {"stop_asr", "{}"}, {"init_asr", kInitAsr}, {"start_asr", "{}"},
      {"stop_asr", "{}"}, {"init_eval", "{}"},    {"start_eval", kStartEval},
      {"stop_eval", "{}"},
  };
  HalvexExtensionDelegate d;
  auto frame = makeFrame(160, 1);
  for (const auto& c : commands) {
    SCOPED_TRACE(c[0]);
    d.SetEnabled(false);
    // Commands still work while disabled.
    EXPECT_EQ(setProperty(d, c[0], c[1]), kOk);
    fake.clearCalls();
    EXPECT_FALSE(d.IsEnabled());
    EXPECT_FALSE(d.ProcessFrame(*frame));
    EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
    d.SetEnabled(true);
    EXPECT_TRUE(d.ProcessFrame(*frame));
  }
  // Enabled again, frames flow without a new command.
  setProperty(d, "start_asr", "{}");
  d.SetEnabled(false);
  d.SetEnabled(true);
  fake.clearCalls();
  EXPECT_TRUE(d.ProcessFrame(*frame));
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{sendCall(kAsr, *frame, 320)});
}

TEST_F(FrameRouting, FrameIsNotChanged) {
  HalvexExtensionDelegate d;
  setProperty(d, "start_asr", "{}");
  auto frame = makeFrame(480, 2);
  auto before = makeFrame(480, 2);
  EXPECT_TRUE(d.ProcessFrame(*frame));
  EXPECT_EQ(std::memcmp(frame.get(), before.get(), sizeof(AudioPcmFrame)), 0);
}

// A frame header as the host fills it, and the bytes Java must be given.
struct ByteCountCase {
  uint64_t samplesPerChannel;
  uint64_t channelCount;
  uint32_t bytesPerSample;
  size_t bytes;
};

std::string shapeOf(const ByteCountCase& c) {
  return std::to_string(c.samplesPerChannel) + " x " + std::to_string(c.channelCount) + " x " +
         std::to_string(c.bytesPerSample);
}

// The header is the host's word: Java never sees more than the sample array.
TEST_F(FrameRouting, ByteCountIsCappedAtTheSampleArray) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
  constexpr size_t kData = sizeof(AudioPcmFrame::data);  // 7680
  const ByteCountCase cases[] = {
      {480, 1, 2, 960},
      {160, 1, 2, 320},
      {1, 3, 2, 6},
      {1920, 2, 2, kData},
      {2000, 2, 2, kData},             // 8000 claimed
      {3841, 1, 2, kData},
      {0, 2, 2, 0},                    // an empty buffer is still passed
      {2, 0, kU32Max, 0},
      {uint64_t(1) << 32, uint64_t(1) << 32, 2, kData},  // wraps to 0 in 64 bits
      {uint64_t(1) << 63, 2, 2, kData},                  // one factor alone wraps
      {2, uint64_t(1) << 63, 2, kData},
      {1, 1, uint32_t(1) << 31, 2},                      // negative as an int
      // Only the 16-bit samples count, whatever size the header claims.
      {160, 1, 4, 320},
      {1920, 2, 4, kData},
      {480, 1, 1, 480},
      {480, 1, 0, 0},
      {kU64Max, kU64Max, kU32Max, kData},
      {kU64Max, 1, 1, kData},
  };
  HalvexExtensionDelegate d;
  setProperty(d, "start_eval", kStartEval);
  for (const ByteCountCase& c : cases) {
    SCOPED_TRACE(shapeOf(c));
    auto frame = makeFrame(c.samplesPerChannel, c.channelCount, c.bytesPerSample);
    fake.clearCalls();
    EXPECT_TRUE(d.ProcessFrame(*frame));
    EXPECT_EQ(fake.calls(), std::vector<JavaCall>{sendCall(kEval, *frame, c.bytes)});
  }
}

// The adapter copies 16-bit samples into the host's output frame; a header
// that claims wider ones must not hand Java what that frame held before.
TEST_F(FrameRouting, JavaGetsOnlyBytesCopiedFromTheInputFrame) {
  constexpr uint8_t kStale = 0xA5;
  const ByteCountCase cases[] = {
      {160, 1, 2, 320},
      {160, 1, 4, 320},
      {480, 2, 4, 1920},
      {1920, 2, 4, sizeof(AudioPcmFrame::data)},
      {3000, 2, 8, sizeof(AudioPcmFrame::data)},
  };
  zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> filter(
      new zorvan::RefCountedObject<ExtensionAudioFilter>("ASR_EVAL"));
  static_cast<ExtensionAudioFilter*>(filter.get())->SetDelegate(new HalvexExtensionDelegate);
  ASSERT_EQ(setProperty(*filter, "start_asr", "{}"), kOk);
  for (const ByteCountCase& c : cases) {
    SCOPED_TRACE(shapeOf(c));
    auto in = makeFrame(c.samplesPerChannel, c.channelCount, c.bytesPerSample);
    auto out = makeFrame(0, 0);
    std::memset(out->data, kStale, sizeof(out->data));
    fake.clearCalls();
    EXPECT_TRUE(filter->adaptAudioFrame(*in, *out));
    EXPECT_EQ(fake.calls(), std::vector<JavaCall>{sendCall(kAsr, *in, c.bytes)});
  }
  // Every header around the caps: what the adapter copies and what the
  // delegate hands on follow one rule, so Java gets the bytes the header
  // claims, up to the copied samples and never one byte past them.
  const uint64_t factors[] = {0, 1, 2, 3, 4, 3839, 3840, 3841, 7680, 7681,
                              uint64_t(1) << 32, uint64_t(1) << 63,
                              std::numeric_limits<uint64_t>::max()};
  for (uint64_t perChannel : factors) {
    for (uint64_t channels : factors) {
      for (uint64_t width : factors) {
        if (width > std::numeric_limits<uint32_t>::max()) continue;
        auto in = makeFrame(perChannel, channels, static_cast<uint32_t>(width));
        auto out = makeFrame(0, 0);
        std::memset(out->data, kStale, sizeof(out->data));
        // The exact products, saturated instead of wrapped.
        constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
        uint64_t samples = 0;
        uint64_t claimed = 0;
        if (__builtin_mul_overflow(perChannel, channels, &samples)) samples = kHuge;
        if (__builtin_mul_overflow(samples, width, &claimed)) claimed = kHuge;
        const uint64_t copied = std::min<uint64_t>(samples, kMaxAudioSamples);
        const size_t bytes = std::min(claimed, copied * 2);
        SCOPED_TRACE(shapeOf({perChannel, channels, static_cast<uint32_t>(width), bytes}));
        fake.clearCalls();
        EXPECT_TRUE(filter->adaptAudioFrame(*in, *out));
        ASSERT_EQ(fake.calls(), std::vector<JavaCall>{sendCall(kAsr, *in, bytes)});
      }
    }
  }
}

TEST_F(FrameRouting, SampleRateFollowsEachStartAsr) {
  struct Step {
    const char* key;
    const char* value;
    int sampleRate;
  } steps[] = {
      {"init_asr", kInitAsr, 16000},
      {"start_asr", R"({"sample":"8k"})", 8000},
      {"start_eval", kStartEval, 8000},  // evaluation keeps what recognition asked for
      {"stop_asr", "{}", 8000},
      {"start_asr", "{}", 16000},
      {"start_asr", R"({"sample":"8k"})", 8000},
      {"start_asr", R"({"sample":"8K"})", 16000},
      {"start_asr", R"({"sample":"8k"})", 8000},
      {"start_asr", R"({"sample":"16k"})", 16000},
      {"start_asr", R"({"sample":"8k"})", 8000},
      {"start_asr", R"({"sample":8})", 16000},
      {"start_asr", R"({"sample":"8k"})", 8000},
      {"start_asr", R"({"sample":"8k "})", 16000},  // "8k" only as the whole text
      {"start_asr", R"({"sample":"8k"})", 8000},
      {"start_asr", R"({"sample":"8k")", 8000},  // does not parse: unchanged
      {"init_eval", "{}", 8000},
      {"stop_eval", "{}", 8000},
  };
  HalvexExtensionDelegate d;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + s.value);
    setProperty(d, s.key, s.value);
    ExtensionConfig config;
    d.GetExtensionConfig(config);
    EXPECT_EQ(config.sampleRate, s.sampleRate);
  }
}

TEST_F(FrameRouting, DirectStartAsrLeavesTheSampleRate) {
  HalvexExtensionDelegate d;
  setProperty(d, "start_asr", R"({"sample":"8k"})");
  fake.clearCalls();
  d.start_asr("d", "l", "f", "16k", "v", false, true, "a", "u");
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{
                              startAsrCall("d", "l", "f", "16k", "v", false, true, "a", "u")});
  ExtensionConfig config;
  d.GetExtensionConfig(config);
  EXPECT_EQ(config.sampleRate, 8000);
  EXPECT_EQ(d.CurrentState(), kAsrStarted);
}

TEST_F(FrameRouting, DirectStartEvalPassesItsEighthArgumentToNobody) {
  HalvexExtensionDelegate d;
  EXPECT_EQ(d.start_eval("m", "d", "a", "f", "e", "s", "u", "ignored", "l"), kOk);
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{
                              startEvalCall("m", "l", "a", "u", "s", "f", "d", "e")});
  EXPECT_EQ(d.CurrentState(), kEvalStarted);
  fake.clearCalls();
  EXPECT_EQ(d.init_asr("", "", ""), kOk);  // no checks on the direct form
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{initAsrCall("", "", "")});
  EXPECT_EQ(d.CurrentState(), kAsrInitialized);
}

TEST_F(FrameRouting, NewDelegateAsksFor16000AndTheDefaults) {
  HalvexExtensionDelegate d;
  ExtensionConfig config;
  config.sampleRate = -1;
  config.processMode = zorvan::rtc::IExtensionVideoFilter::kAsync;
  d.GetExtensionConfig(config);
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_EQ(config.processMode, zorvan::rtc::IExtensionVideoFilter::kSync);
  EXPECT_TRUE(config.processModeFlag);
  EXPECT_EQ(config.videoFrameType, zorvan::rtc::VideoFrameData::kRawPixels);
  EXPECT_EQ(config.pixelFormat, zorvan::rtc::RawPixelBuffer::kI420);
  EXPECT_TRUE(d.IsEnabled());
  EXPECT_EQ(d.CurrentState(), kSpeechIdle);
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});  // construction calls no Java
}

TEST_F(FrameRouting, GetPropertyWritesNothingAndAnswersOk) {
  HalvexExtensionDelegate d;
  char buf[8] = "abcdefg";
  for (const char* key : {"start_asr", "bogus", ""}) {
    EXPECT_EQ(d.GetProperty(key, buf, sizeof(buf)), kOk);
  }
  EXPECT_EQ(d.GetProperty(nullptr, nullptr, 0), kOk);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
}

TEST_F(FrameRouting, DestroyingARunningDelegateTellsJavaNothing) {
  for (const char* start : {"start_asr", "start_eval"}) {
    auto d = std::make_unique<HalvexExtensionDelegate>();
    setProperty(*d, start, start[6] == 'a' ? "{}" : kStartEval);
    fake.clearCalls();
    d.reset();
    EXPECT_EQ(fake.calls(), std::vector<JavaCall>{}) << start;
  }
}

TEST_F(FrameRouting, ConcurrentCommandsFramesAndTogglesStayInStep) {
  zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> filter(
      new zorvan::RefCountedObject<ExtensionAudioFilter>("ASR_EVAL"));
  auto* delegate = new HalvexExtensionDelegate;
  static_cast<ExtensionAudioFilter*>(filter.get())->SetDelegate(delegate);
  // The state is read from any thread while commands change it.
  // At least one read, even if the thread starts only after the run.
  std::atomic<bool> finished{false};
  std::atomic<int> invalid{0};
  std::thread reader([&] {
    do {
      const SpeechState s = delegate->CurrentState();
      if (s < kSpeechIdle || s > kEvalStopped) invalid.fetch_add(1);
      std::this_thread::yield();
    } while (!finished.load());
  });
  const ConcurrentRun run = runConcurrently(*filter, 150, 3000, 3000);
  finished.store(true);
  reader.join();
  EXPECT_EQ(invalid.load(), 0);
  const std::vector<JavaCall> calls = fake.calls();
  EXPECT_EQ(checkRouting(calls, run), std::vector<std::string>{});
  // The round ends in a running evaluation: from here on every frame goes there.
  fake.clearCalls();
  auto frame = makeFrame(160, 1);
  EXPECT_TRUE(filter->adaptAudioFrame(*frame, *frame));
  EXPECT_EQ(methodNames(fake.calls()), std::vector<std::string>{kEval});
}

}  // namespace
}  // namespace halvex_test
