// What every e2e test of the demo host shares: running it, reading its
// events, the checks its output must pass, and the speech services it talks
// to as fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace e2e {

// The demo host's word for an event fired inside a helper call.
constexpr const char* kFiredInsideACall = "fired on the calling thread";
constexpr const char* kSecret = "e2e-secret-7731";
constexpr const char* kAppkey = "e2e-appkey-4410";
constexpr double kRunTimeout = 120;

struct Event {
  double offset;
  std::string key;
  std::string value;
};

struct DemoRun {
  RunResult result;
  std::vector<Event> events;
  double audioSeconds = -1;  // from "demo_host: streaming N s ..."

  std::string all() const { return result.out + result.err; }
};

// The lines of tools/samples/sentences.txt, in order.
std::vector<std::string> sentences();
// A WAV built from the samples.
std::string sample(const std::string& name);

// Property values with the test's credentials.
std::string asrInit(int port);
std::string asrInitAt(const std::string& url);
std::string evalInit(int port);
// The service options that restrict recognition to sentences().
std::string phrases();

// Named per process: another build's tests may run at the same time.
std::string tempPath(const std::string& name);
std::string writeFile(const std::string& name, const std::string& content);
// The 44-byte header of a 16-bit mono PCM WAV; `dataBytes` may be a
// placeholder larger than what follows.
std::string wavHeader(uint32_t rate, uint32_t dataBytes);
// A 16 kHz WAV of `seconds` of silence; returns its path.
std::string silence(const std::string& name, double seconds);

enum class Pace { kFast, kRealTime };

// Runs the demo host to its end with -Xcheck:jni, resolving names from the
// hosts file only, and expects no process of it left; `signal`, when given,
// goes to it once its output holds the text. It is killed after
// `timeoutSeconds`. `launcher`, when given, runs it (e.g. "ip netns exec NAME",
// which execs it in place, so its process and group stay the ones waited for).
DemoRun runDemo(std::vector<std::string> args, Pace pace = Pace::kFast, const SignalAfter* signal = nullptr,
                double timeoutSeconds = kRunTimeout, const std::vector<std::string>& launcher = {});

std::vector<const Event*> eventsOf(const DemoRun& run, const std::string& key);
// The value of a string or number member of a JSON event value.
std::string member(const Event& e, const char* name);

// No JNI complaint, no credential, no event fired inside a helper call.
void expectCleanOutput(const DemoRun& run);
// One line on standard error: the reason and the exit status.
void expectOneErrorLine(const DemoRun& run, int status, const std::string& says);
// The session failed: exit 5, one "error" naming the cause, then exactly one
// closing event, the last; the error line names the same cause.
void expectFailedSession(const DemoRun& run, const std::string& service, const std::string& says);

// The offline speech services, started per test and expected to end cleanly.
class DemoHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  SpeechServer server;
};

// The service of faulty_server.py, which fails the way the path names.
class FaultyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The URL of a failure mode ("silent", "close-1011-after-final", ...).
  std::string at(const std::string& path) const;

  SpeechServer server;
};

}  // namespace e2e
