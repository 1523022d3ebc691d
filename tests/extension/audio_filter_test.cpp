/*
 * Drives an audio filter adapter through the host-facing IAudioFilter interface with a recording
 * delegate behind it, and checks what is copied, what is passed on and what is answered. The
 * fixture fills the input with a ramp and the output with a marker, so a test can tell copied
 * samples from samples left alone. Calls go in through `filter`; their effects are read from the
 * delegate's recorded frames and properties and from `log`, which also receives the delegate's
 * destruction. The last test attaches no delegate and pins the default answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extension/extension_audio_filter.h"
#include "extension/ref_counted_object.h"
#include "extension/status.h"
#include "tests/extension/fakes.h"

namespace {

using zorvan::RefCountedObject;
using zorvan::zorvan_refptr;
using zorvan::media::base::AudioPcmFrame;
using zorvan::media::base::kMaxAudioSamples;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::extension::ExtensionAudioFilter;
using zorvan::rtc::extension::ExtensionConfig;
using zorvan::rtc::extension::kInvalidArgument;
using zorvan::rtc::extension::kNoHandler;
using zorvan::rtc::extension::kOk;
using Delegate = fakes::RecordingDelegate<AudioPcmFrame>;

// 0x7777 is 30583, far outside the input ramp of 1 to 3840, so an untouched output sample can't
// pass for a copied one.
constexpr int16_t kUntouched = 0x7777;

// The host holds the filter only through IAudioFilter.
class AudioFilterTest : public ::testing::Test {
 protected:
  // `filter` takes the reference that keeps the adapter alive. `adapter` is a plain alias for the
  // calls IAudioFilter lacks, and dangles once `filter` is cleared.
  AudioFilterTest() {
    adapter = new RefCountedObject<ExtensionAudioFilter>("ASR_EVAL");
    filter = adapter;
    delegate = new Delegate(&log);
    adapter->SetDelegate(delegate);
    for (size_t i = 0; i < kMaxAudioSamples; ++i) {
      in->data[i] = static_cast<int16_t>(i + 1);
      out->data[i] = kUntouched;
    }
  }

  // Every header field a test leaves alone reads as 0, so a fresh frame declares no samples until
  // both counts are set.
  static std::unique_ptr<AudioPcmFrame> frame() {
    auto f = std::make_unique<AudioPcmFrame>();
    std::memset(f.get(), 0, sizeof(AudioPcmFrame));
    return f;
  }

  // Counts the leading samples that match and stops at the first difference. It means something
  // only while `in` and `out` are separate frames.
  size_t samplesCopied() const {
    size_t n = 0;
    while (n < kMaxAudioSamples && out->data[n] == in->data[n]) ++n;
    return n;
  }

  // Declared before `filter` because members are destroyed in reverse order: the delegate goes
  // with the filter and still writes "~delegate" here.
  std::vector<std::string> log;
  RefCountedObject<ExtensionAudioFilter>* adapter;
  zorvan_refptr<IAudioFilter> filter;
  Delegate* delegate;  // owned by the adapter
  std::unique_ptr<AudioPcmFrame> in = frame();
  std::unique_ptr<AudioPcmFrame> out = frame();
};

// `expectedSamples` counts all channels together: 1920 x 2 gives 3840, while 2000 x 2 would be
// 4000 and is capped at 3840.
struct CopyCase {
  uint64_t samplesPerChannel;
  uint64_t channelCount;
  uint32_t bytesPerSample;
  size_t expectedSamples;
};

TEST_F(AudioFilterTest, CopiesAtMostTheFrameCapacityAndTheHeaderAsItIs) {
  const CopyCase cases[] = {
      {160, 1, 2, 160},
      {160, 1, 4, 160},  // bytesPerSample does not change what is copied
      {1920, 2, 2, 3840},
      {2000, 2, 2, 3840},
      {0, 2, 2, 0},
      {480, 0, 2, 0},
      {UINT64_MAX, UINT64_MAX, 2, 3840},  // a product that would wrap around
      {1ull << 32, 1ull << 32, 2, 3840},
      // One huge factor wraps the product on its own: each factor needs its cap.
      {1ull << 63, 2, 2, 3840},
      {2, 1ull << 63, 2, 3840},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samplesPerChannel << " x " << c.channelCount);
    // The marker has to be restored each round. After a full copy of 3840 samples, the following
    // case that expects 0 would otherwise still find the old ones.
    for (size_t i = 0; i < kMaxAudioSamples; ++i) out->data[i] = kUntouched;
    in->hostValue1 = -17;
    in->samplesPerChannel = c.samplesPerChannel;
    in->hostValue2 = 0x5eed;
    in->channelCount = c.channelCount;
    in->bytesPerSample = c.bytesPerSample;

    EXPECT_TRUE(filter->adaptAudioFrame(*in, *out));

    // With 64-bit wrap-around, UINT64_MAX squared is 1 and both 2^32 x 2^32 and 2^63 x 2 are 0, so
    // an uncapped product would copy one sample or none where 3840 are expected.
    EXPECT_EQ(samplesCopied(), c.expectedSamples);
    for (size_t i = c.expectedSamples; i < kMaxAudioSamples; ++i) {
      ASSERT_EQ(out->data[i], kUntouched) << "sample " << i;
    }
    // Not corrected for the cap.
    EXPECT_EQ(out->hostValue1, -17);
    // For 2000 x 2 the header still declares 4000 samples although 3840 were written, so whoever
    // reads `out` has to apply the cap as well.
    EXPECT_EQ(out->samplesPerChannel, c.samplesPerChannel);
    EXPECT_EQ(out->hostValue2, 0x5eed);
    EXPECT_EQ(out->channelCount, c.channelCount);
    EXPECT_EQ(out->bytesPerSample, c.bytesPerSample);
  }
}

TEST_F(AudioFilterTest, DelegateWorksOnTheOutputAndItsAnswerIsTheFilters) {
  in->samplesPerChannel = 160;
  in->channelCount = 1;
  delegate->process = [](AudioPcmFrame& f) {
    f.data[0] = -1;
    return false;
  };

  EXPECT_FALSE(filter->adaptAudioFrame(*in, *out));

  ASSERT_EQ(delegate->frames.size(), 1u);
  // The same address shows that the delegate edits the output frame itself, not a temporary that
  // is copied back.
  EXPECT_EQ(delegate->frames[0], out.get());
  EXPECT_EQ(out->data[0], -1);
  EXPECT_EQ(in->data[0], 1);
  // A refusing delegate still leaves the copied input in `out`.
  EXPECT_EQ(std::memcmp(out->data + 1, in->data + 1, 159 * sizeof(int16_t)), 0);
}

TEST_F(AudioFilterTest, InPlaceFrameGoesToTheDelegateUncopied) {
  for (bool answer : {true, false}) {
    in->samplesPerChannel = 3840;
    in->channelCount = 1;
    // `process` is unset in this test, so the delegate answers with `processResult`.
    delegate->processResult = answer;
    EXPECT_EQ(filter->adaptAudioFrame(*in, *in), answer);
    EXPECT_EQ(delegate->frames.back(), in.get());
    // The ramp puts i + 1 at index i, hence 101 at index 100.
    EXPECT_EQ(in->data[100], 101);
  }
}

TEST_F(AudioFilterTest, EnableAndPropertiesReachTheDelegateUnchanged) {
  filter->setEnabled(true);
  EXPECT_TRUE(filter->isEnabled());
  filter->setEnabled(false);
  EXPECT_FALSE(filter->isEnabled());

  char value[] = "{\"a\":1}";
  char reply[16];
  // The bare 7 shows that a status passes through as a number. It is also what `status` holds
  // after the loop, which the zero-size call below relies on.
  for (int status : {kOk, kInvalidArgument, kNoHandler, 7}) {
    delegate->status = status;
    EXPECT_EQ(filter->setProperty("init_asr", value, 7), status);
    EXPECT_EQ(filter->getProperty("init_asr", reply, 16), status);
  }
  // A size of 0 is the delegate's to judge.
  EXPECT_EQ(filter->setProperty("init_asr", value, 0), 7);

  // Four rounds of one set and one get make eight calls, and the zero-size set is the ninth, at
  // index 8.
  ASSERT_EQ(delegate->properties.size(), 9u);
  EXPECT_EQ(delegate->properties[0].op, "Set");
  EXPECT_EQ(delegate->properties[0].key, "init_asr");
  // Comparing pointers proves that the delegate sees the caller's buffer and not a copy.
  EXPECT_EQ(delegate->properties[0].buf, value);
  EXPECT_EQ(delegate->properties[0].size, 7u);
  EXPECT_EQ(delegate->properties[1].op, "Get");
  EXPECT_EQ(delegate->properties[1].buf, reply);
  EXPECT_EQ(delegate->properties[1].size, 16u);
  EXPECT_EQ(delegate->properties[8].size, 0u);
}

TEST_F(AudioFilterTest, NegativePropertySizeIsRejectedBeforeTheDelegate) {
  char buf[8] = {};
  // The delegate takes a size_t, where -1 would turn into the largest possible size, so the sign
  // must be checked before the conversion.
  for (int size : {-1, -7, INT32_MIN}) {
    EXPECT_EQ(filter->setProperty("init_asr", buf, size), kInvalidArgument);
    EXPECT_EQ(filter->getProperty("init_asr", buf, size), kInvalidArgument);
  }
  EXPECT_TRUE(delegate->properties.empty());
}

TEST_F(AudioFilterTest, SampleRateComesFromAZeroedConfig) {
  EXPECT_EQ(filter->getPreferredSampleRate(), 0);
  delegate->fillConfig = [](ExtensionConfig& c) { c.sampleRate = 16000; };
  EXPECT_EQ(filter->getPreferredSampleRate(), 16000);
  delegate->fillConfig = [](ExtensionConfig& c) { c.sampleRate = 8000; };
  EXPECT_EQ(filter->getPreferredSampleRate(), 8000);

  // Whatever an earlier call left, each request starts from zero.
  for (const ExtensionConfig& seen : delegate->configsSeen) {
    // The delegate stores each config before `fillConfig` changes it, so these are the values as
    // they arrived, including after the 16000 and 8000 answers.
    EXPECT_EQ(seen.sampleRate, 0);
    EXPECT_EQ(seen.processMode, 0);
    EXPECT_FALSE(seen.processModeFlag);
    EXPECT_EQ(seen.videoFrameType, 0);
    EXPECT_EQ(seen.pixelFormat, 0);
  }
  EXPECT_EQ(filter->getPreferredChannelNumbers(), 0);
}

TEST_F(AudioFilterTest, NameIsTheFiltersOwnCopy) {
  char name[] = "ASR_EVAL";
  zorvan_refptr<IAudioFilter> other(new RefCountedObject<ExtensionAudioFilter>(name));
  name[0] = 'X';
  EXPECT_STREQ(other->getName(), "ASR_EVAL");
  EXPECT_STREQ(filter->getName(), "ASR_EVAL");
  // EXPECT_EQ compares the two char pointers by address: both base classes hand out the same
  // stored string.
  EXPECT_EQ(filter->getName(), adapter->IExtension<AudioPcmFrame>::getName());
}

TEST_F(AudioFilterTest, NeverStartsStopsOrDestroysTheDelegate) {
  filter->setEnabled(true);
  filter->adaptAudioFrame(*in, *out);
  filter->getPreferredSampleRate();
  // Drops the last reference, so `adapter` and `delegate` are dangling from here on and only `log`
  // may be read.
  filter = nullptr;
  // The sample rate request leaves no entry because the fake's GetExtensionConfig does not log.
  // The frame declares zero samples and still reaches ProcessFrame.
  EXPECT_EQ(log, (std::vector<std::string>{"SetEnabled(true)", "ProcessFrame", "~delegate"}));
}

TEST_F(AudioFilterTest, SetDelegateDestroysTheOldOneBeforeItReturns) {
  // This local dies before the fixture does, so the second delegate has to be destroyed within the
  // test body; SetDelegate(nullptr) below sees to that.
  std::vector<std::string> secondLog;
  auto* second = new Delegate(&secondLog);
  adapter->SetDelegate(second);
  EXPECT_EQ(log, std::vector<std::string>{"~delegate"});
  EXPECT_EQ(adapter->GetDelegate(), second);

  adapter->SetDelegate(nullptr);
  EXPECT_EQ(secondLog, std::vector<std::string>{"~delegate"});
  EXPECT_EQ(adapter->GetDelegate(), nullptr);
  // SetDelegate never creates the delegate's context.
  EXPECT_TRUE(std::find(log.begin(), log.end(), "OnCreate") == log.end());
}

// No provider hook attached anything: every operation answers a default.
TEST(AudioFilterWithoutDelegate, AnswersDefaultsAndCrashesOnNothing) {
  zorvan_refptr<IAudioFilter> filter(new RefCountedObject<ExtensionAudioFilter>("bare"));
  auto in = std::make_unique<AudioPcmFrame>();
  auto out = std::make_unique<AudioPcmFrame>();
  std::memset(in.get(), 0, sizeof(AudioPcmFrame));
  in->samplesPerChannel = 160;
  in->channelCount = 1;
  char buf[4] = {};

  filter->setEnabled(true);
  EXPECT_FALSE(filter->isEnabled());
  EXPECT_FALSE(filter->adaptAudioFrame(*in, *out));
  EXPECT_FALSE(filter->adaptAudioFrame(*in, *in));
  // Buffer and size are valid here, so the error comes from the absent delegate alone.
  EXPECT_EQ(filter->setProperty("k", buf, 4), kInvalidArgument);
  EXPECT_EQ(filter->getProperty("k", buf, 4), kInvalidArgument);
  EXPECT_EQ(filter->getPreferredSampleRate(), 0);
  EXPECT_EQ(filter->getPreferredChannelNumbers(), 0);
  EXPECT_STREQ(filter->getName(), "bare");
}

}  // namespace
