#include "extension/extension_video_filter.h"

#include <utility>

#include "extension/status.h"

namespace zorvan {
namespace rtc {
namespace extension {

namespace {

// The zeroed record a delegate fills; with no delegate it stays zeroed.
ExtensionConfig askConfig(ExtensionDelegate<VideoFrameData>* delegate) {
  ExtensionConfig config{};
  if (delegate != nullptr) delegate->GetExtensionConfig(config);
  return config;
}

// The delegate's work on `frame` in a new frame of the host's allocator;
// null unless the delegate asks for `mode`, or when a step fails. Before
// start there is no control handle, so nowhere to deliver to and no
// allocator.
zorvan_refptr<IVideoFrame> processed(ExtensionDelegate<VideoFrameData>* d,
                                     IExtensionVideoFilter::ProcessMode mode,
                                     IExtensionVideoFilter::Control* control,
                                     IVideoFrame* frame) {
  if (d == nullptr) return nullptr;
  if (askConfig(d).processMode != mode) return nullptr;
  if (control == nullptr || frame == nullptr) return nullptr;

  VideoFrameData data;
  frame->fillVideoFrameData(data);
  if (!d->ProcessFrame(data)) return nullptr;

  zorvan_refptr<IVideoFrameAllocator> allocator = control->frameAllocator();
  if (!allocator) return nullptr;
  return allocator->createVideoFrame(data, nullptr, 0);
}

}  // namespace

ExtensionVideoFilter::ExtensionVideoFilter(const char* name)
    : IExtension<VideoFrameData>(name) {}

// `control` is a member of this class, so it goes before the delegate and the
// name, which belong to the IExtension part.
ExtensionVideoFilter::~ExtensionVideoFilter() = default;

void ExtensionVideoFilter::getProcessMode(ProcessMode& mode, bool& independent_thread) {
  const ExtensionConfig config = askConfig(GetDelegate());
  mode = config.processMode;
  independent_thread = config.processModeFlag;
}

int ExtensionVideoFilter::start(zorvan_refptr<Control> newControl) {
  // The new handle gains its reference before the old one is let go; the
  // handle already held is left as it is.
  if (newControl != control) control = newControl;
  if (ExtensionDelegate<VideoFrameData>* d = GetDelegate()) d->OnStart();
  return kOk;
}

int ExtensionVideoFilter::stop() {
  if (ExtensionDelegate<VideoFrameData>* d = GetDelegate()) d->OnStop();
  return kOk;
}

void ExtensionVideoFilter::getVideoFormatWanted(VideoFrameData::Type& type,
                                                RawPixelBuffer::Format& format) {
  const ExtensionConfig config = askConfig(GetDelegate());
  type = config.videoFrameType;
  format = config.pixelFormat;
}

int ExtensionVideoFilter::pendVideoFrame(zorvan_refptr<IVideoFrame> frame) {
  zorvan_refptr<IVideoFrame> result = processed(GetDelegate(), kAsync, control.get(), frame.get());
  if (!result) return kNotDelivered;
  control->deliverVideoFrame(std::move(result));
  return kDelivered;
}

int ExtensionVideoFilter::adaptVideoFrame(zorvan_refptr<IVideoFrame> in,
                                          zorvan_refptr<IVideoFrame>& out) {
  zorvan_refptr<IVideoFrame> result = processed(GetDelegate(), kSync, control.get(), in.get());
  // An empty result would tell the host a frame arrived when none did.
  if (!result) return kNotDelivered;
  out = std::move(result);
  return kDelivered;
}

bool ExtensionVideoFilter::getRotationApplied() { return true; }

void ExtensionVideoFilter::setEnabled(bool enable) {
  if (ExtensionDelegate<VideoFrameData>* d = GetDelegate()) d->SetEnabled(enable);
}

bool ExtensionVideoFilter::isEnabled() {
  ExtensionDelegate<VideoFrameData>* d = GetDelegate();
  return d != nullptr && d->IsEnabled();
}

int ExtensionVideoFilter::setProperty(const char* key, const void* buf, size_t buf_size) {
  return forwardProperty(GetDelegate(), &ExtensionDelegate<VideoFrameData>::SetProperty, key,
                         buf, buf_size);
}

int ExtensionVideoFilter::getProperty(const char* key, void* buf, size_t buf_size) {
  return forwardProperty(GetDelegate(), &ExtensionDelegate<VideoFrameData>::GetProperty, key,
                         buf, buf_size);
}

bool ExtensionVideoFilter::onDataStreamWillStart() { return true; }

void ExtensionVideoFilter::onDataStreamWillStop() {}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
