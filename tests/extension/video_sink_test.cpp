/*
 * Checks a video sink that passes frames and property calls to its delegate and turns the
 * delegate's answer into the host's return code. The sink judges only one thing itself, a negative
 * property size, which it rejects before the delegate is reached. Without a delegate it falls back
 * to fixed answers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/extension_video_sink.h"
#include "extension/ref_counted_object.h"
#include "extension/status.h"
#include "tests/extension/fakes.h"

namespace {

using zorvan::RefCountedObject;
using zorvan::zorvan_refptr;
using zorvan::media::base::VideoFrame;
using zorvan::rtc::IVideoSinkBase;
using zorvan::rtc::extension::ExtensionVideoSink;
using zorvan::rtc::extension::kFrameNotProcessed;
using zorvan::rtc::extension::kFrameProcessed;
using zorvan::rtc::extension::kInvalidArgument;
using zorvan::rtc::extension::kNoHandler;
using zorvan::rtc::extension::kOk;
using Delegate = fakes::RecordingDelegate<VideoFrame>;

// Holds the sink through the host's interface. The log is declared before sink because the
// delegate still writes to it while the sink is being destroyed.
class VideoSinkTest : public ::testing::Test {
 protected:
  VideoSinkTest() {
    adapter = new RefCountedObject<ExtensionVideoSink>("preview");
    sink = adapter;
    delegate = new Delegate(&log);
    adapter->SetDelegate(delegate);
  }

  std::vector<std::string> log;
  RefCountedObject<ExtensionVideoSink>* adapter;
  zorvan_refptr<IVideoSinkBase> sink;
  Delegate* delegate;  // owned by the adapter
};

TEST_F(VideoSinkTest, FrameGoesToTheDelegateItselfAndAnswersOneOrZero) {
  VideoFrame frame;
  frame.width = 1280;
  for (bool processed : {true, false}) {
    delegate->processResult = processed;
    EXPECT_EQ(sink->onFrame(frame), processed ? kFrameProcessed : kFrameNotProcessed);
    // The same address, so the delegate works on the host's frame and not on a copy.
    EXPECT_EQ(delegate->frames.back(), &frame);
  }
}

TEST_F(VideoSinkTest, PropertiesReachTheDelegateUnchanged) {
  char buf[8] = {};
  // Whatever status the delegate gives must come back as it is, including a bare 5.
  for (int status : {kOk, kInvalidArgument, kNoHandler, 5}) {
    delegate->status = status;
    EXPECT_EQ(sink->setProperty("mirror", buf, 8), status);
    EXPECT_EQ(sink->getProperty("mirror", buf, 0), status);
  }
  // A size of 0 is the delegate's to judge, as on the audio filter.
  EXPECT_EQ(sink->setProperty("mirror", buf, 0), 5);
  // Four rounds of one set and one get, plus the single set above: 4 * 2 + 1 = 9, which puts that
  // last call at index 8.
  ASSERT_EQ(delegate->properties.size(), 9u);
  EXPECT_EQ(delegate->properties[0].op, "Set");
  EXPECT_EQ(delegate->properties[0].key, "mirror");
  EXPECT_EQ(delegate->properties[0].buf, buf);
  EXPECT_EQ(delegate->properties[0].size, 8u);
  EXPECT_EQ(delegate->properties[1].op, "Get");
  EXPECT_EQ(delegate->properties[1].size, 0u);
  EXPECT_EQ(delegate->properties[8].op, "Set");
  EXPECT_EQ(delegate->properties[8].size, 0u);
}

TEST_F(VideoSinkTest, NegativePropertySizeIsRejectedBeforeTheDelegate) {
  char buf[8] = {};
  // The host's size is signed but the delegate's is not, so -1 passed on would turn into a huge
  // length.
  for (int size : {-1, INT32_MIN}) {
    EXPECT_EQ(sink->setProperty("mirror", buf, size), kInvalidArgument);
    EXPECT_EQ(sink->getProperty("mirror", buf, size), kInvalidArgument);
  }
  EXPECT_TRUE(delegate->properties.empty());
}

TEST_F(VideoSinkTest, HostDefaultsAndStreamNotices) {
  EXPECT_TRUE(sink->isExternalSink());
  EXPECT_FALSE(sink->applyMirror());
  EXPECT_FALSE(sink->applyRotation());
  EXPECT_TRUE(sink->onDataStreamWillStart());
  sink->onDataStreamWillStop();
  // The stream notices leave no entry; the delegate's destruction below is the first.
  EXPECT_TRUE(log.empty());
  sink = nullptr;
  EXPECT_EQ(log, std::vector<std::string>{"~delegate"});
}

// No delegate is attached, so each call must answer without reaching for one.
TEST(VideoSinkWithoutDelegate, AnswersDefaultsAndCrashesOnNothing) {
  zorvan_refptr<IVideoSinkBase> sink(new RefCountedObject<ExtensionVideoSink>("bare"));
  VideoFrame frame;
  char buf[4] = {};
  EXPECT_EQ(sink->onFrame(frame), kFrameNotProcessed);
  EXPECT_EQ(sink->setProperty("k", buf, 4), kInvalidArgument);
  EXPECT_EQ(sink->getProperty("k", buf, 4), kInvalidArgument);
  EXPECT_TRUE(sink->onDataStreamWillStart());
  sink->onDataStreamWillStop();
}

}  // namespace
