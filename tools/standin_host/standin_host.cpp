// A small host of our own: the three entry points of the host SDK and a
// control that records what extensions do with it.
#include "tools/standin_host/standin_host.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace standin {
namespace {

using zorvan::zorvan_refptr;
using zorvan::rtc::IExtensionProvider;

// Holds no data itself: what it is told goes into the shared State, under that object's mutex.
class RecordingControl final : public zorvan::rtc::IExtensionControl {
 public:
  void hostReserved0() override {}
  void hostReserved1() override {}
  void hostReserved2() override {}
  void hostReserved3() override {}

  int fireEvent(const char* provider, const char* extension, const char* key,
                const char* value) override;
  int registerProvider(const char* provider,
                       zorvan_refptr<IExtensionProvider> instance) override;
};

struct State {
  // Guards the members below except `control`, whose address is handed out. Not recursive, so code
  // that may call back into this library must run with it released.
  std::mutex mutex;
  std::vector<Entry> entries;
  std::vector<DeclaredVersion> versions;
  std::vector<Registration> registrations;
  // One provider per name; `registrations` keeps every call, but as plain pointers that hold no
  // reference.
  std::map<std::string, zorvan_refptr<IExtensionProvider>> held;
  std::deque<Event> recentEvents;  // at most kRecentEvents
  size_t eventCount = 0;
  std::function<void(const Event&)> listener;
  bool controlAvailable = true;
  bool keepProviders = true;
  RecordingControl control;
};

// Never destroyed: extensions may fire events while the process exits.
State& state() {
  // Built on first use, so a library that registers entries from static initialisers while loading
  // finds it ready. C++ makes this first call thread-safe.
  static State* s = new State;
  return *s;
}

// Null becomes "", as building a std::string from a null pointer is undefined. A null name and an
// empty one are therefore the same key.
std::string text(const char* s) { return s != nullptr ? s : ""; }

int RecordingControl::fireEvent(const char* provider, const char* extension,
                                const char* key, const char* value) {
  Event event{text(provider), text(extension), text(key), text(value)};
  // Copied under the lock and called after it, so the listener may itself use events() or
  // setEventListener() without deadlock. A listener replaced meanwhile can still get this one
  // event.
  std::function<void(const Event&)> listener;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Drops the oldest event at the limit while the count goes on: after 1001 events, the 2nd to
    // the 1001st are kept and eventCount is 1001.
    if (state().recentEvents.size() == kRecentEvents) state().recentEvents.pop_front();
    state().recentEvents.push_back(event);
    ++state().eventCount;
    listener = state().listener;
  }
  if (listener) listener(event);
  return 0;
}

int RecordingControl::registerProvider(const char* provider,
                                       zorvan_refptr<IExtensionProvider> instance) {
  // Declared before the lock, so it is destroyed after the unlock. A provider replaced under the
  // same name may be released for good here, and its destructor may call back in.
  zorvan_refptr<IExtensionProvider> dropped;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().registrations.push_back({text(provider), instance.get()});
  // The call is recorded either way. With keeping off, a provider already held under this name
  // stays held.
  if (state().keepProviders) {
    zorvan_refptr<IExtensionProvider>& slot = state().held[text(provider)];
    dropped = std::move(slot);
    slot = instance;
  }
  return 0;
}

}  // namespace

std::vector<Entry> entries() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().entries;
}

zorvan::rtc::ProviderFactory findFactory(const char* providerName) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // The first match wins when a name was registered more than once.
  for (const Entry& e : state().entries) {
    if (e.providerName == text(providerName)) return e.factory;
  }
  return nullptr;
}

std::vector<DeclaredVersion> declaredVersions() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().versions;
}

// Ignores setControlAvailable, which affects only getZorvanExtensionControl. No lock is needed, as
// the address never changes.
zorvan::rtc::IExtensionControl* control() { return &state().control; }

void setControlAvailable(bool available) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().controlAvailable = available;
}

std::vector<Registration> registrations() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().registrations;
}

void setKeepProviderReferences(bool keep) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().keepProviders = keep;
}

zorvan_refptr<IExtensionProvider> heldProvider(const char* providerName) {
  // The returned reference is made under the lock, so the provider outlives a releaseProviders()
  // on another thread.
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().held.find(text(providerName));
  return it != state().held.end() ? it->second : nullptr;
}

void releaseProviders() {
  std::map<std::string, zorvan_refptr<IExtensionProvider>> dropped;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // The swap empties the map at once: a destructor that calls heldProvider() no longer finds its
    // provider.
    dropped.swap(state().held);
  }
  // Released outside the lock: a provider's destructor may call back in.
}

void setEventListener(std::function<void(const Event&)> listener) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().listener = std::move(listener);
}

std::vector<Event> events() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return {state().recentEvents.begin(), state().recentEvents.end()};
}

size_t eventCount() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().eventCount;
}

void reset() {
  // First, and before locking, because it takes the mutex itself. Events fired by provider
  // destructors here still reach the listener, then are cleared with the rest.
  releaseProviders();
  std::lock_guard<std::mutex> lock(state().mutex);
  state().recentEvents.clear();
  state().eventCount = 0;
  state().registrations.clear();
  state().versions.clear();
  state().listener = nullptr;
  state().controlAvailable = true;
  state().keepProviders = true;
}

}  // namespace standin

extern "C" {

int registerProviderEntry(const char* providerName,
                          zorvan::rtc::ProviderFactory factory) {
  std::lock_guard<std::mutex> lock(standin::state().mutex);
  standin::state().entries.push_back({standin::text(providerName), factory});
  return 0;
}

int declareProviderVersion(const char* providerName,
                           const zorvan::rtc::ProviderVersion* version) {
  std::lock_guard<std::mutex> lock(standin::state().mutex);
  // A null version is still recorded, as a value-initialised one, so the call itself remains
  // visible in declaredVersions().
  zorvan::rtc::ProviderVersion v{};
  if (version != nullptr) v = *version;
  standin::state().versions.push_back({standin::text(providerName), v});
  return 0;
}

zorvan::rtc::IExtensionControl* getZorvanExtensionControl() {
  // Availability is checked on each call; a control pointer handed out earlier keeps working after
  // it is switched off.
  std::lock_guard<std::mutex> lock(standin::state().mutex);
  return standin::state().controlAvailable ? &standin::state().control : nullptr;
}

}  // extern "C"
