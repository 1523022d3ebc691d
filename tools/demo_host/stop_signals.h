// Ctrl-C (SIGINT) and SIGTERM, taken by a thread of the demo host's own, so
// that a stop ends the session and the process the demo host's way: the last
// line, the sessions cancelled, exit status 128 + the signal's number.
#pragma once

#include <functional>

namespace demo {

// [main thread, before any other thread starts] Blocks both signals in this
// thread, and so in every thread started after it. The Java VM leaves them
// blocked only with -Xrs, which the demo host passes.
void blockStopSignals();

// [main thread] Starts the thread that takes them: the first calls `onStop`
// there with the signal's number; a second one ends the process at once
// with 128 + its number.
void watchStopSignals(std::function<void(int)> onStop);

// "SIGINT (Ctrl-C)" or "SIGTERM".
const char* stopSignalName(int signal);

}  // namespace demo
