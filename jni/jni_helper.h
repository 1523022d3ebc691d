// The process's Java VM environment and the held application context.
#pragma once

#include <jni.h>
#include <pthread.h>

#include <atomic>

namespace zorvan {
namespace extension {

// One instance per process, from JNI_OnLoad to JNI_OnUnload.
class JniHelper {
 public:
  // [load/unload] Made only through createJniHelper.
  explicit JniHelper(JavaVM* vm);
  // [load/unload] Destroyed only through release; also lets the held context
  // go.
  ~JniHelper();

  JniHelper(const JniHelper&) = delete;
  JniHelper& operator=(const JniHelper&) = delete;

  // [load/unload] Returns the existing instance if there is one. Lets
  // bridge calls in again after an unload (and makes the unload guard's
  // thread key). Null, with nothing changed, if memory for a new one cannot
  // be had.
  static JniHelper* createJniHelper(JavaVM* vm);
  // [any thread] Null before createJniHelper and after release.
  // Inline: every frame asks.
  static JniHelper* getJniHelper() { return instance.load(std::memory_order_acquire); }
  // [load/unload]
  static void release();

  // [any thread] The calling thread's environment; never attaches.
  JNIEnv* getEnv();
  // [any thread] Attaches the calling thread on first use; a thread attached
  // here is detached when it exits, even after the unload. Null on failure.
  JNIEnv* attachCurrentThread();
  // [any thread] Detaches the calling thread only if this helper attached it.
  void detachCurrentThread();
  // [load/unload] Makes the key that detaches the threads attached here
  // when they end, so that no later attach has to; false if it cannot be
  // made, and then no native thread is ever attached.
  static bool canAttachThreads();

  // [load/unload] The application object as a local reference of *env, or
  // null (with no exception left pending) outside an app process.
  jobject getGlobalContext(JNIEnv** env);

  // [any thread]
  JavaVM* getVm() const { return vm; }
  // [any thread] Whether attachCurrentThread has attached a thread (since
  // the last detachCurrentThread).
  bool hasAttached() const;

 private:
  // Written at load and unload only; acquire/release so a thread that sees
  // the pointer sees the object it points to.
  static inline std::atomic<JniHelper*> instance{nullptr};

  JavaVM* vm;
  std::atomic<bool> attached{false};
};

// The application context, one global reference for the process.
class AndroidContextHelper {
 public:
  // [any thread] From JNI_OnLoad and from nativeInitialize on a Java thread.
  // Holds a new global reference and deletes the one held before.
  static void setContext(JNIEnv* env, jobject context);
  // [any thread]
  static jobject getContext();
  // [load/unload]
  static void releaseContext(JNIEnv* env);
};

}  // namespace extension
}  // namespace zorvan
