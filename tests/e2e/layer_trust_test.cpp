// What the Java layer does with a service that misbehaves: it follows no
// redirect, names every refusal and TLS failure on one line, judges answers
// by their top-level type only, and stays bounded under a flood.
// (The demo host shows event values re-written; that the layer relays them
// as sent is a check of tests/java/layer.)
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/demo_run.h"
#include "tests/e2e/test_ca.h"

namespace e2e {
namespace {

// A loopback port that accepts and counts connections: where a redirect
// points, so that a followed one shows.
class CountingListener {
 public:
  CountingListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return;
    }
    listeningPort = ntohs(addr.sin_port);
    acceptor = std::thread([this] {
      while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ++accepted;
          close(client);
        }
      }
    });
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  ~CountingListener() {
    stopping.store(true);
    if (acceptor.joinable()) acceptor.join();
    if (fd >= 0) close(fd);
  }

  int port() const { return listeningPort; }
  int connections() const { return accepted.load(); }

 private:
  int fd = -1;
  int listeningPort = 0;
  std::atomic<int> accepted{0};
  std::atomic<bool> stopping{false};
  std::thread acceptor;
};

std::vector<std::string> asrSession(const std::string& url) {
  return {"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(url), "--start-asr", "{}"};
}

std::vector<std::string> evalSession(const std::string& url) {
  return {"--wav", sample("sentence1-16k.wav"), "--init-eval", "{\"host\":\"" + url + "\"}", "--start-eval",
          std::string("{\"appkey\":\"") + kAppkey + "\",\"displayText\":\"x\",\"eof\":\"gnoend\"}"};
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

void expectOneLineError(const DemoRun& run) {
  for (const Event* e : eventsOf(run, "error")) {
    EXPECT_EQ(member(*e, "message").find_first_of("\r\n\t"), std::string::npos) << e->value;
  }
}

TEST_F(FaultyServiceTest, ARedirectIsAFailedConnectionAndNothingReachesWhereItPoints) {
  CountingListener elsewhere;
  ASSERT_GT(elsewhere.port(), 0);
  const std::string port = std::to_string(elsewhere.port());
  struct Case {
    const char* code;
    const char* status;
  };
  const Case cases[] = {
      {"301", "301 Moved Permanently"},
      {"302", "302 Found"},
      {"307", "307 Temporary Redirect"},
      {"308", "308 Permanent Redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string url = at(std::string("redirect-") + c.code + "-" + port);
    DemoRun run = runDemo(asrSession(url));
    expectFailedSession(run, "asr", "cannot connect to " + url + ": the service refused the connection: " +
                                        c.status + " (redirects to localhost:" + port + ", not followed)");
  }
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(FaultyServiceTest, AnHttpAnswerToTheUpgradeIsARefusalWithAShortExcerptOfItsBody) {
  struct Case {
    const char* path;
    const char* status;
  };
  const Case cases[] = {
      {"refuse-401", "401 Unauthorized"},
      {"refuse-403", "403 Forbidden"},
      {"refuse-404", "404 Not Found"},
      {"refuse-500", "500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = at(c.path);
    const std::string says = "cannot connect to " + url + ": the service refused the connection: " + c.status;
    DemoRun run = runDemo(asrSession(url));
    expectFailedSession(run, "asr", says);
    expectOneLineError(run);
    std::vector<const Event*> errors = eventsOf(run, "error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string message = member(*errors.front(), "message");
    // The body's lines folded onto one, then cut.
    const std::string excerpt = message.substr(std::min(message.size(), says.size()));
    EXPECT_EQ(excerpt.rfind(": {\"error\": \"bad appkey\", \"detail\": \"xxx", 0), 0u) << message;
    EXPECT_LE(excerpt.size(), 2 + 200 + 3) << message;
  }
}

TEST_F(FaultyServiceTest, AnUpgradeAnswerWithAHeaderOverOkHttpsLimitSaysSo) {
  DemoRun run = runDemo(asrSession(at("huge-header")));
  expectFailedSession(run, "asr", "the answer to the upgrade has a header over OkHttp's limit of 262144 bytes");
}

// RFC 6455 section 9.1: the layer offers no extension, so an answer that
// names one fails the connection, with a cause of its own, before the
// options go.
TEST_F(FaultyServiceTest, AnUpgradeAnswerNamingAnExtensionNotOfferedFailsWithItsOwnCause) {
  const std::string url = at("unoffered-extension");
  DemoRun run = runDemo(asrSession(url));
  expectFailedSession(run, "asr",
                      "cannot connect to " + url + ": the service's answer names an extension the layer did not offer"
                      " (Sec-WebSocket-Extensions: permessage-deflate)");
  EXPECT_EQ(member(*eventsOf(run, "error").front(), "cause"), "unoffered_extension");
}

TEST_F(FaultyServiceTest, OnlyTheTopLevelTypeAnswersOrFailsASession) {
  struct Case {
    const char* path;
    const char* service;
    const char* fails;  // or empty: the session ends normally
  };
  const char* early = "the service closed the connection with 1000 (done) before its final answer";
  const Case cases[] = {
      {"nested-error", "asr", ""},
      {"nested-final", "asr", early},
      {"broken-final", "asr", early},
      {"answer-final", "asr", ""},
      {"answer-result", "asr", early},
      {"answer-result", "eval", ""},
      {"answer-final", "eval", early},
      // Only a strict JSON text counts; numbers have no range.
      {"text-unquoted-name", "asr", early},
      {"text-single-quotes", "asr", early},
      {"text-huge-number", "asr", ""},
  };
  for (const Case& c : cases) {
    const std::string service = c.service;
    SCOPED_TRACE(service + " " + c.path);
    DemoRun run = runDemo(service == "asr" ? asrSession(at(c.path)) : evalSession(at(c.path)));
    if (*c.fails == '\0') {
      EXPECT_EQ(run.result.exitStatus, 0) << run.all();
      expectCleanOutput(run);
      EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
      EXPECT_EQ(eventsOf(run, service + "_closed").size(), 1u) << run.all();
    } else {
      expectFailedSession(run, service, c.fails);
    }
  }
}

// The slowest runs of the suite on a loaded machine, still within the
// test's own timeout.
constexpr double kFloodRunTimeout = 240;

TEST_F(FaultyServiceTest, AFloodOfMessagesIsDeliveredWholeWithinTheBoundAndEndsOnce) {
  struct Case {
    int count;
    int size;
    const char* jvmOption;  // or empty
  };
  const Case cases[] = {
      {20000, 1024, ""},
      {2000, 65536, "-Xmx64m"},
      {200000, 1024, "-Xmx64m"},
  };
  for (const Case& c : cases) {
    const std::string path = "flood-" + std::to_string(c.count) + "-" + std::to_string(c.size);
    SCOPED_TRACE(path + " " + c.jvmOption);
    // Delivering the flood after the stop takes far longer than the demo
    // host's default wait on a loaded machine; the layer's own answer clock
    // still ends a flood that stalls.
    std::vector<std::string> args = with(asrSession(at(path)), {"--wait", "3600"});
    if (*c.jvmOption != '\0') args = with(args, {"--jvm-option", c.jvmOption});
    DemoRun run = runDemo(args, Pace::kFast, nullptr, kFloodRunTimeout);
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
    EXPECT_TRUE(eventsOf(run, "error").empty()) << run.result.err;
    // One partial while the audio streams, the flood, the final answer.
    std::vector<const Event*> results = eventsOf(run, "asr_result");
    EXPECT_EQ(results.size(), static_cast<size_t>(c.count) + 2);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(member(*results.back(), "type"), "final");
    EXPECT_EQ(eventsOf(run, "asr_closed").size(), 1u) << run.result.err;
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back().key, "asr_closed");
  }
}

// The cap on an incoming message, 1 MiB by default: the payload of one
// message, whatever comes around it.
struct CapCase {
  const char* path;
  const char* fails;  // or empty: the session ends normally
};
const char* const kOverCap = "the service sent an incoming message of more than 1048576 bytes";
const CapCase kCapCases[] = {
    {"flood-1-1048576", ""},
    {"flood-1-1048577", kOverCap},
    {"flood-4-1040000", ""},
    // Exactly the cap in 16 fragments: the headers of its frames do not count.
    {"fragments-16-65536", ""},
    // 9 000 pings of 125 bytes: 1.1 MB of control frames and no message.
    {"pings-9000", ""},
};

void expectCapCase(const CapCase& c, const DemoRun& run) {
  if (*c.fails != '\0') {
    expectFailedSession(run, "asr", c.fails);
    return;
  }
  EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
  EXPECT_TRUE(eventsOf(run, "error").empty()) << run.result.err;
  std::vector<const Event*> results = eventsOf(run, "asr_result");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(member(*results.back(), "type"), "final");
}

TEST_F(FaultyServiceTest, TheIncomingCapCountsTheBytesOfOneMessageExactly) {
  for (const CapCase& c : kCapCases) {
    SCOPED_TRACE(c.path);
    expectCapCase(c, runDemo(asrSession(at(c.path))));
  }
}

// The same over wss://, with a throwaway CA.
class TlsFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = std::make_unique<TestCa>();
    if (!ca->create("tls_failures", caError) || !ca->issue("loopback", "IP:127.0.0.1", loopback, caError) ||
        !ca->issue("other", "DNS:speech.other.test", other, caError)) {
      ca.reset();
    }
  }
  static void TearDownTestSuite() { ca.reset(); }

  void start(const char* script, const TestCa::Issued& issued) {
    ASSERT_TRUE(ca) << caError;
    std::string error;
    ASSERT_TRUE(server.start(error, script, issued.serverArgs())) << error;
    ASSERT_EQ(server.scheme(), "wss");
  }

  static std::unique_ptr<TestCa> ca;
  static TestCa::Issued loopback;
  static TestCa::Issued other;
  static std::string caError;
  SpeechServer server;
};

std::unique_ptr<TestCa> TlsFailureTest::ca;
TestCa::Issued TlsFailureTest::loopback;
TestCa::Issued TlsFailureTest::other;
std::string TlsFailureTest::caError;

TEST_F(TlsFailureTest, ACertificateNotTrustedOrNotForTheHostFailsNamingTlsAndTheReason) {
  struct Case {
    const char* name;
    bool otherName;
    bool trusted;
    const char* says;
  };
  const Case cases[] = {
      {"not trusted", false, false, ": TLS failed: the certificate is not trusted ("},
      {"for another name", true, true, ": TLS failed: the certificate is not for 127.0.0.1 (it is for [speech.other.test])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(SPEECH_SERVER, c.otherName ? other : loopback);
    const std::string url = server.url("/v1/ws?");
    std::vector<std::string> args = asrSession(url);
    if (c.trusted) args = with(ca->trustOptions(), args);
    DemoRun run = runDemo(args);
    expectFailedSession(run, "asr", "cannot connect to " + url + c.says);
    expectOneLineError(run);
    EXPECT_TRUE(server.stop());
  }
}

TEST_F(TlsFailureTest, OverWssTheIncomingCapAndARedirectReadAsOnWs) {
  start(FAULTY_SERVER, loopback);
  CountingListener elsewhere;
  ASSERT_GT(elsewhere.port(), 0);
  const std::string port = std::to_string(elsewhere.port());
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {"/huge", kOverCap},
      {"/endless-fragments", kOverCap},
      {"/redirect-302-" + port, "the service refused the connection: 302 Found (redirects to localhost:" + port +
                                    ", not followed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DemoRun run = runDemo(with(ca->trustOptions(), asrSession(server.url(c.path))));
    expectFailedSession(run, "asr", c.says);
  }
  EXPECT_EQ(elsewhere.connections(), 0);
  // What came before the upgrade was answered counts toward no message:
  // 200 KiB of headers, then a first message of 900 KiB.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    SpeechServer plain;
    std::string error;
    if (!tls) {
      ASSERT_TRUE(plain.start(error, FAULTY_SERVER)) << error;
    }
    const std::string url = tls ? server.url("/large-first-answer") : plain.url("/large-first-answer");
    DemoRun run = runDemo(tls ? with(ca->trustOptions(), asrSession(url)) : asrSession(url));
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
    std::vector<const Event*> results = eventsOf(run, "asr_result");
    ASSERT_FALSE(results.empty()) << run.result.err;
    EXPECT_EQ(member(*results.front(), "text"), std::string(900 << 10, 'x'));
  }
}

// The layer follows the frames above TLS, as on ws://, so the same table holds.
TEST_F(TlsFailureTest, OverWssTheIncomingCapCountsTheBytesOfOneMessageExactly) {
  start(FAULTY_SERVER, loopback);
  for (const CapCase& c : kCapCases) {
    SCOPED_TRACE(c.path);
    expectCapCase(c, runDemo(with(ca->trustOptions(), asrSession(server.url(std::string("/") + c.path)))));
  }
}

}  // namespace
}  // namespace e2e
