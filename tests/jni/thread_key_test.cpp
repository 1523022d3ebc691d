// A load whose thread keys cannot be made, on the fake VM: this binary's
// pthread_key_create fails for the key a test picks (the unload guard's has
// no destructor, the detaching one has). The library makes each key once per
// process, so each test needs a process of its own (one ctest test each); run
// by hand, filter to one test.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

#include <gtest/gtest.h>

#include "jni/jni_exports.h"
#include "tests/jni/unbound_state.h"
#include "tests/support/fake_jni.h"

namespace {

enum class FailingKey { kNone, kGuard, kDetach };
std::atomic<FailingKey> failing{FailingKey::kNone};

}  // namespace

extern "C" int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  const FailingKey f = failing.load();
  if ((f == FailingKey::kGuard && destructor == nullptr) ||
      (f == FailingKey::kDetach && destructor != nullptr)) {
    return EAGAIN;  // as when the process has used up its keys
  }
  using Create = int (*)(pthread_key_t*, void (*)(void*));
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_key_create"));
  return real(key, destructor);
}

namespace halvex_test {
namespace {

class ThreadKey : public ::testing::TestWithParam<FailingKey> {};

TEST_P(ThreadKey, WithoutItTheLoadEndsInTheOneUnboundStateAndCommandsSayWhy) {
  FakeJvm fake;
  fake.env();  // the loading thread is the VM's own
  Proxies proxies;
  const std::string says = "when it was loaded, it could not make its thread keys";
  failing.store(GetParam());
  EXPECT_EQ(JNI_OnLoad(fake.vm(), nullptr), JNI_VERSION_1_6);
  failing.store(FailingKey::kNone);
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

INSTANTIATE_TEST_SUITE_P(Keys, ThreadKey, ::testing::Values(FailingKey::kGuard, FailingKey::kDetach),
                         [](const ::testing::TestParamInfo<FailingKey>& info) {
                           return std::string(info.param == FailingKey::kGuard ? "TheUnloadGuardsKey"
                                                                               : "TheDetachingKey");
                         });

}  // namespace
}  // namespace halvex_test
