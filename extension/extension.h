// The named holder of one delegate.
#pragma once

#include <memory>
#include <string>

#include "extension/extension_delegate.h"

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

  // [app thread, creation only] Takes sole ownership of `delegate` (may be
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

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
