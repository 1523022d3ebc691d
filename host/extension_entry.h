// Entry points of the host SDK library, with C linkage as the SDK exports
// them.
#pragma once

#include <cstdint>

#include "host/extension_provider.h"

namespace zorvan {
namespace rtc {

struct ProviderVersion {
  int32_t major;
  int32_t minor;
  int32_t patch;
};

using ProviderFactory = void (*)();

}  // namespace rtc
}  // namespace zorvan

extern "C" {

// [load/unload] The host calls factory later, at a time of its choosing.
int registerProviderEntry(const char* providerName,
                          zorvan::rtc::ProviderFactory factory);

// [any thread] From the provider factory.
int declareProviderVersion(const char* providerName,
                           const zorvan::rtc::ProviderVersion* version);

// [any thread] Null when the host has no control; never freed by extensions.
zorvan::rtc::IExtensionControl* getZorvanExtensionControl();

}  // extern "C"
