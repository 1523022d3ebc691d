// The Java layer over links made as a phone's network behaves: long round
// trips, random loss, a real bottleneck, a blackout. Each link is two network
// namespaces of this machine joined through Debian's wirefilter, with
// nftables rules for loss and drops (shaped_link.py); the demo host runs in
// one, the speech service in the other, and the kernel's TCP at both ends
// meets the link as it is. The fault proxy cannot play these links: it ends
// the client's TCP at itself, so the client's socket never sees the round
// trip, the window or a lost segment.
//
// Addresses: both sides speak 127.0.0.1 only, as every other test does. The
// service binds it in its namespace; in the client's, a policy rule sends TCP
// to 127.0.0.1:PORT across the link. The only other addresses are the two
// tap devices' link-local ones, which exist only inside these namespaces, so
// nothing leaves the machine and nothing names another host.
//
// Needs root, network namespaces, tap devices, vde2 and nftables; each test
// skips with the reason where the link cannot be made.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/demo_run.h"
#include "tests/e2e/test_ca.h"

namespace e2e {
namespace {

constexpr const char* kUnavailable = "unavailable: ";
// Long enough for TCP to open its window on a 3 s round trip and for a
// verdict from a window of seconds; short enough for the suite.
constexpr double kRecordingSeconds = 12;

// The first sample sentence a second in, then silence, `seconds` long.
std::string paddedSentence(const std::string& name, double seconds) {
  std::ifstream in(sample("sentence1-16k.wav"), std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The chunks after the 12-byte RIFF header, up to "data".
  size_t at = 12;
  while (at + 8 <= wav.size() && wav.compare(at, 4, "data") != 0) {
    at += 8 + (static_cast<unsigned char>(wav[at + 4]) | static_cast<unsigned char>(wav[at + 5]) << 8 |
               static_cast<unsigned char>(wav[at + 6]) << 16 | static_cast<unsigned char>(wav[at + 7]) << 24);
  }
  if (at + 8 > wav.size()) return "";
  std::string pcm(32000, '\0');
  pcm += wav.substr(at + 8);
  pcm.resize(static_cast<size_t>(seconds * 16000) * 2, '\0');
  return writeFile(name, wavHeader(16000, static_cast<uint32_t>(pcm.size())) + pcm);
}

// One link, with the speech service (or another script on the serving
// module) behind it.
class Link {
 public:
  // False with `skip` set where this machine cannot make the link, or with
  // `error` set when it failed.
  bool start(const std::vector<std::string>& shape, const std::vector<std::string>& serviceArgs,
             std::string& skip, std::string& error, const char* script = SPEECH_SERVER) {
    if (*IP_COMMAND == '\0') {
      skip = "no ip command here (Debian: iproute2)";
      return false;
    }
    std::vector<std::string> args(shape);
    args.insert(args.end(), {"--log", log, "--", script});
    args.insert(args.end(), serviceArgs.begin(), serviceArgs.end());
    if (service.start(error, SHAPED_LINK, args)) return true;
    const size_t reason = error.find(kUnavailable);
    if (reason != std::string::npos) {
      skip = "the link cannot be made here: " + error.substr(reason + std::string(kUnavailable).size());
      while (!skip.empty() && (skip.back() == '"' || skip.back() == '\n')) skip.pop_back();
      error.clear();
    }
    service.stop();
    return false;
  }

  // The URL of `path` as the client's namespace sees it.
  std::string url(const std::string& path) const { return service.url(path); }

  // What runs a program in the client's namespace.
  std::vector<std::string> launcher() const {
    return {IP_COMMAND, "netns", "exec", "hxlink-" + std::to_string(service.pid()) + "-c"};
  }

  // From now on nothing crosses; returns when, in seconds since the epoch.
  double blackout() { return signalled(SIGUSR1, "fault"); }

  // The blackout ends; returns when.
  double heal() { return signalled(SIGUSR2, "heal"); }

  // The link's own tally once stopped: bytes that reached the service, and
  // the seconds the link was up.
  bool stop(double& upBytes, double& seconds) {
    const bool stopped = service.stop();
    std::ifstream in(log);
    for (std::string word; in >> word;) {
      double down = 0;
      if (word == "carried") in >> upBytes >> down >> seconds;
    }
    std::remove(log.c_str());
    return stopped;
  }

  bool stop() {
    double up = 0;
    double seconds = 0;
    return stop(up, seconds);
  }

  ~Link() { stop(); }

 private:
  // When the link logged `word` after `sig`, in seconds since the epoch; -1 for never.
  double signalled(int sig, const std::string& word) {
    size_t seen = 0;
    {
      std::ifstream in(log);
      for (std::string w; in >> w;) seen += w == word;
    }
    kill(service.pid(), sig);
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(log);
      size_t n = 0;
      for (std::string w; in >> w;) {
        double at = -1;
        if (w == word && in >> at && ++n > seen) return at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  const std::string log = tempPath("link_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log");
  SpeechServer service;
};

class ShapedLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = std::make_unique<TestCa>();
    if (!ca->create("shaped_link", caError) || !ca->issue("loopback", "IP:127.0.0.1", issued, caError)) {
      ca.reset();
    }
    recording = paddedSentence("shaped_link.wav", kRecordingSeconds);
  }
  static void TearDownTestSuite() {
    ca.reset();
    std::remove(recording.c_str());
  }

  // Starts the link and the speech service behind it; false once the test
  // has skipped or failed.
  bool startLink(const std::vector<std::string>& shape, bool tls, const char* script = SPEECH_SERVER) {
    if (tls && !ca) {
      ADD_FAILURE() << caError;
      return false;
    }
    std::string skip;
    std::string error;
    if (link.start(shape, tls ? issued.serverArgs() : std::vector<std::string>{}, skip, error, script)) {
      return true;
    }
    if (!skip.empty()) {
      // GTEST_SKIP returns from the function it is in.
      [&] { GTEST_SKIP() << skip; }();
    } else {
      ADD_FAILURE() << error;
    }
    return false;
  }

  // A recognition session of the padded sentence over the link, with the
  // sample phrases; `options` are VM options.
  DemoRun recognise(bool tls, Pace pace, const std::vector<std::string>& options = {},
                    const std::string& wav = recording) {
    std::vector<std::string> args{"--wav", wav, "--init-asr", asrInitAt(link.url("/v1/ws?")), "--start-asr",
                                  "{\"lang\":\"en\",\"sample\":\"16k\"}", "--service-options", phrases()};
    if (tls) {
      const std::vector<std::string> trust = ca->trustOptions();
      args.insert(args.end(), trust.begin(), trust.end());
    }
    for (const std::string& o : options) args.insert(args.end(), {"--jvm-option", o});
    return runDemo(args, pace, nullptr, kRunTimeout, link.launcher());
  }

  static std::unique_ptr<TestCa> ca;
  static TestCa::Issued issued;
  static std::string caError;
  static std::string recording;
  Link link;
};

std::unique_ptr<TestCa> ShapedLinkTest::ca;
TestCa::Issued ShapedLinkTest::issued;
std::string ShapedLinkTest::caError;
std::string ShapedLinkTest::recording;

void expectTranscript(const DemoRun& run) {
  EXPECT_EQ(run.result.exitStatus, 0) << run.all();
  expectCleanOutput(run);
  EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
  EXPECT_NE(run.result.out.find("transcript: " + sentences().front() + "\n"), std::string::npos) << run.all();
}

struct CarryCase {
  const char* name;
  std::vector<std::string> shape;
  bool tls;
  Pace pace;
};

void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class LinkThatCarriesTheAudioTest : public ShapedLinkTest, public ::testing::WithParamInterface<CarryCase> {};

// A link that carries the audio, however slowly its answers come back, ends
// with the right transcript.
TEST_P(LinkThatCarriesTheAudioTest, GivesTheRightTranscript) {
  const CarryCase& c = GetParam();
  if (!startLink(c.shape, c.tls)) return;
  expectTranscript(recognise(c.tls, c.pace));
}

// Each round trip over both schemes, in real time and fast: TCP opens its
// window over a few round trips, and the opening handshakes take two (ws://)
// or four (wss://).
INSTANTIATE_TEST_SUITE_P(
    Links, LinkThatCarriesTheAudioTest,
    ::testing::Values(CarryCase{"RoundTrip600msWs", {"--delay", "300"}, false, Pace::kRealTime},
                      CarryCase{"RoundTrip600msWssFast", {"--delay", "300"}, true, Pace::kFast},
                      CarryCase{"RoundTrip1200msWs", {"--delay", "600"}, false, Pace::kRealTime},
                      CarryCase{"RoundTrip1200msWsFast", {"--delay", "600"}, false, Pace::kFast},
                      CarryCase{"RoundTrip1200msWss", {"--delay", "600"}, true, Pace::kRealTime},
                      CarryCase{"RoundTrip1200msWssFast", {"--delay", "600"}, true, Pace::kFast},
                      CarryCase{"RoundTrip2sWs", {"--delay", "1000"}, false, Pace::kRealTime},
                      CarryCase{"RoundTrip2sWsFast", {"--delay", "1000"}, false, Pace::kFast},
                      CarryCase{"RoundTrip2sWss", {"--delay", "1000"}, true, Pace::kRealTime},
                      CarryCase{"RoundTrip2sWssFast", {"--delay", "1000"}, true, Pace::kFast},
                      CarryCase{"RoundTrip3sWs", {"--delay", "1500"}, false, Pace::kRealTime},
                      CarryCase{"RoundTrip3sWsFast", {"--delay", "1500"}, false, Pace::kFast},
                      CarryCase{"RoundTrip3sWss", {"--delay", "1500"}, true, Pace::kRealTime},
                      CarryCase{"RoundTrip3sWssFast", {"--delay", "1500"}, true, Pace::kFast},
                      // Loss, with a round trip a phone may have too.
                      CarryCase{"Loss15PercentWs", {"--loss", "15", "--delay", "100"}, false, Pace::kRealTime},
                      CarryCase{"Loss15PercentWssFast", {"--loss", "15", "--delay", "100"}, true, Pace::kFast}),
    [](const ::testing::TestParamInfo<CarryCase>& info) { return std::string(info.param.name); });

// The rate an error names, in kB/s: the first figure so written; -1 for none.
double namedRate(const std::string& message) {
  const size_t unit = message.find(" kB/s");
  if (unit == std::string::npos) return -1;
  size_t from = unit;
  while (from > 0 && (std::isdigit(static_cast<unsigned char>(message[from - 1])) || message[from - 1] == '.')) {
    --from;
  }
  return from == unit ? -1 : std::stod(message.substr(from, unit - from));
}

// The session failed as too slow for the audio, naming about the rate the
// link carried: the link's cap less what the frames' headers take (a full
// segment carries 1448 of 1514 bytes), and no more than the cap.
void expectSlowAt(const DemoRun& run, double linkBytesPerSecond) {
  expectFailedSession(run, "asr", "too slow");
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  const std::string message = member(*errors.front(), "message");
  EXPECT_EQ(member(*errors.front(), "cause"), "slow_link") << message;
  const double rate = namedRate(message);
  std::cout << "named rate " << rate << " kB/s on a link of " << linkBytesPerSecond / 1000 << " kB/s: " << message
            << std::endl;
  EXPECT_GT(rate, 0.6 * linkBytesPerSecond / 1000) << message;
  EXPECT_LT(rate, 1.02 * linkBytesPerSecond / 1000) << message;
}

struct BottleneckCase {
  const char* name;
  int bytesPerSecond;
  int queueBytes;
};

void PrintTo(const BottleneckCase& c, std::ostream* os) { *os << c.name; }

class BottleneckTest : public ShapedLinkTest, public ::testing::WithParamInterface<BottleneckCase> {};

// A real bottleneck below the audio's rate (32 kB/s of audio, about
// 33.5 kB/s on the wire in messages of 125 ms) is named slow, with what it
// carried, never dead; one at the audio's rate or above either carries the
// audio (the link's queue and the send buffer hold what it lags over the
// recording) or is named slow with a true figure.
TEST_P(BottleneckTest, IsNamedSlowWithTheRateItCarried) {
  const BottleneckCase& c = GetParam();
  if (!startLink({"--rate", std::to_string(c.bytesPerSecond), "--queue", std::to_string(c.queueBytes)}, false)) {
    return;
  }
  // The verdict itself: a first verdict of dead on this link would be
  // retried on a new connection, where a slow one can take until the
  // outgoing bound to come.
  DemoRun run = recognise(false, Pace::kRealTime, {"-Dio.zorvan.halvex.reconnectAttempts=0"});
  if (c.bytesPerSecond >= 32000 && run.result.exitStatus == 0) {
    expectTranscript(run);
    return;
  }
  expectSlowAt(run, c.bytesPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Links, BottleneckTest,
                         ::testing::Values(BottleneckCase{"Kbit64Queue64KB", 8000, 65536},
                                           BottleneckCase{"Kbit128Queue64KB", 16000, 65536},
                                           BottleneckCase{"Kbit256Queue64KB", 32000, 65536},
                                           BottleneckCase{"Kbit320Queue2MB", 40000, 2 << 20}),
                         [](const ::testing::TestParamInfo<BottleneckCase>& info) {
                           return std::string(info.param.name);
                         });

// A slow link whose queue is deep would hold the audio, and the end marker
// behind it, out of the layer's sight: it is named slow, with what it
// carried, never as a service that does not answer.
TEST_F(ShapedLinkTest, ADeepQueueBehindASlowLinkIsASlowLink) {
  if (!startLink({"--rate", "16000", "--queue", std::to_string(4 << 20)}, false)) return;
  DemoRun run = recognise(false, Pace::kRealTime, {"-Dio.zorvan.halvex.maxQueuedAudioSeconds=10"},
                          paddedSentence("deep_queue.wav", 20));
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  EXPECT_EQ(member(*errors.front(), "message").find("no answer"), std::string::npos) << errors.front()->value;
  expectSlowAt(run, 16000);
}

// At 20 % loss both ways a session passes, or ends named for what the link
// did, with figures that hold: a rate it names as too slow is below the
// audio's.
TEST_F(ShapedLinkTest, TwentyPercentLossPassesOrIsNamedForWhatItIs) {
  if (!startLink({"--loss", "20", "--delay", "100"}, false)) return;
  DemoRun run = recognise(false, Pace::kRealTime);
  if (run.result.exitStatus == 0) {
    expectTranscript(run);
    return;
  }
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  const std::string cause = member(*errors.front(), "cause");
  EXPECT_TRUE(cause == "slow_link" || cause == "dead_link") << errors.front()->value;
  if (cause == "slow_link") {
    EXPECT_LT(namedRate(member(*errors.front(), "message")), 32.0) << errors.front()->value;
  }
}

// Five sessions at once, each over a link of its own with 15 % loss: every
// one passes.
TEST_F(ShapedLinkTest, FifteenPercentLossFiveSessionsAtOnce) {
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < 5; ++i) {
    links.push_back(std::make_unique<Link>());
    std::string skip;
    std::string error;
    if (!links.back()->start({"--loss", "15", "--delay", "100"}, {}, skip, error)) {
      if (!skip.empty()) {
        GTEST_SKIP() << skip;
      }
      FAIL() << error;
    }
  }
  std::vector<DemoRun> runs(links.size());
  std::vector<std::thread> sessions;
  for (size_t i = 0; i < links.size(); ++i) {
    sessions.emplace_back([&, i] {
      runs[i] = runDemo({"--wav", recording, "--init-asr", asrInitAt(links[i]->url("/v1/ws?")), "--start-asr",
                         "{\"lang\":\"en\",\"sample\":\"16k\"}", "--service-options", phrases()},
                        Pace::kRealTime, nullptr, kRunTimeout, links[i]->launcher());
    });
  }
  for (std::thread& t : sessions) t.join();
  for (const DemoRun& run : runs) expectTranscript(run);
}

class DeadVerdictTest : public ShapedLinkTest, public ::testing::WithParamInterface<int> {};

// A link that dies, with nothing crossing either way, is named dead within
// seconds of the blackout, however long its round trip.
TEST_P(DeadVerdictTest, ComesWithinSecondsOfABlackoutWhileStreaming) {
  const int delayMillis = GetParam();
  if (!startLink({"--delay", std::to_string(delayMillis)}, false)) return;
  double fault = -1;
  std::thread cut([&] {
    // The recording streams in real time: well inside it, once the
    // connection is open and the window has opened.
    std::this_thread::sleep_for(std::chrono::seconds(4 + 4 * delayMillis / 1000));
    fault = link.blackout();
  });
  // The verdict itself: no new connection after it.
  DemoRun run = recognise(false, Pace::kRealTime, {"-Dio.zorvan.halvex.reconnectAttempts=0"},
                          paddedSentence("blackout.wav", 20));
  cut.join();
  ASSERT_GT(fault, 0) << "the link logged no fault";
  expectFailedSession(run, "asr", "dead");
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  EXPECT_EQ(member(*errors.front(), "cause"), "dead_link") << errors.front()->value;
  const size_t line = run.result.out.find("] error ");
  ASSERT_NE(line, std::string::npos);
  const double toEnd = run.result.startWallSeconds + run.result.secondsAt(line) - fault;
  std::cout << "blackout to end: " << toEnd << " s: " << member(*errors.front(), "message") << std::endl;
  // The goal is 10 s; checked with slack for a loaded machine.
  EXPECT_LT(toEnd, 15.0) << run.all();
  EXPECT_NE(run.result.out.find("streaming stopped"), std::string::npos) << run.all();
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, DeadVerdictTest, ::testing::Values(300, 1500),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "RoundTrip" + std::to_string(2 * info.param) + "ms";
                         });

struct BlackoutCase {
  const char* name;
  Pace pace;
  double at;  // seconds into the session
  double seconds;  // how long it lasts; 0: it never ends
  bool resumed;  // a new connection replaced the one under the blackout
  double recordingSeconds;  // fast: long enough to still stream at the blackout
};

void PrintTo(const BlackoutCase& c, std::ostream* os) { *os << c.name; }

class BlackoutTest : public ShapedLinkTest, public ::testing::WithParamInterface<BlackoutCase> {};

// A blackout longer than the dead verdict is resumed on a new connection
// once the link carries again, in real time and as fast as the link takes;
// a short one is ridden out by the same connection. Either way the
// transcript is that of an unbroken link, and the demo host exits 0.
TEST_P(BlackoutTest, TheSessionOutlivesIt) {
  const BlackoutCase& c = GetParam();
  if (!startLink({"--delay", "300"}, false)) return;
  double fault = -1;
  double healed = -1;
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(c.at * 1000)));
    fault = link.blackout();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(c.seconds * 1000)));
    healed = link.heal();
  });
  DemoRun run = recognise(false, c.pace, {}, paddedSentence("blackout-resumed.wav", c.recordingSeconds));
  cut.join();
  ASSERT_GT(fault, 0) << "the link logged no fault";
  ASSERT_GT(healed, 0) << "the link logged no heal";
  expectTranscript(run);
  std::vector<const Event*> moves = eventsOf(run, "asr_connection");
  if (!c.resumed) {
    EXPECT_TRUE(moves.empty()) << run.all();
    return;
  }
  ASSERT_GE(moves.size(), 2u) << run.all();
  EXPECT_EQ(member(*moves.front(), "cause"), "dead_link") << run.all();
  EXPECT_EQ(member(*moves.back(), "state"), "resumed") << run.all();
  EXPECT_EQ(std::stod(member(*moves.back(), "lostMillis")), 0) << run.all();
  const size_t line = run.result.out.find("asr_connection {\"state\":\"resumed\"");
  ASSERT_NE(line, std::string::npos);
  // Into the test's log, for the figures.
  std::cout << c.name << ": resumed " << run.result.startWallSeconds + run.result.secondsAt(line) - healed
            << " s after the link carried again" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Blackouts, BlackoutTest,
    ::testing::Values(BlackoutCase{"TwelveSecondsRealTime", Pace::kRealTime, 5, 12, true, 20},
                      BlackoutCase{"TwelveSecondsFast", Pace::kFast, 3, 12, true, 120},
                      BlackoutCase{"TwoSecondsRiddenOut", Pace::kRealTime, 5, 2, false, 20}),
    [](const ::testing::TestParamInfo<BlackoutCase>& info) { return std::string(info.param.name); });

// A link that never comes back ends the session within the window, named
// by its last cause with the audio that was not delivered.
TEST_F(ShapedLinkTest, ALinkThatNeverComesBackEndsWithinTheWindow) {
  if (!startLink({"--delay", "300"}, false)) return;
  double fault = -1;
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    fault = link.blackout();
  });
  DemoRun run = recognise(false, Pace::kRealTime, {"-Dio.zorvan.halvex.reconnectWindowSeconds=8"},
                          paddedSentence("blackout-for-good.wav", 20));
  cut.join();
  ASSERT_GT(fault, 0) << "the link logged no fault";
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  const std::string message = member(*errors.front(), "message");
  EXPECT_EQ(message.rfind("not resumed after ", 0), 0u) << message;
  EXPECT_NE(message.find(" ms of audio not delivered: "), std::string::npos) << message;
  const std::string cause = member(*errors.front(), "cause");
  EXPECT_TRUE(cause == "dead_link" || cause == "connect_timeout") << cause;
  EXPECT_EQ(run.result.exitStatus, 5) << run.all();
  const size_t line = run.result.out.find("] error ");
  ASSERT_NE(line, std::string::npos);
  const double toEnd = run.result.startWallSeconds + run.result.secondsAt(line) - fault;
  std::cout << "blackout for good to end: " << toEnd << " s: " << message << std::endl;
  // The dead verdict (within 10 s) and the window of 8 s, with slack.
  EXPECT_LT(toEnd, 25.0) << run.all();
}

}  // namespace
}  // namespace e2e
