#include "bench/local_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace halvex_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPrefix[] = "listening on ws://127.0.0.1:";

// The port of a "listening on" line, or 0.
int portOf(const std::string& line) {
  if (line.rfind(kPrefix, 0) != 0) return 0;
  int port = 0;
  for (size_t i = sizeof kPrefix - 1; i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9' || port > 65535) return 0;
    port = port * 10 + (line[i] - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

bool LocalService::start(const std::string& python, const std::string& script,
                         double timeoutSeconds, std::string& error) {
  stop();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  // The child gets the pipe as its stdout and none of the VM's descriptors.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<std::string> args{python, script, "--port", "0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  output = pipeFds[0];
  if (spawned != 0) {
    pid = -1;
    error = "cannot run " + python + ": " + std::strerror(spawned);
    stop();
    return false;
  }

  std::string line;
  bool ended = false;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeoutSeconds));
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{output, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char chunk[128];
    const ssize_t n = read(output, chunk, sizeof chunk);
    if (n <= 0) {
      ended = true;
      break;
    }
    line.append(chunk, static_cast<size_t>(n));
  }
  const size_t end = line.find('\n');
  listeningPort = end == std::string::npos ? 0 : portOf(line.substr(0, end));
  if (listeningPort == 0) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", timeoutSeconds);
    error = script + (ended ? " ended before it reported a port"
                            : " did not report a port within " + std::string(limit) + " s") +
            (line.empty() ? "" : " (it printed: " + line.substr(0, end) + ")");
    stop();
    return false;
  }
  return true;
}

void LocalService::stop() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
  }
  if (output >= 0) close(output);
  output = -1;
  listeningPort = 0;
}

}  // namespace halvex_bench
