// Which filter feeds a speech service. The Java layer's two services are
// process-wide, while each filter has a delegate and a lock of its own: two
// filters' audio threads feeding one service at once would interleave its
// audio. So the filter whose start began the service's session feeds it, as
// a replacing start takes the service over in the Java layer, and the frames
// of every other filter for that service go nowhere. An init or a stop of
// the service, from whichever filter, ends the feeding until the next
// start, as it ends the fed session in the Java layer. A frame still in Java
// when the feeder changes leaves it before the command's own call goes in.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace zorvan {
namespace rtc {
namespace extension {

class ServiceFeeder {
 public:
  // [audio thread & locked] True if `proxy` feeds the service and no frame
  // is in Java; the frame then counts as in Java until frameDone. Acquire:
  // the frame follows the start that made `proxy` the feeder.
  bool frameMayGo(const void* proxy) {
    uintptr_t expected = reinterpret_cast<uintptr_t>(proxy);
    if (!word.compare_exchange_strong(expected, expected | kInJava, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return false;
    }
    inJava.store(pthread_self(), std::memory_order_relaxed);
    return true;
  }
  // [audio thread & locked] Keeps the feeder, which a command may have
  // changed meanwhile. Release: the frame's Java call happens before the
  // call of a command that waited for it.
  void frameDone() {
    inJava.store(pthread_t{}, std::memory_order_relaxed);
    word.fetch_and(~kInJava, std::memory_order_release);
  }

  // [app thread & locked] Before the Java call of a start (`next` is the
  // starting proxy) or of an init or a stop (null): from now on `next`
  // feeds the service. Then waits for a frame of the former feeder still in
  // Java (microseconds), unless that frame is this thread's own: a command
  // from inside a frame's Java method would wait for itself.
  void handTo(const void* next) {
    uintptr_t old = word.load(std::memory_order_relaxed);
    // Acquire: pairs with the release of the last frameDone.
    while (!word.compare_exchange_weak(old, reinterpret_cast<uintptr_t>(next) | (old & kInJava),
                                       std::memory_order_acquire, std::memory_order_relaxed)) {
    }
    if ((old & kInJava) == 0) return;
    // The bit is the former feeder's frame: the new one's frames wait for
    // its lock, which the command holds.
    while ((word.load(std::memory_order_acquire) & kInJava) != 0) {
      if (pthread_equal(inJava.load(std::memory_order_relaxed), pthread_self())) return;
      std::this_thread::yield();
    }
  }

  // [any thread] As `proxy` is destroyed, with no frame of it in Java: a
  // proxy made later at its address must not feed the session it leaves
  // behind.
  void forget(const void* proxy) {
    uintptr_t expected = reinterpret_cast<uintptr_t>(proxy);
    word.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
  }

 private:
  // The feeding proxy's address (0: none), its lowest bit set while a frame
  // is in Java. A proxy has a table of virtual operations, so its address
  // is even.
  static constexpr uintptr_t kInJava = 1;
  std::atomic<uintptr_t> word{0};
  // The thread of the frame in Java, read only to tell a command from inside
  // it. Written before the bit is cleared and after it is set, so a thread
  // that sees the bit set reads the frame's thread or nothing, never itself
  // unless it is that thread.
  std::atomic<pthread_t> inJava{};
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
