#include "jni/jni_helper.h"

#include <atomic>

#include "jni/jni_refs.h"

namespace zorvan {
namespace extension {
namespace {

// Replaced by nativeInitialize on any Java thread: exchanged, so two
// replacements never delete the same reference.
std::atomic<jobject> context{nullptr};

// The JDK declares AttachCurrentThread with void**, Android with JNIEnv**.
struct EnvOut {
  JNIEnv** env;
  operator JNIEnv**() const { return env; }
  operator void**() const { return reinterpret_cast<void**>(env); }
};

// Runs as a thread that attachCurrentThread attached exits: a thread must
// not end attached (the VM waits for it at shutdown; Android aborts).
void detachOnExit(void* vm) { static_cast<JavaVM*>(vm)->DetachCurrentThread(); }

}  // namespace

JniHelper::JniHelper(JavaVM* vm)
    : vm(vm), exitKeyValid(pthread_key_create(&exitKey, detachOnExit) == 0) {}

JniHelper::~JniHelper() {
  JNIEnv* env = getEnv();
  if (env != nullptr) AndroidContextHelper::releaseContext(env);
  if (exitKeyValid) pthread_key_delete(exitKey);
  vm = nullptr;
}

JniHelper* JniHelper::createJniHelper(JavaVM* vm) {
  JniHelper* existing = instance.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  JniHelper* created = new JniHelper(vm);
  instance.store(created, std::memory_order_release);
  return created;
}

void JniHelper::release() { delete instance.exchange(nullptr, std::memory_order_acq_rel); }

JNIEnv* JniHelper::getEnv() {
  JNIEnv* env = nullptr;
  if (vm == nullptr ||
      vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
    return nullptr;
  }
  return env;
}

JNIEnv* JniHelper::attachCurrentThread() {
  JNIEnv* env = nullptr;
  jint result = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  if (result != JNI_EDETACHED) return result == JNI_OK ? env : nullptr;
  // Without the key the thread could not be detached when it ends.
  if (!exitKeyValid) return nullptr;
  if (vm->AttachCurrentThread(EnvOut{&env}, nullptr) != JNI_OK) return nullptr;
  if (pthread_setspecific(exitKey, vm) != 0) {
    vm->DetachCurrentThread();
    return nullptr;
  }
  // A status flag only; nothing is published through it.
  attached.store(true, std::memory_order_relaxed);
  return env;
}

void JniHelper::detachCurrentThread() {
  // Only a thread attached here carries the key's value, so a thread of the
  // VM or the app is never detached.
  if (exitKeyValid && pthread_getspecific(exitKey) != nullptr) {
    pthread_setspecific(exitKey, nullptr);
    vm->DetachCurrentThread();
  }
  attached.store(false, std::memory_order_relaxed);
}

bool JniHelper::hasAttached() const { return attached.load(std::memory_order_relaxed); }

jobject JniHelper::getGlobalContext(JNIEnv** envp) {
  if (envp == nullptr || *envp == nullptr) return nullptr;
  JNIEnv* env = *envp;
  // Outside an app process the class is missing; every step is checked so
  // the load goes on with no context and nothing pending.
  ScopedLocalRef<jclass> activityThread(env, env->FindClass("android/app/ActivityThread"));
  if (clearPendingException(env) || !activityThread) return nullptr;
  jmethodID current = env->GetStaticMethodID(activityThread.get(), "currentActivityThread",
                                             "()Landroid/app/ActivityThread;");
  if (clearPendingException(env) || current == nullptr) return nullptr;
  ScopedLocalRef<jobject> thread(env,
                                 env->CallStaticObjectMethod(activityThread.get(), current));
  if (clearPendingException(env) || !thread) return nullptr;
  jmethodID getApplication = env->GetMethodID(activityThread.get(), "getApplication",
                                              "()Landroid/app/Application;");
  if (clearPendingException(env) || getApplication == nullptr) return nullptr;
  jobject application = env->CallObjectMethod(thread.get(), getApplication);
  if (clearPendingException(env)) return nullptr;
  return application;
}

void AndroidContextHelper::setContext(JNIEnv* env, jobject newContext) {
  if (env == nullptr) return;
  jobject global = newContext != nullptr ? env->NewGlobalRef(newContext) : nullptr;
  jobject old = context.exchange(global, std::memory_order_acq_rel);
  if (old != nullptr) env->DeleteGlobalRef(old);
}

jobject AndroidContextHelper::getContext() { return context.load(std::memory_order_acquire); }

void AndroidContextHelper::releaseContext(JNIEnv* env) { setContext(env, nullptr); }

}  // namespace extension
}  // namespace zorvan

extern "C" JNIEXPORT void JNICALL
Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(JNIEnv* env,
                                                                      jobject /*caller*/,
                                                                      jobject context) {
  zorvan::extension::AndroidContextHelper::setContext(env, context);
}
