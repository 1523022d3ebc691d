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
  // [app thread & !streaming] Replaces the control handle that the frame
  // calls read.
  int start(zorvan_refptr<Control> control) override;
  // [app thread & !streaming] Keeps the control handle.
  int stop() override;
  // [any thread]
  void getVideoFormatWanted(VideoFrameData::Type& type,
                            RawPixelBuffer::Format& format) override;
  // [video thread] Asynchronous mode: kDelivered when a processed frame went
  // to the control handle, else kNotDelivered.
  int pendVideoFrame(zorvan_refptr<IVideoFrame> frame) override;
  // [video thread] Synchronous mode: kDelivered when `out` received a
  // processed frame, else kNotDelivered.
  int adaptVideoFrame(zorvan_refptr<IVideoFrame> in,
                      zorvan_refptr<IVideoFrame>& out) override;
  // [any thread]
  bool getRotationApplied() override;
  // [any thread]
  void setEnabled(bool enable) override;
  // [any thread]
  bool isEnabled() override;
  // [app thread]
  int setProperty(const char* key, const void* buf, size_t buf_size) override;
  // [app thread]
  int getProperty(const char* key, void* buf, size_t buf_size) override;
  // [any thread]
  bool onDataStreamWillStart() override;
  // [any thread]
  void onDataStreamWillStop() override;

 protected:
  ~ExtensionVideoFilter() override;

 private:
  zorvan_refptr<Control> control;  // written by start only
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
