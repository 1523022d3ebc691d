// Child processes for the end-to-end tests: each in a process group of its
// own, so a test can tell that nothing it started is left running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  int exitStatus = -1;  // -1: killed or did not end in time
  pid_t pid = -1;       // also its process group
  std::string out;
  std::string err;
};

// Runs argv to its end (killed after timeoutSeconds) and returns its output.
RunResult run(const std::vector<std::string>& argv, double timeoutSeconds);

// The offline speech services (or another script that prints
// "listening on ws://127.0.0.1:PORT") on a free loopback port.
class SpeechServer {
 public:
  SpeechServer() = default;
  SpeechServer(const SpeechServer&) = delete;
  SpeechServer& operator=(const SpeechServer&) = delete;
  ~SpeechServer() { stop(); }

  // False with `error` set when the server did not report its port in time.
  bool start(std::string& error, const char* script = SPEECH_SERVER);
  // SIGTERM, then the wait; true when it exited with status 0.
  bool stop();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int stdoutFd = -1;
};

// True when no process of the group `pgid` is left.
bool groupGone(pid_t pgid);

}  // namespace e2e
