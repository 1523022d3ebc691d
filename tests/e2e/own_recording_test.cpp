// Recordings of one's own, made as the demo page's "Your own recording" has
// its reader make them: long sentences spoken by espeak-ng, converted with
// the page's sox line, recognised with their own phrase and scored as their
// own text; and sentences that are none of the phrases, which come out empty.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/demo_run.h"

namespace e2e {
namespace {

// How the recording came to 16 kHz.
enum class Source {
  k16k,  // made as the samples are: espeak-ng's voice resampled without dither
  k22k,  // espeak-ng's own 22,050 Hz, converted with the page's line
  k44k,  // a 44,100 Hz recording of it, converted with the page's line
};

// The WAV at 16 kHz of `text`, spoken by espeak-ng; empty when a tool failed.
std::string recording(const std::string& name, const std::string& text, Source source) {
  const std::string voice = tempPath(name + "-voice.wav");
  const std::string wide = tempPath(name + "-44k.wav");
  const std::string wav = tempPath(name + "-16k.wav");
  std::vector<std::vector<std::string>> steps{{ESPEAK, "-v", "en-us", "-w", voice, text}};
  if (source == Source::k16k) {
    steps.push_back({SOX, "-D", voice, "-r", "16000", "-c", "1", "-b", "16", wav});
  } else {
    if (source == Source::k44k) steps.push_back({SOX, voice, "-r", "44100", wide});
    // The page's line.
    steps.push_back({SOX, source == Source::k44k ? wide : voice, "-r", "16000", "-c", "1", "-b", "16", wav});
  }
  bool made = true;
  for (const std::vector<std::string>& step : steps) {
    const RunResult r = run(step, 60);
    EXPECT_EQ(r.exitStatus, 0) << step.front() << ": " << r.err;
    made = made && r.exitStatus == 0;
  }
  std::remove(voice.c_str());
  std::remove(wide.c_str());
  return made ? wav : "";
}

// The service options with the sample sentences and `own` as phrases.
std::string phrasesWith(const std::string& own) {
  const std::string samples = phrases();
  return samples.substr(0, samples.size() - 2) + ",\"" + own + "\"]}";
}

// The texts of the session's final answers, joined: what the demo host
// prints as its transcript.
std::string transcript(const DemoRun& run) {
  std::string joined;
  for (const Event* e : eventsOf(run, "asr_result")) {
    const std::string text = member(*e, "type") == "final" ? member(*e, "text") : "";
    if (!text.empty()) joined += (joined.empty() ? "" : " ") + text;
  }
  return joined;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct LongSentence {
  const char* name;
  double seconds;  // at least this long, as espeak-ng speaks it
  const char* text;
};

void PrintTo(const LongSentence& s, std::ostream* os) { *os << s.name; }

class LongRecordingTest : public DemoHostTest, public ::testing::WithParamInterface<LongSentence> {};

TEST_P(LongRecordingTest, IsRecognisedWithItsOwnPhraseAndScoredAsItsOwnText) {
  const LongSentence& s = GetParam();
  const struct {
    const char* name;
    Source source;
  } sources[] = {{"16k", Source::k16k}, {"from-22k", Source::k22k}, {"from-44k", Source::k44k}};
  for (const auto& from : sources) {
    SCOPED_TRACE(from.name);
    const std::string wav = recording(std::string(s.name) + "-" + from.name, s.text, from.source);
    ASSERT_FALSE(wav.empty());
    DemoRun asr = runDemo({"--wav", wav, "--init-asr", asrInit(server.port()), "--start-asr", R"({"lang":"en"})",
                           "--service-options", phrasesWith(s.text)});
    EXPECT_EQ(asr.result.exitStatus, 0) << asr.all();
    expectCleanOutput(asr);
    EXPECT_GE(asr.audioSeconds, s.seconds);
    EXPECT_EQ(transcript(asr), s.text) << asr.all();
    EXPECT_TRUE(endsWith(asr.result.out, std::string("\ntranscript: ") + s.text + "\n")) << asr.all();

    DemoRun eval = runDemo({"--wav", wav, "--init-eval", evalInit(server.port()), "--start-eval",
                            std::string("{\"appkey\":\"") + kAppkey + "\",\"displayText\":\"" + s.text +
                                "\",\"eof\":\"gnoend\"}"});
    std::remove(wav.c_str());
    EXPECT_EQ(eval.result.exitStatus, 0) << eval.all();
    expectCleanOutput(eval);
    std::vector<const Event*> results = eventsOf(eval, "eval_result");
    ASSERT_EQ(results.size(), 1u) << eval.all();
    EXPECT_GE(std::stod("0" + member(*results.front(), "score")), 80.0) << results.front()->value;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongRecordingTest,
    ::testing::Values(
        LongSentence{"EightSeconds", 8.0,
                     "the old man walked slowly down the long road to the small village where his brother had "
                     "lived for many years before the war came and changed everything for the family"},
        LongSentence{"FifteenSeconds", 15.0,
                     "every morning the children ran across the green field behind the school to watch the trains "
                     "go by and they would wave at the drivers who always waved back at them with a smile while "
                     "the teachers called them in for the first lesson of the day and the bell rang loudly over "
                     "the quiet old town by the river"},
        LongSentence{"ThirtySeconds", 30.0,
                     "when the summer came to an end the farmers gathered in the market square to sell the last "
                     "of their fruit and vegetables and the whole town came out to buy apples and pears and fresh "
                     "bread from the bakers who had worked all night by the warm ovens while outside the first "
                     "cold wind of autumn blew the leaves from the trees along the river and the boats on the "
                     "water rocked gently as the fishermen brought in their nets and talked about the long winter "
                     "ahead and the price of fish in the city and the news from their friends and families far "
                     "away in other countries across the sea where the snow had already fallen on the hills"}),
    [](const ::testing::TestParamInfo<LongSentence>& info) { return std::string(info.param.name); });

TEST_F(DemoHostTest, ASentenceThatIsNoneOfThePhrasesComesOutEmptyNotAsTheNearest) {
  const char* const said[] = {
      "i would like a cup of coffee please",
      "the old man walked slowly down the long road to the small village where his brother had lived for many "
      "years before the war came and changed everything for the family",
  };
  for (const char* text : said) {
    SCOPED_TRACE(text);
    const std::string wav = recording("none", text, Source::k22k);
    ASSERT_FALSE(wav.empty());
    DemoRun run = runDemo({"--wav", wav, "--init-asr", asrInit(server.port()), "--start-asr", R"({"lang":"en"})",
                           "--service-options", phrases()});
    std::remove(wav.c_str());
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);
    EXPECT_FALSE(eventsOf(run, "asr_result").empty()) << run.all();
    EXPECT_EQ(transcript(run), "") << run.all();
    EXPECT_TRUE(endsWith(run.result.out,
                         "\ntranscript: (empty: nothing in the audio matched one of the session's \"phrases\", the "
                         "only sentences the service then recognises)\n"))
        << run.all();
  }
}

TEST_F(DemoHostTest, TwoSentencesApartGetAFinalEachAndTheTranscriptJoinsThem) {
  const std::vector<std::string> spoken = sentences();
  const std::string first = recording("first", spoken[2], Source::k16k);
  const std::string second = recording("second", spoken[1], Source::k16k);
  const std::string pause = silence("pause.wav", 1.5);
  const std::string wav = tempPath("two-16k.wav");
  const RunResult joined = run({SOX, first, pause, second, wav}, 60);
  ASSERT_EQ(joined.exitStatus, 0) << joined.err;
  for (const std::string& path : {first, second, pause}) std::remove(path.c_str());
  for (const char* options : {"with phrases", "free-form"}) {
    SCOPED_TRACE(options);
    const bool withPhrases = std::string(options) == "with phrases";
    DemoRun run = runDemo({"--wav", wav, "--init-asr", asrInit(server.port()), "--start-asr", R"({"lang":"en"})",
                           "--service-options", withPhrases ? phrases() : "{}"});
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);
    std::vector<const Event*> finals;
    for (const Event* e : eventsOf(run, "asr_result")) {
      if (member(*e, "type") == "final") finals.push_back(e);
    }
    ASSERT_GE(finals.size(), 2u) << run.all();
    // The first answers the audio up to the pause, the last the rest.
    EXPECT_LT(std::stod("0" + member(*finals.front(), "endMillis")), run.audioSeconds * 1000 - 1000) << run.all();
    EXPECT_NEAR(std::stod("0" + member(*finals.back(), "endMillis")), run.audioSeconds * 1000, 10) << run.all();
    const std::string said = transcript(run);
    EXPECT_FALSE(said.empty()) << run.all();
    if (withPhrases) {
      EXPECT_EQ(said, spoken[2] + " " + spoken[1]) << run.all();
    }
    EXPECT_TRUE(endsWith(run.result.out, "\ntranscript: " + said + "\n")) << run.all();
  }
  std::remove(wav.c_str());
}

}  // namespace
}  // namespace e2e
