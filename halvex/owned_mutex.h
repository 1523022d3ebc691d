// The re-entrance guard: the delegate's lock, which knows its holder.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace zorvan {
namespace rtc {
namespace extension {

// The delegate's lock, knowing which thread holds it, so that a call coming
// back on that thread (from inside a command's or a frame's call into Java)
// can be refused instead of waiting for itself. Only the holder writes
// `owner`, so a thread sees its own id there exactly while it holds the lock;
// relaxed order is enough for that.
class OwnedMutex {
 public:
  // [any thread]
  void lock() {
    mutex.lock();
    owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  // [any thread] By the holder only.
  void unlock() {
    owner.store(std::thread::id(), std::memory_order_relaxed);
    mutex.unlock();
  }
  // [any thread] Never waits.
  bool heldByThisThread() const {
    return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mutex;  // not recursive
  std::atomic<std::thread::id> owner{};
  // The frame path reads it on every frame: it must not hide a lock.
  static_assert(std::atomic<std::thread::id>::is_always_lock_free,
                "a thread id must be a lock-free atomic");
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
