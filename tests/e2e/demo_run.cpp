#include "tests/e2e/demo_run.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include <rapidjson/document.h>

namespace e2e {
namespace {

const char* const kJniComplaints[] = {"WARNING in native method", "WARNING: JNI local refs",
                                      "FATAL ERROR in native method"};

}  // namespace

std::vector<std::string> sentences() {
  std::ifstream in(SAMPLES_SOURCE "/sentences.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string sample(const std::string& name) { return std::string(SAMPLES_DIR) + "/" + name; }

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
  for (const std::string& s : sentences()) json += (json.back() == '[' ? "\"" : ",\"") + s + "\"";
  return json + "]}";
}

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "halvex_e2e_" + std::to_string(getpid()) + "_" + name;
}

std::string writeFile(const std::string& name, const std::string& content) {
  const std::string path = tempPath(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string wavHeader(uint32_t rate, uint32_t dataBytes) {
  std::string h;
  auto u16 = [&](uint32_t v) { h += static_cast<char>(v & 0xFF), h += static_cast<char>(v >> 8 & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  h += "RIFF";
  u32(36 + dataBytes);
  h += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  h += "data";
  u32(dataBytes);
  return h;
}

std::string silence(const std::string& name, double seconds) {
  const uint32_t bytes = static_cast<uint32_t>(seconds * 16000) * 2;
  return writeFile(name, wavHeader(16000, bytes) + std::string(bytes, '\0'));
}

// Every run resolves names from a hosts file that knows only localhost, so no
// test ever reaches the system's resolver.
DemoRun runDemo(std::vector<std::string> args, Pace pace, const SignalAfter* signal, double timeoutSeconds,
                const std::vector<std::string>& launcher) {
  std::vector<std::string> argv(launcher);
  argv.insert(argv.end(), {DEMO_HOST, "--jvm-option", "-Xcheck:jni", "--jvm-option", "-Djdk.net.hosts.file=" HOSTS_FILE});
  if (pace == Pace::kFast) argv.push_back("--fast");
  argv.insert(argv.end(), args.begin(), args.end());
  DemoRun run;
  run.result = e2e::run(argv, timeoutSeconds, signal);
  EXPECT_TRUE(groupGone(run.result.pid)) << "a demo host process is left";
  // Event lines read "[  1.230 s] key value".
  std::istringstream lines(run.result.out);
  for (std::string l; std::getline(lines, l);) {
    const size_t close = l.find(" s] ");
    if (l.rfind("demo_host: streaming ", 0) == 0) run.audioSeconds = std::stod(l.substr(21));
    // Into the test's log, where the figures for the README are read.
    if (l.find("longest call into the plug-in") != std::string::npos) std::cout << l << std::endl;
    if (l.empty() || l[0] != '[' || close == std::string::npos) continue;
    const size_t space = l.find(' ', close + 4);
    if (space == std::string::npos) continue;
    run.events.push_back({std::stod(l.substr(1, close - 1)), l.substr(close + 4, space - close - 4),
                          l.substr(space + 1)});
  }
  return run;
}

std::vector<const Event*> eventsOf(const DemoRun& run, const std::string& key) {
  std::vector<const Event*> found;
  for (const Event& e : run.events) {
    if (e.key == key) found.push_back(&e);
  }
  return found;
}

std::string member(const Event& e, const char* name) {
  rapidjson::Document doc;
  doc.Parse(e.value.c_str());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(name)) return "";
  const rapidjson::Value& v = doc[name];
  if (v.IsString()) return v.GetString();
  if (v.IsNumber()) return std::to_string(v.GetDouble());
  return "";
}

void expectCleanOutput(const DemoRun& run) {
  for (const char* complaint : kJniComplaints) {
    EXPECT_EQ(run.all().find(complaint), std::string::npos) << complaint << "\n" << run.all();
  }
  EXPECT_EQ(run.all().find(kSecret), std::string::npos) << run.all();
  EXPECT_EQ(run.all().find(kAppkey), std::string::npos) << run.all();
  EXPECT_EQ(run.all().find(kFiredInsideACall), std::string::npos) << run.all();
}

void expectOneErrorLine(const DemoRun& run, int status, const std::string& says) {
  EXPECT_EQ(run.result.exitStatus, status) << run.all();
  EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1) << run.result.err;
  EXPECT_NE(run.result.err.find(says), std::string::npos) << run.result.err;
  EXPECT_NE(run.result.err.find("[exit " + std::to_string(status) + "]"), std::string::npos)
      << run.result.err;
}

void expectFailedSession(const DemoRun& run, const std::string& service, const std::string& says) {
  expectOneErrorLine(run, 5, "the " + service + " session failed: ");
  EXPECT_NE(run.result.err.find(says), std::string::npos) << run.result.err;
  expectCleanOutput(run);
  std::vector<const Event*> errors = eventsOf(run, "error");
  ASSERT_EQ(errors.size(), 1u) << run.all();
  EXPECT_EQ(member(*errors.front(), "service"), service) << errors.front()->value;
  EXPECT_NE(member(*errors.front(), "message").find(says), std::string::npos) << errors.front()->value;
  ASSERT_EQ(eventsOf(run, service + "_closed").size(), 1u) << run.all();
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().key, service + "_closed") << run.all();
  EXPECT_LT(errors.front(), eventsOf(run, service + "_closed").front()) << "the error comes first";
}

void DemoHostTest::SetUp() {
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
}

void DemoHostTest::TearDown() {
  const pid_t pid = server.pid();
  EXPECT_TRUE(server.stop()) << "the speech server did not end cleanly";
  if (pid > 0) {
    EXPECT_TRUE(groupGone(pid)) << "a speech server process is left";
  }
}

void FaultyServiceTest::SetUp() {
  std::string error;
  ASSERT_TRUE(server.start(error, FAULTY_SERVER)) << error;
}

std::string FaultyServiceTest::at(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + "/" + path;
}

}  // namespace e2e
