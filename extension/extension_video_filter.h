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
  void getProcessMode(ProcessMode& mode, bool& independent_thread) override;
  int start(zorvan_refptr<Control> control) override;
  int stop() override;
  void getVideoFormatWanted(VideoFrameData::Type& type,
                            RawPixelBuffer::Format& format) override;
  // Asynchronous road: 0 when a processed frame went to the control handle.
  int pendVideoFrame(zorvan_refptr<IVideoFrame> frame) override;
  // Synchronous road: 0 when `out` received a processed frame.
  int adaptVideoFrame(zorvan_refptr<IVideoFrame> in,
                      zorvan_refptr<IVideoFrame>& out) override;
  bool getRotationApplied() override;
  void setEnabled(bool enable) override;
  bool isEnabled() override;
  int setProperty(const char* key, const void* buf, size_t buf_size) override;
  int getProperty(const char* key, void* buf, size_t buf_size) override;
  bool onDataStreamWillStart() override;
  void onDataStreamWillStop() override;

 protected:
  ~ExtensionVideoFilter() override;

 private:
  zorvan_refptr<Control> control;
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
