#include "bench/fresh_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "bench/fresh_vm_parts.h"

extern char** environ;

namespace halvex_bench {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool briefRun() {
  const char* brief = std::getenv("HALVEX_BENCH_BRIEF");
  return brief != nullptr && std::strcmp(brief, "1") == 0;
}

ChildRun runChild(const std::string& mode, double timeoutSeconds) {
  ChildRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return run;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HALVEX_BENCH_CHILD=", 19) != 0) env.push_back(*e);
  }
  env.push_back("HALVEX_BENCH_CHILD=" + mode);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    run.error = std::string("cannot run the benchmark again: ") + std::strerror(spawned);
    return run;
  }

  std::string text;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeoutSeconds));
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      timedOut = true;
      break;
    }
    char chunk[4096];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("error ", 0) == 0) run.error = line.substr(6);
    const std::vector<std::string> w = words(line);
    if (w.size() == 3 && w[0] == "result") run.results[w[1]] = std::atof(w[2].c_str());
  }
  if (timedOut) {
    run.error = "a fresh VM (" + mode + ") took longer than " +
                std::to_string(static_cast<int>(timeoutSeconds)) + " s";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (run.error.empty()) run.error = "a fresh VM (" + mode + ") failed";
  } else {
    run.ok = true;
  }
  return run;
}

void childResult(const std::string& key, double value) {
  std::printf("result %s %.17g\n", key.c_str(), value);
  std::fflush(stdout);
}

int childError(const std::string& what) {
  std::string line = what;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::printf("error %s\n", line.c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace halvex_bench

namespace halvex_bench {

std::vector<std::string> childVmOptions(const std::string& mode) {
  std::vector<std::string> options;
  // The heap of a small app, where the layer's garbage would show.
  if (mode.rfind("streaming ", 0) == 0) options.push_back("-Xmx64m");
  // For looking closer, e.g. a flight recording: options for every fresh VM.
  const char* more = std::getenv("HALVEX_BENCH_CHILD_VM_OPTIONS");
  if (more != nullptr) {
    for (const std::string& w : words(more)) options.push_back(w);
  }
  return options;
}

int runChildMode(const std::string& mode) {
  const std::vector<std::string> args = words(mode);
  if (!args.empty() && args[0] == "first_start") return firstStartChild(args);
#ifdef HALVEX_BENCH_SAMPLES_DIR
  if (!args.empty() && args[0] == "streaming") return streamingChild(args);
#endif
  return childError("unknown HALVEX_BENCH_CHILD mode: " + mode);
}

FreshVmBenchmarks registerFreshVmBenchmarks() {
  FreshVmBenchmarks b;
  registerFirstStarts(b);
#ifdef HALVEX_BENCH_SAMPLES_DIR
  registerStreaming(b);
#endif
  return b;
}

void printFreshVmBenchmarks(std::ostream& out, const SummaryReporter& reporter,
                            const FreshVmBenchmarks& b) {
  printFirstStarts(out, reporter, b);
#ifdef HALVEX_BENCH_SAMPLES_DIR
  printStreaming(out, reporter, b);
#endif
}

void endFreshVmBenchmarks() {
#ifdef HALVEX_BENCH_SAMPLES_DIR
  endStreaming();
#endif
}

}  // namespace halvex_bench
