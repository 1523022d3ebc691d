// Whole sessions through the plug-in against the offline speech services:
// what the user of the demo sees.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/demo_run.h"

namespace e2e {
namespace {

// True when `text` ends with `end`: the demo host's last lines.
bool endsWith(const std::string& text, const std::string& end) {
  // The size check comes first because the unsigned subtraction would wrap round for a text
  // shorter than `end`.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One recording with the sample rate to announce for it. The file names count from 1 and
// `sentence` from 0, so sentence3 goes with index 2.
struct RecognitionCase {
  const char* file;
  const char* sample;
  size_t sentence;  // index into sentences.txt
};

// Runs one whole session per recording and follows it from the first partial result to the last
// line printed. The same server serves all four runs, so each also shows that the session before
// it left the service usable.
TEST_F(DemoHostTest, RecognitionTranscribesTheSpokenSentenceAt16And8kHz) {
  const RecognitionCase cases[] = {
      {"sentence1-16k.wav", "16k", 0},
      {"sentence3-16k.wav", "16k", 2},
      {"sentence1-8k.wav", "8k", 0},
      {"sentence2-8k.wav", "8k", 1},
  };
  const std::vector<std::string> spoken = sentences();
  // Stops the test before the loop indexes into the list with the cases' sentence numbers.
  ASSERT_EQ(spoken.size(), 4u);
  for (const RecognitionCase& c : cases) {
    SCOPED_TRACE(c.file);
    DemoRun run = runDemo({"--wav", sample(c.file), "--init-asr", asrInit(server.port()),
                           "--start-asr", std::string("{\"lang\":\"en\",\"sample\":\"") + c.sample + "\"}",
                           "--service-options", phrases()});
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);

    std::vector<const Event*> results = eventsOf(run, "asr_result");
    // Has to be fatal, since back() and front() below are undefined on an empty vector.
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
    // The final result may not come before the end of the audio; the 0.01 s leaves room for
    // rounding in the offsets.
    EXPECT_GE(last.offset, run.audioSeconds - 0.01);
    // The newline in front makes the transcript start a line, and the one behind makes that line
    // the last of the output.
    EXPECT_TRUE(endsWith(run.result.out, "\ntranscript: " + spoken[c.sentence] + "\n")) << run.all();
  }
}

// Both cases end with exit status 0 and an empty text, so only the last line tells them apart. The
// first restricts the service to a phrase that is not the one spoken; the second sends no phrases
// and a second of silence.
TEST_F(DemoHostTest, AnEmptyTranscriptSaysWhyOnItsLineAndTheExitStatusStaysZero) {
  const struct {
    const char* name;
    std::string wav;
    std::string serviceOptions;
    const char* line;
  } cases[] = {
      {"a sentence outside the phrase list", sample("sentence1-16k.wav"),
       R"({"phrases":["i would like a cup of coffee"]})",
       "transcript: (empty: nothing in the audio matched one of the session's \"phrases\", the only sentences "
       "the service then recognises)"},
      {"silence, free-form", silence("quiet.wav", 1.0), "{}",
       "transcript: (empty: the service recognised no words in the audio)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRun run = runDemo({"--wav", c.wav, "--init-asr", asrInit(server.port()), "--start-asr",
                           R"({"lang":"en"})", "--service-options", c.serviceOptions});
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    expectCleanOutput(run);
    std::vector<const Event*> results = eventsOf(run, "asr_result");
    ASSERT_FALSE(results.empty()) << run.all();
    EXPECT_EQ(member(*results.back(), "text"), "") << results.back()->value;
    EXPECT_TRUE(endsWith(run.result.out, std::string("\n") + c.line + "\n")) << run.all();
  }
  // Removes the file that silence() made while the table was built, so the name here has to match
  // the one given there.
  std::remove(tempPath("quiet.wav").c_str());
}

// Takes the session from the JSON files and replaces only their endpoint with --host, so the files
// themselves are under test. The recognition file runs first, then the evaluation file, each with
// a different path on the same server.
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
  // The leading "0" keeps std::stod from throwing on an empty member: "" is read as 0 and fails
  // the check, while "93.5" becomes "093.5" and keeps its value.
  EXPECT_GE(std::stod("0" + member(*results.front(), "score")), 80.0) << results.front()->value;
  const size_t scoreLine = eval.result.out.rfind("\nscore: ");
  ASSERT_NE(scoreLine, std::string::npos) << eval.all();
  // The next newline after the score line has to be the very last character, so nothing may be
  // printed after the score.
  EXPECT_EQ(eval.result.out.find('\n', scoreLine + 1), eval.result.out.size() - 1) << "the last line";
  // The 8 skips "\nscore: ", newline included; std::stod then stops at the end of the line. The
  // printed score is compared as a number, so its formatting may differ from the event's.
  EXPECT_EQ(std::stod(eval.result.out.substr(scoreLine + 8)), std::stod(member(*results.front(), "score")));
  EXPECT_EQ(eval.all().find("demo-app"), std::string::npos) << eval.all();
}

// Scores one recording of the second sentence twice, against its own text and against the fourth
// sentence. The bounds leave a wide gap, so the test does not depend on exact scores.
TEST_F(DemoHostTest, EvaluationScoresTheMatchingDisplayTextFarHigher) {
  const std::vector<std::string> spoken = sentences();
  // Uses EXPECT checks throughout, because a fatal ASSERT returns nothing and cannot stand in a
  // lambda that returns a double. Without a result it gives -1, which no bound for a match
  // accepts.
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

// The audio of a WAV made by the build (its "data" chunk), or empty.
std::string wavData(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Chunks start after the 12-byte RIFF header, each with a 4-byte name and a 4-byte size. A file
  // too short for one more chunk header ends the loop, and the result is empty.
  for (size_t at = 12; at + 8 <= wav.size();) {
    // The step through unsigned char stops bytes of 0x80 and above from being sign-extended, which
    // would spoil the size put together below.
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 4 + i])); };
    const uint32_t size = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, size);
    // An odd-sized chunk is followed by a padding byte that its size does not count. A 16-byte
    // chunk at 12 leads to 36, and a 17-byte one to 38.
    at += 8 + size + (size & 1);
  }
  return "";
}

// Sends the audio without holding it to real time and checks that nothing is lost on the way: the
// sentence stands at the very end, so it is recognised only if the stream gets through to its last
// part.
TEST_F(DemoHostTest, FastStreamsAWavFarLongerThanTheLayersBoundToItsEnd) {
  // 65 s of silence, then the sentence: more than twice the layer's 30 s
  // of audio waiting to be sent.
  const std::string spoken = wavData(sample("sentence1-16k.wav"));
  ASSERT_FALSE(spoken.empty());
  // 65 s at 16000 samples of two bytes each, 2,080,000 bytes in all; zero samples are silence.
  const std::string quiet(65 * 16000 * 2, '\0');
  const std::string path =
      writeFile("long-fast.wav", wavHeader(16000, static_cast<uint32_t>(quiet.size() + spoken.size())) + quiet + spoken);
  DemoRun run = runDemo({"--wav", path, "--init-asr", asrInit(server.port()), "--start-asr", "{\"lang\":\"en\"}",
                         "--service-options", phrases()});
  std::remove(path.c_str());
  // The stop follows the last frame; in real time the audio alone would
  // take that long.
  const size_t stop = run.result.out.find("demo_host: set stop_asr");
  // Checked first because secondsAt() would give -1 for a position that was not found, and -1
  // would pass the comparison below.
  ASSERT_NE(stop, std::string::npos) << run.all();
  EXPECT_LT(run.result.secondsAt(stop), run.audioSeconds) << run.all();
  EXPECT_EQ(run.result.exitStatus, 0) << run.all();
  expectCleanOutput(run);
  EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
  // Confirms that the host took in the silence and the sentence, not just the 65 s in front.
  EXPECT_GT(run.audioSeconds, 67.0);
  EXPECT_EQ(run.result.out.find("streaming stopped"), std::string::npos) << run.all();
  std::vector<const Event*> results = eventsOf(run, "asr_result");
  ASSERT_FALSE(results.empty()) << run.all();
  EXPECT_EQ(member(*results.back(), "type"), "final");
  EXPECT_EQ(member(*results.back(), "text"), sentences()[0]);
}

// Every sample of the file reaches the service, and only those: the last
// frame of a WAV that is no whole number of frames is padded with silence.
TEST_F(FaultyServiceTest, EachWavLayoutReachesTheServiceWholeWithTheLastFramePadded) {
  // Three frames and half a frame of 10 ms at 16 kHz, none of it silence.
  std::string samples;
  for (int i = 0; i < 3 * 160 + 80; ++i) samples += "\x34\x12";
  const std::string plain = wavHeader(16000, static_cast<uint32_t>(samples.size()));
  // The 44-byte header is "RIFF", its size, "WAVE", the format chunk (24
  // bytes), then "data" and its size.
  const std::string beforeData = plain.substr(0, 36);
  const std::string dataChunk = plain.substr(36);
  const std::string unknownSize = "\xFF\xFF\xFF\xFF";
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"sizes as written", plain + samples},
      // A chunk of odd size is followed by a pad byte the size leaves out.
      {"an odd-sized chunk before the data",
       beforeData + "LIST" + std::string("\x03\0\0\0", 4) + "abc" + std::string(1, '\0') + dataChunk +
           samples},
      // As arecord and sox write to a pipe: the sizes are not known yet.
      {"streamed, both sizes 0xFFFFFFFF",
       "RIFF" + unknownSize + beforeData.substr(8) + "data" + unknownSize + samples},
  };
  std::string last;
  for (int i = 0; i < 80; ++i) last += "3412";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeFile("layout.wav", c.file);
    DemoRun run = runDemo({"--wav", path, "--init-asr", asrInitAt(at("audio-count")), "--start-asr", "{}"});
    std::remove(path.c_str());
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    std::vector<const Event*> results = eventsOf(run, "asr_result");
    ASSERT_FALSE(results.empty()) << run.all();
    // The service's count of what reached it, and the end of its last
    // message: the last frame, padded.
    EXPECT_EQ(member(*results.back(), "bytes"), std::to_string(4.0 * 320)) << results.back()->value;
    EXPECT_TRUE(endsWith(member(*results.back(), "last"), last + std::string(80 * 4, '0')))
        << results.back()->value;
  }
}

// The shortest transcript there is is still a transcript.
TEST_F(FaultyServiceTest, AOneLetterTranscriptIsShownAsItIsNotCalledEmpty) {
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt(at("text-one-letter-final")),
                         "--start-asr", "{}"});
  EXPECT_EQ(run.result.exitStatus, 0) << run.all();
  EXPECT_TRUE(endsWith(run.result.out, "\ntranscript: a\n")) << run.all();
}

}  // namespace
}  // namespace e2e
