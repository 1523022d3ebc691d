// The one place that decides what happens to a Java exception the library
// meets. Its own header, so that the text conversions and the reference
// holders (jni_refs.h, which builds on the conversions) both use it without
// including each other.
#pragma once

#include <jni.h>

namespace zorvan {
namespace extension {

// [any thread] Called after every step that may throw in Java. The library
// logs nothing, so the exception is cleared, never described. True if one
// was pending.
inline bool clearPendingException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

}  // namespace extension
}  // namespace zorvan
