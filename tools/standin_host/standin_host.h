// Test-side API of the stand-in host library (libzorvan-rtc-sdk-jni.so).
// Tests, the demo host and the benchmarks link it directly; the plug-in links
// it only through the three host entry points.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/extension_entry.h"

namespace standin {

struct Event {
  std::string provider;
  std::string extension;
  std::string key;
  std::string value;
};

struct Entry {
  std::string providerName;
  zorvan::rtc::ProviderFactory factory;
};

struct DeclaredVersion {
  std::string providerName;
  zorvan::rtc::ProviderVersion version;
};

struct Registration {
  std::string providerName;
  zorvan::rtc::IExtensionProvider* provider;  // as handed over, maybe released since
};

// What registerProviderEntry recorded, in call order.
std::vector<Entry> entries();
// The factory registered under `providerName`, or null.
zorvan::rtc::ProviderFactory findFactory(const char* providerName);
// What declareProviderVersion recorded, in call order.
std::vector<DeclaredVersion> declaredVersions();

// The control handed out by getZorvanExtensionControl (while available).
zorvan::rtc::IExtensionControl* control();
// false: getZorvanExtensionControl answers null.
void setControlAvailable(bool available);

// registerProvider calls, in order.
std::vector<Registration> registrations();
// Whether registerProvider keeps a reference of its own (default true).
void setKeepProviderReferences(bool keep);
// The provider the control holds for `providerName` (a new reference), or null.
zorvan::zorvan_refptr<zorvan::rtc::IExtensionProvider> heldProvider(
    const char* providerName);
// Drops every provider reference the control holds.
void releaseProviders();

// The host keeps only the most recent events, so its memory does not grow
// with a session's length; a test that needs more keeps them itself
// (setEventListener).
constexpr size_t kRecentEvents = 1000;
// The last kRecentEvents fireEvent calls (all of them, when fewer), in
// order (thread-safe).
std::vector<Event> events();
// fireEvent calls since the last reset(), the ones no longer kept included.
size_t eventCount();
// Called on the firing thread for each event, after it is recorded.
void setEventListener(std::function<void(const Event&)> listener);

// Forgets events, registrations and versions, releases held providers and
// makes the control available again. Entries stay: they are made at load.
void reset();

}  // namespace standin
