// The demo host gives up on a session (its --wait expired, a signal, a
// service that never answers) and is gone moments after its last line, with
// nothing of it left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/demo_run.h"

namespace e2e {
namespace {

// Generous for a loaded machine; the demo host allows itself 1 s.
constexpr double kEndBound = 3;

// The VM logs its heap as it ends: only when DestroyJavaVM ran to its end,
// that is when no thread of a session was left to keep the VM alive.
constexpr const char* kVmEndedLog = "-Xlog:gc+heap+exit";
constexpr const char* kVmEnded = "[gc,heap,exit] Heap";

TEST_F(FaultyServiceTest, AProcessThatGivesUpEndsWithinMomentsOfItsLastLine) {
  const std::string sentence = sample("sentence1-16k.wav");
  const std::string longSilence = silence("give_up.wav", 20);
  // Neither timer of the layer ends these sessions first.
  const std::vector<std::string> patientLayer{"--jvm-option", "-Dio.zorvan.halvex.answerTimeoutSeconds=120",
                                              "--jvm-option", "-Dio.zorvan.halvex.connectTimeoutSeconds=120",
                                              "--jvm-option", kVmEndedLog};
  // A layer without cancelSessions whose session thread never ends: only
  // the demo host's exit deadline ends the process.
  const std::vector<std::string> withoutCancel{"--class-path", WITHOUT_CANCEL_CLASS_PATH};
  struct Case {
    const char* name;
    const char* path;
    std::string wav;
    std::vector<std::string> options;
    Pace pace;
    const char* signalAfter;  // or null: no signal
    int signal;
    int status;
    const char* says;
    bool cancels;  // the reference layer, whose sessions the demo host cancels
    double again;  // a second signal this long after the first, or -1
  };
  const Case cases[] = {
      {"--wait expired against a silent service", "silent", sentence, {"--wait", "1"}, Pace::kFast, nullptr, 0, 6,
       "no asr_closed within 1 s after stop_asr", true, -1},
      {"a service that never answers the upgrade", "no-upgrade", sentence, {"--wait", "1"}, Pace::kFast, nullptr, 0,
       6, "no asr_closed within 1 s after stop_asr", true, -1},
      {"Ctrl-C during a real-time session", "silent", longSilence, {}, Pace::kRealTime, "[", SIGINT, 130,
       "interrupted by SIGINT (Ctrl-C) during the asr session", true, -1},
      {"SIGTERM during a real-time session", "silent", longSilence, {}, Pace::kRealTime, "[", SIGTERM, 143,
       "interrupted by SIGTERM during the asr session", true, -1},
      {"Ctrl-C while waiting for the end", "silent", sentence, {"--wait", "60"}, Pace::kFast,
       "demo_host: set stop_asr", SIGINT, 130, "interrupted by SIGINT (Ctrl-C) at the end of the asr session", true,
       -1},
      {"Ctrl-C before the upgrade is answered", "no-upgrade", longSilence, {}, Pace::kRealTime,
       "demo_host: streaming", SIGINT, 130, "interrupted by SIGINT (Ctrl-C) during the asr session", true, -1},
      {"--wait expired, a layer without cancelSessions", "silent", sentence, {"--wait", "1"}, Pace::kFast, nullptr,
       0, 6, "no asr_closed within 1 s after stop_asr", false, -1},
      {"Ctrl-C during a real-time session, a layer without cancelSessions", "silent", longSilence, {},
       Pace::kRealTime, "demo_host: streaming", SIGINT, 130, "interrupted by SIGINT (Ctrl-C) during the asr session",
       false, -1},
      // The second comes while the process waits for its deadline.
      {"Ctrl-C twice, the second while ending", "silent", sentence, {"--wait", "60"}, Pace::kFast,
       "demo_host: set stop_asr", SIGINT, 130, "interrupted by SIGINT (Ctrl-C) at the end of the asr session",
       false, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--wav", c.wav, "--init-asr", asrInitAt(at(c.path)), "--start-asr", "{}"};
    args.insert(args.end(), patientLayer.begin(), patientLayer.end());
    if (!c.cancels) args.insert(args.end(), withoutCancel.begin(), withoutCancel.end());
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The first event line ("[") shows the session open.
    const SignalAfter signal{c.signalAfter ? c.signalAfter : "", c.signal, c.again};
    DemoRun run = runDemo(args, c.pace, c.signalAfter ? &signal : nullptr);
    expectOneErrorLine(run, c.status, c.says);
    expectCleanOutput(run);
    EXPECT_LT(run.result.endSeconds - run.result.lastOutputSeconds, kEndBound) << run.all();
    // The sessions were cancelled, so the VM ended; without cancelSessions
    // the session's thread held it until the deadline.
    EXPECT_EQ(run.result.out.find(kVmEnded) != std::string::npos, c.cancels) << run.all();
    EXPECT_EQ(run.result.out.find(" has no cancelSessions(String)") != std::string::npos, !c.cancels)
        << run.all();
    if (c.signalAfter) {
      ASSERT_GE(run.result.signalSeconds, 0) << run.all();
      EXPECT_LT(run.result.endSeconds - run.result.signalSeconds, kEndBound) << run.all();
      // Streaming stops at the signal, long before the audio is over, and
      // the signal's line alone says so.
      EXPECT_EQ(run.result.out.find("demo_host: session ended"), std::string::npos) << run.all();
      EXPECT_EQ(run.result.out.find("streaming stopped"), std::string::npos) << run.all();
    }
    if (c.again >= 0) {
      ASSERT_GE(run.result.againSeconds, 0) << run.all();
      EXPECT_LT(run.result.endSeconds - run.result.againSeconds, kEndBound) << run.all();
    }
  }
  std::remove(longSilence.c_str());
}

}  // namespace
}  // namespace e2e
