#include "extension/extension_video_sink.h"

#include "extension/status.h"

namespace zorvan {
namespace rtc {
namespace extension {

ExtensionVideoSink::ExtensionVideoSink(const char* name)
    : IExtension<VideoFrame>(name) {}

ExtensionVideoSink::~ExtensionVideoSink() = default;

int ExtensionVideoSink::setProperty(const char* key, const void* buf, int buf_size) {
  return forwardProperty(GetDelegate(), &ExtensionDelegate<VideoFrame>::SetProperty, key, buf,
                         buf_size);
}

int ExtensionVideoSink::getProperty(const char* key, void* buf, int buf_size) {
  return forwardProperty(GetDelegate(), &ExtensionDelegate<VideoFrame>::GetProperty, key, buf,
                         buf_size);
}

bool ExtensionVideoSink::onDataStreamWillStart() { return true; }

void ExtensionVideoSink::onDataStreamWillStop() {}

int ExtensionVideoSink::onFrame(const VideoFrame& frame) {
  ExtensionDelegate<VideoFrame>* d = GetDelegate();
  if (d == nullptr) return kFrameNotProcessed;
  // The delegate works on the host's frame itself; the host's interface hands
  // it over const, but the delegate contract takes it mutable.
  return d->ProcessFrame(const_cast<VideoFrame&>(frame)) ? kFrameProcessed
                                                         : kFrameNotProcessed;
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
