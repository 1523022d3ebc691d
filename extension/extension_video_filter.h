// The adapter the host receives as an IExtensionVideoFilter.
#pragma once

#include "extension/extension.h"
#include "host/media_filters.h"
#include "host/video_frame.h"

namespace zorvan {
namespace rtc {
namespace extension {

class ExtensionVideoFilter : public IExtension<VideoFrameData>,
                             public IExtensionVideoFilter {
 public:
  explicit ExtensionVideoFilter(const char* name);

  using IExtensionVideoFilter::adaptVideoFrame;

  // Declared in the adapter's own slot order.
  // [any thread] The delegate's mode and independent_thread, asked anew on
  // each call.
  void getProcessMode(ProcessMode& mode, bool& independent_thread) override;
  // [app thread] Never while a frame is on its way in: start replaces the
  // control handle that the frame roads read. stop keeps it.
  int start(zorvan_refptr<Control> control) override;
  int stop() override;
  // [any thread]
  void getVideoFormatWanted(VideoFrameData::Type& type,
                            RawPixelBuffer::Format& format) override;
  // [video thread] Asynchronous road: 0 when a processed frame went to the
  // control handle.
  int pendVideoFrame(zorvan_refptr<IVideoFrame> frame) override;
  // [video thread] Synchronous road: 0 when `out` received a processed frame.
  int adaptVideoFrame(zorvan_refptr<IVideoFrame> in,
                      zorvan_refptr<IVideoFrame>& out) override;
  // [any thread]
  bool getRotationApplied() override;
  void setEnabled(bool enable) override;
  bool isEnabled() override;
  // [app thread]
  int setProperty(const char* key, const void* buf, size_t buf_size) override;
  int getProperty(const char* key, void* buf, size_t buf_size) override;
  // [any thread]
  bool onDataStreamWillStart() override;
  void onDataStreamWillStop() override;

 protected:
  ~ExtensionVideoFilter() override;

 private:
  zorvan_refptr<Control> control;  // written by start only
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
