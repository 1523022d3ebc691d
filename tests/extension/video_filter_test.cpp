/*
 * Drives a video filter with a recording delegate, a fake control and a fake allocator, and checks
 * where each frame ends up. In sync mode adaptVideoFrame returns the result through its out
 * argument; in async mode pendVideoFrame hands it to the control given to start. On both roads the
 * frame's description is filled, the delegate edits it, and the allocator then makes a new frame
 * from it. A failure along the way leaves the out argument and the control's deliveries as they
 * were. The fixture attaches the delegate and starts the filter; tests outside it cover a filter
 * not yet started and one without a delegate.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/extension_video_filter.h"
#include "extension/ref_counted_object.h"
#include "extension/status.h"
#include "tests/extension/fakes.h"

namespace {

using fakes::FakeControl;
using fakes::FakeVideoFrame;
using zorvan::RefCountedObject;
using zorvan::zorvan_refptr;
using zorvan::media::base::VideoFrame;
using zorvan::rtc::IExtensionVideoFilter;
using zorvan::rtc::IVideoFrame;
using zorvan::rtc::RawPixelBuffer;
using zorvan::rtc::VideoFrameData;
using zorvan::rtc::extension::ExtensionConfig;
using zorvan::rtc::extension::ExtensionVideoFilter;
using zorvan::rtc::extension::kDelivered;
using zorvan::rtc::extension::kInvalidArgument;
using zorvan::rtc::extension::kNoHandler;
using zorvan::rtc::extension::kNotDelivered;
using zorvan::rtc::extension::kOk;
using Delegate = fakes::RecordingDelegate<VideoFrameData>;
using Mode = IExtensionVideoFilter::ProcessMode;

// A started filter, held by the host through IExtensionVideoFilter only.
class VideoFilterTest : public ::testing::Test {
 protected:
  // The delegate is attached before start, so log opens with an OnStart that later checks count.
  // Both lambdas read the fixture's members when called, so a test can change mode or
  // processResult between frames without replacing them.
  VideoFilterTest() {
    adapter = new RefCountedObject<ExtensionVideoFilter>("beauty");
    filter = adapter;
    delegate = new Delegate(&log);
    adapter->SetDelegate(delegate);
    delegate->fillConfig = [this](ExtensionConfig& c) { c.processMode = mode; };
    // The delegate halves the width, so its work shows in the result.
    delegate->process = [this](VideoFrameData& d) {
      d.width /= 2;
      return processResult;
    };
    // EXPECT, because ASSERT contains a return statement that a constructor does not allow.
    EXPECT_EQ(filter->start(control), kOk);
  }

  FakeControl& hostControl() { return *control; }
  // Dereferences what allocatorOf finds, so it needs a control that still has its allocator.
  fakes::FakeAllocator& allocator() { return *fakes::allocatorOf(*control); }

  Mode mode = IExtensionVideoFilter::kSync;
  bool processResult = true;
  // Must stay declared before filter: members are destroyed in reverse order, and the delegate
  // writes its last entry here while the filter is going away.
  std::vector<std::string> log;
  // Raw pointer to the object that filter keeps alive; it dangles once filter is reset.
  RefCountedObject<ExtensionVideoFilter>* adapter;
  zorvan_refptr<IExtensionVideoFilter> filter;
  Delegate* delegate;  // owned by the adapter
  zorvan_refptr<FakeControl> control{new FakeControl};
  zorvan_refptr<FakeVideoFrame> in = fakes::makeFrame(640);
  zorvan_refptr<FakeVideoFrame> previous = fakes::makeFrame(7);
};

// The answers expected from pendVideoFrame and adaptVideoFrame in one mode. The mode is a plain
// int so that the table can also hold 2 and -1, which belong to neither road.
struct ModeCase {
  int mode;
  int pendAnswer;
  int adaptAnswer;
};

// Each frame call works only in its own mode; every other mode sends the frame
// nowhere and leaves both frames alone.
TEST_F(VideoFilterTest, EachRoadAnswersOnlyInItsMode) {
  const ModeCase cases[] = {
      {0, kNotDelivered, kDelivered},
      {1, kDelivered, kNotDelivered},
      {2, kNotDelivered, kNotDelivered},
      {-1, kNotDelivered, kNotDelivered},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    mode = static_cast<Mode>(c.mode);
    hostControl().delivered.clear();
    // The fixture lives through all the cases and these counts keep growing, so each case is
    // measured against its own starting point.
    const size_t made = allocator().requests.size();
    const size_t processed = delegate->frames.size();
    const int fills = in->fills;

    EXPECT_EQ(filter->pendVideoFrame(in), c.pendAnswer);
    EXPECT_EQ(hostControl().delivered.size(), c.pendAnswer == kDelivered ? 1u : 0u);

    // Starts on a known frame, so that an out argument left alone can be told from one that was
    // cleared.
    zorvan_refptr<IVideoFrame> out = previous;
    EXPECT_EQ(filter->adaptVideoFrame(in, out), c.adaptAnswer);
    if (c.adaptAnswer == kDelivered) {
      EXPECT_EQ(out, allocator().made);
    } else {
      EXPECT_EQ(out, previous);
    }
    // Adds two bools: mode 0 gives 0 + 1 = 1 and mode 2 gives 0 + 0 = 0. The counts below must
    // grow by exactly this much, although both calls were made.
    const size_t delivered = (c.pendAnswer == kDelivered) + (c.adaptAnswer == kDelivered);
    // A frame in the wrong mode reaches neither the delegate nor the host.
    EXPECT_EQ(allocator().requests.size(), made + delivered);
    EXPECT_EQ(delegate->frames.size(), processed + delivered);
    EXPECT_EQ(in->fills, fills + static_cast<int>(delivered));
  }
}

TEST_F(VideoFilterTest, SyncRoadMakesTheResultFromTheProcessedDescription) {
  zorvan_refptr<IVideoFrame> out = previous;
  ASSERT_EQ(filter->adaptVideoFrame(in, out), kDelivered);

  EXPECT_EQ(in->fills, 1);
  // ASSERT, since the next line would otherwise index an empty vector.
  ASSERT_EQ(allocator().requests.size(), 1u);
  const auto& request = allocator().requests[0];
  // 640 halved by the delegate; the height below comes through as the input frame described it.
  EXPECT_EQ(request.data.width, 320);
  EXPECT_EQ(request.data.height, 641);
  EXPECT_EQ(request.extra, nullptr);
  EXPECT_EQ(request.extraSize, 0);
  // `out` holds the new frame alone; the previous one was let go and the
  // filter kept no reference to the allocator.
  EXPECT_EQ(out, allocator().made);
  EXPECT_EQ(allocator().made->RefCount(), 2);  // `out` and the fake's record
  EXPECT_TRUE(previous->HasOneRef());
  EXPECT_TRUE(hostControl().allocator->HasOneRef());
  // Only the fixture's reference is left, so the filter does not hold on to the input after the
  // call.
  EXPECT_TRUE(in->HasOneRef());
}

TEST_F(VideoFilterTest, AsyncRoadDeliversTheProcessedFrameThroughTheControl) {
  // Takes effect without another start, because fillConfig reads this member when the filter asks
  // for its config.
  mode = IExtensionVideoFilter::kAsync;
  ASSERT_EQ(filter->pendVideoFrame(in), kDelivered);

  ASSERT_EQ(allocator().requests.size(), 1u);
  EXPECT_EQ(allocator().requests[0].data.width, 320);
  EXPECT_EQ(allocator().requests[0].extra, nullptr);
  EXPECT_EQ(allocator().requests[0].extraSize, 0);
  ASSERT_EQ(hostControl().delivered.size(), 1u);
  EXPECT_EQ(hostControl().delivered[0], allocator().made);
  EXPECT_EQ(allocator().made->RefCount(), 2);  // the delivery record and the fake's
  EXPECT_TRUE(hostControl().allocator->HasOneRef());
  EXPECT_TRUE(in->HasOneRef());
}

TEST_F(VideoFilterTest, RefusingDelegateLeavesBothRoadsUndelivered) {
  processResult = false;
  zorvan_refptr<IVideoFrame> out = previous;
  EXPECT_EQ(filter->adaptVideoFrame(in, out), kNotDelivered);
  EXPECT_EQ(out, previous);

  mode = IExtensionVideoFilter::kAsync;
  EXPECT_EQ(filter->pendVideoFrame(in), kNotDelivered);
  EXPECT_TRUE(hostControl().delivered.empty());
  // The delegate decides before the allocator is asked, so a refused frame costs no allocation.
  EXPECT_TRUE(allocator().requests.empty());
  // One frame from each road: both were offered to the delegate and refused, not skipped.
  EXPECT_EQ(delegate->frames.size(), 2u);
}

// The delegate may switch modes between frames: the config is asked anew.
TEST_F(VideoFilterTest, ModeIsAskedOnEveryFrame) {
  zorvan_refptr<IVideoFrame> out;
  EXPECT_EQ(filter->adaptVideoFrame(in, out), kDelivered);
  mode = IExtensionVideoFilter::kAsync;
  EXPECT_EQ(filter->adaptVideoFrame(in, out), kNotDelivered);
  EXPECT_EQ(filter->pendVideoFrame(in), kDelivered);
  // One config per call, including the call that was turned away for its mode.
  EXPECT_EQ(delegate->configsSeen.size(), 3u);
  // The delegate records each config before fillConfig edits it. The last two calls were answered
  // with async yet still show 0, so the filter passes a reset record every time and no answer
  // carries over to the next frame.
  for (const ExtensionConfig& seen : delegate->configsSeen) EXPECT_EQ(seen.processMode, 0);
}

TEST_F(VideoFilterTest, AllocatorFailureIsNoDelivery) {
  allocator().failing = true;
  zorvan_refptr<IVideoFrame> out = previous;
  EXPECT_EQ(filter->adaptVideoFrame(in, out), kNotDelivered);
  EXPECT_EQ(out, previous);

  mode = IExtensionVideoFilter::kAsync;
  EXPECT_EQ(filter->pendVideoFrame(in), kNotDelivered);
  EXPECT_TRUE(hostControl().delivered.empty());

  // The second way to fail: a control with no allocator at all. The allocator() helper must not be
  // called from here on.
  hostControl().allocator = nullptr;
  EXPECT_EQ(filter->pendVideoFrame(in), kNotDelivered);
  mode = IExtensionVideoFilter::kSync;
  EXPECT_EQ(filter->adaptVideoFrame(in, out), kNotDelivered);
  EXPECT_EQ(out, previous);
}

TEST_F(VideoFilterTest, EmptyInputFrameIsNoDelivery) {
  zorvan_refptr<IVideoFrame> out = previous;
  EXPECT_EQ(filter->adaptVideoFrame(nullptr, out), kNotDelivered);
  EXPECT_EQ(out, previous);
  mode = IExtensionVideoFilter::kAsync;
  EXPECT_EQ(filter->pendVideoFrame(nullptr), kNotDelivered);
  // A null frame is turned away before the delegate sees it, even in the mode that fits the call.
  EXPECT_TRUE(delegate->frames.empty());
}

TEST_F(VideoFilterTest, StartKeepsOneHoldOnTheHandleAndStopKeepsIt) {
  EXPECT_EQ(control->RefCount(), 2);  // the test's and the filter's
  // Starting again with the handle already held must not add a reference: the count stays 2, not
  // 3.
  EXPECT_EQ(filter->start(control), kOk);
  EXPECT_EQ(control->RefCount(), 2);

  zorvan_refptr<FakeControl> next(new FakeControl);
  // A different handle replaces the held one, which drops the first control back to the test's own
  // reference.
  EXPECT_EQ(filter->start(next), kOk);
  EXPECT_TRUE(control->HasOneRef());
  EXPECT_EQ(next->RefCount(), 2);

  EXPECT_EQ(filter->stop(), kOk);
  EXPECT_EQ(filter->stop(), kOk);
  EXPECT_EQ(next->RefCount(), 2);
  // The first OnStart comes from the fixture. Repeated starts and stops are passed on to the
  // delegate, not swallowed.
  EXPECT_EQ(log, (std::vector<std::string>{"OnStart", "OnStart", "OnStart", "OnStop", "OnStop"}));

  // Frames after stop still go to the handle held.
  mode = IExtensionVideoFilter::kAsync;
  EXPECT_EQ(filter->pendVideoFrame(in), kDelivered);
  EXPECT_EQ(next->delivered.size(), 1u);
  EXPECT_TRUE(control->delivered.empty());
}

TEST_F(VideoFilterTest, DestructionReleasesTheHandleBeforeTheDelegate) {
  // Writes to the same log as the delegate, which makes the order of the two destructions visible.
  zorvan_refptr<FakeControl> owned(new FakeControl(&log));
  filter->start(owned);
  // Leaves the filter with the last reference, so the control dies with the filter and not at the
  // end of the test.
  owned = nullptr;
  log.clear();
  filter = nullptr;
  EXPECT_EQ(log, (std::vector<std::string>{"~control", "~delegate"}));
}

TEST_F(VideoFilterTest, ConfigReportsWhatTheDelegateStates) {
  // Each variable starts at a value other than the expected default, so a getter that wrote
  // nothing would be caught.
  IExtensionVideoFilter::ProcessMode reportedMode = IExtensionVideoFilter::kAsync;
  bool flag = true;
  VideoFrameData::Type type = VideoFrameData::kTexture;
  RawPixelBuffer::Format format = RawPixelBuffer::kBGRA;

  delegate->fillConfig = nullptr;  // leaves the record alone
  filter->getProcessMode(reportedMode, flag);
  filter->getVideoFormatWanted(type, format);
  EXPECT_EQ(reportedMode, 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(format, 0);

  delegate->fillConfig = [](ExtensionConfig& c) {
    c.processMode = IExtensionVideoFilter::kAsync;
    c.processModeFlag = true;
    c.videoFrameType = VideoFrameData::kTexture;
    c.pixelFormat = RawPixelBuffer::kI420;
  };
  filter->getProcessMode(reportedMode, flag);
  filter->getVideoFormatWanted(type, format);
  EXPECT_EQ(reportedMode, IExtensionVideoFilter::kAsync);
  EXPECT_TRUE(flag);
  EXPECT_EQ(type, VideoFrameData::kTexture);
  EXPECT_EQ(format, RawPixelBuffer::kI420);
}

TEST_F(VideoFilterTest, EnableAndPropertiesReachTheDelegateUnchanged) {
  filter->setEnabled(true);
  EXPECT_TRUE(filter->isEnabled());
  filter->setEnabled(false);
  EXPECT_FALSE(filter->isEnabled());

  char buf[4] = {};
  delegate->status = kNoHandler;
  // The largest size_t passes through unjudged, and the delegate's status comes back as the
  // answer.
  EXPECT_EQ(filter->setProperty("k", buf, static_cast<size_t>(-1)), kNoHandler);
  EXPECT_EQ(filter->getProperty("g", buf, 4), kNoHandler);
  ASSERT_EQ(delegate->properties.size(), 2u);
  EXPECT_EQ(delegate->properties[0].size, static_cast<size_t>(-1));
  EXPECT_EQ(delegate->properties[1].key, "g");
  // Compares addresses: the delegate gets the caller's own buffer, not a copy.
  EXPECT_EQ(delegate->properties[1].buf, buf);
}

TEST_F(VideoFilterTest, HostDefaultsAndFixedAnswers) {
  VideoFrame captured;
  captured.width = 11;
  VideoFrame adapted;
  adapted.width = 22;
  // This overload takes the host's own frame type. It answers true, changes neither frame and does
  // not involve the delegate.
  EXPECT_TRUE(filter->adaptVideoFrame(captured, adapted));
  EXPECT_EQ(captured.width, 11);
  EXPECT_EQ(adapted.width, 22);
  EXPECT_TRUE(filter->isExternal());
  EXPECT_TRUE(filter->isExtensionFilter());
  EXPECT_TRUE(filter->getRotationApplied());
  EXPECT_TRUE(filter->onDataStreamWillStart());
  filter->onDataStreamWillStop();
  EXPECT_TRUE(delegate->frames.empty());
  // Only the fixture's start is logged; the data stream notices add nothing.
  EXPECT_EQ(log, std::vector<std::string>{"OnStart"});
}

// Before start there is no control to take a result: nothing is delivered.
TEST(VideoFilterBeforeStart, AnswersNotDeliveredOnBothRoads) {
  auto* adapter = new RefCountedObject<ExtensionVideoFilter>("early");
  zorvan_refptr<IExtensionVideoFilter> filter(adapter);
  auto* delegate = new Delegate;
  adapter->SetDelegate(delegate);
  auto in = fakes::makeFrame(640);
  auto previous = fakes::makeFrame(7);

  zorvan_refptr<IVideoFrame> out = previous;
  // With no fillConfig the mode stays at its default, sync, so only the absent control explains
  // this answer. The async call below is likewise made in its own mode.
  EXPECT_EQ(filter->adaptVideoFrame(in, out), kNotDelivered);
  EXPECT_EQ(out, previous);
  delegate->fillConfig = [](ExtensionConfig& c) { c.processMode = IExtensionVideoFilter::kAsync; };
  EXPECT_EQ(filter->pendVideoFrame(in), kNotDelivered);
  EXPECT_TRUE(delegate->frames.empty());
}

// Every video filter of a provider whose hook attaches nothing is like this.
TEST(VideoFilterWithoutDelegate, AnswersDefaultsAndCrashesOnNothing) {
  zorvan_refptr<IExtensionVideoFilter> filter(new RefCountedObject<ExtensionVideoFilter>("bare"));
  zorvan_refptr<FakeControl> control(new FakeControl);
  auto in = fakes::makeFrame(640);
  auto previous = fakes::makeFrame(7);
  char buf[4] = {};

  IExtensionVideoFilter::ProcessMode mode = IExtensionVideoFilter::kAsync;
  bool flag = true;
  filter->getProcessMode(mode, flag);
  EXPECT_EQ(mode, 0);
  EXPECT_FALSE(flag);
  VideoFrameData::Type type = VideoFrameData::kTexture;
  RawPixelBuffer::Format format = RawPixelBuffer::kBGRA;
  filter->getVideoFormatWanted(type, format);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(format, 0);

  // Start and stop succeed with nobody to notify, and the control is stored so that the frame
  // calls below fail for lack of a delegate alone.
  EXPECT_EQ(filter->start(control), kOk);
  EXPECT_EQ(control->RefCount(), 2);  // kept, as with a delegate
  EXPECT_EQ(filter->stop(), kOk);

  filter->setEnabled(true);
  // The enabled flag lives in the delegate, so without one the request is lost.
  EXPECT_FALSE(filter->isEnabled());
  EXPECT_EQ(filter->setProperty("k", buf, 4), kInvalidArgument);
  EXPECT_EQ(filter->getProperty("k", buf, 4), kInvalidArgument);

  zorvan_refptr<IVideoFrame> out = previous;
  EXPECT_EQ(filter->adaptVideoFrame(in, out), kNotDelivered);
  EXPECT_EQ(filter->pendVideoFrame(in), kNotDelivered);
  EXPECT_EQ(out, previous);
  // The refusal comes before the frame is read or the control is asked for its allocator.
  EXPECT_EQ(in->fills, 0);
  EXPECT_TRUE(control->delivered.empty());
  EXPECT_EQ(control->allocatorRequests, 0);

  filter = nullptr;
  EXPECT_TRUE(control->HasOneRef());
}

}  // namespace
