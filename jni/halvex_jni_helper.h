// The binding of the Java helper class, made once by JNI_OnLoad and freed by
// JNI_OnUnload (both in jni_exports.cpp), and why the last load left it
// unmade.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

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

// Why a load left the library unbound. Every cause ends in the same state:
// nothing the load made is kept, and every proxy operation does nothing.
enum class Unbound : uint8_t {
  kNo = 0,            // bound, or no load since the last unload
  kNoThreadKey,       // one of the library's two thread keys could not be made
  kOutOfMemory,       // no native memory for the JNI helper or the binding
  kNoEnvironment,     // the loading thread had no JNI environment
  kNoHelperClass,     // FindClass found no HalvexHelper
  kNoClassReference,  // the VM gave no global reference to the class
  kNoMethod,          // a method missing, or of another signature or kind
};

struct LoadOutcome {
  Unbound why = Unbound::kNo;
  // With kNoMethod: the first one not found, as kJavaHelperMethods orders them.
  uint8_t method = 0;
};

class HalvexJniHelper {
 public:
  // [load/unload] All or nothing; leaves no exception pending. Says why
  // nothing was bound; what it made on the way is already undone.
  static LoadOutcome initJNIClass(JNIEnv* env);
  // [load/unload]
  static void releaseJNIClass(JNIEnv* env);
  // [any thread] Null when nothing is bound.
  static const JniClass* getJniClass();

  // [load/unload] Kept from the end of one load until the next unload.
  static void setLoadOutcome(LoadOutcome outcome);
  // [any thread]
  static LoadOutcome loadOutcome();
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
