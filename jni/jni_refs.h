// Small owners of JNI references, and the argument list of one Java call.
//
// Each holder keeps the JNIEnv it was made with and frees through it. A
// JNIEnv is valid only on its own thread, so a holder belongs to the thread
// that made it and never goes to another (none can be copied).
#pragma once

#include <jni.h>

#include <array>
#include <cstddef>
#include <utility>

#include "jni/java_string.h"
#include "jni/pending_exception.h"

namespace zorvan {
namespace extension {

// A local reference deleted at the end of its scope.
template <typename T = jobject>
class ScopedLocalRef {
 public:
  ScopedLocalRef(JNIEnv* env, T ref) : env(env), ref(ref) {}
  ~ScopedLocalRef() {
    if (ref != nullptr) env->DeleteLocalRef(ref);
  }
  ScopedLocalRef(const ScopedLocalRef&) = delete;
  ScopedLocalRef& operator=(const ScopedLocalRef&) = delete;

  T get() const { return ref; }
  explicit operator bool() const { return ref != nullptr; }

 private:
  JNIEnv* env;
  T ref;
};

// A global reference deleted at the end of its scope unless released.
template <typename T = jobject>
class ScopedGlobalRef {
 public:
  ScopedGlobalRef(JNIEnv* env, T local)
      : env(env), ref(local != nullptr ? static_cast<T>(env->NewGlobalRef(local)) : nullptr) {}
  ~ScopedGlobalRef() {
    if (ref != nullptr) env->DeleteGlobalRef(ref);
  }
  ScopedGlobalRef(const ScopedGlobalRef&) = delete;
  ScopedGlobalRef& operator=(const ScopedGlobalRef&) = delete;

  T get() const { return ref; }
  T release() { return std::exchange(ref, nullptr); }
  explicit operator bool() const { return ref != nullptr; }

 private:
  JNIEnv* env;
  T ref;
};

// The local references one Java call needs, made in argument order and
// deleted in that order. Once one cannot be made, the rest are not tried
// (the VM's exception is cleared) and ok() turns false. Fixed capacity, so
// it allocates nothing on the native heap. kCapacity is the most one helper
// method takes (startEval's eight strings); one more reference fails the
// call instead of overflowing.
class LocalArgs {
 public:
  explicit LocalArgs(JNIEnv* env) : env(env) {}
  ~LocalArgs() {
    for (size_t i = 0; i < count; ++i) env->DeleteLocalRef(refs[i]);
  }
  LocalArgs(const LocalArgs&) = delete;
  LocalArgs& operator=(const LocalArgs&) = delete;

  static constexpr size_t kCapacity = 8;

  jstring string(const char* text) {
    return static_cast<jstring>(keep(failed ? nullptr : newJavaString(env, text)));
  }
  jobject directBuffer(void* data, jlong capacity) {
    return keep(failed ? nullptr : env->NewDirectByteBuffer(data, capacity));
  }
  bool ok() const { return !failed; }

 private:
  jobject keep(jobject ref) {
    if (failed) return nullptr;
    if (clearPendingException(env) || ref == nullptr || count == refs.size()) {
      if (ref != nullptr) env->DeleteLocalRef(ref);
      failed = true;
      return nullptr;
    }
    refs[count++] = ref;
    return ref;
  }

  JNIEnv* env;
  std::array<jobject, kCapacity> refs{};
  size_t count = 0;
  bool failed = false;
};

}  // namespace extension
}  // namespace zorvan
