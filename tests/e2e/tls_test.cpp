// Whole sessions over wss:// against the offline speech services, with a
// throwaway CA trusted through the Java VM's standard trust-store options.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/demo_run.h"
#include "tests/e2e/test_ca.h"

namespace e2e {
namespace {

// The same services as DemoHostTest, and the same check that they end cleanly,
// over TLS.
class TlsSessionTest : public DemoHostTest {
 protected:
  // One CA and certificate for the suite: openssl takes a moment.
  static void SetUpTestSuite() {
    ca = std::make_unique<TestCa>();
    if (!ca->create("tls_sessions", caError) || !ca->issue("loopback", "IP:127.0.0.1", issued, caError)) {
      ca.reset();
    }
  }
  static void TearDownTestSuite() { ca.reset(); }

  void SetUp() override {
    ASSERT_TRUE(ca) << caError;
    std::string error;
    ASSERT_TRUE(server.start(error, SPEECH_SERVER, issued.serverArgs())) << error;
    ASSERT_EQ(server.scheme(), "wss");
  }

  static std::unique_ptr<TestCa> ca;
  static TestCa::Issued issued;
  static std::string caError;
};

std::unique_ptr<TestCa> TlsSessionTest::ca;
TestCa::Issued TlsSessionTest::issued;
std::string TlsSessionTest::caError;

TEST_F(TlsSessionTest, ARecognitionAndAnEvaluationRunWholeOverWssWithTheTestCaTrusted) {
  const std::vector<std::string> spoken = sentences();
  const std::vector<std::string> asr{"--wav", sample("sentence1-16k.wav"), "--init-asr",
                                     asrInitAt(server.url("/v1/ws?")), "--start-asr", "{\"lang\":\"en\"}",
                                     "--service-options", phrases()};
  std::vector<std::string> shrunk{"--class-path", SHRUNK_CLASS_PATH};
  shrunk.insert(shrunk.end(), asr.begin(), asr.end());
  struct Case {
    const char* name;
    const char* service;
    std::vector<std::string> session;
  };
  const Case cases[] = {
      {"asr", "asr", asr},
      {"eval", "eval",
       {"--wav", sample("sentence2-16k.wav"), "--init-eval", "{\"host\":\"" + server.url("/ws/eval/") + "\"}",
        "--start-eval",
        std::string("{\"appkey\":\"") + kAppkey + "\",\"displayText\":\"" + spoken[1] + "\",\"eof\":\"gnoend\"}"}},
      // The layer as an app ships it: OkHttp's own TLS sockets, the records counted below them.
      {"asr, the layer shrunk with the shipped rules", "asr", shrunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = ca->trustOptions();
    args.insert(args.end(), c.session.begin(), c.session.end());
    DemoRun run = runDemo(args);
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);
    EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
    EXPECT_EQ(eventsOf(run, std::string(c.service) + "_closed").size(), 1u) << run.all();
    if (std::string(c.service) == "asr") {
      std::vector<const Event*> results = eventsOf(run, "asr_result");
      ASSERT_FALSE(results.empty()) << run.all();
      EXPECT_EQ(member(*results.back(), "type"), "final");
      EXPECT_EQ(member(*results.back(), "text"), spoken[0]);
    } else {
      std::vector<const Event*> results = eventsOf(run, "eval_result");
      ASSERT_EQ(results.size(), 1u) << run.all();
      EXPECT_GE(std::stod("0" + member(*results.front(), "score")), 80.0) << results.front()->value;
    }
  }
}

}  // namespace
}  // namespace e2e
