// Sessions that fail: no service, a service that fails on purpose, and the
// build's placeholder endpoints. Each names its cause once and closes once.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/demo_run.h"

namespace e2e {
namespace {

// Expects the failure to be reported in full and the normal ending to follow all the same:
// stop_asr is still set, the session still closes once and the host still prints its last line. No
// recognition result may appear.
TEST(DemoHostWithoutService, AServiceNotRunningGivesAnErrorEventAndTheSessionEnds) {
  // A port that was free a moment ago: a server started and stopped.
  int port = 0;
  {
    // The inner scope destroys the server before the demo host runs. Its port is then expected to
    // have no listener, which is what makes the connection refused rather than left unanswered.
    SpeechServer gone;
    std::string error;
    ASSERT_TRUE(gone.start(error)) << error;
    port = gone.port();
    ASSERT_TRUE(gone.stop());
  }
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInit(port),
                         "--start-asr", "{}", "--service-options", phrases()});
  // The expected text ends before the port, which differs from run to run.
  expectOneErrorLine(run, 5, "the asr session failed: cannot connect to ws://127.0.0.1:");
  expectCleanOutput(run);
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  EXPECT_EQ(member(*errors.front(), "service"), "asr");
  EXPECT_NE(member(*errors.front(), "message").find("cannot connect"), std::string::npos)
      << errors.front()->value;
  EXPECT_NE(member(*errors.front(), "message").find("connection refused"), std::string::npos)
      << errors.front()->value;
  EXPECT_EQ(eventsOf(run, "asr_closed").size(), 1u) << run.all();
  EXPECT_NE(run.result.out.find("demo_host: set stop_asr {}"), std::string::npos) << run.all();
  EXPECT_NE(run.result.out.find("demo_host: session ended"), std::string::npos) << run.all();
  EXPECT_TRUE(eventsOf(run, "asr_result").empty()) << run.all();
}

// The session failed: exit 5, one "error" naming the cause, then exactly one

TEST_F(FaultyServiceTest, ASessionThatDidNotEndNormallyReportsItsCauseAndClosesOnce) {
  struct Case {
    const char* path;
    const char* jvmOption;  // or empty
    const char* says;
  };
  const Case cases[] = {
      {"close-1011-after-final", "", "closed the connection with 1011 (faulty) after its final answer"},
      {"close-1002-after-final", "", "closed the connection with 1002 (faulty) after its final answer"},
      {"close-1000-before-final", "", "closed the connection with 1000 (faulty) before its final answer"},
      {"close-1011-before-final", "", "closed the connection with 1011 (faulty) before its final answer"},
      // OkHttp 3 refuses this code as reserved; it is the service's close all the same.
      // How these are named, not their resume: each new connection ends the
      // same way, and the resume's 30 s window ends with the demo host's wait.
      {"close-1012-before-final", "-Dio.zorvan.halvex.reconnectAttempts=0",
       "closed the connection with 1012 before its final answer"},
      {"drop-before-final", "-Dio.zorvan.halvex.reconnectAttempts=0", "lost without a close frame"},
      {"protocol-rsv", "", "the service broke the WebSocket protocol (before its final answer)"},
      {"protocol-masked", "", "the service broke the WebSocket protocol (before its final answer)"},
      {"protocol-close-1005", "", "the service broke the WebSocket protocol (before its final answer)"},
      {"protocol-close-1-byte", "", "the service broke the WebSocket protocol (before its final answer)"},
      {"silent", "-Dio.zorvan.halvex.answerTimeoutSeconds=1", "no answer within 1 s"},
      {"huge", "", "an incoming message of more than 1048576 bytes"},
      {"endless-fragments", "", "an incoming message of more than 1048576 bytes"},
      // Not open yet, so every frame waits.
      {"no-upgrade", "-Dio.zorvan.halvex.maxQueuedAudioSeconds=1", "more than 1 s of audio waiting to be sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args{"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(at(c.path)),
                                  "--start-asr", "{}"};
    if (*c.jvmOption != '\0') args.insert(args.end(), {"--jvm-option", c.jvmOption});
    expectFailedSession(runDemo(args), "asr", c.says);
  }
}

// The counterpart of the failures above: exit 0, no error event and one asr_closed that carries
// the close code. The codes are written with six decimals because member() formats numbers as
// doubles. 1005 is the code WebSocket reserves for a close frame that brought none.
TEST_F(FaultyServiceTest, AfterTheFinalAnswerGoingAwayOrACloseWithoutCodeIsANormalEnd) {
  struct Case {
    const char* path;
    const char* code;
  };
  const Case cases[] = {
      {"close-1000-after-final", "1000.000000"},
      {"close-1001-after-final", "1001.000000"},
      {"empty-close-after-final", "1005.000000"},
      // Relayed with U+FFFD: the layer cannot refuse it.
      {"bad-utf8-then-final", "1000.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(at(c.path)),
                           "--start-asr", "{}"});
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);
    EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
    std::vector<const Event*> closed = eventsOf(run, "asr_closed");
    ASSERT_EQ(closed.size(), 1u) << run.all();
    EXPECT_EQ(member(*closed.front(), "code"), c.code) << closed.front()->value;
    std::vector<const Event*> results = eventsOf(run, "asr_result");
    // The assertion guards back() on an empty list. Partial results may come first; only the last
    // one has to be final.
    ASSERT_FALSE(results.empty()) << run.all();
    EXPECT_EQ(member(*results.back(), "type"), "final");
  }
}

// The dropped connection would count as a failure by itself, so this checks that it adds no second
// error once the service has reported its own.
TEST_F(FaultyServiceTest, AServicesOwnErrorIsTheOneErrorOfItsSession) {
  // The service names the cause, then drops the connection.
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr",
                         asrInitAt(at("error-then-drop")), "--start-asr", "{}"});
  expectOneErrorLine(run, 5, "the asr session failed: decoder crashed [exit 5]");
  expectCleanOutput(run);
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  // Compared whole, not searched: the service's text has to arrive with nothing added.
  EXPECT_EQ(member(*errors.front(), "message"), "decoder crashed");
  ASSERT_EQ(eventsOf(run, "asr_closed").size(), 1u) << run.all();
  EXPECT_EQ(run.events.back().key, "asr_closed");
}

TEST_F(FaultyServiceTest, AServiceErrorWithANumberPastADoublesRangeIsStillItsError) {
  // Valid JSON, which the demo host cannot read whole; then a normal close
  // with no final answer, which would be the layer's own error.
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr",
                         asrInitAt(at("text-huge-number-error")), "--start-asr", "{}"});
  expectOneErrorLine(run, 5, "overloaded");
  expectCleanOutput(run);
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  EXPECT_NE(errors.front()->value.find("\"message\":\"overloaded\""), std::string::npos) << run.all();
  for (const Event* result : eventsOf(run, "asr_result")) {
    EXPECT_EQ(result->value.find("overloaded"), std::string::npos) << run.all();
  }
  ASSERT_EQ(eventsOf(run, "asr_closed").size(), 1u) << run.all();
  EXPECT_EQ(run.events.back().key, "asr_closed");
}

TEST_F(FaultyServiceTest, TheExitLineNamesTheFirstOfTheServicesErrorsCutBeforeAWholeCharacter) {
  // The line holds 400 bytes of a cause; the 398th to 401st are one character.
  const std::string cut = std::string(397, 'x') + "\xE2\x80\xA6";  // "…"
  struct Case {
    const char* path;
    size_t errors;
    std::string says;
    const char* never;
  };
  const Case cases[] = {
      {"two-errors-then-drop", 2, "the asr session failed: the first error [exit 5]", "the second error"},
      {"long-error-then-drop", 1, "the asr session failed: " + cut + " [exit 5]", "\xF0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(at(c.path)),
                           "--start-asr", "{}"});
    expectOneErrorLine(run, 5, c.says);
    EXPECT_EQ(run.result.err.find(c.never), std::string::npos) << run.result.err;
    expectCleanOutput(run);
    EXPECT_EQ(eventsOf(run, "error").size(), c.errors) << run.all();
    ASSERT_EQ(eventsOf(run, "asr_closed").size(), 1u) << run.all();
  }
}

TEST_F(FaultyServiceTest, AFinalAnswerAndANormalCloseWhileTheAudioStreamsStillFailTheSession) {
  const std::string wav = silence("final-early.wav", 20);
  // In real time, so the close comes while there is audio left to stream.
  DemoRun run = runDemo({"--wav", wav, "--init-asr", asrInitAt(at("final-during-audio")), "--start-asr", "{}"},
                        Pace::kRealTime);
  std::remove(wav.c_str());
  // A final before the end marker answers an utterance, not the session:
  // the close after it is no normal end, and a retry cannot help.
  expectOneErrorLine(run, 5, "the asr session failed: the service closed the connection with 1000 (done) before "
                             "its final answer");
  expectCleanOutput(run);
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  EXPECT_EQ(member(*errors.front(), "cause"), "closed") << run.all();
  EXPECT_TRUE(eventsOf(run, "asr_connection").empty()) << run.all();
  std::vector<const Event*> results = eventsOf(run, "asr_result");
  ASSERT_FALSE(results.empty()) << run.all();
  EXPECT_EQ(member(*results.back(), "type"), "final");
  EXPECT_NE(run.result.out.find("of 20.00 s of audio; streaming stopped"), std::string::npos) << run.all();
}

TEST_F(FaultyServiceTest, TheAnswerClockStartsWhenTheEndMarkerLeavesAndEachMessageRestartsIt) {
  // Against a clock of 1 s: an upgrade answered after 2 s holds the end
  // marker back that long, and partial results every 0.3 s for 2.4 s keep
  // the session alive.
  for (const char* path : {"slow-upgrade", "talkative"}) {
    SCOPED_TRACE(path);
    DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(at(path)),
                           "--start-asr", "{}", "--jvm-option", "-Dio.zorvan.halvex.answerTimeoutSeconds=1"});
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);
    EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
    std::vector<const Event*> results = eventsOf(run, "asr_result");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(member(*results.back(), "type"), "final");
  }
}

// Checks that each way of not getting a connection has its own wording, after the URL that was
// tried.
TEST_F(FaultyServiceTest, AConnectFailureNamesItsCause) {
  int gonePort = 0;
  {
    // A second server is needed for the refused port, since the fixture's own must keep running
    // for the upgrade and TLS rows.
    SpeechServer gone;
    std::string error;
    ASSERT_TRUE(gone.start(error, FAULTY_SERVER)) << error;
    gonePort = gone.port();
    ASSERT_TRUE(gone.stop());
  }
  struct Case {
    const char* name;
    // A std::string, not a const char*, because some URLs are put together at run time and the row
    // has to own them.
    std::string url;
    const char* jvmOption;
    const char* says;
  };
  const Case cases[] = {
      {"refused", "ws://127.0.0.1:" + std::to_string(gonePort) + "/v1/ws?", "", "connection refused"},
      // A name the hosts file does not know: no resolver of the system runs.
      {"unknown host", "ws://speech.unknown.test/v1/ws?", "", "unknown host"},
      {"no answer to the upgrade", at("no-upgrade"), "-Dio.zorvan.halvex.connectTimeoutSeconds=1", "timed out"},
      {"TLS to a plain service", "wss://127.0.0.1:" + std::to_string(server.port()) + "/v1/ws?", "", "TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(c.url),
                                  "--start-asr", "{}"};
    if (*c.jvmOption != '\0') args.insert(args.end(), {"--jvm-option", c.jvmOption});
    DemoRun run = runDemo(args);
    expectFailedSession(run, "asr", std::string("cannot connect to ") + c.url + ": " + c.says);
  }
}

TEST_F(FaultyServiceTest, ASessionThatEndsWhileTheAudioStreamsStopsTheStreamAtOnce) {
  // Long enough to tell an early stop from a finished stream: at real-time pace the whole file
  // would take 20 s, and the test demands a stop before 10 s. Both rows stream this one file, so
  // it is removed only after the loop.
  const std::string wav = silence("long.wav", 20);
  struct Case {
    const char* name;
    std::string url;
    const char* says;
  };
  const Case cases[] = {
      {"closed by the service", at("closed-during-audio"),
       "the service closed the connection with 1011 (faulty) before its final answer"},
      {"never connected", "ws://127.0.0.1:1/v1/ws?", "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In real time, so the end comes while there is audio left to stream.
    DemoRun run = runDemo({"--wav", wav, "--init-asr", asrInitAt(c.url), "--start-asr", "{}"}, Pace::kRealTime);
    expectFailedSession(run, "asr", c.says);
    // Shows that the host had the full length before it, so the early stop below is not due to a
    // short file.
    EXPECT_DOUBLE_EQ(run.audioSeconds, 20.0);
    const std::string stopped = "demo_host: the session ended after ";
    const size_t at = run.result.out.find(stopped);
    EXPECT_NE(at, std::string::npos) << run.all();
    // Without this guard a missing line would make at + stopped.size() wrap round, and a number
    // would be read from near the start of the output.
    if (at != std::string::npos) {
      EXPECT_LT(std::stod(run.result.out.substr(at + stopped.size())), 10.0) << run.all();
    }
    EXPECT_NE(run.result.out.find("of 20.00 s of audio; streaming stopped"), std::string::npos) << run.all();
    // Stopped all the same, once the stream has stopped. The closing event may
    // come before or after the stop: the stream ends on the error event.
    const size_t stop = run.result.out.find("demo_host: set stop_asr {}");
    // Checked before the order, because npos is the largest size_t and would pass the comparison
    // below.
    EXPECT_NE(stop, std::string::npos) << run.all();
    EXPECT_GT(stop, at) << run.all();
  }
  std::remove(wav.c_str());
}

// The host's wait of 1 s must stay shorter than the layer's answer timeout of 3 s. The other way
// round, the layer would report the silent service first and the run would end with exit 5 and an
// asr_closed event, not with exit 6.
TEST_F(FaultyServiceTest, NoEndEventInTimeNamesTheEventWaitedFor) {
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(at("silent")),
                         "--start-asr", "{}", "--wait", "1", "--jvm-option",
                         "-Dio.zorvan.halvex.answerTimeoutSeconds=3"});
  expectOneErrorLine(run, 6, "no asr_closed within 1 s after stop_asr [exit 6]");
  EXPECT_TRUE(eventsOf(run, "asr_closed").empty()) << run.all();
}

TEST_F(FaultyServiceTest, AnAnswerTooDeepToParseIsShownWithItsSecretsMasked) {
  // The service echoes the options it was sent, the appkey among them.
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(at("deep-final")),
                         "--start-asr", "{}"});
  EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
  expectCleanOutput(run);
  std::vector<const Event*> results = eventsOf(run, "asr_result");
  ASSERT_EQ(results.size(), 2u) << run.result.err;
  // Examined as text, not with member(), which would have to parse the 50000 nested arrays.
  const std::string& deep = results.back()->value;
  EXPECT_EQ(deep.rfind("{\"type\":\"final\",\"text\":\"deep\"", 0), 0u) << deep.substr(0, 200);
  EXPECT_NE(deep.find("\"appkey\":\"****\""), std::string::npos) << deep.substr(0, 400);
  // All 100000 brackets must be there in one piece, so the value was neither cut nor rebuilt on
  // its way to the output.
  EXPECT_NE(deep.find(std::string(50000, '[') + std::string(50000, ']')), std::string::npos);
}

TEST(DemoHostPlaceholders, TheBuildsPlaceholderEndpointsFailAtOnceNamingTheOptionsToSet) {
  // No "host": the plug-in's defaults, under .invalid until the build sets them.
  DemoRun asr = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr",
                         std::string("{\"appkey\":\"") + kAppkey + "\",\"secret\":\"" + kSecret + "\"}",
                         "--start-asr", "{}"});
  // The same text is expected in all three runs, whether the name comes from the defaults or from
  // the test, and for both services.
  expectFailedSession(asr, "asr", "asr.speech.invalid is a placeholder");
  std::vector<const Event*> errors = eventsOf(asr, "error");
  ASSERT_EQ(errors.size(), 1u);
  for (const char* option : {"HALVEX_ASR_HOST", "HALVEX_EVAL_HOST"}) {
    EXPECT_NE(errors.front()->value.find(option), std::string::npos) << errors.front()->value;
  }
  // The hosts file of runDemo knows only localhost, so a lookup of this name would have ended in
  // "unknown host".
  EXPECT_EQ(errors.front()->value.find("unknown host"), std::string::npos) << "no lookup was made";

  // A placeholder name that would resolve, to a running service: the
  // session still fails, so its name was never looked up.
  SpeechServer server;
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  const std::string hosts = ::testing::TempDir() + "halvex_e2e_placeholder_hosts";
  // The temporary stream is closed, and the file complete, before the demo host starts.
  std::ofstream(hosts) << "127.0.0.1 localhost asr.speech.invalid\n";
  // This hosts file option comes after the one runDemo puts first, and the test relies on the
  // later one taking effect. With the name resolvable and a server on that port, a session that
  // did look it up could connect and would not fail this way.
  DemoRun resolvable = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr",
                                asrInitAt("ws://asr.speech.invalid:" + std::to_string(server.port()) + "/v1/ws?"),
                                "--start-asr", "{}", "--jvm-option", "-Djdk.net.hosts.file=" + hosts});
  expectFailedSession(resolvable, "asr", "asr.speech.invalid is a placeholder");
  std::remove(hosts.c_str());

  // The eval service takes its appkey with the start parameters, so the check for leaked
  // credentials covers that route too.
  DemoRun eval = runDemo({"--wav", sample("sentence2-16k.wav"), "--init-eval", "{}", "--start-eval",
                          std::string("{\"appkey\":\"") + kAppkey + "\",\"displayText\":\"x\",\"eof\":\"\"}"});
  expectFailedSession(eval, "eval", "eval.speech.invalid is a placeholder");
}

}  // namespace
}  // namespace e2e
