// Child processes for the end-to-end tests: each in a process group of its
// own, so a test can tell that nothing it started is left running.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct RunResult {
  int exitStatus = -1;  // -1: killed or did not end in time
  pid_t pid = -1;       // also its process group
  std::string out;
  std::string err;
  // Seconds from the start: the last output, on either stream; the end of
  // the process; the signal sent, or -1.
  double lastOutputSeconds = -1;
  double endSeconds = -1;
  double signalSeconds = -1;
  // The start on the wall clock, in seconds since the epoch; and for each
  // read of standard output, the size of `out` after it and its time from
  // the start.
  double startWallSeconds = -1;
  std::vector<std::pair<size_t, double>> outReads;

  // Seconds from the start to when `out` first held its byte at `at`; -1 past the end.
  double secondsAt(size_t at) const;
};

// A signal to the process group (as a terminal sends Ctrl-C) once standard
// output holds `output`.
struct SignalAfter {
  std::string output;
  int signal;
};

// Runs argv to its end (killed after timeoutSeconds) and returns its output.
RunResult run(const std::vector<std::string>& argv, double timeoutSeconds,
              const SignalAfter* signalAfter = nullptr);

// The offline speech services (or another script on the shared serving
// module, which prints "listening on ws://127.0.0.1:PORT", or wss:// when
// given a certificate) on a free loopback port.
class SpeechServer {
 public:
  SpeechServer() = default;
  SpeechServer(const SpeechServer&) = delete;
  SpeechServer& operator=(const SpeechServer&) = delete;
  ~SpeechServer() { stop(); }

  // False with `error` set when the server did not report its port in time.
  // `args` go after "--port 0", e.g. {"--cert", FILE, "--key", FILE}.
  bool start(std::string& error, const char* script = SPEECH_SERVER,
             const std::vector<std::string>& args = {});
  // SIGTERM, then the wait; true when it exited with status 0.
  bool stop();

  int port() const { return listeningPort; }
  pid_t pid() const { return child; }
  // "ws" or "wss", as the server reported.
  const std::string& scheme() const { return listeningScheme; }
  // The URL of `path` ("/v1/ws?") on this server.
  std::string url(const std::string& path) const;

 private:
  pid_t child = -1;
  int listeningPort = 0;
  std::string listeningScheme;
  int stdoutFd = -1;
};

// True when no process of the group `pgid` is left.
bool groupGone(pid_t pgid);

}  // namespace e2e
