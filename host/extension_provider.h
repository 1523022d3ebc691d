// The host's provider interface and its extension control.
#pragma once

#include <cstdint>

#include "host/media_filters.h"
#include "host/ref_count.h"

namespace zorvan {
namespace rtc {

class IExtensionProvider;

// The host's control object. No base and no virtual destructor: the two
// operations extensions call sit in vtable slots 4 and 5.
class IExtensionControl {
 public:
  // [none] Host operations extensions never call; they only hold the slots.
  virtual void hostReserved0() = 0;
  virtual void hostReserved1() = 0;
  virtual void hostReserved2() = 0;
  virtual void hostReserved3() = 0;

  // [any thread] From the event relay, on the Java layer's threads. Texts are
  // valid only during the call.
  virtual int fireEvent(const char* provider, const char* extension,
                        const char* key, const char* value) = 0;
  // [any thread] From the provider factory. The host keeps the provider only
  // by taking a reference of its own.
  virtual int registerProvider(const char* provider,
                               zorvan_refptr<IExtensionProvider> instance) = 0;

 protected:
  ~IExtensionControl() = default;
};

class IExtensionProvider : public RefCountInterface {
 public:
  // 32-bit codes passed on uninterpreted; the host may use others.
  enum ExtensionType : int32_t {
    kAudioFilter = 0,
    kVideoPreProcessingFilter = 1,
    kVideoPostProcessingFilter = 2,
    kAudioSink = 3,
    kVideoSink = 4,
    kUnknownExtension = 5,
  };

  struct ExtensionMetaInfo {
    ExtensionType type;
    const char* extensionName;
  };

  // The host calls a provider one call at a time: a provider takes no lock.
  // [app thread]
  virtual void setExtensionControl(IExtensionControl* control) = 0;
  // [app thread] The host's array must have room for every entry.
  virtual void enumerateExtensions(ExtensionMetaInfo* extensions,
                                   int& extension_count) = 0;
  // [app thread]
  virtual zorvan_refptr<IAudioFilter> createAudioFilter(const char* name) = 0;
  // [app thread]
  virtual zorvan_refptr<IExtensionVideoFilter> createVideoFilter(
      const char* name) = 0;
  // [app thread]
  virtual zorvan_refptr<IVideoSinkBase> createVideoSink(const char* name) = 0;
  // [app thread]
  virtual void setProperty(const char* key, const char* value) = 0;

 protected:
  ~IExtensionProvider() override = default;
};

}  // namespace rtc
}  // namespace zorvan
