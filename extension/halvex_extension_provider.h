// The speech provider: offers the "ASR_EVAL" audio filter and attaches a new
// speech delegate to every audio filter the host creates through it.
#pragma once

#include <string>
#include <vector>

#include "extension/extension_provider_base.h"
#include "jni/java_helper_contract.h"

namespace zorvan {
namespace rtc {
namespace extension {

// kHalvexProviderName and kAsrEvalExtensionName (jni/java_helper_contract.h)
// are the one pair of names used everywhere: entry, version, hand-over, hook
// and every event.

// Exists only as RefCountedObject<HalvexExtensionProvider>.
class HalvexExtensionProvider : public ExtensionProvider {
 protected:
  ~HalvexExtensionProvider() override = default;

  // [app thread] Appends the one filter; does not clear the list.
  void OnPreRegisterExtensions(std::vector<ExtensionMetaInfo>& extensions) override;
  // [app thread] kHalvexProviderName.
  std::string GetProviderName() override;
  // [app thread & creating] Every audio filter gets a new speech delegate,
  // whatever its name.
  void OnRegisterExtension(ExtensionAudioFilter* filter) override;
  // [app thread & creating] Video filters and sinks of this provider stay
  // without a delegate.
  void OnRegisterExtension(ExtensionVideoFilter* filter) override;
  // [app thread & creating]
  void OnRegisterExtension(ExtensionVideoSink* sink) override;
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
