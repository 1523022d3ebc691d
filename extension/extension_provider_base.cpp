#include "extension/extension_provider_base.h"

#include "extension/ref_counted_object.h"

namespace zorvan {
namespace rtc {
namespace extension {

namespace {

std::string text(const char* s) { return s != nullptr ? s : ""; }

// Creates the adapter, lets the concrete provider attach a delegate, and hands
// the delegate the context of the adapter's name.
template <class Adapter, class Hook>
Adapter* createAdapter(const char* name,
                       std::map<std::string, ExtensionContext>& contexts,
                       Hook&& hook) {
  Adapter* adapter = new RefCountedObject<Adapter>(name);
  // Until the caller wraps it, nobody holds it: a hook that throws (a failed
  // delegate allocation) must not leak it. One reference taken and dropped
  // destroys it.
  struct Guard {
    Adapter* adapter;
    ~Guard() {
      if (adapter == nullptr) return;
      adapter->AddRef();
      adapter->Release();
    }
  } guard{adapter};
  hook(adapter);
  if (auto* delegate = adapter->GetDelegate()) {
    // A name seen for the first time gets a default context; the next
    // setExtensionControl or enumerateExtensions fills it in place.
    delegate->OnCreate(&contexts[adapter->getName()]);
  }
  guard.adapter = nullptr;
  return adapter;
}

}  // namespace

void ExtensionProvider::setExtensionControl(IExtensionControl* newControl) {
  control = newControl;
  for (auto& entry : extensionContexts) entry.second.control = newControl;
}

void ExtensionProvider::enumerateExtensions(ExtensionMetaInfo* extensions,
                                            int& extension_count) {
  std::vector<ExtensionMetaInfo> list;
  OnPreRegisterExtensions(list);
  extension_count = static_cast<int>(list.size());

  const std::string providerName = GetProviderName();
  for (size_t i = 0; i < list.size(); ++i) {
    // The host may ask for the count alone.
    if (extensions != nullptr) extensions[i] = list[i];
    const std::string name = text(list[i].extensionName);
    ExtensionContext& context = extensionContexts[name];
    // Overwritten in place: delegates holding this record see the new values.
    context.providerName = providerName;
    context.type = list[i].type;
    context.extensionName = name;
    context.control = control;
  }
}

zorvan_refptr<IAudioFilter> ExtensionProvider::createAudioFilter(const char* name) {
  return zorvan_refptr<IAudioFilter>(createAdapter<ExtensionAudioFilter>(
      name, extensionContexts,
      [this](ExtensionAudioFilter* filter) { OnRegisterExtension(filter); }));
}

zorvan_refptr<IExtensionVideoFilter> ExtensionProvider::createVideoFilter(const char* name) {
  return zorvan_refptr<IExtensionVideoFilter>(createAdapter<ExtensionVideoFilter>(
      name, extensionContexts,
      [this](ExtensionVideoFilter* filter) { OnRegisterExtension(filter); }));
}

zorvan_refptr<IVideoSinkBase> ExtensionProvider::createVideoSink(const char* name) {
  return zorvan_refptr<IVideoSinkBase>(createAdapter<ExtensionVideoSink>(
      name, extensionContexts,
      [this](ExtensionVideoSink* sink) { OnRegisterExtension(sink); }));
}

// Properties belong to the extensions, never to the provider.
void ExtensionProvider::setProperty(const char* /*key*/, const char* /*value*/) {}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
