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

namespace {

// What JNI_OnUnload does; also undoes a load that ran out of memory, which
// the VM never unloads.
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

// Out of memory at load: nothing made is kept and the bridge stays closed.
// JNI_ERR, not the version: the VM then fails the app's load of the library
// with an UnsatisfiedLinkError instead of leaving it loaded but silent, and
// never calls JNI_OnUnload for it. The host's entry, registered before,
// stays and does nothing, as after an unload.
jint outOfMemory() {
  unload();
  return JNI_ERR;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  JniHelper* helper = JniHelper::createJniHelper(vm);
  if (helper == nullptr) return outOfMemory();
  JNIEnv* env = helper->attachCurrentThread();
  if (env != nullptr) {
    ScopedLocalRef<jobject> application(env, helper->getGlobalContext(&env));
    AndroidContextHelper::setContext(env, application.get());
    if (!HalvexJniHelper::initJNIClass(env)) return outOfMemory();
  }
  // Even without the Java helper: the library stays loaded, its proxies idle.
  return JNI_VERSION_1_6;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* /*vm*/, void* /*reserved*/) { unload(); }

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
