// Every symbol the library exports, in the order of cmake/exports.map; the
// bodies are in jni_exports.cpp. Nothing else is seen from outside: the host
// learns of the library through the provider entry registered at load
// (extension/library_entry.h), not through a symbol.
#pragma once

#include <jni.h>

extern "C" {

// [load/unload] On the VM's loading thread. Creates the JNI helper, makes
// the two thread keys, holds the application object as the context, binds
// the Java helper class, and lets bridge calls in again after an unload.
// Returns JNI_VERSION_1_6 whatever fails: the library then keeps nothing the
// load made, stays loaded and unbound, its proxies do nothing, and each
// command fires an "error" event naming the cause.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);

// [load/unload] On the VM's unloading thread. Turns new bridge calls away and
// waits out those inside (jni/bridge_call.h), then releases the binding, the
// context and the JNI helper. Calls of the unloading thread itself are not
// waited for: unloading from inside a bridge call returns.
JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* reserved);

// [any thread] ExtensionManager.nativeInitialize(Object context): the
// application context held from now on. Does nothing from the start of an
// unload until the next load.
JNIEXPORT void JNICALL Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(
    JNIEnv* env, jobject caller, jobject context);

// [any thread] ExtensionControl.nativeFireEvent(provider, extension, key,
// value): one event to the host's extension control, as standard UTF-8.
// Uses nothing that the load sets up or the unload frees, so it works at any
// time, on several Java threads at once.
JNIEXPORT void JNICALL Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(
    JNIEnv* env, jobject caller, jstring provider, jstring extension, jstring key,
    jstring value);

}  // extern "C"
