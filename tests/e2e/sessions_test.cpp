// Whole sessions through the plug-in against the offline speech services:
// what the user of the demo sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/demo_run.h"

namespace e2e {
namespace {

struct RecognitionCase {
  const char* file;
  const char* sample;
  size_t sentence;  // index into sentences.txt
};

TEST_F(DemoHostTest, RecognitionTranscribesTheSpokenSentenceAt16And8kHz) {
  const RecognitionCase cases[] = {
      {"sentence1-16k.wav", "16k", 0},
      {"sentence3-16k.wav", "16k", 2},
      {"sentence1-8k.wav", "8k", 0},
      {"sentence2-8k.wav", "8k", 1},
  };
  const std::vector<std::string> spoken = sentences();
  ASSERT_EQ(spoken.size(), 4u);
  for (const RecognitionCase& c : cases) {
    SCOPED_TRACE(c.file);
    DemoRun run = runDemo({"--wav", sample(c.file), "--init-asr", asrInit(server.port()),
                           "--start-asr", std::string("{\"lang\":\"en\",\"sample\":\"") + c.sample + "\"}",
                           "--service-options", phrases()});
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);

    std::vector<const Event*> results = eventsOf(run, "asr_result");
    ASSERT_FALSE(results.empty()) << run.all();
    const Event& last = *results.back();
    EXPECT_EQ(member(last, "type"), "final") << last.value;
    EXPECT_EQ(member(last, "text"), spoken[c.sentence]);
    // Partial results come while the audio streams.
    EXPECT_GE(results.size(), 2u) << run.all();
    EXPECT_EQ(member(*results.front(), "type"), "partial");
    EXPECT_EQ(eventsOf(run, "asr_closed").size(), 1u) << run.all();
    EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
    // Offsets run forward, and the final result comes after the audio.
    for (size_t i = 1; i < run.events.size(); ++i) {
      EXPECT_GE(run.events[i].offset, run.events[i - 1].offset);
    }
    EXPECT_GT(run.audioSeconds, 1.0);
    EXPECT_GE(last.offset, run.audioSeconds - 0.01);
  }
}

TEST_F(DemoHostTest, TheShippedSessionFilesRunAgainstAnotherEndpoint) {
  const std::string port = std::to_string(server.port());
  DemoRun asr = runDemo({"--session", SESSIONS_DIR "/recognition.json", "--host",
                         "ws://127.0.0.1:" + port + "/v1/ws?", "--wav", sample("sentence4-16k.wav")});
  EXPECT_EQ(asr.result.exitStatus, 0) << asr.all();
  std::vector<const Event*> results = eventsOf(asr, "asr_result");
  ASSERT_FALSE(results.empty()) << asr.all();
  EXPECT_EQ(member(*results.back(), "text"), sentences()[3]);
  // The file's credentials never show.
  EXPECT_EQ(asr.all().find("demo-secret"), std::string::npos) << asr.all();

  DemoRun eval = runDemo({"--session", SESSIONS_DIR "/evaluation.json", "--host",
                          "ws://127.0.0.1:" + port + "/ws/eval/", "--wav", sample("sentence2-16k.wav")});
  EXPECT_EQ(eval.result.exitStatus, 0) << eval.all();
  results = eventsOf(eval, "eval_result");
  ASSERT_EQ(results.size(), 1u) << eval.all();
  EXPECT_GE(std::stod("0" + member(*results.front(), "score")), 80.0) << results.front()->value;
  EXPECT_EQ(eval.all().find("demo-app"), std::string::npos) << eval.all();
}

TEST_F(DemoHostTest, EvaluationScoresTheMatchingDisplayTextFarHigher) {
  const std::vector<std::string> spoken = sentences();
  auto scoreFor = [&](const std::string& displayText) {
    DemoRun run = runDemo({"--wav", sample("sentence2-16k.wav"), "--init-eval", evalInit(server.port()),
                           "--start-eval",
                           std::string("{\"appkey\":\"") + kAppkey + "\",\"displayText\":\"" +
                               displayText + "\",\"eof\":\"gnoend\"}"});
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);
    std::vector<const Event*> results = eventsOf(run, "eval_result");
    EXPECT_EQ(results.size(), 1u) << run.all();
    EXPECT_EQ(eventsOf(run, "eval_closed").size(), 1u) << run.all();
    return results.empty() ? -1.0 : std::stod("0" + member(*results.front(), "score"));
  };
  const double matching = scoreFor(spoken[1]);
  const double different = scoreFor(spoken[3]);
  EXPECT_GE(matching, 80.0);
  EXPECT_LE(different, 30.0);
  EXPECT_GE(matching - different, 50.0);
}

}  // namespace
}  // namespace e2e
