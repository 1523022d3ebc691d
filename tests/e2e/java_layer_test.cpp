// The Java layer as the demo host finds it on the class path: whole, shrunk,
// partial or missing, and how it hands events and large answers on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/demo_run.h"

namespace e2e {
namespace {

TEST(DemoHostThreads, NoEventFiresOnTheThreadOfAHelperCall) {
  // Failures the layer knows of during startAsr itself, and a whole session.
  SpeechServer server;
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  const std::vector<std::vector<std::string>> runs = {
      {"--init-asr", std::string("{\"appkey\":\"") + kAppkey + "\",\"secret\":\"" + kSecret + "\"}"},
      {"--init-asr", asrInitAt("not a URL")},
      {"--init-asr", asrInit(server.port()), "--service-options", phrases()},
  };
  for (const std::vector<std::string>& init : runs) {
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
  // What the demo host calls beyond the binding is kept as an app's calls are.
  EXPECT_EQ(kept.result.out.find(" has no "), std::string::npos) << kept.all();

  // Without the rules the binding would be lost, every command accepted and
  // nothing done; the demo host stops before the first.
  args = {"--class-path", SHRUNK_WITHOUT_RULES_CLASS_PATH};
  args.insert(args.end(), session.begin(), session.end());
  DemoRun lost = runDemo(args);
  expectOneErrorLine(lost, 3, "HalvexHelper lacks the static methods the plug-in binds: initAsr, startAsr");
  EXPECT_EQ(lost.result.out.find("demo_host: set "), std::string::npos) << lost.all();
}

// A class file declaring only `methods` (name, descriptor), each public
// static native: enough for the VM to find them, and never called.
std::string classFile(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& methods) {
  std::string out;
  auto u1 = [&](size_t v) { out += static_cast<char>(v & 0xFF); };
  auto u2 = [&](size_t v) { u1(v >> 8), u1(v); };
  auto utf8 = [&](const std::string& text) { u1(1), u2(text.size()), out += text; };
  u2(0xCAFE), u2(0xBABE), u2(0), u2(52);  // version 52: Java 8
  const size_t firstMethod = 5;           // after the class and its super class
  u2(firstMethod + 2 * methods.size());
  utf8(name), u1(7), u2(1);
  utf8("java/lang/Object"), u1(7), u2(3);
  for (const auto& m : methods) utf8(m.first), utf8(m.second);
  u2(0x0021), u2(2), u2(4), u2(0), u2(0);  // public, this class, super class, no interfaces or fields
  u2(methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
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
    EXPECT_EQ(run.result.out.find("demo_host: set "), std::string::npos) << run.all();
  }
  std::filesystem::remove_all(empty);
  std::filesystem::remove_all(partial);
}

TEST(DemoHostJavaLayer, ALayerWithoutPendingAudioMillisIsNamedOnlyWhenFastPacingWouldUseIt) {
  const std::string wav = silence("short.wav", 0.5);
  for (Pace pace : {Pace::kFast, Pace::kRealTime}) {
    const bool fast = pace == Pace::kFast;
    SCOPED_TRACE(fast ? "--fast" : "in real time");
    // This layer fires no events, so nothing ends the session.
    DemoRun run = runDemo({"--class-path", WITHOUT_CANCEL_CLASS_PATH, "--wav", wav, "--init-asr",
                           asrInitAt("ws://127.0.0.1:1/"), "--start-asr", "{}", "--wait", "0"},
                          pace);
    expectOneErrorLine(run, 6, "no asr_closed within 0 s after stop_asr");
    EXPECT_EQ(run.result.out.find(" has no pendingAudioMillis(); --fast streams without waiting") !=
                  std::string::npos,
              fast)
        << run.all();
    EXPECT_NE(run.result.out.find(fast ? ", as fast as the session takes them" : ", in real time"),
              std::string::npos)
        << run.all();
  }
  std::remove(wav.c_str());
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
  EXPECT_EQ(member(*results.front(), "text"), std::string(300000, 'x'));
  const pid_t pid = server.pid();
  EXPECT_TRUE(server.stop());
  EXPECT_TRUE(groupGone(pid));
}

}  // namespace
}  // namespace e2e
