// Reference-counting contract of the host SDK.
#pragma once

#include <utility>

namespace zorvan {

enum ReleaseResult {
  kDestroyed = 0,         // this Release dropped the last reference
  kStillReferenced = 1,
};

// Base of every object that crosses the host boundary. The slot order
// (AddRef, Release, HasOneRef, destructor) is part of the binary contract.
class RefCountInterface {
 public:
  // [any thread]
  virtual void AddRef() const = 0;
  // [any thread]
  virtual ReleaseResult Release() const = 0;
  // [any thread]
  virtual bool HasOneRef() const = 0;

 protected:
  virtual ~RefCountInterface() = default;
};

// Holds one reference: taken on receiving a pointer, dropped on clearing.
// The count is atomic, a handle is not: each handle belongs to one thread at
// a time.
template <class T>
class zorvan_refptr {
 public:
  zorvan_refptr() = default;
  zorvan_refptr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  zorvan_refptr(T* p) : ptr(p) {   // NOLINT(google-explicit-constructor)
    if (ptr) ptr->AddRef();
  }
  zorvan_refptr(const zorvan_refptr& other) : zorvan_refptr(other.ptr) {}
  zorvan_refptr(zorvan_refptr&& other) noexcept : ptr(other.release()) {}
  template <class U>
  zorvan_refptr(const zorvan_refptr<U>& other)  // NOLINT(google-explicit-constructor)
      : zorvan_refptr(other.get()) {}
  template <class U>
  zorvan_refptr(zorvan_refptr<U>&& other) noexcept  // NOLINT(google-explicit-constructor)
      : ptr(other.release()) {}
  ~zorvan_refptr() {
    if (ptr) ptr->Release();
  }

  zorvan_refptr& operator=(T* p) {
    zorvan_refptr(p).swap(*this);
    return *this;
  }
  zorvan_refptr& operator=(const zorvan_refptr& other) {
    zorvan_refptr(other).swap(*this);
    return *this;
  }
  zorvan_refptr& operator=(zorvan_refptr&& other) noexcept {
    zorvan_refptr(std::move(other)).swap(*this);
    return *this;
  }

  T* get() const { return ptr; }
  T* operator->() const { return ptr; }
  T& operator*() const { return *ptr; }
  explicit operator bool() const { return ptr != nullptr; }

  // Gives up the held reference without releasing it.
  T* release() {
    T* p = ptr;
    ptr = nullptr;
    return p;
  }
  void swap(zorvan_refptr& other) noexcept { std::swap(ptr, other.ptr); }

 private:
  T* ptr = nullptr;
};

template <class T, class U>
bool operator==(const zorvan_refptr<T>& a, const zorvan_refptr<U>& b) {
  return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const zorvan_refptr<T>& a, const zorvan_refptr<U>& b) {
  return a.get() != b.get();
}

}  // namespace zorvan
