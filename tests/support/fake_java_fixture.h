// A delegate whose proxies reach the recording fake VM.
#pragma once

#include <gtest/gtest.h>

#include "jni/halvex_jni_helper.h"
#include "jni/jni_helper.h"
#include "tests/support/fake_jni.h"

namespace halvex_test {

class FakeJavaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The delegate binds through the VM registered here, and the ASSERT stops a test from running
    // when no helper class was found.
    zorvan::extension::JniHelper::createJniHelper(fake.vm());
    zorvan::rtc::extension::HalvexJniHelper::initJNIClass(fake.env());
    ASSERT_NE(zorvan::rtc::extension::HalvexJniHelper::getJniClass(), nullptr);
    fake.clearCalls();
  }

  void TearDown() override {
    zorvan::rtc::extension::HalvexJniHelper::releaseJNIClass(fake.env());
    zorvan::extension::JniHelper::release();
    // Counted after both releases, so local references left by the teardown itself, on whichever
    // thread, fail the test too.
    EXPECT_EQ(fake.counts().liveLocalRefs, 0);
    EXPECT_EQ(fake.misuse(), std::vector<std::string>{});
  }

  FakeJvm fake;
};

}  // namespace halvex_test
