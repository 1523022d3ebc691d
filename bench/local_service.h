// A local speech service for the benchmarks that need one: a Python script
// run as a child of the benchmark, on a free port of 127.0.0.1. The script
// prints "listening on ws://127.0.0.1:PORT" once it listens, and ends on
// SIGTERM or when its parent goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace halvex_bench {

class LocalService {
 public:
  LocalService() = default;
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;
  ~LocalService() { stop(); }

  // Runs `python3 script --port 0`. False with `error` set when it did not
  // report its port within `timeoutSeconds`; it is stopped then.
  bool start(const std::string& python, const std::string& script, double timeoutSeconds,
             std::string& error);
  // SIGTERM, then SIGKILL if it has not ended within two seconds.
  void stop();

  bool running() const { return pid > 0; }
  int port() const { return listeningPort; }

 private:
  pid_t pid = -1;
  int output = -1;  // its stdout, kept open so that a late line never breaks its pipe
  int listeningPort = 0;
};

}  // namespace halvex_bench
