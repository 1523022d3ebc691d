// The adapter the host receives as an IVideoSinkBase.
#pragma once

#include "extension/extension.h"
#include "host/media_filters.h"
#include "host/video_frame.h"

namespace zorvan {
namespace rtc {
namespace extension {

using media::base::VideoFrame;

class ExtensionVideoSink : public IExtension<VideoFrame>, public IVideoSinkBase {
 public:
  explicit ExtensionVideoSink(const char* name);

  // Declared in the adapter's own slot order.
  // [app thread]
  int setProperty(const char* key, const void* buf, int buf_size) override;
  // [app thread]
  int getProperty(const char* key, void* buf, int buf_size) override;
  // [any thread]
  bool onDataStreamWillStart() override;
  // [any thread]
  void onDataStreamWillStop() override;
  // [video thread] kFrameProcessed when the delegate processed the frame,
  // kFrameNotProcessed otherwise.
  int onFrame(const VideoFrame& frame) override;

 protected:
  ~ExtensionVideoSink() override;
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
