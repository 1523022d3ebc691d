// The binding of the Java helper class, made once by JNI_OnLoad and freed by
// JNI_OnUnload (both in jni_exports.cpp).
#pragma once

#include <jni.h>

namespace zorvan {
namespace rtc {
namespace extension {

// Outside initJNIClass either absent or complete.
struct JniClass {
  jclass helperClass;  // global reference
  jmethodID initAsr;
  jmethodID startAsr;
  jmethodID stopAsr;
  jmethodID sendAsrAudioFrame;
  jmethodID initEval;
  jmethodID startEval;
  jmethodID stopEval;
  jmethodID sendEvalAudioFrame;
};

class HalvexJniHelper {
 public:
  // [load/unload] All or nothing; leaves no exception pending. False only
  // when memory for the binding cannot be had: a missing class or method
  // leaves the library unbound, which is no failure of the load.
  static bool initJNIClass(JNIEnv* env);
  // [load/unload]
  static void releaseJNIClass(JNIEnv* env);
  // [any thread] Null when nothing is bound.
  static const JniClass* getJniClass();
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
