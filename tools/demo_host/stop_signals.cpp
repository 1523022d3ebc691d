/*
 * Blocks SIGINT and SIGTERM and has one detached thread collect them with sigwait, so the stop
 * callback runs as ordinary code and not inside a signal handler.
 */
#include "tools/demo_host/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace demo {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(std::function<void(int)> onStop) {
  // Detached: it waits for as long as the process runs.
  std::thread([onStop = std::move(onStop)] {
    const sigset_t set = stopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    onStop(signal);
    while (sigwait(&set, &signal) != 0) {
    }
    // _Exit runs no destructors or atexit handlers and need not flush streams, hence the flush
    // first. SIGINT is 2, giving status 130.
    std::fflush(stdout);
    std::_Exit(128 + signal);
  }).detach();
}

const char* stopSignalName(int signal) { return signal == SIGINT ? "SIGINT (Ctrl-C)" : "SIGTERM"; }

}  // namespace demo
