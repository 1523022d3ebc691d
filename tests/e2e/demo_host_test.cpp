// The demo host runs real speech sessions through the plug-in, against the
// offline speech services on a loopback port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

// Runs the demo host as a child process and judges it by its output and exit status. Each test
// hands its arguments to runDemo, which launches the process through e2e::run, checks that no
// process of its group is left and splits standard output into events; the helpers below it then
// pick events by key and read members of their JSON values. Where a test needs a service, its
// SpeechServer must be started before the settings are built, because the port goes into them.
// Tests without a fixture start their own server or run with none.
const char* const kJniComplaints[] = {"WARNING in native method", "WARNING: JNI local refs",
                                      "FATAL ERROR in native method"};
// The demo host's word for an event fired inside a helper call.
constexpr const char* kFiredInsideACall = "fired on the calling thread";
// expectCleanOutput looks for this text and for kAppkey anywhere in both output streams, so
// neither may be a text that the demo host could print for another reason.
constexpr const char* kSecret = "e2e-secret-7731";
constexpr const char* kAppkey = "e2e-appkey-4410";
constexpr double kRunTimeout = 120;

// One event line of the demo host, split by runDemo. The value is the whole rest of the line, so
// it may hold blanks itself; member reads it as JSON.
struct Event {
  double offset;
  std::string key;
  std::string value;
};

// What one process left behind. The pointers that eventsOf hands out point into `events`, so the
// run must outlive them and the vector must not change meanwhile.
struct DemoRun {
  RunResult result;
  std::vector<Event> events;
  // Stays -1 when no streaming line was printed, so a check such as "more than 1.0" fails instead
  // of passing by accident.
  double audioSeconds = -1;  // from "demo_host: streaming N s ..."

  // Standard output first, then standard error, whatever order they were written in. Checks that
  // compare positions therefore search result.out alone.
  std::string all() const { return result.out + result.err; }
};

// Empty lines are skipped, so an index counts only the lines with text. A file that cannot be
// opened gives an empty list; the recognition test asserts the size before it indexes.
std::vector<std::string> sentences() {
  std::ifstream in(SAMPLES_SOURCE "/sentences.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string sample(const std::string& name) { return std::string(SAMPLES_DIR) + "/" + name; }

// The parts are joined into the JSON without escaping, so a quote or a backslash in any of them
// would break the value. The same holds for the builders that follow.
std::string asrInit(int port) {
  return std::string("{\"appkey\":\"") + kAppkey + "\",\"secret\":\"" + kSecret +
         "\",\"host\":\"ws://127.0.0.1:" + std::to_string(port) + "/v1/ws?\"}";
}

std::string asrInitAt(const std::string& url) {
  return std::string("{\"appkey\":\"") + kAppkey + "\",\"secret\":\"" + kSecret + "\",\"host\":\"" + url +
         "\"}";
}

std::string evalInit(int port) {
  return "{\"host\":\"ws://127.0.0.1:" + std::to_string(port) + "/ws/eval/\"}";
}

std::string phrases() {
  std::string json = "{\"phrases\":[";
  // A last character of '[' marks the first element, which gets no comma: sentences a and b give
  // ["a","b"]. Later on the text ends in a quote, so the test cannot match again.
  for (const std::string& s : sentences()) json += (json.back() == '[' ? "\"" : ",\"") + s + "\"";
  return json + "]}";
}

// Named per process: another build's tests may run at the same time.
std::string tempPath(const std::string& name) {
  // Within one process the same name gives the same path, so a test can delete a file later by
  // rebuilding its path from the name alone.
  return ::testing::TempDir() + "halvex_e2e_" + std::to_string(getpid()) + "_" + name;
}

std::string writeFile(const std::string& name, const std::string& content) {
  const std::string path = tempPath(name);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. The demo host, started later, then finds the whole content.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// The 44-byte header of a 16-bit mono PCM WAV; `dataBytes` may be a
// placeholder larger than what follows.
std::string wavHeader(uint32_t rate, uint32_t dataBytes) {
  std::string h;
  // Low byte first, as WAV stores numbers: 16000 is 0x3E80 and goes out as 80 3E. The four-byte
  // form writes its low half first for the same reason.
  auto u16 = [&](uint32_t v) { h += static_cast<char>(v & 0xFF), h += static_cast<char>(v >> 8 & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  h += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data. With a
  // placeholder size the unsigned sum wraps: 0xFFFFFFF0 + 36 is stored as 20.
  u32(36 + dataBytes);
  h += "WAVEfmt ";
  // In order: the length of this chunk, PCM, one channel, the sample rate, bytes per second, bytes
  // per sample frame and bits per sample. At 16000 Hz the bytes per second are 32000.
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  h += "data";
  u32(dataBytes);
  return h;
}

std::string silence(const std::string& name, double seconds) {
  // The sample count is cut to a whole number before it is doubled, so the data never ends in half
  // a sample. 20 seconds give 320000 samples and 640000 bytes.
  const uint32_t bytes = static_cast<uint32_t>(seconds * 16000) * 2;
  return writeFile(name, wavHeader(16000, bytes) + std::string(bytes, '\0'));
}

// kFast adds --fast to the command line and kRealTime leaves it out. A test that needs audio still
// left to stream when the service ends the session asks for kRealTime.
enum class Pace { kFast, kRealTime };

// Every run resolves names from a hosts file that knows only localhost, so no
// test ever reaches the system's resolver.
DemoRun runDemo(std::vector<std::string> args, Pace pace = Pace::kFast) {
  // -Xcheck:jni makes the VM report misuse of JNI in its output, which is what expectCleanOutput
  // searches for. Without it the search for kJniComplaints would have little to find.
  std::vector<std::string> argv{DEMO_HOST, "--jvm-option", "-Xcheck:jni", "--jvm-option",
                                "-Djdk.net.hosts.file=" HOSTS_FILE};
  if (pace == Pace::kFast) argv.push_back("--fast");
  // The caller's arguments follow the defaults, so a test can pass a further VM option after
  // these, as the placeholder test does with its own hosts file.
  argv.insert(argv.end(), args.begin(), args.end());
  DemoRun run;
  run.result = e2e::run(argv, kRunTimeout);
  // Not fatal, so the output is still parsed and the calling test can report what the process
  // printed.
  EXPECT_TRUE(groupGone(run.result.pid)) << "a demo host process is left";
  // Event lines read "[  1.230 s] key value".
  std::istringstream lines(run.result.out);
  for (std::string l; std::getline(lines, l);) {
    // For "[  1.230 s] asr_closed {}" this finds position 8. The offset is then the text from 1 to
    // 7, whose leading blanks stod skips, and the key starts 4 further on, at 12.
    const size_t close = l.find(" s] ");
    // rfind with position 0 matches only at the start of the line. The prefix is 21 characters
    // long, so stod starts right at the number and stops at the blank after it.
    if (l.rfind("demo_host: streaming ", 0) == 0) run.audioSeconds = std::stod(l.substr(21));
    // Into the test's log, where the figures for the README are read.
    if (l.find("longest call into the plug-in") != std::string::npos) std::cout << l << std::endl;
    if (l.empty() || l[0] != '[' || close == std::string::npos) continue;
    // The first blank after the key separates it from the value. A line with no such blank is
    // dropped, so it is missing from the counts the tests make.
    const size_t space = l.find(' ', close + 4);
    if (space == std::string::npos) continue;
    run.events.push_back({std::stod(l.substr(1, close - 1)), l.substr(close + 4, space - close - 4),
                          l.substr(space + 1)});
  }
  return run;
}

// The pointers come in the order the lines were printed. They all point into the one vector, so
// comparing two of them with < tells which event came first.
std::vector<const Event*> eventsOf(const DemoRun& run, const std::string& key) {
  std::vector<const Event*> found;
  for (const Event& e : run.events) {
    if (e.key == key) found.push_back(&e);
  }
  return found;
}

// The value of a string or number member of a JSON event value.
std::string member(const Event& e, const char* name) {
  rapidjson::Document doc;
  doc.Parse(e.value.c_str());
  // A value that is not JSON, not an object or without the member gives an empty text, as does a
  // member of another type. Comparisons with an expected text then fail without a crash.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(name)) return "";
  const rapidjson::Value& v = doc[name];
  if (v.IsString()) return v.GetString();
  // to_string writes six decimals, so 85 becomes "85.000000". Callers that want the number put it
  // through stod again.
  if (v.IsNumber()) return std::to_string(v.GetDouble());
  return "";
}

// Covers three rules at once: no JNI complaint from the VM, no credential in either stream, and no
// event fired inside a helper call. The checks are not fatal, so a run that breaks several rules
// shows them all.
void expectCleanOutput(const DemoRun& run) {
  for (const char* complaint : kJniComplaints) {
    EXPECT_EQ(run.all().find(complaint), std::string::npos) << complaint << "\n" << run.all();
  }
  EXPECT_EQ(run.all().find(kSecret), std::string::npos) << run.all();
  EXPECT_EQ(run.all().find(kAppkey), std::string::npos) << run.all();
  EXPECT_EQ(run.all().find(kFiredInsideACall), std::string::npos) << run.all();
}

// One line on standard error: the reason and the exit status.
void expectOneErrorLine(const DemoRun& run, int status, const std::string& says) {
  // The tests expect 1 for a usage error, 2 for an input file, 3 for the VM or the Java layer, 4
  // for a property the plug-in rejects, 5 for a failed session and 6 when the wait for the closing
  // event runs out.
  EXPECT_EQ(run.result.exitStatus, status) << run.all();
  // Counts line ends, so the line must be complete, and one stray line from the VM on standard
  // error fails the check too.
  EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1) << run.result.err;
  EXPECT_NE(run.result.err.find(says), std::string::npos) << run.result.err;
  // The status has to agree in two places: the one the process ends with and the one it writes
  // into its message.
  EXPECT_NE(run.result.err.find("[exit " + std::to_string(status) + "]"), std::string::npos)
      << run.result.err;
}

// Gives each test its own speech server, and at the end checks that it stopped cleanly and left no
// process of its group. Tests take the port from `server` for their settings.
class DemoHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure here keeps the test body from running, so no test goes on with a port that
    // nobody serves.
    ASSERT_TRUE(server.start(error)) << error;
  }

  void TearDown() override {
    // Taken before the stop, since the check below needs the number after the server has ended. It
    // is skipped for a pid that is not positive.
    const pid_t pid = server.pid();
    EXPECT_TRUE(server.stop()) << "the speech server did not end cleanly";
    if (pid > 0) {
      EXPECT_TRUE(groupGone(pid)) << "a speech server process is left";
    }
  }

  SpeechServer server;
};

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
  // Fatal, because the cases index this list up to 2; a shorter list would be read past its end.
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
    // Together with the check for "final" on the last result, this needs two separate results: a
    // session that sent only its final answer would fail.
    EXPECT_EQ(member(*results.front(), "type"), "partial");
    EXPECT_EQ(eventsOf(run, "asr_closed").size(), 1u) << run.all();
    EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
    // Offsets run forward, and the final result comes after the audio.
    for (size_t i = 1; i < run.events.size(); ++i) {
      // Equal offsets pass, as two events may carry the same printed time; only a step back fails.
      EXPECT_GE(run.events[i].offset, run.events[i - 1].offset);
    }
    EXPECT_GT(run.audioSeconds, 1.0);
    // Leaves a hundredth of a second of slack: after 3.00 s of audio, a final result at 2.99 still
    // passes.
    EXPECT_GE(last.offset, run.audioSeconds - 0.01);
  }
}

TEST_F(DemoHostTest, TheShippedSessionFilesRunAgainstAnotherEndpoint) {
  const std::string port = std::to_string(server.port());
  // The endpoint comes from --host and the audio from --wav; everything else comes from the
  // session file. The later check on the credentials therefore concerns values that never stood on
  // this command line.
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
  // The leading "0" keeps stod from throwing when the score is missing: an empty text becomes "0"
  // and fails the bound, while "85.000000" becomes "085.000000" and still reads as 85.
  EXPECT_GE(std::stod("0" + member(*results.front(), "score")), 80.0) << results.front()->value;
  EXPECT_EQ(eval.all().find("demo-app"), std::string::npos) << eval.all();
}

TEST_F(DemoHostTest, EvaluationScoresTheMatchingDisplayTextFarHigher) {
  const std::vector<std::string> spoken = sentences();
  // Runs a whole session with the same recording each time, so that only the display text can move
  // the score.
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
    // Without a result the score is -1. That would pass the upper bound for the text that does not
    // match, but the count of results checked above has already failed the test.
    return results.empty() ? -1.0 : std::stod("0" + member(*results.front(), "score"));
  };
  const double matching = scoreFor(spoken[1]);
  const double different = scoreFor(spoken[3]);
  EXPECT_GE(matching, 80.0);
  EXPECT_LE(different, 30.0);
  EXPECT_GE(matching - different, 50.0);
}

TEST_F(DemoHostTest, BadInputGetsOneErrorLineAndItsExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string init = asrInit(server.port());
  // Left without its closing brace on purpose of the cases below: each adds its own member and
  // then the brace, such as ,"wav":7}.
  const std::string session = "{\"init_asr\":" + init + ",\"start_asr\":{}";
  const std::string wav = sample("sentence1-16k.wav");
  // Within the cap on session files.
  const std::string deep(1000000, '[');
  const Case cases[] = {
      {"missing WAV", {"--wav", sample("no-such-file.wav"), "--init-asr", init, "--start-asr", "{}"},
       2, "No such file"},
      {"not a WAV", {"--wav", SAMPLES_SOURCE "/sentences.txt", "--init-asr", init, "--start-asr", "{}"},
       2, "not a WAV file"},
      {"a directory as the WAV", {"--wav", SAMPLES_DIR, "--init-asr", init, "--start-asr", "{}"},
       2, "cannot read " SAMPLES_DIR ": Is a directory"},
      // Endless, so only a check of the header ends it.
      {"/dev/zero as the WAV", {"--wav", "/dev/zero", "--init-asr", init, "--start-asr", "{}"},
       2, "/dev/zero is not a WAV file"},
      {"stereo WAV", {"--wav", sample("stereo-16k.wav"), "--init-asr", init, "--start-asr", "{}"},
       2, "2 channel(s)"},
      {"a directory as the session file", {"--session", SAMPLES_DIR, "--wav", wav},
       2, "cannot read session file " SAMPLES_DIR ": Is a directory"},
      {"/dev/zero as the session file", {"--session", "/dev/zero", "--wav", wav},
       2, "session file /dev/zero is larger than 1 MiB"},
      {"a session file nested 1 000 000 deep",
       {"--session", writeFile("deep.json", session + ",\"x\":" + deep + "}"), "--wav", wav},
       2, "nests deeper than 64 levels"},
      {"\"wav\" not a string in the session file",
       {"--session", writeFile("wav-number.json", session + ",\"wav\":7}")},
       2, "wav-number.json is not a string"},
      {"phrases not strings in the session file",
       {"--session", writeFile("phrases.json", session + ",\"service_options\":{\"phrases\":[\"a\",1]}}"),
        "--wav", wav},
       2, "\"phrases\" in \"service_options\" in"},
      {"credential missing",
       {"--wav", sample("sentence1-16k.wav"), "--init-asr", std::string("{\"appkey\":\"") + kAppkey + "\"}",
        "--start-asr", "{}"},
       4, "property init_asr rejected by the plug-in: status -2"},
      {"value not JSON",
       {"--wav", sample("sentence1-16k.wav"), "--init-asr",
        std::string("{\"appkey\":\"") + kAppkey + "\",\"secret\":\"" + kSecret + "\"", "--start-asr", "{}"},
       4, "property init_asr rejected by the plug-in: status -2"},
      {"evaluation without displayText",
       {"--wav", sample("sentence1-16k.wav"), "--init-eval", evalInit(server.port()), "--start-eval",
        std::string("{\"appkey\":\"") + kAppkey + "\",\"eof\":\"gnoend\"}"},
       4, "property start_eval rejected by the plug-in: status -2"},
      // Too deep for the demo host to parse; the plug-in refuses it.
      {"a value nested 60 000 deep",
       {"--wav", wav, "--init-asr", "{\"secret\":\"" + std::string(kSecret) + "\",\"x\":" +
                                        std::string(60000, '[') + std::string(60000, ']') + "}",
        "--start-asr", "{}"},
       4, "property init_asr rejected by the plug-in: status -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRun run = runDemo(c.args);
    // The text in `says` may stand anywhere in the line, so for a file the case can name the path,
    // the reason or both.
    expectOneErrorLine(run, c.status, c.says);
    expectCleanOutput(run);
  }
  for (const char* name : {"deep.json", "wav-number.json", "phrases.json"}) std::remove(tempPath(name).c_str());
}

TEST_F(DemoHostTest, AWavAtAnotherRateThanTheFiltersIsRefusedBeforeAnySessionStarts) {
  struct Case {
    const char* file;
    std::vector<std::string> session;
    const char* says;
  };
  const std::string evalStart =
      std::string("{\"appkey\":\"") + kAppkey + "\",\"displayText\":\"x\",\"eof\":\"\"}";
  // Where the settings name no "sample", recognition is expected to want 16000 Hz, and evaluation
  // wants the same. A "sample" of 8k turns that to 8000, so a 16 kHz file is refused as well.
  const Case cases[] = {
      {"mono-44k.wav", {"--init-asr", asrInit(server.port()), "--start-asr", "{}"},
       "mono-44k.wav is at 44100 Hz; the filter asks for 16000 Hz"},
      {"sentence1-8k.wav", {"--init-asr", asrInit(server.port()), "--start-asr", "{\"sample\":\"16k\"}"},
       "8000 Hz; the filter asks for 16000 Hz"},
      {"sentence1-16k.wav", {"--init-asr", asrInit(server.port()), "--start-asr", "{\"sample\":\"8k\"}"},
       "16000 Hz; the filter asks for 8000 Hz"},
      {"sentence1-8k.wav", {"--init-eval", evalInit(server.port()), "--start-eval", evalStart},
       "8000 Hz; the filter asks for 16000 Hz"},
  };
  for (const Case& c : cases) {
    // Element 3 is the value of the start option. It tells apart the cases that use the same file,
    // so every session list must keep the form option, value, option, value.
    SCOPED_TRACE(std::string(c.file) + " " + c.session[3]);
    std::vector<std::string> args{"--wav", sample(c.file)};
    args.insert(args.end(), c.session.begin(), c.session.end());
    DemoRun run = runDemo(args);
    expectOneErrorLine(run, 2, c.says);
    // No property was set, so nothing reached the Java layer or the service.
    EXPECT_EQ(run.result.out.find("demo_host: set "), std::string::npos) << run.all();
    EXPECT_TRUE(run.events.empty()) << run.all();
  }
}

TEST(DemoHostInput, AWavLargerThanTheCapIsRefusedAlsoWhenItNeverEnds) {
  const std::string says = "is larger than 64 MiB, the most the demo host reads";
  // Nothing is expected to connect to this endpoint: the WAV has to be refused before a session
  // starts, so these runs need no server.
  const std::vector<std::string> session{"--init-asr", asrInitAt("ws://127.0.0.1:1/"), "--start-asr", "{}"};
  auto runWith = [&](const std::string& wav) {
    std::vector<std::string> args{"--wav", wav};
    args.insert(args.end(), session.begin(), session.end());
    return runDemo(args);
  };
  {
    SCOPED_TRACE("a file past the cap, mostly a hole");
    const std::string path = writeFile("large.wav", wavHeader(16000, 0xFFFFFFF0u));
    // Stretches the 44-byte file to 65 MiB, one more than the cap, without writing the data. off_t
    // is named before the shift so that the result has the type truncate takes.
    ASSERT_EQ(truncate(path.c_str(), (off_t{65} << 20)), 0);
    expectOneErrorLine(runWith(path), 2, says);
    std::remove(path.c_str());
  }
  {
    SCOPED_TRACE("a pipe that never ends");
    const std::string fifo = tempPath("endless.wav");
    // mkfifo fails on a path that exists, so a pipe left by an earlier process with the same pid
    // has to go first.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A placeholder size, as a stream carries; then more than the cap.
    std::thread writer([&fifo] {
      // When the demo host closes its end, the next write would otherwise kill the whole test
      // process with SIGPIPE. Ignored, the signal turns into a failed write, which ends the loop
      // below.
      signal(SIGPIPE, SIG_IGN);
      // Opening a pipe for writing blocks until somebody opens it for reading. That is why this
      // runs on its own thread while the test starts the demo host.
      const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string header = wavHeader(16000, 0xFFFFFFFFu);
      bool writing = fd >= 0 && write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
      const std::string zeros(1 << 16, '\0');
      // 80 << 4 is 1280 writes of 64 KiB, which makes 80 MiB: more than the cap of 64 MiB, yet
      // bounded, so the thread ends even if the reader takes it all.
      for (int i = 0; writing && i < (80 << 4); ++i) writing = write(fd, zeros.data(), zeros.size()) > 0;
      if (fd >= 0) close(fd);
    });
    DemoRun run = runWith(fifo);
    // A writer still waiting for a reader gets one and then a broken pipe.
    const int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (unblock >= 0) close(unblock);
    // The thread uses `fifo` by reference, so it must have ended before that string goes out of
    // scope; a std::thread destroyed unjoined would also end the test process.
    writer.join();
    expectOneErrorLine(run, 2, says);
    std::remove(fifo.c_str());
  }
}

TEST(DemoHostOptions, AUsageErrorIsOneLineAndOnlyHelpOrNoArgumentsShowTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // A whole session around each bad option: only the option is wrong.
  const std::vector<std::string> session{"--wav", sample("sentence1-16k.wav"), "--init-asr",
                                         asrInitAt("ws://127.0.0.1:1/"), "--start-asr", "{}"};
  const char* const badWait = "--wait needs a number of seconds from 0 to 3600";
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus", "value"}, "unknown option --bogus"},
      {{"stray"}, "unexpected argument stray"},
      {{"--fast=yes"}, "--fast takes no value"},
      {{"--wait", "inf"}, badWait},
      {{"--wait", "nan"}, badWait},
      {{"--wait", "1e30"}, badWait},
      {{"--wait", "-1"}, badWait},
      {{"--wait", "3601"}, badWait},
      {{"--service-options", "not json"}, "--service-options is not a JSON object: Invalid value"},
      {{"--service-options", "[\"a\"]"}, "--service-options is not a JSON object"},
      {{"--service-options", "{\"phrases\":\"the quick brown fox\"}"},
       "\"phrases\" in --service-options is not a list of strings"},
      {{"--service-options", "{\"phrases\":[\"a\",2]}"},
       "\"phrases\" in --service-options is not a list of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = session;
    args.insert(args.end(), c.args.begin(), c.args.end());
    DemoRun run = runDemo(args);
    // The tail is part of the searched text, so the message must run straight into it. A JSON list
    // thus has to be refused without any parser detail, while text that is not JSON gets "Invalid
    // value" first.
    expectOneErrorLine(run, 1, std::string(c.says) + "; try --help [exit 1]");
    EXPECT_EQ(run.result.out, "");
  }

  // Called directly, not through runDemo, which would add its VM options: the second call must
  // have no argument at all.
  RunResult help = e2e::run({DEMO_HOST, "--help"}, kRunTimeout);
  EXPECT_EQ(help.exitStatus, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: demo_host", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  RunResult none = e2e::run({DEMO_HOST}, kRunTimeout);
  EXPECT_EQ(none.exitStatus, 1) << none.err;
  // Both cases show the same text, on different streams: asked for, it goes to standard output
  // with status 0; with no arguments, it goes to standard error with status 1.
  EXPECT_EQ(none.err, help.out);
  EXPECT_EQ(none.out, "");
}

TEST(DemoHostOptions, AVmOptionTheVmRefusesIsOneErrorLine) {
  struct Case {
    const char* option;
    const char* says;
  };
  const Case cases[] = {
      {"-Xbogus", "Unrecognized option: -Xbogus"},
      {"-XX:+NoSuchFlagAnywhere", "Unrecognized VM option 'NoSuchFlagAnywhere'"},
      // The VM ends the process itself for this one.
      {"-Xmx1k", "Too small maximum heap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInitAt("ws://127.0.0.1:1/"),
                           "--start-asr", "{}", "--jvm-option", c.option});
    expectOneErrorLine(run, 3, std::string("demo_host: error: cannot create the Java VM: "));
    // The VM's own words must reach the user, but inside the one error line; the next check makes
    // sure that they do not turn up on standard output.
    EXPECT_NE(run.result.err.find(c.says), std::string::npos) << run.result.err;
    EXPECT_EQ(run.result.out.find(c.says), std::string::npos) << run.result.out;
  }
}

TEST(DemoHostWithoutService, AServiceNotRunningGivesAnErrorEventAndTheSessionEnds) {
  // A port that was free a moment ago: a server started and stopped.
  int port = 0;
  {
    SpeechServer gone;
    std::string error;
    ASSERT_TRUE(gone.start(error)) << error;
    port = gone.port();
    // The port is used only after this server has stopped, so the session meets a closed port
    // rather than a service.
    ASSERT_TRUE(gone.stop());
  }
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInit(port),
                         "--start-asr", "{}", "--service-options", phrases()});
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
  // A session that failed to connect is still stopped and closed in the usual way: one error, one
  // closing event, the stop command and the closing message, but no result.
  EXPECT_NE(run.result.out.find("demo_host: set stop_asr {}"), std::string::npos) << run.all();
  EXPECT_NE(run.result.out.find("demo_host: session ended"), std::string::npos) << run.all();
  EXPECT_TRUE(eventsOf(run, "asr_result").empty()) << run.all();
}

// The session failed: exit 5, one "error" naming the cause, then exactly one
// closing event, the last; the error line names the same cause.
void expectFailedSession(const DemoRun& run, const std::string& service, const std::string& says) {
  expectOneErrorLine(run, 5, "the " + service + " session failed: ");
  EXPECT_NE(run.result.err.find(says), std::string::npos) << run.result.err;
  expectCleanOutput(run);
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  EXPECT_EQ(member(*errors.front(), "service"), service) << errors.front()->value;
  EXPECT_NE(member(*errors.front(), "message").find(says), std::string::npos) << errors.front()->value;
  // Fatal, because the comparison at the end takes the front of this list.
  ASSERT_EQ(eventsOf(run, service + "_closed").size(), 1u) << run.all();
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().key, service + "_closed") << run.all();
  // Both pointers lead into run.events, so the lower address is the event printed earlier.
  EXPECT_LT(errors.front(), eventsOf(run, service + "_closed").front()) << "the error comes first";
}

// Uses the same SpeechServer class with another program, FAULTY_SERVER. The path in the URL
// selects how the service behaves, so each test builds its endpoint with `at`.
class FaultyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.start(error, FAULTY_SERVER)) << error;
  }
  std::string at(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(server.port()) + "/" + path;
  }

  SpeechServer server;
};

TEST_F(FaultyServiceTest, ASessionThatDidNotEndNormallyReportsItsCauseAndClosesOnce) {
  struct Case {
    const char* path;
    const char* jvmOption;  // or empty
    const char* says;
  };
  // A close is judged by its code and by whether the final answer had come. Even 1000 counts as a
  // failure before the final answer, and 1001 or 1011 still count as one after it.
  const Case cases[] = {
      {"close-1011-after-final", "", "closed the connection with 1011 (faulty) after its final answer"},
      {"close-1001-after-final", "", "closed the connection with 1001 (faulty) after its final answer"},
      {"close-1000-before-final", "", "closed the connection with 1000 (faulty) before its final answer"},
      {"close-1011-before-final", "", "closed the connection with 1011 (faulty) before its final answer"},
      {"drop-before-final", "", "lost without a close frame"},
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
    // An empty text means no extra option; passed on as it is, it would reach the demo host as an
    // empty VM option.
    if (*c.jvmOption != '\0') args.insert(args.end(), {"--jvm-option", c.jvmOption});
    expectFailedSession(runDemo(args), "asr", c.says);
  }
}

TEST_F(FaultyServiceTest, AServicesOwnErrorIsTheOneErrorOfItsSession) {
  // The service names the cause, then drops the connection.
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr",
                         asrInitAt(at("error-then-drop")), "--start-asr", "{}"});
  // The searched text includes the status, so nothing may follow the service's own words. The
  // dropped connection must neither add to the message nor produce a second error.
  expectOneErrorLine(run, 5, "the asr session failed: decoder crashed [exit 5]");
  expectCleanOutput(run);
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  EXPECT_EQ(member(*errors.front(), "message"), "decoder crashed");
  ASSERT_EQ(eventsOf(run, "asr_closed").size(), 1u) << run.all();
  EXPECT_EQ(run.events.back().key, "asr_closed");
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
    // A clock started when the stop is called would run out after 1 s, before the upgrade arrives
    // at 2 s. One that messages did not restart would run out in the middle of the 2.4 s of
    // partial results.
    EXPECT_TRUE(eventsOf(run, "error").empty()) << run.all();
    std::vector<const Event*> results = eventsOf(run, "asr_result");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(member(*results.back(), "type"), "final");
  }
}

TEST_F(FaultyServiceTest, AConnectFailureNamesItsCause) {
  // The port of a second server that has already stopped. The fixture's own server keeps running,
  // as the upgrade and TLS cases need one that accepts connections.
  int gonePort = 0;
  {
    SpeechServer gone;
    std::string error;
    ASSERT_TRUE(gone.start(error, FAULTY_SERVER)) << error;
    gonePort = gone.port();
    ASSERT_TRUE(gone.stop());
  }
  struct Case {
    const char* name;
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
    // Checked as one text, so the message must show the URL exactly as it was given, with the
    // cause right behind it.
    expectFailedSession(run, "asr", std::string("cannot connect to ") + c.url + ": " + c.says);
  }
}

TEST_F(FaultyServiceTest, ASessionThatEndsWhileTheAudioStreamsStopsTheStreamAtOnce) {
  // At real-time pace this takes 20 s to stream, which leaves plenty of audio unsent when the
  // session ends early.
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
    // This is the length announced before streaming, not the part that was sent, so it stays 20
    // although the stream is cut short.
    EXPECT_DOUBLE_EQ(run.audioSeconds, 20.0);
    const std::string stopped = "demo_host: the session ended after ";
    const size_t at = run.result.out.find(stopped);
    EXPECT_NE(at, std::string::npos) << run.all();
    // npos plus the length of the prefix would wrap to a small position, and stod would then be
    // given unrelated text.
    if (at != std::string::npos) {
      EXPECT_LT(std::stod(run.result.out.substr(at + stopped.size())), 10.0) << run.all();
    }
    EXPECT_NE(run.result.out.find("of 20.00 s of audio; streaming stopped"), std::string::npos) << run.all();
    // Stopped all the same, once the stream has stopped. The closing event may
    // come before or after the stop: the stream ends on the error event.
    const size_t stop = run.result.out.find("demo_host: set stop_asr {}");
    EXPECT_NE(stop, std::string::npos) << run.all();
    // Both positions are in standard output, so the greater one was printed later. If the message
    // is missing, `at` is npos and this check fails too.
    EXPECT_GT(stop, at) << run.all();
  }
  std::remove(wav.c_str());
}

TEST_F(FaultyServiceTest, NoEndEventInTimeNamesTheEventWaitedFor) {
  // The demo host waits 1 s for the closing event while the layer waits 3 s for an answer, so the
  // host gives up first. The other way round, the session would fail with its own error and status
  // 5.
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
  // Examined as plain text: member would have to parse fifty thousand nested lists to reach a
  // value.
  const std::string& deep = results.back()->value;
  EXPECT_EQ(deep.rfind("{\"type\":\"final\",\"text\":\"deep\"", 0), 0u) << deep.substr(0, 200);
  EXPECT_NE(deep.find("\"appkey\":\"****\""), std::string::npos) << deep.substr(0, 400);
  // Masking must leave the rest of the value whole, down to the last bracket.
  EXPECT_NE(deep.find(std::string(50000, '[') + std::string(50000, ']')), std::string::npos);
}

TEST(DemoHostPlaceholders, TheBuildsPlaceholderEndpointsFailAtOnceNamingTheOptionsToSet) {
  // No "host": the plug-in's defaults, under .invalid until the build sets them.
  DemoRun asr = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr",
                         std::string("{\"appkey\":\"") + kAppkey + "\",\"secret\":\"" + kSecret + "\"}",
                         "--start-asr", "{}"});
  expectFailedSession(asr, "asr", "asr.speech.invalid is a placeholder");
  std::vector<const Event*> errors = eventsOf(asr, "error");
  ASSERT_EQ(errors.size(), 1u);
  // The message has to name both options, although only a recognition session ran.
  for (const char* option : {"HALVEX_ASR_HOST", "HALVEX_EVAL_HOST"}) {
    EXPECT_NE(errors.front()->value.find(option), std::string::npos) << errors.front()->value;
  }
  EXPECT_EQ(errors.front()->value.find("unknown host"), std::string::npos) << "no lookup was made";

  // A placeholder name that would resolve, to a running service: the
  // session still fails, so its name was never looked up.
  SpeechServer server;
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  const std::string hosts = ::testing::TempDir() + "halvex_e2e_placeholder_hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost asr.speech.invalid\n";
  // The added hosts file option comes after the one runDemo sets, and the VM keeps the last value
  // given for a property, so the placeholder name can be resolved in this run.
  DemoRun resolvable = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr",
                                asrInitAt("ws://asr.speech.invalid:" + std::to_string(server.port()) + "/v1/ws?"),
                                "--start-asr", "{}", "--jvm-option", "-Djdk.net.hosts.file=" + hosts});
  expectFailedSession(resolvable, "asr", "asr.speech.invalid is a placeholder");
  std::remove(hosts.c_str());

  DemoRun eval = runDemo({"--wav", sample("sentence2-16k.wav"), "--init-eval", "{}", "--start-eval",
                          std::string("{\"appkey\":\"") + kAppkey + "\",\"displayText\":\"x\",\"eof\":\"\"}"});
  expectFailedSession(eval, "eval", "eval.speech.invalid is a placeholder");
}

TEST(DemoHostThreads, NoEventFiresOnTheThreadOfAHelperCall) {
  // Failures the layer knows of during startAsr itself, and a whole session.
  SpeechServer server;
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  // The first two sessions fail and the third completes, so the loop checks no exit status, only
  // what holds for all three: no event fired inside a call, and one closing event.
  const std::vector<std::vector<std::string>> runs = {
      {"--init-asr", std::string("{\"appkey\":\"") + kAppkey + "\",\"secret\":\"" + kSecret + "\"}"},
      {"--init-asr", asrInitAt("not a URL")},
      {"--init-asr", asrInit(server.port()), "--service-options", phrases()},
  };
  for (const std::vector<std::string>& init : runs) {
    // --start-asr stands before --init-asr here. The sessions must come about all the same, so the
    // order of the two on the command line may not matter.
    std::vector<std::string> args{"--wav", sample("sentence1-16k.wav"), "--start-asr", "{}"};
    args.insert(args.end(), init.begin(), init.end());
    DemoRun run = runDemo(args);
    EXPECT_EQ(run.all().find(kFiredInsideACall), std::string::npos) << run.all();
    EXPECT_EQ(eventsOf(run, "asr_closed").size(), 1u) << run.all();
  }
}

TEST_F(DemoHostTest, AShrunkLayerKeepsTheBindingOnlyWithTheShippedRules) {
  const std::vector<std::string> session{"--wav", sample("sentence1-16k.wav"), "--init-asr",
                                         asrInit(server.port()), "--start-asr", "{\"lang\":\"en\"}",
                                         "--service-options", phrases(), "--wait", "3"};
  std::vector<std::string> args{"--class-path", SHRUNK_CLASS_PATH};
  args.insert(args.end(), session.begin(), session.end());
  DemoRun kept = runDemo(args);
  EXPECT_EQ(kept.result.exitStatus, 0) << kept.all();
  expectCleanOutput(kept);
  std::vector<const Event*> results = eventsOf(kept, "asr_result");
  ASSERT_FALSE(results.empty()) << kept.all();
  EXPECT_EQ(member(*results.back(), "text"), sentences()[0]);

  // Without the rules the binding would be lost, every command accepted and
  // nothing done; the demo host stops before the first.
  args = {"--class-path", SHRUNK_WITHOUT_RULES_CLASS_PATH};
  // The list was replaced, not extended, so the same session follows again and the two runs differ
  // only in their class path.
  args.insert(args.end(), session.begin(), session.end());
  DemoRun lost = runDemo(args);
  // Only the start of the list of missing methods is checked: the first two names in the order of
  // kJavaHelperMethods.
  expectOneErrorLine(lost, 3, "HalvexHelper lacks the static methods the plug-in binds: initAsr, startAsr");
  EXPECT_EQ(lost.result.out.find("demo_host: set "), std::string::npos) << lost.all();
}

// A class file declaring only `methods` (name, descriptor), each public
// static native: enough for the VM to find them, and never called.
std::string classFile(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& methods) {
  std::string out;
  auto u1 = [&](size_t v) { out += static_cast<char>(v & 0xFF); };
  // High byte first, as class files store numbers and the reverse of wavHeader: 52 goes out as 00
  // 34.
  auto u2 = [&](size_t v) { u1(v >> 8), u1(v); };
  auto utf8 = [&](const std::string& text) { u1(1), u2(text.size()), out += text; };
  u2(0xCAFE), u2(0xBABE), u2(0), u2(52);  // version 52: Java 8
  // Entries of the constant pool are numbered from 1. The class name and its class entry take 1
  // and 2, java/lang/Object takes 3 and 4, so the methods' texts begin at 5.
  const size_t firstMethod = 5;           // after the class and its super class
  // The format stores the number of entries plus one. With four methods there are 4 + 8 = 12
  // entries, and 13 is written.
  u2(firstMethod + 2 * methods.size());
  utf8(name), u1(7), u2(1);
  utf8("java/lang/Object"), u1(7), u2(3);
  for (const auto& m : methods) utf8(m.first), utf8(m.second);
  u2(0x0021), u2(2), u2(4), u2(0), u2(0);  // public, this class, super class, no interfaces or fields
  u2(methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    // Each method has two texts in the pool, its name and its descriptor: method 1 finds them at 7
    // and 8. The final zero means no attributes, which a native method may have since it carries
    // no code.
    u2(0x0109), u2(firstMethod + 2 * i), u2(firstMethod + 2 * i + 1), u2(0);  // public static native
  }
  u2(0);
  return out;
}

TEST(DemoHostJavaLayer, AClassPathWithoutTheWholeHelperStopsTheSetUpNamingWhatIsMissing) {
  const std::string empty = tempPath("no_layer");
  std::filesystem::create_directories(empty);
  // Ahead of a whole layer: this helper hides the real one.
  const std::string partial = tempPath("partial_layer");
  const std::string package = partial + "/io/zorvan/rte/extension/halvex";
  std::filesystem::create_directories(package);
  std::ofstream(package + "/HalvexHelper.class", std::ios::binary)
      << classFile("io/zorvan/rte/extension/halvex/HalvexHelper",
                   {{"initAsr", "(Ljava/lang/String;)V"}, {"stopAsr", "()V"}, {"stopEval", "()V"},
                    {"setSessionExtras", "(Ljava/lang/String;)V"}});
  struct Case {
    const char* name;
    std::string classPath;
    const char* says;
  };
  // Methods are matched by name and signature together. The partial helper has stopAsr and
  // stopEval as they should be, so the other six of the eight are reported, in the order of the
  // contract.
  const Case cases[] = {
      {"no layer", empty, "no class io/zorvan/rte/extension/halvex/HalvexHelper"},
      // initAsr is there, with another signature.
      {"a helper with some methods", partial + ":" + SHRUNK_CLASS_PATH,
       "HalvexHelper lacks the static methods the plug-in binds: initAsr, startAsr, sendAsrAudioFrame, "
       "initEval, startEval, sendEvalAudioFrame [exit 3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRun run = runDemo({"--class-path", c.classPath, "--wav", sample("sentence1-16k.wav"), "--init-asr",
                           asrInitAt("ws://127.0.0.1:1/"), "--start-asr", "{}", "--service-options",
                           phrases(), "--wait", "3"});
    expectOneErrorLine(run, 3, c.says);
    // The set-up must stop before the first command; otherwise the plug-in would accept the
    // properties and do nothing with them.
    EXPECT_EQ(run.result.out.find("demo_host: set "), std::string::npos) << run.all();
  }
  std::filesystem::remove_all(empty);
  std::filesystem::remove_all(partial);
}

TEST(DemoHostJavaLayer, AnAnswerThatArrivesInPartsIsOneEvent) {
  SpeechServer server;
  std::string error;
  ASSERT_TRUE(server.start(error, LARGE_ANSWER_SERVER)) << error;
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr", asrInit(server.port()),
                         "--start-asr", "{}"});
  EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
  std::vector<const Event*> results = eventsOf(run, "asr_result");
  ASSERT_EQ(results.size(), 1u);
  // 300000 characters are well below the 1048576 bytes at which the layer gives up on a message,
  // so the answer must come through complete.
  EXPECT_EQ(member(*results.front(), "text"), std::string(300000, 'x'));
  const pid_t pid = server.pid();
  EXPECT_TRUE(server.stop());
  EXPECT_TRUE(groupGone(pid));
}

TEST(DemoHostSecrets, SecretsAreMaskedEvenInValuesThePlugInRejects) {
  // Not JSON, so only the text scan can find the secret in it.
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr",
                         std::string("{\"appkey\": \"") + kAppkey + "\", \"secret\" : \"" + kSecret + "\"",
                         "--start-asr", "{}"});
  EXPECT_EQ(run.result.exitStatus, 4) << run.all();
  // The closing brace is missing and blanks surround the colon, so the mask has to cope with both
  // and must leave the blanks as they were. expectCleanOutput then makes sure that the appkey is
  // hidden as well.
  EXPECT_NE(run.result.out.find("\"secret\" : \"****\""), std::string::npos) << run.all();
  expectCleanOutput(run);
}

}  // namespace
}  // namespace e2e
