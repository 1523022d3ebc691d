/*
 * Supplies the hooks that ExtensionProvider runs while it lists extensions and creates adapters,
 * offering one audio filter backed by a speech delegate.
 */
#include "extension/halvex_extension_provider.h"

#include "halvex/halvex_extension_delegate.h"

namespace zorvan {
namespace rtc {
namespace extension {

void HalvexExtensionProvider::OnPreRegisterExtensions(
    std::vector<ExtensionMetaInfo>& extensions) {
  extensions.push_back({kAudioFilter, kAsrEvalExtensionName});
}

std::string HalvexExtensionProvider::GetProviderName() { return kHalvexProviderName; }

void HalvexExtensionProvider::OnRegisterExtension(ExtensionAudioFilter* filter) {
  // The filter owns the delegate from here; createAdapter calls its OnCreate next.
  filter->SetDelegate(new HalvexExtensionDelegate);
}

void HalvexExtensionProvider::OnRegisterExtension(ExtensionVideoFilter*) {}

void HalvexExtensionProvider::OnRegisterExtension(ExtensionVideoSink*) {}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
