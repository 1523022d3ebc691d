// The unload guard: what keeps a call across the Java bridge from using what
// JNI_OnUnload frees (the JNI helper, the binding, the context).
#pragma once

#include <atomic>

namespace zorvan {
namespace extension {

// [any thread] One call that may touch what unloading frees: a proxy
// operation or nativeInitialize. Unloading lets no new call in and waits
// until every call already inside has left before it frees anything, except
// the unloading thread's own calls: a thread that unloads from inside a call
// (a Java method it called unloads the library) would otherwise wait for
// itself for ever. Such a call finds the library unloaded when its Java
// method returns and touches nothing freed on its way out. The design still
// has unloading wait for the host; this only keeps a host or VM that breaks
// that rule harmless.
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
    if (!admitted) {
      inFlight.fetch_sub(1, std::memory_order_release);
      return false;
    }
    ++ownDepth;
    return true;
  }

  // [load/unload] Refuses every later call and returns once none is inside
  // but the calling thread's own.
  static void close();
  // [load/unload]
  static void open() { closed.store(false, std::memory_order_seq_cst); }

 private:
  // Release: what the call did happens before close() frees anything.
  static void leave() {
    --ownDepth;
    inFlight.fetch_sub(1, std::memory_order_release);
  }

  static inline std::atomic<int> inFlight{0};
  static inline std::atomic<bool> closed{false};
  // The calling thread's admitted calls still on its stack. Only its own
  // thread reads or writes it, so it needs no atomic. A trivial int with a
  // constant initialiser: a thread's first use runs no constructor and
  // registers no destructor.
  static inline thread_local int ownDepth = 0;
  bool admitted = false;
};

}  // namespace extension
}  // namespace zorvan
