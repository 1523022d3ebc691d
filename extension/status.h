// Status values of property calls, and the answers of the video frame calls.
#pragma once

namespace zorvan {
namespace rtc {
namespace extension {

// Property calls (setProperty, getProperty).
constexpr int kOk = 0;
constexpr int kInvalidArgument = -2;
constexpr int kNoHandler = -20;

// The video filter's frame calls (pendVideoFrame, adaptVideoFrame): whether a
// processed frame reached the host.
constexpr int kDelivered = 0;
constexpr int kNotDelivered = 1;

// The video sink's onFrame: whether the delegate processed the frame. The
// host reads it the other way round from the filter's answers.
constexpr int kFrameProcessed = 1;
constexpr int kFrameNotProcessed = 0;

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
