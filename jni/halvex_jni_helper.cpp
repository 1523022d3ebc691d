#include "jni/halvex_jni_helper.h"

#include <atomic>
#include <memory>

#include "jni/jni_refs.h"

namespace zorvan {
namespace rtc {
namespace extension {
namespace {

using zorvan::extension::clearPendingException;
using zorvan::extension::ScopedGlobalRef;
using zorvan::extension::ScopedLocalRef;

// Written only at load and unload; proxies read it on any thread, and
// acquire pairs with the release that published a complete record.
std::atomic<JniClass*> binding{nullptr};

struct MethodSpec {
  jmethodID JniClass::*field;
  const char* name;
  const char* signature;
};

// In the order of the record; the first one missing drops the binding.
const MethodSpec kMethods[] = {
    {&JniClass::initAsr, "initAsr",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
    {&JniClass::startAsr, "startAsr",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;ZZLjava/lang/String;Ljava/lang/String;)V"},
    {&JniClass::stopAsr, "stopAsr", "()V"},
    {&JniClass::sendAsrAudioFrame, "sendAsrAudioFrame", "(Ljava/nio/ByteBuffer;)V"},
    {&JniClass::initEval, "initEval", "(Ljava/lang/String;)V"},
    {&JniClass::startEval, "startEval",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
    {&JniClass::stopEval, "stopEval", "()V"},
    {&JniClass::sendEvalAudioFrame, "sendEvalAudioFrame", "(Ljava/nio/ByteBuffer;)V"},
};

}  // namespace

void HalvexJniHelper::initJNIClass(JNIEnv* env) {
  if (env == nullptr || binding.load(std::memory_order_acquire) != nullptr) return;
  // A failed lookup leaves NoClassDefFoundError or NoSuchMethodError pending;
  // left there, it would make the VM's load of the library fail.
  ScopedLocalRef<jclass> found(env, env->FindClass("io/zorvan/rte/extension/halvex/HalvexHelper"));
  if (clearPendingException(env) || !found) return;
  ScopedGlobalRef<jclass> helperClass(env, found.get());
  if (clearPendingException(env) || !helperClass) return;

  std::unique_ptr<JniClass> record(new JniClass{});
  for (const MethodSpec& m : kMethods) {
    jmethodID id = env->GetStaticMethodID(helperClass.get(), m.name, m.signature);
    if (clearPendingException(env) || id == nullptr) return;
    (*record).*m.field = id;
  }
  record->helperClass = helperClass.release();
  binding.store(record.release(), std::memory_order_release);
}

void HalvexJniHelper::releaseJNIClass(JNIEnv* env) {
  std::unique_ptr<JniClass> record(binding.exchange(nullptr, std::memory_order_acq_rel));
  if (record != nullptr && env != nullptr) env->DeleteGlobalRef(record->helperClass);
}

const JniClass* HalvexJniHelper::getJniClass() {
  return binding.load(std::memory_order_acquire);
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
