#include "jni/jni_helper.h"

#include <pthread.h>

#include <atomic>
#include <new>

#include "jni/bridge_call.h"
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
// not end attached (the VM waits for it at shutdown; Android aborts). Its
// value is the VM the thread was attached to.
void detachOnExit(void* vm) { static_cast<JavaVM*>(vm)->DetachCurrentThread(); }

struct ExitKey {
  pthread_key_t key;
  bool valid;
};

// Made once per process and never deleted: a thread attached under one load
// may end after the unload, or under a later load, and must still be
// detached. The library is never unmapped, so the destructor stays callable.
const ExitKey& exitKey() {
  static const ExitKey made = [] {
    ExitKey k{};
    k.valid = pthread_key_create(&k.key, detachOnExit) == 0;
    return k;
  }();
  return made;
}

}  // namespace

JniHelper::JniHelper(JavaVM* vm) : vm(vm) {}

JniHelper::~JniHelper() {
  JNIEnv* env = getEnv();
  if (env != nullptr) AndroidContextHelper::releaseContext(env);
  vm = nullptr;
}

JniHelper* JniHelper::createJniHelper(JavaVM* vm) {
  JniHelper* existing = instance.load(std::memory_order_acquire);
  if (existing == nullptr) {
    existing = new (std::nothrow) JniHelper(vm);
    if (existing == nullptr) return nullptr;
    instance.store(existing, std::memory_order_release);
  }
  BridgeCall::open();
  return existing;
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
  const ExitKey& onExit = exitKey();
  if (!onExit.valid) return nullptr;
  if (vm->AttachCurrentThread(EnvOut{&env}, nullptr) != JNI_OK) return nullptr;
  if (pthread_setspecific(onExit.key, vm) != 0) {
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
  const ExitKey& onExit = exitKey();
  if (onExit.valid && pthread_getspecific(onExit.key) != nullptr) {
    pthread_setspecific(onExit.key, nullptr);
    vm->DetachCurrentThread();
  }
  attached.store(false, std::memory_order_relaxed);
}

bool JniHelper::canAttachThreads() { return exitKey().valid; }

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
