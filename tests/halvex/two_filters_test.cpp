// Two filters, each with its own delegate and lock, and the Java layer's one
// service of each kind: the filter whose start began the service's session
// feeds it, and no other filter's frame ever reaches it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/extension_audio_filter.h"
#include "extension/ref_counted_object.h"
#include "extension/status.h"
#include "halvex/halvex_extension_delegate.h"
#include "tests/support/fake_java_fixture.h"
#include "tests/support/speech_test_support.h"
#include "tests/support/watchdog.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;
using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;

constexpr char kStartEval[] = R"({"appkey":"a","displayText":"d","eof":"e"})";

zorvan_refptr<IAudioFilter> newFilter() {
  zorvan_refptr<IAudioFilter> filter(new zorvan::RefCountedObject<ExtensionAudioFilter>("ASR_EVAL"));
  static_cast<ExtensionAudioFilter*>(filter.get())->SetDelegate(new HalvexExtensionDelegate);
  filter->setEnabled(true);
  return filter;
}

int set(IAudioFilter& filter, const char* key, const std::string& value) {
  return filter.setProperty(key, value.data(), static_cast<int>(value.size()));
}

// A frame whose first sample names its filter and whose second counts.
std::unique_ptr<AudioPcmFrame> taggedFrame(int filter, int sequence = 0) {
  auto frame = makeFrame(160, 1);
  frame->data[0] = static_cast<int16_t>(filter);
  frame->data[1] = static_cast<int16_t>(sequence);
  return frame;
}

// The filter a recorded frame came from: its first sample.
int tagOf(const JavaCall& call) {
  const std::vector<uint8_t>& bytes = call.args.at(0).bytes;
  return bytes.size() < 2 ? -1 : static_cast<int16_t>(bytes[0] | bytes[1] << 8);
}

using TwoFilters = FakeJavaTest;

// One step on one of two filters (0 or 1): a property, or a frame tagged
// with the filter, and the Java call it must make (null: none).
struct Step {
  int filter;
  const char* key;  // null: a frame
  std::string value;
  const char* expected;
};

TEST_F(TwoFilters, EachServiceIsFedByTheFilterThatStartedItLast) {
  const std::string asr = R"({"user_id":"f"})";
  const Step steps[] = {
      {0, "start_asr", asr, "startAsr"},
      {0, nullptr, "", "sendAsrAudioFrame"},
      {1, nullptr, "", nullptr},  // idle
      // A start through the other filter takes the service over, as it
      // replaces the session in the Java layer; the first filter, still
      // started, feeds nothing.
      {1, "start_asr", asr, "startAsr"},
      {0, nullptr, "", nullptr},
      {1, nullptr, "", "sendAsrAudioFrame"},
      // The services are apart: evaluation is fed by the filter that
      // started it, recognition stays with its own.
      {0, "start_eval", kStartEval, "startEval"},
      {0, nullptr, "", "sendEvalAudioFrame"},
      {1, nullptr, "", "sendAsrAudioFrame"},
      // A stop from the filter that does not feed the service stops its
      // session in the Java layer all the same, and ends the feeding.
      {0, "stop_asr", "{}", "stopAsr"},
      {1, nullptr, "", nullptr},
      {1, "start_asr", asr, "startAsr"},
      {1, nullptr, "", "sendAsrAudioFrame"},
      // So does an init from it.
      {0, "init_asr", R"({"appkey":"k","secret":"s"})", "initAsr"},
      {1, nullptr, "", nullptr},
      // Only a start feeds again.
      {0, "start_asr", asr, "startAsr"},
      {0, nullptr, "", "sendAsrAudioFrame"},
  };
  zorvan_refptr<IAudioFilter> filters[2] = {newFilter(), newFilter()};
  auto out = makeFrame(0, 0);
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    fake.clearCalls();
    std::vector<std::string> expected;
    if (s.expected != nullptr) expected.push_back(s.expected);
    if (s.key == nullptr) {
      auto in = taggedFrame(s.filter + 1);
      EXPECT_TRUE(filters[s.filter]->adaptAudioFrame(*in, *out));
      ASSERT_EQ(methodNames(fake.calls()), expected);
      if (s.expected != nullptr) {
        EXPECT_EQ(tagOf(fake.calls()[0]), s.filter + 1);
      }
    } else {
      EXPECT_EQ(set(*filters[s.filter], s.key, s.value), kOk);
      EXPECT_EQ(methodNames(fake.calls()), expected);
    }
  }
}

TEST_F(TwoFilters, AFilterDestroyedLeavesItsSessionFedByNobody) {
  zorvan_refptr<IAudioFilter> earlier = newFilter();
  ASSERT_EQ(set(*earlier, "start_asr", "{}"), kOk);
  zorvan_refptr<IAudioFilter> feeder = newFilter();
  ASSERT_EQ(set(*feeder, "start_asr", "{}"), kOk);
  feeder = nullptr;
  fake.clearCalls();
  auto in = taggedFrame(1);
  auto out = makeFrame(0, 0);
  // The filter started before it is still started, and feeds nothing.
  EXPECT_TRUE(earlier->adaptAudioFrame(*in, *out));
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
}

TEST_F(TwoFilters, AProxyMadeWhereADestroyedFeederWasFeedsNothing) {
  alignas(HalvexAsrWebSocketAndroid) unsigned char place[sizeof(HalvexAsrWebSocketAndroid)];
  auto* first = new (place) HalvexAsrWebSocketAndroid;
  first->start("1", "2", "3", "4", "5", true, true, "8", "9");
  first->~HalvexAsrWebSocketAndroid();
  auto* second = new (place) HalvexAsrWebSocketAndroid;
  fake.clearCalls();
  short frame[2] = {1, 2};
  second->send(frame, 0, 4);
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
  second->start("1", "2", "3", "4", "5", true, true, "8", "9");
  second->send(frame, 0, 4);
  EXPECT_EQ(methodNames(fake.calls()), (std::vector<std::string>{"startAsr", "sendAsrAudioFrame"}));
  second->~HalvexAsrWebSocketAndroid();
}

// A Java frame method that starts the service through another filter, on
// the audio thread, from inside the frame: the start must not wait for the
// frame it runs in.
TEST_F(TwoFilters, AStartFromInsideTheFeedersFrameTakesTheServiceOver) {
  zorvan_refptr<IAudioFilter> filters[2] = {newFilter(), newFilter()};
  ASSERT_EQ(set(*filters[0], "start_asr", "{}"), kOk);
  bool once = true;
  fake.onCall([&](const std::string& method) {
    if (method != "sendAsrAudioFrame" || !once) return;
    once = false;
    EXPECT_EQ(set(*filters[1], "start_asr", "{}"), kOk);
  });
  auto out = makeFrame(0, 0);
  std::thread audio([&] {
    Watchdog watchdog("a start from inside a frame of the service");
    auto first = taggedFrame(1);
    EXPECT_TRUE(filters[0]->adaptAudioFrame(*first, *out));
  });
  audio.join();
  fake.onCall(nullptr);
  EXPECT_EQ(methodNames(fake.calls()),
            (std::vector<std::string>{"startAsr", "sendAsrAudioFrame", "startAsr"}));
  fake.clearCalls();
  auto fromFirst = taggedFrame(1);
  auto fromSecond = taggedFrame(2);
  EXPECT_TRUE(filters[0]->adaptAudioFrame(*fromFirst, *out));
  EXPECT_TRUE(filters[1]->adaptAudioFrame(*fromSecond, *out));
  ASSERT_EQ(methodNames(fake.calls()), std::vector<std::string>{"sendAsrAudioFrame"});
  EXPECT_EQ(tagOf(fake.calls()[0]), 2);
}

// Two audio threads, each pushing frames through its own filter (so under
// its own delegate's lock), while the app's thread hands recognition back
// and forth between the two filters. The Java method's body lingers, so a
// second call arriving while one is inside shows.
TEST_F(TwoFilters, TwoAudioThreadsUnderTheirOwnLocksNeverFeedOneServiceAtOnce) {
  zorvan_refptr<IAudioFilter> filters[2] = {newFilter(), newFilter()};
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  fake.onCall([&](const std::string& method) {
    const bool frame = method == "sendAsrAudioFrame";
    if (!frame && method != "startAsr") return;
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    if (frame) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    inside.fetch_sub(1);
  });
  std::atomic<bool> done{false};
  std::atomic<int> pushed[2] = {{0}, {0}};
  std::vector<std::thread> audio;
  for (int f = 0; f < 2; ++f) {
    audio.emplace_back([&, f] {
      auto out = makeFrame(0, 0);
      for (int n = 0; !done.load(); ++n) {
        auto in = taggedFrame(f + 1, n);
        filters[f]->adaptAudioFrame(*in, *out);
        pushed[f].fetch_add(1);
      }
    });
  }
  constexpr int kHandOvers = 60;
  for (int i = 0; i < kHandOvers; ++i) {
    const int f = i % 2;
    // Each filter pushes a few frames between the hand-overs.
    const int from = pushed[0].load() + pushed[1].load();
    while (pushed[0].load() + pushed[1].load() < from + 20) std::this_thread::yield();
    EXPECT_EQ(set(*filters[f], "start_asr", R"({"user_id":"filter)" + std::to_string(f + 1) + "\"}"),
              kOk);
  }
  done.store(true);
  for (std::thread& t : audio) t.join();
  fake.onCall(nullptr);
  EXPECT_EQ(overlaps.load(), 0);

  // In the order Java saw them: every frame is the filter's whose start
  // came last, and each start met no frame of the filter before it.
  int feeder = 0;
  int fedFrames[3] = {0, 0, 0};
  int wrong = 0;
  for (const JavaCall& call : fake.calls()) {
    if (call.method == "startAsr") {
      const std::string userId = call.args.back().text;
      feeder = userId.back() - '0';
    } else if (call.method == "sendAsrAudioFrame") {
      const int tag = tagOf(call);
      if (tag != feeder) ++wrong;
      if (tag == 1 || tag == 2) ++fedFrames[tag];
    }
  }
  EXPECT_EQ(wrong, 0);
  // Both filters had their turns.
  EXPECT_GT(fedFrames[1], 0);
  EXPECT_GT(fedFrames[2], 0);
}

}  // namespace
}  // namespace halvex_test
