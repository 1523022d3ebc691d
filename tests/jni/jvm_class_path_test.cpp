// The bridge inside a real JVM whose class path lacks part of the Java
// contract. Every case needs a JVM of its own, so each test runs in its own
// process (one ctest test each); run by hand, filter to one test.
#include <gtest/gtest.h>

#include <thread>

#include "jni/halvex_jni_helper.h"
#include "jni/jni_exports.h"
#include "jni/jni_helper.h"
#include "tests/jni/proxy_cases.h"
#include "tests/jni/unbound_state.h"
#include "tests/support/jvm_harness.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {
namespace {

using zorvan::extension::AndroidContextHelper;
using zorvan::extension::JniHelper;
using zorvan::rtc::extension::HalvexJniHelper;

struct ClassPathCase {
  const char* name;
  JvmOptions options;
  bool bound;        // the helper binding is made
  const char* says;  // unbound: in each command's error event
};

void PrintTo(const ClassPathCase& c, std::ostream* os) { *os << c.name; }

JvmOptions withHelper(HelperVariant v) {
  JvmOptions o;
  o.helper = v;
  return o;
}

JvmOptions withoutActivityThread() {
  JvmOptions o;
  o.activityThread = false;
  return o;
}

class ClassPath : public ::testing::TestWithParam<ClassPathCase> {
 protected:
  void SetUp() override {
    harness = &JvmHarness::start(GetParam().options);
    standin::reset();
  }

  JvmHarness* harness = nullptr;
};

TEST_P(ClassPath, ThePluginStillLoadsAndRelaysEvents) {
  // A lookup failure left pending in JNI_OnLoad would make System.load throw.
  ASSERT_TRUE(harness->pluginLoaded()) << harness->loadFailure();
  harness->fireEventOnJavaThread("Halvex", "ASR_EVAL", "k", "v");
  ASSERT_EQ(standin::events().size(), 1u);
  EXPECT_EQ(standin::events()[0].value, "v");
}

TEST_P(ClassPath, TheBindingIsAllOrNothingAndUnboundProxiesOnlySayWhy) {
  JNIEnv* env = harness->env();
  EXPECT_EQ(HalvexJniHelper::getJniClass(), nullptr);
  ASSERT_EQ(JNI_OnLoad(harness->vm(), nullptr), JNI_VERSION_1_6);
  EXPECT_FALSE(env->ExceptionCheck());
  Proxies proxies;
  if (!GetParam().bound) {
    expectUnbound(proxies, GetParam().says, [&] { return harness->calls(); });
    EXPECT_FALSE(env->ExceptionCheck());
    return;
  }
  ASSERT_NE(HalvexJniHelper::getJniClass(), nullptr);
  std::thread audio([&] { runEveryOperation(proxies); });
  audio.join();
  runEveryOperation(proxies);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(harness->calls().size(), 16u);
  EXPECT_EQ(standin::events().size(), 0u);
}

TEST_P(ClassPath, TheContextIsTheApplicationWhenBoundAndThereIsOne) {
  JNIEnv* env = harness->env();
  ASSERT_EQ(JNI_OnLoad(harness->vm(), nullptr), JNI_VERSION_1_6);
  EXPECT_FALSE(env->ExceptionCheck());
  jobject app = harness->application(env);
  const bool held = GetParam().bound && app != nullptr;
  EXPECT_EQ(AndroidContextHelper::getContext() != nullptr, held);
  if (held) {
    EXPECT_TRUE(env->IsSameObject(AndroidContextHelper::getContext(), app));
  }
  if (app != nullptr) env->DeleteLocalRef(app);
  // A failed load keeps no helper either.
  JniHelper* helper = JniHelper::getJniHelper();
  ASSERT_EQ(helper != nullptr, GetParam().bound);
  if (helper == nullptr) return;
  EXPECT_EQ(helper->getGlobalContext(nullptr), nullptr);
  JNIEnv* noEnv = nullptr;
  EXPECT_EQ(helper->getGlobalContext(&noEnv), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ClassPath,
    ::testing::Values(
        ClassPathCase{"NoHelperClass", withHelper(HelperVariant::kAbsent), false,
                      "io/zorvan/rte/extension/halvex/HalvexHelper could not be found"},
        ClassPathCase{"HelperWithoutStopEval", withHelper(HelperVariant::kWithoutStopEval),
                      false, "has no static method stopEval()V"},
        ClassPathCase{"StopEvalWithAnotherSignature",
                      withHelper(HelperVariant::kStopEvalOtherSignature), false,
                      "has no static method stopEval()V"},
        ClassPathCase{"NoActivityThread", withoutActivityThread(), true, ""}),
    [](const ::testing::TestParamInfo<ClassPathCase>& info) { return info.param.name; });

}  // namespace
}  // namespace halvex_test
