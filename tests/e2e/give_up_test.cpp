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

TEST_F(FaultyServiceTest, AProcessThatGivesUpEndsWithinMomentsOfItsLastLine) {
  const std::string sentence = sample("sentence1-16k.wav");
  const std::string longSilence = silence("give_up.wav", 20);
  // Neither timer of the layer ends these sessions first.
  const std::vector<std::string> patientLayer{"--jvm-option", "-Dio.zorvan.halvex.answerTimeoutSeconds=120",
                                              "--jvm-option", "-Dio.zorvan.halvex.connectTimeoutSeconds=120"};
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
  };
  const Case cases[] = {
      {"--wait expired against a silent service", "silent", sentence, {"--wait", "1"}, Pace::kFast, nullptr, 0, 6,
       "no asr_closed within 1 s after stop_asr"},
      {"a service that never answers the upgrade", "no-upgrade", sentence, {"--wait", "1"}, Pace::kFast, nullptr, 0,
       6, "no asr_closed within 1 s after stop_asr"},
      {"Ctrl-C during a real-time session", "silent", longSilence, {}, Pace::kRealTime, "[", SIGINT, 130,
       "interrupted by SIGINT (Ctrl-C) during the asr session"},
      {"SIGTERM during a real-time session", "silent", longSilence, {}, Pace::kRealTime, "[", SIGTERM, 143,
       "interrupted by SIGTERM during the asr session"},
      {"Ctrl-C while waiting for the end", "silent", sentence, {"--wait", "60"}, Pace::kFast,
       "demo_host: set stop_asr", SIGINT, 130, "interrupted by SIGINT (Ctrl-C) at the end of the asr session"},
      {"Ctrl-C before the upgrade is answered", "no-upgrade", longSilence, {}, Pace::kRealTime,
       "demo_host: streaming", SIGINT, 130, "interrupted by SIGINT (Ctrl-C) during the asr session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--wav", c.wav, "--init-asr", asrInitAt(at(c.path)), "--start-asr", "{}"};
    args.insert(args.end(), patientLayer.begin(), patientLayer.end());
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The first event line ("[") shows the session open.
    const SignalAfter signal{c.signalAfter ? c.signalAfter : "", c.signal};
    DemoRun run = runDemo(args, c.pace, c.signalAfter ? &signal : nullptr);
    expectOneErrorLine(run, c.status, c.says);
    expectCleanOutput(run);
    EXPECT_LT(run.result.endSeconds - run.result.lastOutputSeconds, kEndBound) << run.all();
    if (c.signalAfter) {
      ASSERT_GE(run.result.signalSeconds, 0) << run.all();
      EXPECT_LT(run.result.endSeconds - run.result.signalSeconds, kEndBound) << run.all();
      // Streaming stops at the signal, long before the audio is over.
      EXPECT_EQ(run.result.out.find("demo_host: session ended"), std::string::npos) << run.all();
    }
  }
  std::remove(longSilence.c_str());
}

}  // namespace
}  // namespace e2e
