// What the process's threads cost: CPU time and sleeps of each thread, read
// from the kernel (/proc/self/task and each thread's CPU clock), grouped by
// whose thread it is; and the process's resident memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace halvex_bench {

// Whose thread, by the name the kernel shows (15 characters at most).
enum class ThreadKind {
  kWriter,      // OkHttp's WebSocket writer ("OkHttp WebSocket <url>")
  kReader,      // OkHttp's reader: a dispatcher thread ("OkHttp <url>" while it reads)
  kEvents,      // the layer's event thread ("halvex-events")
  kLayerOther,  // the layer's other threads ("halvex-...", "OkHttp ...", "Okio ...")
  kAudio,       // the benchmark's audio thread ("bench-audio"): the frame calls
  kRelay,       // the benchmark's message counter ("bench-relay")
  kVm,          // every other thread: the VM's own, the benchmark's main thread
  kCount
};
constexpr int kThreadKinds = static_cast<int>(ThreadKind::kCount);
const char* threadKindLabel(ThreadKind kind);
ThreadKind threadKindOf(const std::string& name);

struct ThreadSample {
  int tid = 0;
  ThreadKind kind = ThreadKind::kVm;
  int64_t cpuNs = 0;     // user + system, from the thread's CPU clock
  int64_t sleeps = 0;    // voluntary switches: each ends in a wake-up
  int64_t preempted = 0; // involuntary switches
};

// Every thread of the process now.
std::vector<ThreadSample> sampleThreads();

struct KindUsage {
  double cpuNs = 0;
  double wakeUps = 0;
  double preempted = 0;
  int threads = 0;  // seen at the end
};
// What each kind of thread spent between two samples. A thread that ended
// in between is lost; one that began counts from nothing.
std::array<KindUsage, kThreadKinds> usageBetween(const std::vector<ThreadSample>& before,
                                                 const std::vector<ThreadSample>& after);

// The whole process's CPU time so far, every thread's, ended ones included.
int64_t processCpuNs();
// Resident memory (VmRSS) in bytes; -1 when it cannot be read.
int64_t residentBytes();

// Names the calling thread for the kernel (15 characters at most).
void nameThisThread(const char* name);

}  // namespace halvex_bench
