#include "bench/thread_usage.h"

#include <dirent.h>
#include <pthread.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

namespace halvex_bench {
namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The kernel's clock id for another thread's CPU time in this process: the
// thread id inverted, shifted, with the per-thread and "sched" bits (what
// glibc's pthread_getcpuclockid makes from a pthread_t).
clockid_t threadClock(int tid) {
  return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
}

int64_t clockNs(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

const char* threadKindLabel(ThreadKind kind) {
  switch (kind) {
    case ThreadKind::kWriter: return "OkHttp's writer";
    case ThreadKind::kReader: return "OkHttp's reader";
    case ThreadKind::kEvents: return "the layer's event thread";
    case ThreadKind::kLayerOther: return "the layer's other threads";
    case ThreadKind::kAudio: return "the audio thread (frame calls)";
    case ThreadKind::kRelay: return "the benchmark's message counter";
    case ThreadKind::kVm: return "the VM's threads";
    case ThreadKind::kCount: break;
  }
  return "?";
}

ThreadKind threadKindOf(const std::string& name) {
  if (startsWith(name, "OkHttp WebSock")) return ThreadKind::kWriter;
  if (startsWith(name, "OkHttp http") || name == "halvex-okhttp") return ThreadKind::kReader;
  if (name == "halvex-events") return ThreadKind::kEvents;
  if (startsWith(name, "halvex-") || startsWith(name, "OkHttp") || startsWith(name, "Okio")) {
    return ThreadKind::kLayerOther;
  }
  if (name == "bench-audio") return ThreadKind::kAudio;
  if (name == "bench-relay") return ThreadKind::kRelay;
  return ThreadKind::kVm;
}

std::vector<ThreadSample> sampleThreads() {
  std::vector<ThreadSample> out;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  for (dirent* e = readdir(tasks); e != nullptr; e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    ThreadSample s;
    s.tid = std::atoi(e->d_name);
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    s.kind = threadKindOf(name);
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (startsWith(line, "voluntary_ctxt_switches:")) s.sleeps = std::atoll(line.c_str() + 24);
      if (startsWith(line, "nonvoluntary_ctxt_switches:")) {
        s.preempted = std::atoll(line.c_str() + 27);
      }
    }
    s.cpuNs = clockNs(threadClock(s.tid));
    if (s.cpuNs >= 0) out.push_back(s);  // else it ended while read
  }
  closedir(tasks);
  return out;
}

std::array<KindUsage, kThreadKinds> usageBetween(const std::vector<ThreadSample>& before,
                                                 const std::vector<ThreadSample>& after) {
  std::map<int, const ThreadSample*> was;
  for (const ThreadSample& s : before) was[s.tid] = &s;
  std::array<KindUsage, kThreadKinds> usage{};
  for (const ThreadSample& s : after) {
    const auto it = was.find(s.tid);
    const ThreadSample zero;
    const ThreadSample& from = it == was.end() ? zero : *it->second;
    KindUsage& u = usage[static_cast<size_t>(s.kind)];
    u.cpuNs += static_cast<double>(s.cpuNs - from.cpuNs);
    u.wakeUps += static_cast<double>(s.sleeps - from.sleeps);
    u.preempted += static_cast<double>(s.preempted - from.preempted);
    ++u.threads;
  }
  return usage;
}

int64_t processCpuNs() { return clockNs(CLOCK_PROCESS_CPUTIME_ID); }

int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (startsWith(line, "VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace halvex_bench
