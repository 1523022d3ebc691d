// The audio path allocates nothing on the native heap: counted through the
// global operator new of this binary, on the audio thread only. The JVM does
// not use it, so what is counted is the bridge's own C++ allocations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "jni/jni_helper.h"
#include "tests/jni/proxy_cases.h"
#include "tests/support/jvm_harness.h"

extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace halvex_test {
namespace {

TEST(AudioPath, SendingFramesAllocatesNothingOnTheNativeHeap) {
  JvmHarness& harness = JvmHarness::start();
  ASSERT_EQ(JNI_OnLoad(harness.vm(), nullptr), JNI_VERSION_1_6);
  static short frame[960] = {};
  Proxies proxies;
  int counted = -1;
  std::thread audio([&] {
    proxies.asr.send(frame, 0, 1920);  // the first call attaches the thread
    counting = true;
    for (int i = 0; i < 100; ++i) {
      proxies.asr.send(frame, 0, 1920);
      proxies.eval.send(frame, 0, 1920);
    }
    counting = false;
    counted = allocations;
  });
  audio.join();
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(harness.calls().size(), 201u);
}

}  // namespace
}  // namespace halvex_test
