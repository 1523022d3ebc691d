#include "extension/extension_video_sink.h"

#include "extension/status.h"

namespace zorvan {
namespace rtc {
namespace extension {

ExtensionVideoSink::ExtensionVideoSink(const char* name)
    : IExtension<VideoFrame>(name) {}

ExtensionVideoSink::~ExtensionVideoSink() = default;

int ExtensionVideoSink::setProperty(const char* key, const void* buf, int buf_size) {
  // A negative size would turn into a huge length once unsigned.
  ExtensionDelegate<VideoFrame>* d = GetDelegate();
  if (buf_size < 0 || d == nullptr) return kInvalidArgument;
  return d->SetProperty(key, buf, static_cast<size_t>(buf_size));
}

int ExtensionVideoSink::getProperty(const char* key, void* buf, int buf_size) {
  ExtensionDelegate<VideoFrame>* d = GetDelegate();
  if (buf_size < 0 || d == nullptr) return kInvalidArgument;
  return d->GetProperty(key, buf, static_cast<size_t>(buf_size));
}

bool ExtensionVideoSink::onDataStreamWillStart() { return true; }

void ExtensionVideoSink::onDataStreamWillStop() {}

int ExtensionVideoSink::onFrame(const VideoFrame& frame) {
  ExtensionDelegate<VideoFrame>* d = GetDelegate();
  if (d == nullptr) return 0;
  // The delegate works on the host's frame itself; the host's interface hands
  // it over const, but the delegate contract takes it mutable.
  return d->ProcessFrame(const_cast<VideoFrame&>(frame)) ? 1 : 0;
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
