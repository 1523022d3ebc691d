// Adds the host's atomic reference count to any host-facing class.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "host/ref_count.h"

namespace zorvan {

// Host-facing objects exist only as RefCountedObject<...> and reach the host
// inside a zorvan_refptr, which takes the first reference.
template <class T>
class RefCountedObject : public T {
 public:
  template <class... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;

  // [any thread] The host contract asks for sequentially consistent counts;
  // the decrement that reaches zero thereby also sees every earlier write.
  void AddRef() const override { refCount.fetch_add(1); }

  // [any thread]
  ReleaseResult Release() const override {
    if (refCount.fetch_sub(1) == 1) {
      delete this;
      return kDestroyed;
    }
    return kStillReferenced;
  }

  // [any thread]
  bool HasOneRef() const override { return refCount.load() == 1; }

  // The number of references held; for tests and diagnostics only.
  int32_t RefCount() const { return refCount.load(); }

 protected:
  ~RefCountedObject() override = default;

 private:
  mutable std::atomic<int32_t> refCount{0};
};

}  // namespace zorvan
