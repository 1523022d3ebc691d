// The bridge inside a real JVM whose class path lacks part of the Java
// contract. Every case needs a JVM of its own, so each test runs in its own
// process (one ctest test each); run by hand, filter to one test.
#include <gtest/gtest.h>

#include <thread>

#include "jni/halvex_jni_helper.h"
#include "jni/jni_exports.h"
#include "jni/jni_helper.h"
#include "tests/jni/proxy_cases.h"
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
  bool hasContext;   // the application is held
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

TEST_P(ClassPath, TheBindingIsAllOrNothingAndUnboundProxiesStaySilent) {
  JNIEnv* env = harness->env();
  EXPECT_EQ(HalvexJniHelper::getJniClass(), nullptr);
  ASSERT_EQ(JNI_OnLoad(harness->vm(), nullptr), JNI_VERSION_1_6);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(HalvexJniHelper::getJniClass() != nullptr, GetParam().bound);

  Proxies proxies;
  std::thread audio([&] { runEveryOperation(proxies); });
  audio.join();
  runEveryOperation(proxies);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(harness->calls().size(), GetParam().bound ? 16u : 0u);
}

TEST_P(ClassPath, TheContextIsTheApplicationWhenThereIsOne) {
  JNIEnv* env = harness->env();
  ASSERT_EQ(JNI_OnLoad(harness->vm(), nullptr), JNI_VERSION_1_6);
  EXPECT_FALSE(env->ExceptionCheck());
  jobject app = harness->application(env);
  EXPECT_EQ(app != nullptr, GetParam().hasContext);
  EXPECT_EQ(AndroidContextHelper::getContext() != nullptr, GetParam().hasContext);
  if (app != nullptr) {
    EXPECT_TRUE(env->IsSameObject(AndroidContextHelper::getContext(), app));
    env->DeleteLocalRef(app);
  }
  JniHelper* helper = JniHelper::getJniHelper();
  EXPECT_EQ(helper->getGlobalContext(nullptr), nullptr);
  JNIEnv* noEnv = nullptr;
  EXPECT_EQ(helper->getGlobalContext(&noEnv), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ClassPath,
    ::testing::Values(
        ClassPathCase{"NoHelperClass", withHelper(HelperVariant::kAbsent), false, true},
        ClassPathCase{"HelperWithoutStopEval", withHelper(HelperVariant::kWithoutStopEval),
                      false, true},
        ClassPathCase{"StopEvalWithAnotherSignature",
                      withHelper(HelperVariant::kStopEvalOtherSignature), false, true},
        ClassPathCase{"NoActivityThread", withoutActivityThread(), true, false}),
    [](const ::testing::TestParamInfo<ClassPathCase>& info) { return info.param.name; });

}  // namespace
}  // namespace halvex_test
