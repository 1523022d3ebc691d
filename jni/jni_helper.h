// The process's Java VM environment and the held application context.
#pragma once

#include <jni.h>
#include <pthread.h>

#include <atomic>

namespace zorvan {
namespace extension {

// [any thread] One call that may touch what unloading frees (the JNI
// helper, the binding, the context): a proxy operation or nativeInitialize.
// Unloading lets no new call in and waits until every call already inside
// has left before it frees anything. The design still has unloading wait
// for the host; this only keeps a host or VM that breaks that rule harmless.
class BridgeCall {
 public:
  BridgeCall() = default;
  ~BridgeCall() {
    if (admitted) leave();
  }
  BridgeCall(const BridgeCall&) = delete;
  BridgeCall& operator=(const BridgeCall&) = delete;

  // True if the call may go on; false from the start of an unload until the
  // next load. Inline: every frame into Java asks.
  bool enter() {
    // Once closed, turned away before counting, so the unload's wait for
    // the count to reach 0 is not held up by calls it refuses.
    if (closed.load(std::memory_order_relaxed)) return false;
    // seq_cst on both sides: either close() sees this call counted, or this
    // call sees the bridge closed.
    inFlight.fetch_add(1, std::memory_order_seq_cst);
    admitted = !closed.load(std::memory_order_seq_cst);
    if (!admitted) leave();
    return admitted;
  }

  // [load/unload] Refuses every later call and returns once none is inside.
  static void close();
  // [load/unload]
  static void open() { closed.store(false, std::memory_order_seq_cst); }

 private:
  // Release: what the call did happens before close() frees anything.
  static void leave() { inFlight.fetch_sub(1, std::memory_order_release); }

  static inline std::atomic<int> inFlight{0};
  static inline std::atomic<bool> closed{false};
  bool admitted = false;
};

// One instance per process, from JNI_OnLoad to JNI_OnUnload.
class JniHelper {
 public:
  // [load/unload] Made and destroyed only through createJniHelper and
  // release; the destructor also lets the held context go.
  explicit JniHelper(JavaVM* vm);
  ~JniHelper();

  JniHelper(const JniHelper&) = delete;
  JniHelper& operator=(const JniHelper&) = delete;

  // [load/unload] Returns the existing instance if there is one. Lets
  // bridge calls in again after an unload.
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
