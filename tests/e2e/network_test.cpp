// The Java layer over a bad network: the demo host talks to a service
// through fault_proxy.py, which stalls, drops, slows or delays the link. A
// dead link ends the session within seconds and says so, a slow link is
// named as slow, and a slow but working link passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/demo_run.h"

namespace e2e {
namespace {

// A service, and the proxy in front of it.
class NetworkTest : public ::testing::Test {
 protected:
  // Starts `script` and the proxy to it with `proxyArgs`; returns the URL
  // of `path` through the proxy.
  std::string through(const char* script, const std::vector<std::string>& proxyArgs, const std::string& path) {
    std::string error;
    EXPECT_TRUE(service.start(error, script)) << error;
    std::vector<std::string> args{"--to", std::to_string(service.port()), "--log", faultLog};
    args.insert(args.end(), proxyArgs.begin(), proxyArgs.end());
    EXPECT_TRUE(proxy.start(error, FAULT_PROXY, args)) << error;
    return "ws://127.0.0.1:" + std::to_string(proxy.port()) + path;
  }

  // When the proxy's fault began, in seconds since the epoch; -1 for none.
  double faultTime() const {
    std::ifstream in(faultLog);
    std::string word;
    double at = -1;
    in >> word >> at;
    return word == "fault" ? at : -1;
  }

  void TearDown() override {
    // The proxy first: a stalled link would hold the service's close up.
    EXPECT_TRUE(proxy.stop());
    service.stop();
    std::remove(faultLog.c_str());
  }

  const std::string faultLog = tempPath("fault.log");
  SpeechServer service;
  SpeechServer proxy;
};

struct DeadLinkCase {
  const char* name;
  const char* mode;
  bool streaming;  // the fault while the audio streams, else after the end marker
  const char* path;
  const char* jvmOption;  // or empty
  const char* says;
  const char* jvmOption2 = "";  // or empty
};

void PrintTo(const DeadLinkCase& c, std::ostream* os) { *os << c.name; }

class DeadLinkTest : public NetworkTest, public ::testing::WithParamInterface<DeadLinkCase> {};

TEST_P(DeadLinkTest, EndsTheSessionWithinSecondsNamingTheDeadLink) {
  const DeadLinkCase& c = GetParam();
  // While streaming: 20 s in real time, the fault 3 s in. After the end
  // marker: a short sentence as fast as it goes, to a service that never
  // answers, or never closes after its answer (the answer clock would take
  // 20 s), the fault 2 s in.
  const std::string wav = c.streaming ? silence("dead_link.wav", 20) : sample("sentence1-16k.wav");
  const std::string url = through(FAULTY_SERVER, {"--mode", c.mode, "--after", c.streaming ? "3" : "2"}, c.path);
  // The verdict itself: no new connection after it (ReconnectTest and the
  // resume tests take it from there).
  std::vector<std::string> args{"--wav", wav, "--init-asr", asrInitAt(url), "--start-asr", "{}",
                                "--jvm-option", "-Dio.zorvan.halvex.reconnectAttempts=0"};
  if (*c.jvmOption != '\0') args.insert(args.end(), {"--jvm-option", c.jvmOption});
  if (*c.jvmOption2 != '\0') args.insert(args.end(), {"--jvm-option", c.jvmOption2});
  DemoRun run = runDemo(args, c.streaming ? Pace::kRealTime : Pace::kFast);
  expectFailedSession(run, "asr", c.says);
  const double fault = faultTime();
  ASSERT_GT(fault, 0) << "the proxy logged no fault";
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u);
  const size_t line = run.result.out.find("] error ");
  ASSERT_NE(line, std::string::npos);
  const double toEnd = run.result.startWallSeconds + run.result.secondsAt(line) - fault;
  // Into the test's log, for the figures; the goal is 10 s, checked with slack.
  std::cout << "fault to end, " << c.name << ": " << toEnd << " s: " << member(*errors.front(), "message")
            << std::endl;
  EXPECT_LT(toEnd, 15.0) << run.all();
  if (c.streaming) {
    EXPECT_NE(run.result.out.find("streaming stopped"), std::string::npos) << run.all();
    std::remove(wav.c_str());
  }
}

// Either of the layer's two watches may see a stall first: the ping that
// gets no pong, or the write that waits for room. Both say the link is dead.
INSTANTIATE_TEST_SUITE_P(
    Faults, DeadLinkTest,
    ::testing::Values(
        DeadLinkCase{"StallWhileStreaming", "stall", true, "/silent", "", "the link is dead"},
        DeadLinkCase{"ServiceStopsReadingWhileStreaming", "stop-reading", true, "/silent", "", "the link is dead"},
        DeadLinkCase{"DroppedWhileStreaming", "drop", true, "/silent", "", "the service stopped answering pings"},
        // The write that waits for room alone, with the old small buffer: the
        // default one takes some 12 s of audio before a write waits.
        DeadLinkCase{"StallWhileStreamingWithoutPings", "stall", true, "/silent", "-Dio.zorvan.halvex.pingIntervalSeconds=0",
                     "audio stopped leaving the device", "-Dio.zorvan.halvex.sendBufferBytes=65536"},
        DeadLinkCase{"StallAfterTheEndMarker", "stall", false, "/silent", "", "the service stopped answering pings"},
        DeadLinkCase{"DroppedAfterTheEndMarker", "drop", false, "/silent", "", "the service stopped answering pings"},
        DeadLinkCase{"ServiceStopsReadingAfterTheEndMarker", "stop-reading", false, "/silent", "",
                     "the service stopped answering pings"},
        DeadLinkCase{"StallBeforeTheClose", "stall", false, "/final-then-silent", "",
                     "the service stopped answering pings"}),
    [](const ::testing::TestParamInfo<DeadLinkCase>& info) { return std::string(info.param.name); });

TEST_F(NetworkTest, ALinkTooSlowForTheAudioIsNamedAsSlow) {
  // A quarter and a half of what 16 kHz audio needs (32 kB/s); fast, which
  // keeps no more ahead than has really left, so the audio comes in real
  // time and what the link cannot take piles up. With the bound on held
  // audio at 10 s, it is passed after 13 s and 20 s, unless one step of the
  // full send buffer takes longer than a write may wait before that. Either
  // way the error names the slow link, never a missing answer.
  struct Case {
    const char* rate;
    const char* writeWait;
    const char* pings;
    const char* says;
  };
  const Case cases[] = {
      {"8000", "-Dio.zorvan.halvex.maxWriteWaitSeconds=3", "-Dio.zorvan.halvex.pingIntervalSeconds=4",
       "too slow for the audio"},
      // The bound on held audio alone: a ping behind a full send buffer on
      // this link may wait its 4 s too, and would name the slow link first.
      {"16000", "-Dio.zorvan.halvex.maxWriteWaitSeconds=60", "-Dio.zorvan.halvex.pingIntervalSeconds=0",
       "more than 10 s of audio waiting to be sent: the link is too slow for the audio"},
  };
  const std::string wav = silence("slow_link.wav", 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string url = through(FAULTY_SERVER, {"--rate", c.rate}, "/talkative");
    DemoRun run = runDemo({"--wav", wav, "--init-asr", asrInitAt(url), "--start-asr", "{}", "--jvm-option",
                           "-Dio.zorvan.halvex.maxQueuedAudioSeconds=10", "--jvm-option", c.writeWait,
                           "--jvm-option", c.pings});
    expectFailedSession(run, "asr", c.says);
    std::vector<const Event*> errors = eventsOf(run, "error");
    ASSERT_EQ(errors.size(), 1u);
    std::cout << "slow link, " << c.rate << " B/s: ended after "
              << run.result.secondsAt(run.result.out.find("] error ")) << " s: " << member(*errors.front(), "message")
              << std::endl;
    EXPECT_EQ(member(*errors.front(), "message").find("no answer"), std::string::npos);
    EXPECT_TRUE(proxy.stop());
    service.stop();
  }
  std::remove(wav.c_str());
}

TEST_F(NetworkTest, ThreeHundredMillisecondsOfLatencyEachWayPass) {
  const std::string url = through(SPEECH_SERVER, {"--latency", "300"}, "/v1/ws?");
  for (Pace pace : {Pace::kFast, Pace::kRealTime}) {
    SCOPED_TRACE(pace == Pace::kFast ? "fast" : "real time");
    DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(url), "--start-asr",
                           "{\"lang\":\"en\",\"sample\":\"16k\"}", "--service-options", phrases()},
                          pace);
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);
    EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
    std::vector<const Event*> results = eventsOf(run, "asr_result");
    ASSERT_FALSE(results.empty()) << run.all();
    EXPECT_EQ(member(*results.back(), "type"), "final");
    EXPECT_EQ(member(*results.back(), "text"), sentences().front());
  }
}

}  // namespace
}  // namespace e2e
