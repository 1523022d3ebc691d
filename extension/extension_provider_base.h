// The reusable base of every provider: lists extensions, creates adapters by
// name and keeps one context per extension name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "extension/extension_audio_filter.h"
#include "extension/extension_delegate.h"
#include "extension/extension_video_filter.h"
#include "extension/extension_video_sink.h"
#include "host/extension_provider.h"

namespace zorvan {
namespace rtc {
namespace extension {

// Calls on one provider must not overlap: it takes no lock.
class ExtensionProvider : public IExtensionProvider {
 public:
  ExtensionProvider() = default;

  // [app thread]
  void setExtensionControl(IExtensionControl* control) override;
  // [app thread]
  void enumerateExtensions(ExtensionMetaInfo* extensions,
                           int& extension_count) override;
  // [app thread]
  zorvan_refptr<IAudioFilter> createAudioFilter(const char* name) override;
  // [app thread]
  zorvan_refptr<IExtensionVideoFilter> createVideoFilter(const char* name) override;
  // [app thread]
  zorvan_refptr<IVideoSinkBase> createVideoSink(const char* name) override;
  // [app thread]
  void setProperty(const char* key, const char* value) override;

 protected:
  ~ExtensionProvider() override = default;

  // Hooks of a concrete provider, run inside the operations above.
  // [app thread] From enumerateExtensions.
  virtual void OnPreRegisterExtensions(std::vector<ExtensionMetaInfo>& extensions) = 0;
  // [app thread] From enumerateExtensions.
  virtual std::string GetProviderName() = 0;
  // [app thread & creating] From createAudioFilter.
  virtual void OnRegisterExtension(ExtensionAudioFilter* filter) = 0;
  // [app thread & creating] From createVideoFilter.
  virtual void OnRegisterExtension(ExtensionVideoFilter* filter) = 0;
  // [app thread & creating] From createVideoSink.
  virtual void OnRegisterExtension(ExtensionVideoSink* sink) = 0;

  // std::map never moves an entry, so context pointers stay valid.
  std::map<std::string, ExtensionContext> extensionContexts;
  IExtensionControl* control = nullptr;  // not owned, never released
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
