#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The system's programs (the speech server's Python, espeak-ng, sox) are
// not ours: a sanitizer runtime preloaded for the test binaries has no
// business in them, and hangs some of them.
bool isSystemProgram(const std::string& path) { return path.compare(0, 5, "/usr/") == 0; }

std::vector<std::string> childEnvironment(bool plain) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (plain && std::strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
    env.emplace_back(*e);
  }
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd, bool plain) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText = childEnvironment(plain);
  std::vector<char*> env;
  for (const std::string& e : envText) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }


// Waits for pid, killing its group once the deadline has passed.
int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return exitStatusOf(status);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() > deadline) {
      killpg(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

double RunResult::secondsAt(size_t at) const {
  for (const std::pair<size_t, double>& r : outReads) {
    if (r.first > at) return r.second;
  }
  return -1;
}

RunResult run(const std::vector<std::string>& argv, double timeoutSeconds, const SignalAfter* signalAfter) {
  RunResult result;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  const Clock::time_point start = Clock::now();
  result.startWallSeconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const pid_t pid = spawn(argv, out[1], err[1], isSystemProgram(argv.front()));
  result.pid = pid;
  close(out[1]);
  close(err[1]);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  if (pid > 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && Clock::now() < deadline) {
      if (poll(fds, 2, signalAfter != nullptr && signalAfter->againAfter >= 0 ? 10 : 100) < 0 &&
          errno != EINTR) {
        break;
      }
      if (result.signalSeconds >= 0 && result.againSeconds < 0 && signalAfter->againAfter >= 0 &&
          secondsSince(start) >= result.signalSeconds + signalAfter->againAfter) {
        killpg(pid, signalAfter->signal);
        result.againSeconds = secondsSince(start);
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
          result.lastOutputSeconds = secondsSince(start);
          if (i == 0) result.outReads.emplace_back(result.out.size(), result.lastOutputSeconds);
          if (signalAfter != nullptr && result.signalSeconds < 0 &&
              result.out.find(signalAfter->output) != std::string::npos) {
            killpg(pid, signalAfter->signal);
            result.signalSeconds = secondsSince(start);
          }
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    result.exitStatus = reap(pid, deadline);
    result.endSeconds = secondsSince(start);
  }
  close(out[0]);
  close(err[0]);
  return result;
}

bool SpeechServer::start(std::string& error, const char* script, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> argv{PYTHON3, script, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  child = spawn(argv, out[1], devnull, true);
  close(out[1]);
  close(devnull);
  stdoutFd = out[0];
  if (child <= 0) {
    error = std::string("cannot start ") + script;
    return false;
  }
  // The first line is "listening on ws://127.0.0.1:PORT" (or wss://).
  std::string line;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd fd{stdoutFd, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(stdoutFd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const std::string prefix = "listening on ";
  const size_t scheme = line.rfind(prefix, 0) == 0 ? line.find("://") : std::string::npos;
  const size_t colon = line.rfind(':');
  listeningPort = scheme != std::string::npos && colon > scheme ? std::atoi(line.c_str() + colon + 1) : 0;
  if (listeningPort > 0) listeningScheme = line.substr(prefix.size(), scheme - prefix.size());
  if (listeningPort <= 0) {
    error = "the speech server reported no port: \"" + line + "\"";
    return false;
  }
  return true;
}

std::string SpeechServer::url(const std::string& path) const {
  return listeningScheme + "://127.0.0.1:" + std::to_string(listeningPort) + path;
}

bool SpeechServer::stop() {
  if (child <= 0) return true;
  kill(child, SIGTERM);
  const int status = reap(child, Clock::now() + std::chrono::seconds(15));
  child = -1;
  close(stdoutFd);
  stdoutFd = -1;
  return status == 0;
}

bool groupGone(pid_t pgid) { return killpg(pgid, 0) != 0 && errno == ESRCH; }

}  // namespace e2e
