// A load that runs out of memory, in a real JVM: the VM calls JNI_OnLoad, so
// nothing may be thrown through it, and it ends as every failed load does. A binary of its own, as the failing
// allocation replaces the global operator new. The JVM does not use that
// operator, so during a load on this thread every allocation it sees is the
// bridge's own.
#include <gtest/gtest.h>

#include "jni/halvex_jni_helper.h"
#include "jni/jni_exports.h"
#include "jni/jni_helper.h"
#include "tests/extension/failing_allocation.h"
#include "tests/jni/proxy_cases.h"
#include "tests/jni/unbound_state.h"
#include "tests/support/jvm_harness.h"

namespace halvex_test {
namespace {

using zorvan::extension::AndroidContextHelper;
using zorvan::extension::JniHelper;
using zorvan::rtc::extension::HalvexJniHelper;

TEST(LoadOutOfMemory, EachFailedAllocationEndsInTheOneUnboundStateAndCommandsSayWhy) {
  JvmHarness& harness = JvmHarness::start();
  JNIEnv* env = harness.env();
  Proxies proxies;
  int failedLoads = 0;
  // Each allocation of the load fails in turn, until a load needs no more.
  for (int passing = 0;; ++passing) {
    SCOPED_TRACE("allocations let through: " + std::to_string(passing));
    harness.clearCalls();
    failing_allocation::failAfter(passing);
    const jint result = JNI_OnLoad(harness.vm(), nullptr);
    const bool failed = !failing_allocation::pending();
    failing_allocation::failAfter(-1);
    EXPECT_FALSE(env->ExceptionCheck());
    // Loaded in every case, as the contract has it: an app need not catch
    // UnsatisfiedLinkError.
    EXPECT_EQ(result, JNI_VERSION_1_6);
    if (!failed) {
      EXPECT_NE(HalvexJniHelper::getJniClass(), nullptr);
      break;
    }
    ++failedLoads;
    expectUnbound(proxies, "when it was loaded, it ran out of native memory",
                  [&] { return harness.calls(); });
    // No context is taken either.
    jobject context = harness.newJavaObject(env);
    Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize(env, nullptr, context);
    env->DeleteLocalRef(context);
    EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
    EXPECT_EQ(harness.calls(), std::vector<JavaCall>{});
    ASSERT_LT(passing, 100) << "the load never got through";
  }
  // The helper and the binding's record.
  EXPECT_GE(failedLoads, 2);
  // After the last failure a load works as a first one, and says nothing.
  harness.clearCalls();
  standin::reset();
  proxies.asr.stop();
  EXPECT_EQ(methodNames(harness.calls()), std::vector<std::string>{"stopAsr"});
  EXPECT_EQ(standin::events().size(), 0u);
  JNI_OnUnload(harness.vm(), nullptr);
}

}  // namespace
}  // namespace halvex_test
