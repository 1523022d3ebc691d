// DestroyJavaVM waits for every attached non-daemon thread; a native thread
// left attached by the bridge would make it hang for ever. Ends the
// process's JVM, so it has a binary of its own.
#include <gtest/gtest.h>

#include <thread>

#include "jni/jni_exports.h"
#include "jni/jni_helper.h"
#include "tests/jni/proxy_cases.h"
#include "tests/support/jvm_harness.h"

namespace halvex_test {
namespace {

TEST(JvmShutdown, DestroyJavaVmReturnsAfterNativeThreadsUsedTheBridge) {
  JvmHarness& harness = JvmHarness::start();
  ASSERT_TRUE(harness.pluginLoaded()) << harness.loadFailure();
  ASSERT_EQ(JNI_OnLoad(harness.vm(), nullptr), JNI_VERSION_1_6);
  for (int i = 0; i < 3; ++i) {
    std::thread audio([] {
      Proxies proxies;
      runEveryOperation(proxies);
    });
    audio.join();
  }
  harness.fireEventOnJavaThread("Halvex", "ASR_EVAL", "k", "v");
  EXPECT_EQ(harness.calls().size(), 24u);
  EXPECT_TRUE(zorvan::extension::JniHelper::getJniHelper()->hasAttached());
  EXPECT_EQ(harness.destroy(), JNI_OK);
}

}  // namespace
}  // namespace halvex_test
