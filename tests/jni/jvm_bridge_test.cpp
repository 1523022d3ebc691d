// The bridge inside a real JVM (-Xcheck:jni) with the full test class path.
// The plug-in is loaded through System.load; the bridge linked into this
// binary is bound on the starting thread to drive its proxies directly.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "host/audio_frame.h"
#include "jni/halvex_jni_helper.h"
#include "jni/jni_exports.h"
#include "jni/jni_helper.h"
#include "tests/jni/event_text_cases.h"
#include "tests/jni/proxy_cases.h"
#include "tests/support/jvm_harness.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {
namespace {

using zorvan::extension::AndroidContextHelper;
using zorvan::extension::JniHelper;
using zorvan::rtc::extension::HalvexJniHelper;

class JvmBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = &JvmHarness::start();
    ASSERT_TRUE(harness->pluginLoaded()) << harness->loadFailure();
    if (JniHelper::getJniHelper() == nullptr) {
      ASSERT_EQ(JNI_OnLoad(harness->vm(), nullptr), JNI_VERSION_1_6);
    }
    // Frames go only from the proxies that started their services.
    startBoth(proxies);
    harness->resetHelper();
    standin::reset();
  }

  void TearDown() override {
    harness->resetHelper();
    // A Java exception left pending on the starting thread would spoil the JNI calls of the next
    // test, so it fails the test that caused it.
    EXPECT_FALSE(env()->ExceptionCheck());
  }

  JNIEnv* env() const { return harness->env(); }

  // The calling thread's state in the VM.
  static jint envState(JavaVM* vm) {
    void* p = nullptr;
    // GetEnv only reports: JNI_EDETACHED for a thread the VM does not know, JNI_OK for an attached
    // one. It never attaches, so probing does not disturb what is being tested.
    return vm->GetEnv(&p, JNI_VERSION_1_6);
  }

  // Runs the body on a new thread that the VM has not seen. The join keeps the locals the body
  // captures by reference alive, and it returns only after the thread has ended, so its detachment
  // can be checked next. An ASSERT inside the body leaves the body only, not the test.
  template <typename F>
  static void onNativeThread(F body) {
    std::thread t(body);
    t.join();
  }

  JvmHarness* harness = nullptr;
  Proxies proxies;
};

TEST_F(JvmBridge, ThePluginLoadedThroughJavaRelaysEventsToTheHost) {
  harness->fireEventOnJavaThread("Halvex", "ASR_EVAL", "asr_result", "hello");
  std::vector<standin::Event> events = standin::events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key, "asr_result");
  EXPECT_EQ(events[0].value, "hello");
}

TEST_F(JvmBridge, LoadHoldsTheApplicationAsContext) {
  jobject app = harness->application(env());
  ASSERT_NE(app, nullptr);
  // Two references to one object may differ as pointers, so identity has to be asked of the VM.
  EXPECT_TRUE(env()->IsSameObject(AndroidContextHelper::getContext(), app));
  env()->DeleteLocalRef(app);
}

// The parameter is an index into proxyCases(), not the case itself.
class JvmProxyCalls : public JvmBridge, public ::testing::WithParamInterface<size_t> {};

// Each operation runs once on a fresh native thread, which must be attached first, and once on the
// starting thread, which already is. Both runs must record the same call, hence the expected call
// twice.
TEST_P(JvmProxyCalls, ReachJavaWithExactArguments) {
  const ProxyCase c = proxyCases()[GetParam()];
  SCOPED_TRACE(c.name);
  onNativeThread([&] { c.run(proxies); });
  c.run(proxies);  // and on the starting thread
  EXPECT_EQ(harness->calls(), (std::vector<JavaCall>{c.expected, c.expected}));
}

// The end of Range is exclusive, so the indices run from 0 to size - 1 and a case added to
// proxyCases() is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Operations, JvmProxyCalls,
                         ::testing::Range<size_t>(0, proxyCases().size()));

TEST_F(JvmBridge, AFullFrameGoesAcrossAsItsOwnBytes) {
  zorvan::media::base::AudioPcmFrame frame{};
  frame.samplesPerChannel = 1920;
  frame.channelCount = 2;
  frame.bytesPerSample = 2;
  for (size_t i = 0; i < zorvan::media::base::kMaxAudioSamples; ++i) {
    // Gives neighbouring samples different values (-20000, -19963, ...), so a shifted or cut
    // buffer would not compare equal.
    frame.data[i] = static_cast<int16_t>(i * 37 - 20000);
  }
  // The length is in bytes, not samples: 1920 * 2 * 2 = 7680.
  const int length = static_cast<int>(frame.samplesPerChannel * frame.channelCount *
                                       frame.bytesPerSample);
  onNativeThread([&] { proxies.asr.send(frame.data, 0, length); });
  std::vector<JavaCall> calls = harness->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 1u);
  const JavaArg& buffer = calls[0].args[0];
  EXPECT_TRUE(buffer.direct);
  EXPECT_EQ(buffer.capacity, length);
  EXPECT_EQ(buffer, javaBuffer(frame.data, static_cast<size_t>(length)));
}

TEST_F(JvmBridge, ANativeThreadIsAttachedOnceOnFirstUseAndDetachedWhenItEnds) {
  const int threadsBefore = harness->liveJavaThreads();
  JavaVM* vm = harness->vm();
  short frame[2] = {1, 2};
  onNativeThread([&] {
    EXPECT_EQ(envState(vm), JNI_EDETACHED);
    EXPECT_EQ(JniHelper::getJniHelper()->getEnv(), nullptr);  // never attaches
    proxies.eval.send(frame, 0, 4);
    EXPECT_EQ(envState(vm), JNI_OK);
    proxies.asr.send(frame, 0, 4);
    proxies.eval.stop();
  });
  EXPECT_EQ(harness->liveJavaThreads(), threadsBefore);
  onNativeThread([&] { proxies.asr.send(frame, 0, 4); });
  EXPECT_EQ(harness->liveJavaThreads(), threadsBefore);
  proxies.asr.stop();  // the starting thread is the VM's: never detached
  EXPECT_EQ(envState(vm), JNI_OK);

  std::vector<JavaCall> calls = harness->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].thread, calls[1].thread);  // one attachment for the three calls
  EXPECT_EQ(calls[1].thread, calls[2].thread);
  EXPECT_NE(calls[2].thread, calls[3].thread);  // a new thread, a new attachment
  EXPECT_NE(calls[3].thread, calls[4].thread);
  EXPECT_TRUE(JniHelper::getJniHelper()->hasAttached());
}

TEST_F(JvmBridge, CreateJniHelperAgainGivesTheSameInstance) {
  JniHelper* helper = JniHelper::getJniHelper();
  // The null VM must not replace the one already held, which the next line checks.
  EXPECT_EQ(JniHelper::createJniHelper(nullptr), helper);
  EXPECT_EQ(helper->getVm(), harness->vm());
}

TEST_F(JvmBridge, NativeInitializeReplacesTheContextAndDeletesTheOldReference) {
  // Through Java, into the loaded plug-in.
  jobject first = harness->newJavaObject(env());
  // The local reference is deleted after the hand-over, as it would keep the object alive by
  // itself and hide whether the bridge holds it.
  harness->watch(first);
  harness->initializeContext(first);
  env()->DeleteLocalRef(first);
  EXPECT_FALSE(harness->watchedCollected()) << "the held context must keep it alive";
  jobject second = harness->newJavaObject(env());
  harness->initializeContext(second);
  EXPECT_TRUE(harness->watchedCollected()) << "the replaced context is still referenced";

  // The linked copy, whose held reference can be read back.
  Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(env(), nullptr, second);
  EXPECT_TRUE(env()->IsSameObject(AndroidContextHelper::getContext(), second));
  env()->DeleteLocalRef(second);
}

TEST_F(JvmBridge, UnloadReleasesTheBindingTheContextAndTheHelper) {
  jobject held = harness->newJavaObject(env());
  harness->watch(held);
  AndroidContextHelper::setContext(env(), held);
  env()->DeleteLocalRef(held);
  // From here the starting thread plays both sides: it unloads, then calls the proxies, which must
  // turn into no-ops on attached and unattached threads alike.
  JNI_OnUnload(harness->vm(), nullptr);
  EXPECT_EQ(HalvexJniHelper::getJniClass(), nullptr);
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
  EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
  EXPECT_TRUE(harness->watchedCollected());
  onNativeThread([&] { runEveryOperation(proxies); });
  runEveryOperation(proxies);
  EXPECT_EQ(harness->calls(), std::vector<JavaCall>{});
  // Loaded again for whatever runs next in this process.
  EXPECT_EQ(JNI_OnLoad(harness->vm(), nullptr), JNI_VERSION_1_6);
  EXPECT_NE(HalvexJniHelper::getJniClass(), nullptr);
}

// The command is held inside startAsr while another thread unloads. JNI_OnUnload has to block
// until the command has left Java, because the command is still using the binding that unload
// frees.
TEST_F(JvmBridge, UnloadWaitsForACommandStillInsideJava) {
  harness->sleepIn("startAsr", 300);
  std::atomic<bool> returned{false};
  std::thread app([&] {
    proxies.asr.start("1", "2", "3", "4", "5", true, false, "8", "9");
    returned.store(true);
  });
  // Recorded on entry, before the sleep: the command is inside Java.
  while (harness->calls().empty()) std::this_thread::yield();
  JNI_OnUnload(harness->vm(), nullptr);
  // Read before the join, since after it the flag would be true however unload had behaved.
  EXPECT_TRUE(returned.load()) << "the binding was freed under a command";
  app.join();
  onNativeThread([&] { runEveryOperation(proxies); });  // after it: nothing
  EXPECT_EQ(methodNames(harness->calls()), std::vector<std::string>{"startAsr"});
  EXPECT_EQ(JNI_OnLoad(harness->vm(), nullptr), JNI_VERSION_1_6);
  EXPECT_NE(HalvexJniHelper::getJniClass(), nullptr);
}

TEST_F(JvmBridge, AThrowingHelperLeavesNothingPendingAndTheNextFrameArrives) {
  harness->throwFrom("sendAsrAudioFrame");
  harness->throwFrom("startAsr");
  JavaVM* vm = harness->vm();
  short frame[2] = {5, 6};
  onNativeThread([&] {
    // The first frame is 4 bytes and the second 2, so the two recorded calls can be told apart.
    // The check between them runs on the same thread, as a pending exception belongs to the thread
    // that raised it.
    proxies.asr.send(frame, 0, 4);
    void* p = nullptr;
    ASSERT_EQ(vm->GetEnv(&p, JNI_VERSION_1_6), JNI_OK);
    EXPECT_FALSE(static_cast<JNIEnv*>(p)->ExceptionCheck());
    proxies.asr.send(frame, 0, 2);
  });
  proxies.asr.start("1", "2", "3", "4", "5", true, false, "8", "9");
  EXPECT_FALSE(env()->ExceptionCheck());
  proxies.asr.stop();
  std::vector<JavaCall> calls = harness->calls();
  EXPECT_EQ(methodNames(calls), (std::vector<std::string>{"sendAsrAudioFrame",
                                                          "sendAsrAudioFrame", "startAsr",
                                                          "stopAsr"}));
  ASSERT_EQ(calls.size(), 4u);
  // Two bytes are one sample, so only the 5 is expected.
  EXPECT_EQ(calls[1].args[0], javaBuffer(frame, 2));
}

TEST_F(JvmBridge, FireEventWithoutHostControlDeliversNothing) {
  standin::setControlAvailable(false);
  harness->fireEvent("Halvex", "ASR_EVAL", "k", "v");
  harness->fireEventOnJavaThread("Halvex", "ASR_EVAL", "k", "v");
  EXPECT_TRUE(standin::events().empty());
  standin::setControlAvailable(true);
  harness->fireEvent("Halvex", "ASR_EVAL", "k", "v");
  // Exactly one event: the two fired while the control was missing were dropped, not kept for
  // later.
  EXPECT_EQ(standin::events().size(), 1u);
}

TEST_F(JvmBridge, FourTextsArriveAtTheHostsControlInOrder) {
  struct Case {
    const char* texts[4];
    standin::Event expected;
  };
  const Case cases[] = {
      {{"Halvex", "ASR_EVAL", "eval_result", "{\"score\":91}"},
       {"Halvex", "ASR_EVAL", "eval_result", "{\"score\":91}"}},
      {{"", "", "", ""}, {"", "", "", ""}},
      {{"Halvex", "", "k", ""}, {"Halvex", "", "k", ""}},
      {{u8"pr\u00f6vider", "ASR_EVAL", u8"\u6f22", "v"},
       {u8"pr\u00f6vider", "ASR_EVAL", u8"\u6f22", "v"}},
      // A Java null would crash the conversion; it reads as an empty text.
      {{nullptr, "ASR_EVAL", nullptr, nullptr}, {"", "ASR_EVAL", "", ""}},
  };
  for (const Case& c : cases) {
    harness->fireEventOnJavaThread(c.texts[0], c.texts[1], c.texts[2], c.texts[3]);
  }
  std::vector<standin::Event> events = standin::events();
  // Fatal on a mismatch, because the loop below indexes cases by the number of events.
  ASSERT_EQ(events.size(), sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < events.size(); ++i) {
    const standin::Event& want = cases[i].expected;
    EXPECT_EQ(events[i].provider, want.provider) << "event " << i;
    EXPECT_EQ(events[i].extension, want.extension) << "event " << i;
    EXPECT_EQ(events[i].key, want.key) << "event " << i;
    EXPECT_EQ(events[i].value, want.value) << "event " << i;
  }
}

// Each text is sent in all four positions, so a conversion that differs in one field shows up. The
// extra event at the end mixes nulls with a plain text and must give empty strings for the nulls
// only.
TEST_F(JvmBridge, EachJavaStringReachesTheHostAsStandardUtf8InEveryField) {
  for (const EventTextCase& c : eventTextCases()) {
    harness->fireUtf16EventOnJavaThread(&c.java, &c.java, &c.java, &c.java);
  }
  const std::u16string plain = u"ASR_EVAL";
  harness->fireUtf16EventOnJavaThread(nullptr, &plain, nullptr, nullptr);
  std::vector<standin::Event> events = standin::events();
  ASSERT_EQ(events.size(), eventTextCases().size() + 1);
  for (size_t i = 0; i < eventTextCases().size(); ++i) {
    const EventTextCase& c = eventTextCases()[i];
    EXPECT_EQ((std::vector<std::string>{events[i].provider, events[i].extension, events[i].key,
                                        events[i].value}),
              std::vector<std::string>(4, c.host))
        << c.name;
  }
  const standin::Event& last = events.back();
  EXPECT_EQ((std::vector<std::string>{last.provider, last.extension, last.key, last.value}),
            (std::vector<std::string>{"", "ASR_EVAL", "", ""}));
}

// Order is promised within a thread, not between threads: the events of different keys may
// interleave freely.
TEST_F(JvmBridge, EventsFromSeveralJavaThreadsAllArriveEachInItsOrder) {
  const int threads = 4;
  const int each = 50;
  harness->fireEventsFromJavaThreads("Halvex", "ASR_EVAL", threads, each);
  std::map<std::string, int> next;
  std::vector<standin::Event> events = standin::events();
  ASSERT_EQ(events.size(), static_cast<size_t>(threads * each));
  for (const standin::Event& e : events) {
    // A key seen for the first time starts at 0, so its values must read "0", "1", "2" and so on.
    // With the total of 4 * 50 = 200 and four keys, a lost, doubled or swapped event breaks one of
    // the checks.
    EXPECT_EQ(e.value, std::to_string(next[e.key]++)) << e.key;
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(threads));
}

}  // namespace
}  // namespace halvex_test
