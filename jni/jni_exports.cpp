#include "jni/jni_exports.h"

#include "host/extension_entry.h"
#include "jni/bridge_call.h"
#include "jni/halvex_jni_helper.h"
#include "jni/java_string.h"
#include "jni/jni_helper.h"
#include "jni/jni_refs.h"

using zorvan::extension::AndroidContextHelper;
using zorvan::extension::BridgeCall;
using zorvan::extension::JavaUtf8;
using zorvan::extension::JniHelper;
using zorvan::extension::ScopedLocalRef;
using zorvan::rtc::extension::HalvexJniHelper;
using zorvan::rtc::extension::LoadOutcome;
using zorvan::rtc::extension::Unbound;

namespace {

// What JNI_OnUnload does; also undoes a load that failed.
void unload() {
  // A frame or command still inside the bridge finishes first; one that
  // comes later returns at once, until the next load.
  BridgeCall::close();
  JniHelper* helper = JniHelper::getJniHelper();
  if (helper == nullptr) return;
  JNIEnv* env = helper->attachCurrentThread();
  if (env == nullptr) return;
  HalvexJniHelper::releaseJNIClass(env);
  AndroidContextHelper::releaseContext(env);
  JniHelper::release();
}

// The steps of a load, in order; the first that fails says why the library
// stays unbound. A missing application (outside an app process) is no
// failure: the binding does not need it.
LoadOutcome load(JavaVM* vm) {
  JniHelper* helper = JniHelper::createJniHelper(vm);
  if (helper == nullptr) return {Unbound::kOutOfMemory};
  // Both thread keys now, so no later call has to make one: without the
  // guard's no call is let in, without the other no native thread attached.
  if (!BridgeCall::ready() || !JniHelper::canAttachThreads()) return {Unbound::kNoThreadKey};
  JNIEnv* env = helper->attachCurrentThread();
  if (env == nullptr) return {Unbound::kNoEnvironment};
  ScopedLocalRef<jobject> application(env, helper->getGlobalContext(&env));
  AndroidContextHelper::setContext(env, application.get());
  return HalvexJniHelper::initJNIClass(env);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  const LoadOutcome outcome = load(vm);
  // Whatever failed, one state: nothing the load made is kept, the library
  // stays loaded with its proxies idle (an app need not catch
  // UnsatisfiedLinkError), and each command tells the app why through the
  // host's event relay (jni/halvex_websocket.cpp).
  if (outcome.why != Unbound::kNo) {
    unload();
    JniHelper::release();  // also when no environment could be had
  }
  HalvexJniHelper::setLoadOutcome(outcome);
  return JNI_VERSION_1_6;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* /*vm*/, void* /*reserved*/) {
  unload();
  HalvexJniHelper::setLoadOutcome({});
}

JNIEXPORT void JNICALL Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(
    JNIEnv* env, jobject /*caller*/, jobject context) {
  // Replaced under an unload, the new reference would outlive it.
  BridgeCall call;
  if (!call.enter()) return;
  AndroidContextHelper::setContext(env, context);
}

JNIEXPORT void JNICALL Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(
    JNIEnv* env, jobject /*caller*/, jstring provider, jstring extension, jstring key,
    jstring value) {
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

}  // extern "C"
