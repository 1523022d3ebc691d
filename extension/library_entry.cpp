#include "extension/library_entry.h"

#include "extension/halvex_extension_provider.h"
#include "extension/ref_counted_object.h"
#include "host/extension_entry.h"

namespace zorvan {
namespace rtc {
namespace extension {

void halvexProviderFactory() {
  IExtensionControl* control = getZorvanExtensionControl();
  const ProviderVersion version{1, 0, 0};
  declareProviderVersion(kHalvexProviderName, &version);
  if (control == nullptr) return;
  zorvan_refptr<IExtensionProvider> provider(
      new RefCountedObject<HalvexExtensionProvider>());
  control->registerProvider(kHalvexProviderName, provider);
  // Our handle goes here: the host keeps the provider only by its own reference.
}

namespace {

// The library's only static initialiser: the host learns of the entry at load.
struct ProviderEntryRegistration {
  ProviderEntryRegistration() {
    registerProviderEntry(kHalvexProviderName, halvexProviderFactory);
  }
};
const ProviderEntryRegistration registration;

}  // namespace

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
