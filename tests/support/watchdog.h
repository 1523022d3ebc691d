// Ends the process with a message when a call that must come back does not:
// a deadlock then fails its test at once instead of hanging the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace halvex_test {

// Aborts unless destroyed within `limit`.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(20))
      : thread([this, what, limit] {
          std::unique_lock<std::mutex> lock(mutex);
          if (!done.wait_for(lock, limit, [this] { return disarmed; })) {
            std::fprintf(stderr, "deadlock: %s did not return within %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      disarmed = true;
    }
    done.notify_all();
    thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex;
  std::condition_variable done;
  bool disarmed = false;
  std::thread thread;  // last: starts once the rest is built
};

}  // namespace halvex_test
