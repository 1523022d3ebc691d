// A load whose thread keys cannot be made, on the fake VM: this binary's
// pthread_key_create (glibc's, replaced) fails for the key a test picks (the unload guard's has
// no destructor, the detaching one has). The library makes each key once per
// process, so each test needs a process of its own (one ctest test each); run
// by hand, filter to one test.
#include <errno.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include "jni/jni_exports.h"
#include "tests/jni/unbound_state.h"
#include "tests/support/fake_jni.h"

namespace {

enum FailingKey : int { kNone, kGuard, kDetach };
// Read with the compiler's builtin: std::atomic's members would be
// instrumented calls.
int failing = kNone;

}  // namespace

// The C library's own entry under its other name: no dlsym, which a
// sanitizer's runtime cannot take while it starts up and makes its keys.
extern "C" int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*));

// Uninstrumented: ThreadSanitizer's runtime makes its own keys through here
// before it can follow anything.
extern "C" __attribute__((no_sanitize("thread"))) int pthread_key_create(
    pthread_key_t* key, void (*destructor)(void*)) {
  const int f = __atomic_load_n(&failing, __ATOMIC_SEQ_CST);
  if ((f == kGuard && destructor == nullptr) || (f == kDetach && destructor != nullptr)) {
    return EAGAIN;  // as when the process has used up its keys
  }
  return __pthread_key_create(key, destructor);
}

namespace halvex_test {
namespace {

class ThreadKey : public ::testing::TestWithParam<FailingKey> {};

TEST_P(ThreadKey, WithoutItTheLoadEndsInTheOneUnboundStateAndCommandsSayWhy) {
  FakeJvm fake;
  fake.env();  // the loading thread is the VM's own
  Proxies proxies;
  const std::string says = "when it was loaded, it could not make its thread keys";
  __atomic_store_n(&failing, GetParam(), __ATOMIC_SEQ_CST);
  EXPECT_EQ(JNI_OnLoad(fake.vm(), nullptr), JNI_VERSION_1_6);
  __atomic_store_n(&failing, kNone, __ATOMIC_SEQ_CST);
  EXPECT_EQ(fake.counts().liveGlobalRefs, 0);
  EXPECT_EQ(fake.counts().liveLocalRefs, 0);
  EXPECT_FALSE(fake.counts().exceptionPending);
  fake.clearCalls();
  expectUnbound(proxies, says, [&] { return fake.calls(); });
  EXPECT_EQ(fake.counts().attachCalls, 0);
  // Made once per process: a later load meets the same failure.
  JNI_OnUnload(fake.vm(), nullptr);
  EXPECT_EQ(JNI_OnLoad(fake.vm(), nullptr), JNI_VERSION_1_6);
  expectUnbound(proxies, says, [&] { return fake.calls(); });
  JNI_OnUnload(fake.vm(), nullptr);
  EXPECT_EQ(fake.misuse(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Keys, ThreadKey, ::testing::Values(kGuard, kDetach),
                         [](const ::testing::TestParamInfo<FailingKey>& info) {
                           return std::string(info.param == kGuard ? "TheUnloadGuardsKey" : "TheDetachingKey");
                         });

}  // namespace
}  // namespace halvex_test
