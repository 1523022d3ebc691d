// Sessions that outlive their connection, through the demo host and the
// offline speech services: a service stopped or killed mid-dictation and
// started again on the same port. The session resumes on a new connection,
// the demo host exits 0, and the final answers are those of a run that
// never lost its connection, each once, on one clock.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/demo_run.h"

namespace e2e {
namespace {

// The PCM of a 16 kHz sample WAV.
std::string pcmOf(const std::string& name) {
  std::ifstream in(sample(name), std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 12;
  while (at + 8 <= wav.size() && wav.compare(at, 4, "data") != 0) {
    at += 8 + (static_cast<unsigned char>(wav[at + 4]) | static_cast<unsigned char>(wav[at + 5]) << 8 |
               static_cast<unsigned char>(wav[at + 6]) << 16 | static_cast<unsigned char>(wav[at + 7]) << 24);
  }
  return at + 8 > wav.size() ? "" : wav.substr(at + 8);
}

// A dictation: the four sample sentences, each after 1.5 s of silence, and
// 1.5 s of silence at the end (about 18 s).
std::string dictation(const std::string& name) {
  const std::string pause(48000, '\0');
  std::string pcm;
  for (int i = 1; i <= 4; ++i) pcm += pause + pcmOf("sentence" + std::to_string(i) + "-16k.wav");
  pcm += pause;
  return writeFile(name, wavHeader(16000, static_cast<uint32_t>(pcm.size())) + pcm);
}

DemoRun dictate(int port, const std::string& wav) {
  return runDemo({"--wav", wav, "--init-asr", asrInit(port), "--start-asr", "{\"lang\":\"en\",\"sample\":\"16k\"}",
                  "--service-options", phrases()},
                 Pace::kRealTime);
}

std::vector<std::string> finalTexts(const DemoRun& run) {
  std::vector<std::string> texts;
  for (const Event* e : eventsOf(run, "asr_result")) {
    if (member(*e, "type") == "final" && !member(*e, "text").empty()) texts.push_back(member(*e, "text"));
  }
  return texts;
}

// The "endMillis" of each final with text.
std::vector<long> finalEnds(const DemoRun& run) {
  std::vector<long> ends;
  for (const Event* e : eventsOf(run, "asr_result")) {
    if (member(*e, "type") == "final" && !member(*e, "text").empty()) ends.push_back(std::stol(member(*e, "endMillis")));
  }
  return ends;
}

// What the service heard on the session's clock (its --keep-audio folder):
// each connection's audio laid from its offset on, over what the ones
// before it had past there.
std::string heard(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(dir)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) {
    const std::string name = f.stem().string();
    const size_t at = std::stoul(name.substr(name.find('-') + 1)) * 32;
    std::ifstream in(f, std::ios::binary);
    const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    all.resize(at, '\0');
    all += audio;
  }
  return all;
}

// The offsets of the connections in a --keep-audio folder, in order.
std::vector<long> offsets(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir)) names.push_back(f.path().stem().string());
  std::sort(names.begin(), names.end());
  std::vector<long> at;
  for (const std::string& n : names) at.push_back(std::stol(n.substr(n.find('-') + 1)));
  return at;
}

std::string keptAudioDir(const std::string& name) {
  const std::string dir = tempPath(name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

struct Restart {
  const char* name;
  int signal;  // how the service goes: SIGTERM (it closes with 1001) or SIGKILL (no close frame)
};

void PrintTo(const Restart& r, std::ostream* os) { *os << r.name; }

class ServiceRestartTest : public ::testing::TestWithParam<Restart> {};

TEST_P(ServiceRestartTest, TheDictationResumesWithEachFinalOnceOnOneClock) {
  const std::string wav = dictation("resume-dictation.wav");
  const std::string wholeDir = keptAudioDir("resume-whole");
  const std::string resumedDir = keptAudioDir("resume-resumed");
  std::string error;
  DemoRun whole;
  {
    SpeechServer unbroken;
    ASSERT_TRUE(unbroken.start(error, SPEECH_SERVER, {"--keep-audio", wholeDir})) << error;
    whole = dictate(unbroken.port(), wav);
    ASSERT_EQ(whole.result.exitStatus, 0) << whole.all();
    ASSERT_EQ(finalTexts(whole), sentences()) << whole.all();
  }
  SpeechServer server;
  ASSERT_TRUE(server.start(error, SPEECH_SERVER, {"--keep-audio", resumedDir})) << error;
  const int port = server.port();

  // The third sentence is spoken from about 9.6 s to 11.2 s (its final comes
  // at about 11.5 s); the service goes at 10.5 s, in it, and is back on the
  // same port 2 s later.
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10500));
    kill(server.pid(), GetParam().signal);
    server.stop();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string again;
    EXPECT_TRUE(server.start(again, SPEECH_SERVER, {"--port", std::to_string(port), "--keep-audio", resumedDir}))
        << again;
  });
  const DemoRun run = dictate(port, wav);
  restart.join();
  std::remove(wav.c_str());
  EXPECT_EQ(run.result.exitStatus, 0) << run.all();
  expectCleanOutput(run);
  EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
  std::vector<const Event*> moves = eventsOf(run, "asr_connection");
  ASSERT_GE(moves.size(), 2u) << run.all();
  EXPECT_EQ(member(*moves.front(), "state"), "reconnecting");
  EXPECT_EQ(member(*moves.back(), "state"), "resumed") << run.all();
  EXPECT_EQ(std::stod(member(*moves.back(), "lostMillis")), 0) << run.all();
  // The first two answers are not repeated, and the times go on.
  EXPECT_EQ(finalTexts(run), finalTexts(whole)) << run.all();
  const std::vector<long> ends = finalEnds(run);
  const std::vector<long> wholeEnds = finalEnds(whole);
  ASSERT_EQ(ends.size(), wholeEnds.size());
  for (size_t i = 0; i < ends.size(); ++i) {
    // A pause is found at the service's checks, every 0.25 s of audio.
    EXPECT_NEAR(ends[i], wholeEnds[i], 300) << "final " << i << "\n" << run.all();
  }
  std::string transcript;
  for (const std::string& s : sentences()) transcript += (transcript.empty() ? "" : " ") + s;
  EXPECT_NE(run.result.out.find("transcript: " + transcript + "\n"), std::string::npos) << run.all();
  EXPECT_TRUE(server.stop());
  // Byte for byte what an unbroken run's service heard: nothing lost,
  // repeated or out of order on the session's clock.
  const std::string unbrokenAudio = heard(wholeDir);
  const std::string resumedAudio = heard(resumedDir);
  EXPECT_GT(std::distance(std::filesystem::directory_iterator(resumedDir), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(resumedAudio.size(), unbrokenAudio.size());
  EXPECT_TRUE(resumedAudio == unbrokenAudio) << "the service heard other audio than an unbroken run's";
  // Each later connection began where a final the app had seen ended: the
  // audio before it was confirmed, none after it was left out.
  const std::vector<long> at = offsets(resumedDir);
  std::vector<long> confirmed = finalEnds(run);
  confirmed.push_back(0);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_NE(std::find(confirmed.begin(), confirmed.end(), at[i]), confirmed.end())
        << "connection " << i << " began at " << at[i] << " ms\n" << run.all();
  }
  std::filesystem::remove_all(wholeDir);
  std::filesystem::remove_all(resumedDir);
}

INSTANTIATE_TEST_SUITE_P(Resume, ServiceRestartTest,
                         ::testing::Values(Restart{"Stopped", SIGTERM}, Restart{"Killed", SIGKILL}),
                         [](const ::testing::TestParamInfo<Restart>& info) { return std::string(info.param.name); });

// Through the suite's fault proxy, every connection goes dead (its bytes
// thrown away, nothing back) 4 s after its accept: the session moves from
// one to the next, each replaying what the finals had not confirmed, and
// ends with the dictation's finals, each once.
TEST(FaultProxyResume, EveryConnectionDyingInTurnStillGivesTheWholeDictation) {
  const std::string wav = dictation("resume-proxy.wav");
  SpeechServer service;
  SpeechServer proxy;
  std::string error;
  ASSERT_TRUE(service.start(error)) << error;
  ASSERT_TRUE(proxy.start(error, FAULT_PROXY, {"--to", std::to_string(service.port()), "--mode", "drop", "--after", "4"}))
      << error;
  const DemoRun run = dictate(proxy.port(), wav);
  std::remove(wav.c_str());
  EXPECT_EQ(run.result.exitStatus, 0) << run.all();
  expectCleanOutput(run);
  EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
  EXPECT_EQ(finalTexts(run), sentences()) << run.all();
  size_t resumed = 0;
  for (const Event* e : eventsOf(run, "asr_connection")) {
    if (member(*e, "state") == "resumed") {
      ++resumed;
      EXPECT_EQ(std::stod(member(*e, "lostMillis")), 0) << run.all();
    } else {
      EXPECT_EQ(member(*e, "cause"), "dead_link") << run.all();
    }
  }
  EXPECT_GE(resumed, 2u) << run.all();
  const std::vector<long> ends = finalEnds(run);
  for (size_t i = 1; i < ends.size(); ++i) EXPECT_LT(ends[i - 1], ends[i]) << run.all();
  EXPECT_TRUE(proxy.stop());
  EXPECT_TRUE(service.stop());
}

struct LeadCase {
  const char* name;
  const char* jvmOption;  // or empty
  bool resumes;
};

void PrintTo(const LeadCase& c, std::ostream* os) { *os << c.name; }

class RefusesAudioAheadTest : public ::testing::TestWithParam<LeadCase> {};

// A service that refuses audio more than 1 s ahead of real time refuses an
// unpaced replay, and takes one paced by replayLeadMillis.
TEST_P(RefusesAudioAheadTest, TakesAPacedReplay) {
  const LeadCase& c = GetParam();
  const std::string wav = dictation("resume-lead.wav");
  SpeechServer server;
  std::string error;
  ASSERT_TRUE(server.start(error, SPEECH_SERVER, {"--max-lead", "1"})) << error;
  const int port = server.port();
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10500));
    kill(server.pid(), SIGKILL);
    server.stop();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string again;
    EXPECT_TRUE(server.start(again, SPEECH_SERVER, {"--port", std::to_string(port), "--max-lead", "1"})) << again;
  });
  std::vector<std::string> args{"--wav", wav, "--init-asr", asrInit(port), "--start-asr",
                                "{\"lang\":\"en\",\"sample\":\"16k\"}", "--service-options", phrases()};
  if (*c.jvmOption != '\0') args.insert(args.end(), {"--jvm-option", c.jvmOption});
  const DemoRun run = runDemo(args, Pace::kRealTime);
  restart.join();
  std::remove(wav.c_str());
  expectCleanOutput(run);
  ASSERT_FALSE(eventsOf(run, "asr_connection").empty()) << run.all();
  if (c.resumes) {
    EXPECT_EQ(run.result.exitStatus, 0) << run.all();
    EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
    EXPECT_EQ(finalTexts(run), sentences()) << run.all();
  } else {
    EXPECT_EQ(run.result.exitStatus, 5) << run.all();
    std::vector<const Event*> errors = eventsOf(run, "error");
    ASSERT_EQ(errors.size(), 1u) << run.all();
    EXPECT_NE(errors.front()->value.find("faster than real time"), std::string::npos) << run.all();
  }
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Resume, RefusesAudioAheadTest,
                         ::testing::Values(LeadCase{"Unpaced", "", false},
                                           LeadCase{"Paced", "-Dio.zorvan.halvex.replayLeadMillis=500", true}),
                         [](const ::testing::TestParamInfo<LeadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
