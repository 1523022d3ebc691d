// The contract between an adapter and the per-extension logic behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/extension_provider.h"
#include "host/media_filters.h"

namespace zorvan {
namespace rtc {
namespace extension {

// The provider's record of one extension. Its address is stable for the
// provider's life, so a delegate may keep the pointer OnCreate gives it.
struct ExtensionContext {
  std::string providerName;
  IExtensionProvider::ExtensionType type = IExtensionProvider::kUnknownExtension;
  std::string extensionName;
  IExtensionControl* control = nullptr;  // not owned
};

// A delegate's preferences. Adapters hand the delegate a zeroed record, so a
// field it leaves alone reads as 0.
struct ExtensionConfig {
  int32_t sampleRate = 0;
  IExtensionVideoFilter::ProcessMode processMode = IExtensionVideoFilter::kSync;
  bool processModeFlag = false;
  VideoFrameData::Type videoFrameType = VideoFrameData::kRawPixels;
  RawPixelBuffer::Format pixelFormat = RawPixelBuffer::kUnknown;
};

template <class T>
class ExtensionDelegate {
 public:
  virtual ~ExtensionDelegate() = default;

  // [app thread & creating] Once, right after the provider hook attached the
  // delegate.
  virtual void OnCreate(ExtensionContext* context) = 0;
  // [none] Called by no adapter: a delegate ends with its destructor.
  virtual void OnDestroy() = 0;
  // [app thread & !streaming] From the video filter's start only.
  virtual void OnStart() = 0;
  // [app thread & !streaming] From the video filter's stop only.
  virtual void OnStop() = 0;
  // [any thread]
  virtual void SetEnabled(bool enabled) = 0;
  // [any thread]
  virtual bool IsEnabled() const = 0;
  // [app thread]
  virtual int SetProperty(const char* key, const void* buf, size_t buf_size) = 0;
  // [app thread]
  virtual int GetProperty(const char* key, void* buf, size_t buf_size) = 0;
  // [audio thread] for audio filters; [video thread] for video filters and
  // sinks.
  virtual bool ProcessFrame(T& frame) = 0;
  // [any thread] Also once per video frame: both frame calls of the video
  // filter ask anew.
  virtual void GetExtensionConfig(ExtensionConfig& config) = 0;

 protected:
  ExtensionContext* context = nullptr;  // owned by the provider
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
