// The named holder of one delegate.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "extension/extension_delegate.h"
#include "extension/status.h"

namespace zorvan {
namespace rtc {
namespace extension {

template <class T>
class IExtension {
 public:
  explicit IExtension(const char* name) : name(name != nullptr ? name : "") {}
  virtual ~IExtension() = default;

  // [any thread] Fixed at construction.
  virtual const char* getName() const { return name.c_str(); }

  // [app thread & creating] Takes sole ownership of `delegate` (may be
  // null). The old delegate is destroyed before this returns; if the control
  // record cannot be allocated, `delegate` is destroyed and the old one stays.
  virtual void SetDelegate(ExtensionDelegate<T>* delegate) {
    std::shared_ptr<ExtensionDelegate<T>> owner(delegate);
    this->delegate.swap(owner);
  }

  // [any thread] Non-owning; safe unlocked because the delegate changes only
  // before the host holds the adapter.
  virtual ExtensionDelegate<T>* GetDelegate() const { return delegate.get(); }

 protected:
  // Declared in this order so the delegate dies before the name.
  std::string name;
  std::shared_ptr<ExtensionDelegate<T>> delegate;
};

// [app thread] One property call of an adapter, passed to `op` of its
// delegate `d`: kInvalidArgument with no delegate, and for a negative size
// of the host's signed type, which would turn into a huge length once
// unsigned. Otherwise the delegate's status, unchanged.
template <class T, class Buf, class Size>
int forwardProperty(ExtensionDelegate<T>* d,
                    int (ExtensionDelegate<T>::*op)(const char*, Buf, size_t),
                    const char* key, Buf buf, Size buf_size) {
  if (d == nullptr) return kInvalidArgument;
  if constexpr (std::is_signed_v<Size>) {
    if (buf_size < 0) return kInvalidArgument;
  }
  return (d->*op)(key, buf, static_cast<size_t>(buf_size));
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
