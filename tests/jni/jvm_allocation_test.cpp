// The audio path allocates nothing on the native heap, and an event's text
// only when it is long: counted through the global operator new of this
// binary, on the measured thread only. The JVM does not use it, so what is
// counted is the bridge's own C++ allocations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "jni/java_string.h"
#include "jni/jni_exports.h"
#include "jni/jni_helper.h"
#include "tests/jni/event_text_cases.h"
#include "tests/jni/proxy_cases.h"
#include "tests/support/jvm_harness.h"

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;

void* counted(std::size_t size) noexcept {
  if (counting) ++allocations;
  return std::malloc(size != 0 ? size : 1);
}
}  // namespace

// Every form, as a sanitizer's runtime replaces the ones left out.
void* operator new(std::size_t size) {
  void* p = counted(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace halvex_test {
namespace {

TEST(AudioPath, SendingFramesAllocatesNothingOnTheNativeHeap) {
  JvmHarness& harness = JvmHarness::start();
  ASSERT_EQ(JNI_OnLoad(harness.vm(), nullptr), JNI_VERSION_1_6);
  static short frame[960] = {};
  Proxies proxies;
  startBoth(proxies);
  harness.clearCalls();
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

TEST(EventText, ShortTextsTakeNoHeapAndLongOnesOneBlock) {
  using zorvan::extension::JavaUtf8;
  JvmHarness& harness = JvmHarness::start();
  JNIEnv* env = harness.env();
  const struct {
    std::u16string text;
    int allocations;
  } cases[] = {
      {u"asr_result", 0},
      {repeated(u"\u6f22", 160) + u"\U0001F600", 0},  // 484 bytes
      {std::u16string(500, u'a'), 0},
      {std::u16string(600, u'a'), 1},
      {repeated(u"\u6f22\U0001F600", 300), 1},
  };
  for (const auto& c : cases) {
    jstring s = env->NewString(reinterpret_cast<const jchar*>(c.text.data()),
                               static_cast<jsize>(c.text.size()));
    ASSERT_NE(s, nullptr);
    allocations = 0;
    counting = true;
    bool ok = false;
    {
      JavaUtf8 text(env, s);
      ok = text.ok();
    }
    counting = false;
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, c.allocations) << c.text.size() << " units";
    env->DeleteLocalRef(s);
  }
}

}  // namespace
}  // namespace halvex_test
