#include "jni/halvex_jni_helper.h"

#include <atomic>
#include <memory>

#include "host/extension_entry.h"
#include "jni/jni_helper.h"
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

using zorvan::extension::AndroidContextHelper;
using zorvan::extension::JniHelper;
using zorvan::rtc::extension::HalvexJniHelper;

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  JniHelper* helper = JniHelper::createJniHelper(vm);
  JNIEnv* env = helper->attachCurrentThread();
  if (env != nullptr) {
    zorvan::extension::ScopedLocalRef<jobject> application(env, helper->getGlobalContext(&env));
    AndroidContextHelper::setContext(env, application.get());
    HalvexJniHelper::initJNIClass(env);
  }
  // Even without the Java helper: the library stays loaded, its proxies idle.
  return JNI_VERSION_1_6;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* /*vm*/, void* /*reserved*/) {
  // A frame or command still inside the bridge finishes first; one that
  // comes later returns at once, until the next load.
  zorvan::extension::BridgeCall::close();
  JniHelper* helper = JniHelper::getJniHelper();
  if (helper == nullptr) return;
  JNIEnv* env = helper->attachCurrentThread();
  if (env == nullptr) return;
  HalvexJniHelper::releaseJNIClass(env);
  AndroidContextHelper::releaseContext(env);
  JniHelper::release();
}

extern "C" JNIEXPORT void JNICALL
Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(
    JNIEnv* env, jobject /*caller*/, jstring provider, jstring extension, jstring key,
    jstring value) {
  using zorvan::extension::JavaUtf8;
  zorvan::rtc::IExtensionControl* control = getZorvanExtensionControl();
  if (control == nullptr) return;
  // In order, as the host's UTF-8; the first text that cannot be read drops
  // the event.
  JavaUtf8 p(env, provider);
  if (!p.ok()) return;
  JavaUtf8 e(env, extension);
  if (!e.ok()) return;
  JavaUtf8 k(env, key);
  if (!k.ok()) return;
  JavaUtf8 v(env, value);
  if (!v.ok()) return;
  control->fireEvent(p.c_str(), e.c_str(), k.c_str(), v.c_str());
}
