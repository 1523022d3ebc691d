// What the demo host shows, and what its audio, event and main threads
// share: the event lines, the session's outcome, the longest plug-in calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "tools/demo_host/session.h"
#include "tools/standin_host/standin_host.h"

namespace demo {

using Clock = std::chrono::steady_clock;

constexpr const char* kProvider = "Halvex";
constexpr const char* kExtension = "ASR_EVAL";
constexpr int kFrameMs = 10;

// Set while this thread is inside a call into the plug-in: an event that
// arrives then was fired from inside the Java layer's helper method, while
// the plug-in holds its lock, so a host that answered it with a property
// call would have that call refused.
inline thread_local bool insidePlugin = false;

// Runs one call into the plug-in and returns how long it took, in seconds.
template <typename Call>
double timedCall(Call&& call) {
  insidePlugin = true;
  const Clock::time_point start = Clock::now();
  call();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  insidePlugin = false;
  return seconds;
}

// How the session ended, as its events told.
struct Outcome {
  bool failed = false;  // an "error" event came
  std::string error;    // its message
  bool closed = false;  // the service's closing event came
  std::string closeCode;
  std::string closeReason;
  bool closedDuringAudio = false;
  bool answered = false;  // the service's answer came: a final result, an evaluation
  std::string answer;     // the finals' texts joined (recognition) or the "score" (evaluation)
};

// What the audio thread and the event thread share with the main thread.
class Console {
 public:
  Console(const Masker& masker, const std::string& service)
      : masker(masker), closedKey(service + "_closed"), resultKey(service + "_result") {}

  // [any thread]
  void line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // [event thread] A Java thread of the Java layer, through the plug-in.
  void event(const standin::Event& e);

  // Audio position of the last frame pushed, plus the time since the audio
  // ended: in real time that is the wall clock since the first frame.
  double offsetSeconds() const {
    double s = framesPushed.load(std::memory_order_relaxed) * kFrameMs / 1000.0;
    if (audioDone.load(std::memory_order_acquire)) {
      s += std::chrono::duration<double>(Clock::now() - audioEnd).count();
    }
    return s;
  }

  // [any thread] An error or the closing event has come: the session takes
  // no more audio.
  bool sessionOver() const { return over.load(std::memory_order_relaxed); }
  double secondsPushed() const {
    return framesPushed.load(std::memory_order_relaxed) * kFrameMs / 1000.0;
  }

  // [audio thread]
  void framePushed(double seconds) {
    framesPushed.fetch_add(1, std::memory_order_relaxed);
    longestFrame = std::max(longestFrame, seconds);
  }
  // [main thread]
  void propertyCalled(const std::string& name, double seconds) {
    if (seconds > longestProperty) {
      longestProperty = seconds;
      longestPropertyName = name;
    }
  }
  // [main thread] After the audio thread has been joined.
  void reportLongestCalls();
  // [audio thread]
  void audioEnded() {
    audioEnd = Clock::now();
    audioDone.store(true, std::memory_order_release);  // publishes audioEnd
  }

  // [signal thread] SIGINT or SIGTERM: the session takes no more audio,
  // and nobody waits for its end.
  void interrupt(int signal) {
    std::lock_guard<std::mutex> lock(mutex);
    stopSignal.store(signal, std::memory_order_relaxed);
    over.store(true, std::memory_order_relaxed);
    changed.notify_all();
  }
  // [any thread] The signal that stopped the demo host, or 0.
  int interruptedBy() const { return stopSignal.load(std::memory_order_relaxed); }

  // [main thread] True when an end event came in time; false also when a
  // signal came first.
  bool waitForEnd(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::duration<double>(seconds),
                     [&] { return ended || interruptedBy() != 0; });
    return ended;
  }
  Outcome result() {
    std::lock_guard<std::mutex> lock(mutex);
    return outcome;
  }

  std::set<std::string> endEvents;

 private:
  const Masker& masker;
  const std::string closedKey;
  const std::string resultKey;
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  Outcome outcome;
  std::atomic<bool> over{false};  // relaxed: the flag guards no other data
  std::atomic<int> stopSignal{0};  // relaxed, as `over`
  std::atomic<long> framesPushed{0};
  double longestFrame = 0;  // audio thread until joined
  double longestProperty = 0;
  std::string longestPropertyName;
  std::atomic<bool> audioDone{false};
  Clock::time_point audioEnd;
};

}  // namespace demo
