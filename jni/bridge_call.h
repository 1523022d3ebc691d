// The unload guard: what keeps a call across the Java bridge from using what
// JNI_OnUnload frees (the JNI helper, the binding, the context).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zorvan {
namespace extension {

// What the unload guard shares across calls: one per process.
class BridgeCallState {
 public:
  // [load/unload] Refuses every later call and returns once none is inside
  // but the calling thread's own.
  static void close();
  // [load/unload] Also makes the key of the per-thread count, so no call
  // has to.
  static void open() {
    ownCalls();
    closed.store(false, std::memory_order_seq_cst);
  }
  // [any thread] Whether the key of the per-thread count was made: without
  // it no call is ever let in.
  static bool ready() { return ownCalls().valid; }

 protected:
  // The calling thread's admitted calls still on its stack, kept as the
  // value of a key of the library's own, not in a thread_local: a
  // thread_local of a library loaded at run time takes a heap block on each
  // thread's first touch (glibc), and the NDK's clang before API 29 turns
  // every touch into a call that allocates on first use. A key's value
  // lives in the thread's own descriptor on both C libraries (on glibc for
  // the first 32 keys of the process; the library makes its key at load,
  // and a test checks a new thread's first frame in a VM), so setting it
  // allocates nothing. Made once per process, never deleted, with no
  // destructor: a thread ends with no call on its stack, its value null.
  struct OwnCalls {
    pthread_key_t key;
    bool valid;
  };
  static const OwnCalls& ownCalls() {
    static const OwnCalls made = [] {
      OwnCalls k{};
      k.valid = pthread_key_create(&k.key, nullptr) == 0;
      return k;
    }();
    return made;
  }
  // Only the calling thread reads or writes its own value, so it needs no
  // atomic.
  static int ownDepth(pthread_key_t key) {
    return static_cast<int>(reinterpret_cast<intptr_t>(pthread_getspecific(key)));
  }
  // False only if the C library had to allocate for it and could not.
  static bool setOwnDepth(pthread_key_t key, int depth) {
    return pthread_setspecific(key, reinterpret_cast<void*>(static_cast<intptr_t>(depth))) == 0;
  }

  static inline std::atomic<int> inFlight{0};
  static inline std::atomic<bool> closed{false};
};

// What the library's calls run between the two checks of the closed flag:
// nothing. A test passes hooks of its own to hold a call there.
struct NoBridgeHooks {
  static void betweenChecks() {}
};

// [any thread] One call that may touch what unloading frees: a proxy
// operation or nativeInitialize. Unloading lets no new call in and waits
// until every call already inside has left before it frees anything, except
// the unloading thread's own calls: a thread that unloads from inside a call
// (a Java method it called unloads the library) would otherwise wait for
// itself for ever. Such a call finds the library unloaded when its Java
// method returns and touches nothing freed on its way out. The design still
// has unloading wait for the host; this only keeps a host or VM that breaks
// that rule harmless.
template <typename Hooks = NoBridgeHooks>
class BasicBridgeCall : public BridgeCallState {
 public:
  BasicBridgeCall() = default;
  ~BasicBridgeCall() {
    if (admitted) leave();
  }
  BasicBridgeCall(const BasicBridgeCall&) = delete;
  BasicBridgeCall& operator=(const BasicBridgeCall&) = delete;

  // True if the call may go on; false from the start of an unload until the
  // next load, and always when the key of the per-thread count could not be
  // made (without it an unload from inside a call would wait for itself).
  // Inline: every frame into Java asks.
  bool enter() {
    // Once closed, turned away before counting, so the unload's wait for
    // the count to reach 0 is not held up by calls it refuses.
    if (closed.load(std::memory_order_relaxed)) return false;
    const OwnCalls& own = ownCalls();
    if (!own.valid) return false;
    Hooks::betweenChecks();
    // seq_cst on both sides: either close() sees this call counted, or this
    // call sees the bridge closed.
    inFlight.fetch_add(1, std::memory_order_seq_cst);
    // Uncounted on its own thread, the call would make an unload from
    // inside it wait for itself, so it is refused then too.
    admitted = !closed.load(std::memory_order_seq_cst) &&
               setOwnDepth(own.key, ownDepth(own.key) + 1);
    if (!admitted) {
      inFlight.fetch_sub(1, std::memory_order_release);
      return false;
    }
    key = own.key;
    return true;
  }

 private:
  // Release: what the call did happens before close() frees anything.
  // Setting the value again needs nothing new, so it cannot fail.
  void leave() {
    setOwnDepth(key, ownDepth(key) - 1);
    inFlight.fetch_sub(1, std::memory_order_release);
  }

  bool admitted = false;
  pthread_key_t key{};
};

using BridgeCall = BasicBridgeCall<>;

}  // namespace extension
}  // namespace zorvan
