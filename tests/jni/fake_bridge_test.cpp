// The bridge on the recording fake VM: what a real VM makes hard to see
// (conversions made, lookups, references counted, threads attached and
// detached, failures the VM rarely produces).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "jni/bridge_call.h"
#include "jni/halvex_jni_helper.h"
#include "jni/java_string.h"
#include "jni/jni_exports.h"
#include "jni/jni_helper.h"
#include "tests/jni/event_text_cases.h"
#include "tests/jni/proxy_cases.h"
#include "tests/jni/unbound_state.h"
#include "tests/support/fake_jni.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {
namespace {

using zorvan::extension::AndroidContextHelper;
using zorvan::extension::JniHelper;
using zorvan::rtc::extension::HalvexJniHelper;
using zorvan::rtc::extension::JniClass;

class FakeBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    fake.env();  // the test's thread is the VM's own, as a loading thread is
  }

  void TearDown() override {
    // Whatever a test left bound goes, so the next one starts unloaded.
    JNI_OnUnload(fake.vm(), nullptr);
    HalvexJniHelper::releaseJNIClass(fake.env());
    AndroidContextHelper::releaseContext(fake.env());
    JniHelper::release();
    // The unload leaves the bridge closed; a new process starts with it open,
    // so each case finds what it would find run on its own.
    zorvan::extension::BridgeCall::open();
    EXPECT_EQ(fake.misuse(), std::vector<std::string>{});
  }

  void load() { ASSERT_EQ(JNI_OnLoad(fake.vm(), nullptr), JNI_VERSION_1_6); }

  // Runs `body` on a new native thread and waits for it.
  template <typename F>
  void onNativeThread(F body) {
    std::thread t(body);
    t.join();
  }

  FakeJvm fake;
  Proxies proxies;
};

TEST_F(FakeBridge, NothingIsBoundBeforeLoadNorAfterUnload) {
  JNIEnv* env = fake.env();
  EXPECT_EQ(HalvexJniHelper::getJniClass(), nullptr);
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
  EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
  load();
  ASSERT_NE(HalvexJniHelper::getJniClass(), nullptr);
  JNI_OnUnload(fake.vm(), nullptr);
  // A new context from the Java layer between the unload and the next load
  // is turned away: held, it would outlive the unload that released the
  // last one.
  jobject late = fake.newObject(env, "late");
  Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(env, nullptr, late);
  env->DeleteLocalRef(late);
  EXPECT_EQ(HalvexJniHelper::getJniClass(), nullptr);
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
  EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);
  EXPECT_FALSE(fake.counts().exceptionPending);
  // Loaded again, the Java layer's context is taken once more.
  load();
  jobject again = fake.newObject(env, "again");
  Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(env, nullptr, again);
  env->DeleteLocalRef(again);
  EXPECT_EQ(fake.describe(AndroidContextHelper::getContext()), "object:again");
  EXPECT_EQ(fake.counts().liveGlobalRefs, 2);  // the class and the new context
}

TEST_F(FakeBridge, LoadHoldsTheApplicationAndBindsEveryMethod) {
  load();
  EXPECT_EQ(fake.describe(AndroidContextHelper::getContext()), "object:application");
  const JniClass* b = HalvexJniHelper::getJniClass();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fake.describe(b->helperClass), std::string("class:") + kHelperClass);
  for (jmethodID id : {b->initAsr, b->startAsr, b->stopAsr, b->sendAsrAudioFrame, b->initEval,
                       b->startEval, b->stopEval, b->sendEvalAudioFrame}) {
    EXPECT_NE(id, nullptr);
  }
  EXPECT_EQ(fake.counts().liveGlobalRefs, 2);  // the class and the context
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);   // even the lookups' own are gone
  EXPECT_FALSE(fake.counts().exceptionPending);
}

// A load that fails at one step: the class path, the VM or the loading
// thread. The plug-in's own allocations and its thread keys fail in test
// binaries of their own (jvm_load_oom_test.cpp, thread_key_test.cpp).
struct UnboundCase {
  std::string name;
  std::function<void(FakeJvm&)> fault;
  std::string says;     // in each error event's message
  int lookupsMade = -1;  // GetStaticMethodID calls of the binding; -1: not counted
};

void PrintTo(const UnboundCase& c, std::ostream* os) { *os << c.name; }

class UnboundLoad : public FakeBridge, public ::testing::WithParamInterface<UnboundCase> {};

TEST_P(UnboundLoad, EndsInTheOneUnboundStateAndEachCommandSaysWhy) {
  GetParam().fault(fake);
  load();
  // Nothing the load made is kept, not even a lookup's local reference or
  // its exception.
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);
  EXPECT_FALSE(fake.counts().exceptionPending);
  if (GetParam().lookupsMade >= 0) {
    // ActivityThread's two lookups come first; none after the one missing.
    EXPECT_EQ(fake.counts().methodLookups - 2, GetParam().lookupsMade);
  }
  fake.clearCalls();
  const int attaches = fake.counts().attachCalls;
  expectUnbound(proxies, GetParam().says, [&] { return fake.calls(); });
  EXPECT_EQ(fake.counts().directBuffersCreated, 0);
  EXPECT_EQ(fake.counts().attachCalls, attaches);  // not even the new thread is attached
  // A context the Java layer offers is not taken.
  jobject offered = fake.newObject(fake.env(), "offered");
  Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(fake.env(), nullptr, offered);
  fake.env()->DeleteLocalRef(offered);
  EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
  // The cause lasts until the unload: then commands are silent again.
  JNI_OnUnload(fake.vm(), nullptr);
  runEveryOperation(proxies);
  EXPECT_EQ(standin::events().size(), 0u);
}

std::vector<UnboundCase> unboundCases() {
  const std::string helper = kHelperClass;
  std::vector<UnboundCase> cases = {
      {"no helper class", [](FakeJvm& f) { f.removeClass(kHelperClass); },
       helper + " could not be found", 0},
      // The first FindClass is ActivityThread's.
      {"FindClass of the helper fails", [](FakeJvm& f) { f.failCall("FindClass", 1); },
       helper + " could not be found", 0},
      // The first NewGlobalRef is the context's.
      {"NewGlobalRef of the helper class fails", [](FakeJvm& f) { f.failCall("NewGlobalRef", 1); },
       "the VM gave no global reference to " + helper, 0},
      {"no environment on the loading thread", [](FakeJvm& f) { f.failCall("GetEnv"); },
       "the loading thread had no JNI environment"},
      {"first method missing", [](FakeJvm& f) { f.removeMethod(kHelperClass, "initAsr"); },
       helper + " has no static method initAsr(Ljava/lang/String;", 1},
      {"stopEval missing", [](FakeJvm& f) { f.removeMethod(kHelperClass, "stopEval"); },
       helper + " has no static method stopEval()V", 7},
      {"stopEval with another signature",
       [](FakeJvm& f) {
         f.removeMethod(kHelperClass, "stopEval");
         f.addMethod(kHelperClass, "stopEval", "(Ljava/lang/String;)V", true);
       },
       "stopEval()V", 7},
      {"stopEval not static",
       [](FakeJvm& f) {
         f.removeMethod(kHelperClass, "stopEval");
         f.addMethod(kHelperClass, "stopEval", "()V", false);
       },
       "stopEval()V", 7},
      {"last method missing", [](FakeJvm& f) { f.removeMethod(kHelperClass, "sendEvalAudioFrame"); },
       "sendEvalAudioFrame(Ljava/nio/ByteBuffer;)V", 8},
  };
  // Each of the eight lookups failing in the VM; ActivityThread's comes first.
  for (int i = 0; i < static_cast<int>(zorvan::rtc::extension::kJavaHelperMethodCount); ++i) {
    const zorvan::rtc::extension::JavaHelperMethod& m = zorvan::rtc::extension::kJavaHelperMethods[i];
    cases.push_back({std::string("GetStaticMethodID of ") + m.name + " fails",
                     [i](FakeJvm& f) { f.failCall("GetStaticMethodID", 1 + i); },
                     std::string(m.name) + m.signature, i + 1});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnboundLoad, ::testing::ValuesIn(unboundCases()),
    [](const ::testing::TestParamInfo<UnboundCase>& info) {
      std::string n = info.param.name;
      for (char& c : n) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

struct ContextCase {
  const char* name;
  std::function<void(FakeJvm&)> runtime;
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class MissingRuntime : public FakeBridge, public ::testing::WithParamInterface<ContextCase> {};

TEST_P(MissingRuntime, LoadGoesOnWithoutContextAndNothingPending) {
  GetParam().runtime(fake);
  load();
  EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
  EXPECT_FALSE(fake.counts().exceptionPending);
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);
  // The binding does not depend on the context.
  EXPECT_NE(HalvexJniHelper::getJniClass(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Runtimes, MissingRuntime,
    ::testing::Values(
        ContextCase{"no ActivityThread", [](FakeJvm& f) { f.removeClass(kActivityThreadClass); }},
        ContextCase{"no currentActivityThread",
                    [](FakeJvm& f) {
                      f.removeMethod(kActivityThreadClass, "currentActivityThread");
                    }},
        ContextCase{"no activity thread object",
                    [](FakeJvm& f) {
                      f.addMethod(kActivityThreadClass, "currentActivityThread",
                                  "()Landroid/app/ActivityThread;", true);
                    }},
        ContextCase{"currentActivityThread throws",
                    [](FakeJvm& f) { f.throwFrom("currentActivityThread"); }},
        ContextCase{"no getApplication",
                    [](FakeJvm& f) { f.removeMethod(kActivityThreadClass, "getApplication"); }},
        ContextCase{"getApplication throws",
                    [](FakeJvm& f) { f.throwFrom("getApplication"); }},
        ContextCase{"no global reference to the application",
                    [](FakeJvm& f) { f.failCall("NewGlobalRef"); }}),
    [](const ::testing::TestParamInfo<ContextCase>& info) {
      std::string n = info.param.name;
      for (char& c : n) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST_F(FakeBridge, CreateJniHelperTwiceGivesOneInstanceForTheFirstVm) {
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
  JniHelper::release();  // nothing to release
  JniHelper* first = JniHelper::createJniHelper(fake.vm());
  FakeJvm other;
  EXPECT_EQ(JniHelper::createJniHelper(other.vm()), first);
  EXPECT_EQ(JniHelper::getJniHelper(), first);
  EXPECT_EQ(first->getVm(), fake.vm());
  JniHelper::release();
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
}

TEST_F(FakeBridge, ANewContextReplacesTheOldAndDeletesItsReference) {
  JNIEnv* env = fake.env();
  EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
  AndroidContextHelper::releaseContext(env);  // nothing held: nothing happens
  jobject first = fake.newObject(env, "first");
  jobject second = fake.newObject(env, "second");
  AndroidContextHelper::setContext(env, first);
  Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(env, nullptr, second);
  EXPECT_EQ(fake.describe(AndroidContextHelper::getContext()), "object:second");
  EXPECT_EQ(fake.counts().liveGlobalRefs, 1);
  Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(env, nullptr, nullptr);
  EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
  env->DeleteLocalRef(first);
  env->DeleteLocalRef(second);
}

TEST_F(FakeBridge, TheLoadingThreadIsTheVmsAndIsNeverAttachedNorDetached) {
  load();
  JniHelper* helper = JniHelper::getJniHelper();
  EXPECT_EQ(helper->attachCurrentThread(), fake.env());
  EXPECT_EQ(helper->getEnv(), fake.env());
  EXPECT_FALSE(helper->hasAttached());
  helper->detachCurrentThread();
  EXPECT_TRUE(fake.counts().thisThreadAttached);
  EXPECT_EQ(fake.counts().attachCalls, 0);
  EXPECT_EQ(fake.counts().detachCalls, 0);
}

TEST_F(FakeBridge, ANativeThreadIsAttachedOnFirstUseOnceAndDetachedWhenItEnds) {
  load();
  JniHelper* helper = JniHelper::getJniHelper();
  onNativeThread([&] {
    EXPECT_EQ(helper->getEnv(), nullptr);  // getEnv never attaches
    EXPECT_FALSE(fake.counts().thisThreadAttached);
    proxies.asr.stop();
    EXPECT_TRUE(fake.counts().thisThreadAttached);
    proxies.asr.stop();
    proxies.eval.stop();
    EXPECT_NE(helper->getEnv(), nullptr);
  });
  EXPECT_TRUE(helper->hasAttached());
  EXPECT_EQ(fake.counts().attachCalls, 1);
  EXPECT_EQ(fake.counts().detachCalls, 1);
  EXPECT_EQ(fake.counts().attachedThreads, 1);  // this, the VM's own thread
  onNativeThread([&] { proxies.eval.stop(); });
  EXPECT_EQ(fake.counts().attachCalls, 2);
  EXPECT_EQ(fake.counts().detachCalls, 2);
  std::vector<JavaCall> calls = fake.calls();
  ASSERT_EQ(calls.size(), 6u);  // two from ActivityThread, four stops
  EXPECT_EQ(calls[2].thread, calls[4].thread);
  EXPECT_NE(calls[4].thread, calls[5].thread);
}

TEST_F(FakeBridge, SeveralThreadsAttachingAtOnceAreEachAttachedAndDetachedOnce) {
  load();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Proxies own;
      runEveryOperation(own);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(JniHelper::getJniHelper()->hasAttached());
  EXPECT_EQ(fake.counts().attachCalls, 8);
  EXPECT_EQ(fake.counts().detachCalls, 8);
  // Every command; a frame only while its thread's proxy fed the service.
  std::vector<std::string> names = methodNames(fake.calls());
  const auto frames = std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return n.rfind("send", 0) == 0;
  });
  EXPECT_LE(frames, 8 * 2);
  EXPECT_EQ(names.size() - static_cast<size_t>(frames), 2u + 8 * 6);
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);
}

TEST_F(FakeBridge, AThreadDetachedByHandIsNotDetachedAgainWhenItEnds) {
  load();
  onNativeThread([&] {
    JniHelper* helper = JniHelper::getJniHelper();
    ASSERT_NE(helper->attachCurrentThread(), nullptr);
    helper->detachCurrentThread();
    EXPECT_FALSE(fake.counts().thisThreadAttached);
    EXPECT_FALSE(helper->hasAttached());
  });
  EXPECT_EQ(fake.counts().attachCalls, 1);
  EXPECT_EQ(fake.counts().detachCalls, 1);  // TearDown finds no second detach in misuse()
}

TEST_F(FakeBridge, AThreadTheAppAttachedIsLeftToTheApp) {
  load();
  onNativeThread([&] {
    JNIEnv* env = nullptr;
    ASSERT_EQ(fake.vm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
    proxies.asr.stop();
    JniHelper::getJniHelper()->detachCurrentThread();  // not ours: stays attached
    EXPECT_TRUE(fake.counts().thisThreadAttached);
    fake.vm()->DetachCurrentThread();
  });
  EXPECT_FALSE(JniHelper::getJniHelper()->hasAttached());
  EXPECT_EQ(fake.counts().detachCalls, 1);  // the app's own; a second would be in misuse()
  EXPECT_EQ(fake.counts().redundantAttachCalls, 0);
}

TEST_F(FakeBridge, AFailedAttachMakesEveryOperationSilent) {
  load();
  fake.setAttachFails(true);
  fake.clearCalls();
  onNativeThread([&] {
    EXPECT_EQ(JniHelper::getJniHelper()->attachCurrentThread(), nullptr);
    runEveryOperation(proxies);
  });
  EXPECT_FALSE(JniHelper::getJniHelper()->hasAttached());
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
  EXPECT_EQ(fake.counts().directBuffersCreated, 0);
}

TEST_F(FakeBridge, WithoutJniHelperEveryOperationIsSilent) {
  runEveryOperation(proxies);
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
  EXPECT_EQ(fake.counts().directBuffersCreated, 0);
}

TEST_F(FakeBridge, ReleasingTheHelperDeletesAContextStillHeld) {
  load();
  HalvexJniHelper::releaseJNIClass(fake.env());
  ASSERT_EQ(fake.counts().liveGlobalRefs, 1);  // the application
  JniHelper::release();
  EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
}

// One native thread stepped through an unload and a second load.
class Steps {
 public:
  void reach(int step) {
    std::lock_guard<std::mutex> lock(m);
    reached = step;
    cv.notify_all();
  }
  void await(int step) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return reached >= step; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  int reached = 0;
};

TEST_F(FakeBridge, AThreadAttachedBeforeTheUnloadIsDetachedWhenItEndsAfterIt) {
  load();
  fake.clearCalls();
  Steps steps;
  std::thread audio([&] {
    proxies.asr.stop();  // attaches
    steps.reach(1);
    steps.await(2);
    runEveryOperation(proxies);  // unloaded: returns at once
    steps.reach(3);
    steps.await(4);
    proxies.asr.stop();  // loaded again: still attached, reaches Java
  });
  steps.await(1);
  JNI_OnUnload(fake.vm(), nullptr);
  steps.reach(2);
  steps.await(3);
  EXPECT_EQ(methodNames(fake.calls()), std::vector<std::string>{"stopAsr"});
  EXPECT_EQ(fake.counts().directBuffersCreated, 0);
  load();
  fake.clearCalls();
  steps.reach(4);
  audio.join();
  EXPECT_EQ(methodNames(fake.calls()), std::vector<std::string>{"stopAsr"});
  EXPECT_EQ(fake.counts().attachCalls, 1);
  EXPECT_EQ(fake.counts().detachCalls, 1);
  EXPECT_EQ(fake.counts().attachedThreads, 1);  // this, the VM's own thread
}

TEST_F(FakeBridge, UnloadAndLoadUnderFramesAndNewContextsUseNothingFreed) {
  load();
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  // One pair of proxies, so every thread's frames may go: one at a time,
  // the others go nowhere while one is in Java.
  startBoth(proxies);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      short frame[160] = {};
      while (!done.load()) {
        proxies.asr.send(frame, 0, sizeof frame);
        proxies.eval.stop();
        rounds.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    JNIEnv* env = fake.env();  // a Java thread of the app's
    while (!done.load()) {
      jobject context = fake.newObject(env, "context");
      Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(env, nullptr,
                                                                            context);
      env->DeleteLocalRef(context);
    }
  });
  // On a machine with few cores the frame threads may not have run yet:
  // every one of them is attached before the unloads start, and the cycles go
  // on until the frames have had their share of them.
  while (fake.counts().attachCalls < 3) std::this_thread::yield();
  const int roundsBefore = rounds.load();
  for (int cycle = 0; cycle < 200 || rounds.load() < roundsBefore + 600; ++cycle) {
    JNI_OnUnload(fake.vm(), nullptr);
    ASSERT_EQ(HalvexJniHelper::getJniClass(), nullptr);
    load();
    fake.clearCalls();  // keeps the record small
  }
  JNI_OnUnload(fake.vm(), nullptr);
  done.store(true);
  for (std::thread& t : threads) t.join();
  // A context set under the unload would outlive it.
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
  EXPECT_EQ(fake.counts().attachCalls, 3);
  EXPECT_EQ(fake.counts().detachCalls, 3);
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);
  // Deleted class references and stale calls show in misuse(), checked on
  // teardown; freed memory shows under the sanitizers.
}

class ProxyCalls : public FakeBridge, public ::testing::WithParamInterface<size_t> {};

TEST_P(ProxyCalls, MakeExactlyTheJavaCallAndLeaveNoReference) {
  const ProxyCase c = proxyCases()[GetParam()];
  SCOPED_TRACE(c.name);
  load();
  startBoth(proxies);
  fake.clearCalls();
  onNativeThread([&] {
    c.run(proxies);
    EXPECT_EQ(fake.counts().liveLocalRefsOfThisThread, 0);
  });
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{c.expected});
  // On the VM's own thread too, where nothing would free a forgotten one.
  fake.clearCalls();
  c.run(proxies);
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{c.expected});
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);
  EXPECT_EQ(fake.counts().findClassCalls, 2);  // ActivityThread and the helper, at load only
  EXPECT_EQ(fake.counts().methodLookups, 10);
}

INSTANTIATE_TEST_SUITE_P(Operations, ProxyCalls,
                         ::testing::Range<size_t>(0, proxyCases().size()));

// A Java method that unloads the library on the thread that called it: the
// unload must not wait for the call it runs inside. Before it left such calls
// out it waited for ever, which the ctest timeout turns into a failure.
class UnloadFromInside : public FakeBridge, public ::testing::WithParamInterface<size_t> {};

TEST_P(UnloadFromInside, ReturnsAndTheCallEndsWithNothingLeft) {
  const ProxyCase c = proxyCases()[GetParam()];
  SCOPED_TRACE(c.name);
  load();
  startBoth(proxies);
  fake.clearCalls();
  bool unloaded = false;
  fake.onCall([&](const std::string& method) {
    if (method != c.expected.method) return;
    JNI_OnUnload(fake.vm(), nullptr);
    unloaded = true;
  });
  onNativeThread([&] {
    c.run(proxies);
    // Its arguments were deleted after the Java method returned, with the
    // thread's environment, which the unload does not free.
    EXPECT_EQ(fake.counts().liveLocalRefsOfThisThread, 0);
  });
  fake.onCall(nullptr);
  EXPECT_TRUE(unloaded);
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{c.expected});
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
  EXPECT_EQ(HalvexJniHelper::getJniClass(), nullptr);
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
  EXPECT_FALSE(fake.counts().exceptionPending);
  // Closed until the next load, as after any unload.
  fake.clearCalls();
  runEveryOperation(proxies);
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
  load();
  startBoth(proxies);  // the stops above ended the feeding
  fake.clearCalls();
  c.run(proxies);
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{c.expected});
}

INSTANTIATE_TEST_SUITE_P(Operations, UnloadFromInside,
                         ::testing::Range<size_t>(0, proxyCases().size()));

TEST_F(FakeBridge, AnUnloadTwoCallsDeepLeavesOutBothOfItsThreadsCalls) {
  load();
  fake.clearCalls();
  fake.onCall([&](const std::string& method) {
    if (method == "stopAsr") proxies.eval.stop();  // a Java method calling back in
    if (method == "stopEval") JNI_OnUnload(fake.vm(), nullptr);
  });
  onNativeThread([&] { proxies.asr.stop(); });
  fake.onCall(nullptr);
  EXPECT_EQ(methodNames(fake.calls()), (std::vector<std::string>{"stopAsr", "stopEval"}));
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);
}

TEST_F(FakeBridge, AnUnloadFromInsideACallStillWaitsForOtherThreadsCalls) {
  load();
  fake.clearCalls();
  Steps steps;
  std::atomic<bool> otherLeft{false};
  fake.onCall([&](const std::string& method) {
    if (method == "stopEval") {  // the other thread, held inside Java
      steps.reach(1);
      steps.await(2);
      otherLeft.store(true);
    } else if (method == "stopAsr") {  // this thread unloads from inside
      JNI_OnUnload(fake.vm(), nullptr);
      // The other call had to leave first. Releasing it late makes an unload
      // that did not wait return while it is still inside.
      EXPECT_TRUE(otherLeft.load());
    }
  });
  std::thread other([&] { proxies.eval.stop(); });
  steps.await(1);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    steps.reach(2);
  });
  onNativeThread([&] { proxies.asr.stop(); });
  releaser.join();
  other.join();
  fake.onCall(nullptr);
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);
}

// Holds a call between its two checks of the closed flag, where an unload
// can start and finish without seeing it.
struct HeldBetweenChecks {
  static inline Steps* steps = nullptr;
  static void betweenChecks() {
    Steps* held = steps;  // read once: the test lets go of it while held
    if (held == nullptr) return;
    held->reach(1);
    held->await(2);
  }
};

TEST_F(FakeBridge, ACallPastTheFirstCheckWhenTheUnloadRunsIsTurnedAwayAndNotCounted) {
  load();
  Steps steps;
  HeldBetweenChecks::steps = &steps;
  bool admitted = true;
  bool unloadedFromInside = false;
  std::thread call([&] {
    {
      zorvan::extension::BasicBridgeCall<HeldBetweenChecks> guard;
      admitted = guard.enter();
    }
    steps.reach(3);
    steps.await(4);
    // Counted as this thread's own, the refused call would make this unload
    // wait for one call too many.
    proxies.asr.stop();
  });
  steps.await(1);
  HeldBetweenChecks::steps = nullptr;
  // Nothing is counted yet, so the unload frees at once.
  JNI_OnUnload(fake.vm(), nullptr);
  steps.reach(2);
  steps.await(3);
  EXPECT_FALSE(admitted) << "admitted after the unload freed what it uses";
  load();
  fake.onCall([&](const std::string&) {
    JNI_OnUnload(fake.vm(), nullptr);
    unloadedFromInside = true;
  });
  steps.reach(4);
  call.join();
  fake.onCall(nullptr);
  EXPECT_TRUE(unloadedFromInside);
  // Counted at all, it would hold every later unload for ever.
  load();
  JNI_OnUnload(fake.vm(), nullptr);
}

// What a call reads while inside must happen before the unload frees it;
// ThreadSanitizer sees the order (x86 alone would hide a weaker one).
TEST_F(FakeBridge, WhatACallInFlightAcrossTheUnloadReadsIsFreedOnlyAfterItLeaves) {
  load();
  std::atomic<bool> inside{false};
  std::atomic<bool> unloading{false};
  jmethodID read = nullptr;
  JavaVM* vm = nullptr;
  std::thread call([&] {
    zorvan::extension::BridgeCall guard;
    if (!guard.enter()) return;
    inside.store(true, std::memory_order_release);
    while (!unloading.load(std::memory_order_acquire)) std::this_thread::yield();
    // Still inside: the unload waits, so both are still there.
    vm = JniHelper::getJniHelper()->getVm();
    read = HalvexJniHelper::getJniClass()->startAsr;
  });
  while (!inside.load(std::memory_order_acquire)) std::this_thread::yield();
  unloading.store(true, std::memory_order_release);
  JNI_OnUnload(fake.vm(), nullptr);
  call.join();
  EXPECT_NE(read, nullptr);
  EXPECT_EQ(vm, fake.vm());
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
}

TEST_F(FakeBridge, AFrameThatDescribesNoMemoryIsNotSent) {
  load();
  startBoth(proxies);
  fake.clearCalls();
  short frame[4] = {1, 2, 3, 4};
  proxies.asr.send(frame, 0, -1);
  proxies.eval.send(frame, 0, -2147483647 - 1);
  proxies.asr.send(nullptr, 0, 8);
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
  EXPECT_EQ(fake.counts().directBuffersCreated, 0);
  proxies.eval.send(nullptr, 0, 0);  // no bytes: an empty frame
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{javaCall("sendEvalAudioFrame",
                                                         {javaBuffer(nullptr, 0)})});
}

TEST_F(FakeBridge, AThrowingHelperLeavesNothingPendingAndTheNextFrameArrives) {
  load();
  startBoth(proxies);
  fake.clearCalls();
  fake.throwFrom("sendAsrAudioFrame");
  fake.throwFrom("startEval");
  short frame[2] = {7, 8};
  onNativeThread([&] {
    proxies.asr.send(frame, 0, 4);
    EXPECT_FALSE(fake.counts().exceptionPending);
    proxies.asr.send(frame, 0, 2);
    proxies.eval.start("1", "2", "3", "4", "5", "6", "7", "8", "9");
    EXPECT_FALSE(fake.counts().exceptionPending);
    proxies.eval.stop();
  });
  EXPECT_EQ(methodNames(fake.calls()),
            (std::vector<std::string>{"sendAsrAudioFrame", "sendAsrAudioFrame", "startEval",
                                      "stopEval"}));
}

TEST_F(FakeBridge, AnArgumentThatCannotBeMadeDropsTheWholeCallAndLeavesNothingBehind) {
  load();
  fake.clearCalls();
  fake.failStringsOf("unmakeable");
  fake.failStringsOf("\xF0\x9F\x98\x80");  // goes through NewString
  const std::vector<std::pair<std::string, std::function<void(Proxies&)>>> cases = {
      {"first of three", [](Proxies& p) { p.asr.init("unmakeable", "secret", "host"); }},
      {"last, after the two flags",
       [](Proxies& p) { p.asr.start("1", "2", "3", "4", "5", true, false, "8", "unmakeable"); }},
      {"seventh in the Java order",
       [](Proxies& p) {
         p.eval.start("mode", "unmakeable", "appkey", "format", "eof", "coef", "user", "",
                      "language");
       }},
      {"made from UTF-16", [](Proxies& p) { p.eval.init("\xF0\x9F\x98\x80"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    onNativeThread([&] {
      c.second(proxies);
      EXPECT_EQ(fake.counts().liveLocalRefsOfThisThread, 0);
      EXPECT_FALSE(fake.counts().exceptionPending);
    });
  }
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
  proxies.eval.init("host");
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{javaCall("initEval", {javaString("host")})});
  // A JNI call made with the exception still pending shows in misuse().
}

TEST_F(FakeBridge, FireEventWithoutHostControlConvertsNothing) {
  JNIEnv* env = fake.env();
  jstring s = env->NewStringUTF("x");
  standin::setControlAvailable(false);
  Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(env, nullptr, s, s, s, s);
  EXPECT_EQ(fake.counts().stringReads, 0);
  EXPECT_TRUE(standin::events().empty());
  env->DeleteLocalRef(s);
}

struct EventCase {
  const char* name;
  std::vector<const char*> texts;  // null: a Java null
  std::vector<std::string> expected;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class FireEvent : public FakeBridge, public ::testing::WithParamInterface<EventCase> {};

TEST_P(FireEvent, HandsTheFourTextsOnInOrderAndReleasesThem) {
  JNIEnv* env = fake.env();
  std::vector<jstring> s;
  for (const char* t : GetParam().texts) s.push_back(t ? env->NewStringUTF(t) : nullptr);
  Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(env, nullptr, s[0], s[1],
                                                                       s[2], s[3]);
  const std::vector<std::string>& e = GetParam().expected;
  ASSERT_EQ(standin::events().size(), 1u);
  standin::Event got = standin::events()[0];
  EXPECT_EQ((std::vector<std::string>{got.provider, got.extension, got.key, got.value}), e);
  EXPECT_EQ(fake.counts().utfCharsOutstanding, 0);
  for (jstring x : s) env->DeleteLocalRef(x);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FireEvent,
    ::testing::Values(
        EventCase{"plain", {"Halvex", "ASR_EVAL", "asr_result", "{\"text\":\"hi\"}"},
                  {"Halvex", "ASR_EVAL", "asr_result", "{\"text\":\"hi\"}"}},
        EventCase{"empty", {"", "", "", ""}, {"", "", "", ""}},
        EventCase{"some empty", {"Halvex", "", "key", ""}, {"Halvex", "", "key", ""}},
        EventCase{"null texts read as empty", {nullptr, "ASR_EVAL", nullptr, "v"},
                  {"", "ASR_EVAL", "", "v"}}),
    [](const ::testing::TestParamInfo<EventCase>& info) {
      std::string n = info.param.name;
      for (char& c : n) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST_F(FakeBridge, EachJavaStringReachesTheHostAsStandardUtf8InEveryField) {
  JNIEnv* env = fake.env();
  for (const EventTextCase& c : eventTextCases()) {
    SCOPED_TRACE(c.name);
    standin::reset();
    jstring s = env->NewString(reinterpret_cast<const jchar*>(c.java.data()),
                               static_cast<jsize>(c.java.size()));
    Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(env, nullptr, s, s, s,
                                                                         s);
    env->DeleteLocalRef(s);
    ASSERT_EQ(standin::events().size(), 1u);
    const standin::Event got = standin::events()[0];
    EXPECT_EQ((std::vector<std::string>{got.provider, got.extension, got.key, got.value}),
              std::vector<std::string>(4, c.host));
  }
  EXPECT_EQ(fake.counts().utfConversions, 0);  // never the VM's modified UTF-8
}

// Texts of every length around the stack buffer and the units read at a
// time, with a pair, or the six bytes of a lone high surrogate and a
// three-byte character, at each place.
TEST_F(FakeBridge, TextsOfEveryLengthConvertWholeAcrossTheBufferBoundaries) {
  using zorvan::extension::JavaUtf8;
  JNIEnv* env = fake.env();
  struct Piece {
    std::u16string java;
    std::string utf8;
  };
  const Piece fillers[] = {{u"a", "a"}, {u"\u6f22", "\xE6\xBC\xA2"}};
  const Piece inserts[] = {{u"\U0001F600", "\xF0\x9F\x98\x80"},
                           {u"\xD83D\u6f22", "\xEF\xBF\xBD\xE6\xBC\xA2"}};
  for (const Piece& f : fillers) {
    for (const Piece& in : inserts) {
      for (size_t n = 0; n <= JavaUtf8::kInlineBytes + 8; ++n) {
        const std::u16string java = repeated(f.java, n) + in.java + f.java;
        const std::string want = repeated(f.utf8, n) + in.utf8 + f.utf8;
        jstring s = env->NewString(reinterpret_cast<const jchar*>(java.data()),
                                   static_cast<jsize>(java.size()));
        JavaUtf8 text(env, s);
        ASSERT_TRUE(text.ok());
        ASSERT_EQ(std::string(text.c_str()), want)
            << n << " fillers of " << f.utf8 << " around " << in.utf8;
        env->DeleteLocalRef(s);
      }
    }
  }
}

TEST_F(FakeBridge, AFailedReadDropsTheEventAndLeavesNoExceptionPending) {
  JNIEnv* env = fake.env();
  fake.failReadsOf("bad");
  for (int failing = 0; failing < 4; ++failing) {
    jstring s[4];
    for (int i = 0; i < 4; ++i) s[i] = env->NewStringUTF(i == failing ? "bad" : "good");
    Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(env, nullptr, s[0],
                                                                         s[1], s[2], s[3]);
    EXPECT_TRUE(standin::events().empty()) << "text " << failing;
    EXPECT_FALSE(fake.counts().exceptionPending) << "text " << failing;
    for (jstring x : s) env->DeleteLocalRef(x);
  }
  // Reading stops at the failing text.
  EXPECT_EQ(fake.counts().stringReads, 1 + 2 + 3 + 4);
}

}  // namespace
}  // namespace halvex_test
