// The embedded-VM helper on a VM with only the JDK on its class path, under
// -Xcheck:jni: a left-over exception or local reference fails the run.
#include "tools/embedded_jvm/embedded_jvm.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using embedded_jvm::CallResult;

// One VM per process; gtest_discover_tests runs each test in its own.
JNIEnv* jdkOnlyVm() {
  static JNIEnv* env = [] {
    embedded_jvm::Vm vm;
    std::string error;
    if (!embedded_jvm::createVm("", {"-Xcheck:jni", "-Xrs", "-XX:+UseSerialGC", "-XX:-UsePerfData"},
                                vm, error)) {
      ADD_FAILURE() << error;
    }
    return vm.env;
  }();
  return env;
}

// The demo host ignores a missing method but fails on one that throws, so
// the two must never be confused.
TEST(EmbeddedJvm, AStaticCallTellsAMissingClassOrMethodFromOneThatThrows) {
  JNIEnv* env = jdkOnlyVm();
  ASSERT_NE(env, nullptr);
  struct Case {
    const char* className;
    const char* method;
    const char* argument;
    CallResult result;
    const char* thrown;
  };
  const Case cases[] = {
      {"java/security/Security", "removeProvider", "NoSuchProvider", CallResult::kDone, ""},
      {"no/such/Class", "load", "x", CallResult::kNoClass,
       "java.lang.NoClassDefFoundError: no/such/Class"},
      {"java/lang/System", "noSuchMethod", "x", CallResult::kNoMethod,
       "java.lang.NoSuchMethodError: "},
      // A static method, but not of (String) and void.
      {"java/lang/System", "currentTimeMillis", "x", CallResult::kNoMethod,
       "java.lang.NoSuchMethodError: "},
      {"java/lang/System", "loadLibrary", "no-such-library", CallResult::kThrew,
       "java.lang.UnsatisfiedLinkError: no no-such-library"},
  };
  // Many rounds: a local reference left behind on any path would outgrow the
  // thread's table and -Xcheck:jni would say so.
  for (int round = 0; round < 50; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.className) + "." + c.method);
      std::string thrown = "stale";
      EXPECT_EQ(embedded_jvm::callStaticWithString(env, c.className, c.method, c.argument, thrown),
                c.result);
      if (c.result == CallResult::kDone) {
        EXPECT_EQ(thrown, "");
      } else {
        EXPECT_EQ(thrown.rfind(c.thrown, 0), 0u) << thrown;
      }
      ASSERT_FALSE(env->ExceptionCheck());
    }
    if (HasFailure()) return;
  }
}

}  // namespace
