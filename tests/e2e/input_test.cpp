// What the demo host refuses before or while it sets a session up: bad
// files, bad options, values the plug-in rejects, and secrets in all of them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/demo_run.h"

namespace e2e {
namespace {

TEST_F(DemoHostTest, BadInputGetsOneErrorLineAndItsExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string init = asrInit(server.port());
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
  // A rate that makes no whole 10 ms frame (espeak-ng's own 22050 Hz) is
  // refused before the filter is asked.
  const std::string odd = writeFile("rate-22050.wav", wavHeader(22050, 4410) + std::string(4410, '\0'));
  const Case cases[] = {
      {"mono-44k.wav", {"--init-asr", asrInit(server.port()), "--start-asr", "{}"},
       "mono-44k.wav is at 44100 Hz; the filter asks for 16000 Hz; convert it with: sox "},
      {"", {"--init-asr", asrInit(server.port()), "--start-asr", "{}"},
       "rate-22050.wav is at 22050 Hz; the filter takes 16000 Hz (8000 Hz after a start_asr with \"sample\" "
       "\"8k\"); convert it with: sox "},
      {"sentence1-8k.wav", {"--init-asr", asrInit(server.port()), "--start-asr", "{\"sample\":\"16k\"}"},
       "8000 Hz; the filter asks for 16000 Hz"},
      {"sentence1-16k.wav", {"--init-asr", asrInit(server.port()), "--start-asr", "{\"sample\":\"8k\"}"},
       "16000 Hz; the filter asks for 8000 Hz"},
      {"sentence1-8k.wav", {"--init-eval", evalInit(server.port()), "--start-eval", evalStart},
       "8000 Hz; the filter asks for 16000 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.session[3]);
    std::vector<std::string> args{"--wav", *c.file != '\0' ? sample(c.file) : odd};
    args.insert(args.end(), c.session.begin(), c.session.end());
    DemoRun run = runDemo(args);
    expectOneErrorLine(run, 2, c.says);
    // No property was set, so nothing reached the Java layer or the service.
    EXPECT_EQ(run.result.out.find("demo_host: set "), std::string::npos) << run.all();
    EXPECT_TRUE(run.events.empty()) << run.all();
  }
  std::remove(odd.c_str());
}

TEST(DemoHostInput, AWavLargerThanTheCapIsRefusedAlsoWhenItNeverEnds) {
  const std::string says = "is larger than 64 MiB, the most the demo host reads";
  const std::vector<std::string> session{"--init-asr", asrInitAt("ws://127.0.0.1:1/"), "--start-asr", "{}"};
  auto runWith = [&](const std::string& wav) {
    std::vector<std::string> args{"--wav", wav};
    args.insert(args.end(), session.begin(), session.end());
    return runDemo(args);
  };
  {
    SCOPED_TRACE("a file past the cap, mostly a hole");
    const std::string path = writeFile("large.wav", wavHeader(16000, 0xFFFFFFF0u));
    ASSERT_EQ(truncate(path.c_str(), (off_t{65} << 20)), 0);
    expectOneErrorLine(runWith(path), 2, says);
    std::remove(path.c_str());
  }
  {
    SCOPED_TRACE("a pipe that never ends");
    const std::string fifo = tempPath("endless.wav");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A placeholder size, as a stream carries; then more than the cap.
    std::thread writer([&fifo] {
      signal(SIGPIPE, SIG_IGN);
      const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string header = wavHeader(16000, 0xFFFFFFFFu);
      bool writing = fd >= 0 && write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
      const std::string zeros(1 << 16, '\0');
      for (int i = 0; writing && i < (80 << 4); ++i) writing = write(fd, zeros.data(), zeros.size()) > 0;
      if (fd >= 0) close(fd);
    });
    DemoRun run = runWith(fifo);
    // A writer still waiting for a reader gets one and then a broken pipe.
    const int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (unblock >= 0) close(unblock);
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
      {{"--wait", "5s"}, badWait},
      // An empty text is no number, not 0.
      {{"--wait="}, badWait},
      {{"--wait", ""}, badWait},
      // Last, so no value follows.
      {{"--wav"}, "--wav needs a value"},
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
    expectOneErrorLine(run, 1, std::string(c.says) + "; try --help [exit 1]");
    EXPECT_EQ(run.result.out, "");
  }

  RunResult help = e2e::run({DEMO_HOST, "--help"}, kRunTimeout);
  EXPECT_EQ(help.exitStatus, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: demo_host", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  RunResult none = e2e::run({DEMO_HOST}, kRunTimeout);
  EXPECT_EQ(none.exitStatus, 1) << none.err;
  EXPECT_EQ(none.err, help.out);
  EXPECT_EQ(none.out, "");
}

TEST(DemoHostOptions, TheWaitsEdgesAreAcceptedAndAStopValueGivenIsTheOneSet) {
  // No service: each session fails at once, after its options were taken.
  const std::string wav = sample("sentence1-16k.wav");
  const std::vector<std::string> asr{"--wav", wav, "--init-asr", asrInitAt("ws://127.0.0.1:1/"), "--start-asr", "{}"};
  const std::vector<std::string> eval{
      "--wav", wav, "--init-eval", "{\"host\":\"ws://127.0.0.1:1/\"}", "--start-eval",
      std::string("{\"appkey\":\"") + kAppkey + "\",\"displayText\":\"x\",\"eof\":\"\"}"};
  struct Case {
    const std::vector<std::string>& session;
    std::vector<std::string> options;
    int status;
    const char* stopSet;
  };
  const Case cases[] = {
      {asr, {"--wait", "3600"}, 5, "demo_host: set stop_asr {}"},
      // No time to wait: the closing event may come too late.
      {eval, {"--wait", "0"}, 6, "demo_host: set stop_eval {}"},
      {asr, {"--stop-asr", "{\"asr\":1}"}, 5, "demo_host: set stop_asr {\"asr\":1}"},
      {eval, {"--stop-eval", "{\"eval\":1}"}, 5, "demo_host: set stop_eval {\"eval\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    std::vector<std::string> args = c.session;
    args.insert(args.end(), c.options.begin(), c.options.end());
    DemoRun run = runDemo(args);
    EXPECT_TRUE(run.result.exitStatus == 5 || run.result.exitStatus == c.status) << run.all();
    EXPECT_NE(run.result.out.find(std::string(c.stopSet) + "\n"), std::string::npos) << run.all();
  }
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
    EXPECT_NE(run.result.err.find(c.says), std::string::npos) << run.result.err;
    EXPECT_EQ(run.result.out.find(c.says), std::string::npos) << run.result.out;
  }
}

TEST(DemoHostSecrets, SecretsAreMaskedEvenInValuesThePlugInRejects) {
  // Not JSON, so only the text scan can find the secret in it.
  DemoRun run = runDemo({"--wav", sample("sentence1-16k.wav"), "--init-asr",
                         std::string("{\"appkey\": \"") + kAppkey + "\", \"secret\" : \"" + kSecret + "\"",
                         "--start-asr", "{}"});
  EXPECT_EQ(run.result.exitStatus, 4) << run.all();
  EXPECT_NE(run.result.out.find("\"secret\" : \"****\""), std::string::npos) << run.all();
  expectCleanOutput(run);
}

}  // namespace
}  // namespace e2e
