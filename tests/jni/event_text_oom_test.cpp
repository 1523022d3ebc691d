// An event text too long for the inline buffer whose heap block cannot be
// had. A binary of its own, as the failing allocation replaces the global
// operator new.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jni/jni_exports.h"
#include "tests/extension/failing_allocation.h"
#include "tests/jni/event_text_cases.h"
#include "tests/support/fake_jni.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {
namespace {

TEST(EventText, ALongTextWithoutItsBlockDropsTheEventAndTheNextArrivesWhole) {
  FakeJvm fake;
  JNIEnv* env = fake.env();
  const std::u16string longText = repeated(u"\u6f22", 400);
  const std::string longUtf8 = repeated("\xE6\xBC\xA2", 400);
  for (int longField = 0; longField < 4; ++longField) {
    SCOPED_TRACE("long text in field " + std::to_string(longField));
    standin::reset();
    jstring s[4];
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) {
      s[i] = i == longField ? env->NewString(reinterpret_cast<const jchar*>(longText.data()),
                                             static_cast<jsize>(longText.size()))
                            : env->NewStringUTF("short");
      expected.push_back(i == longField ? longUtf8 : "short");
    }
    // The short texts take nothing from the heap, so the one allocation is
    // the long text's block.
    failing_allocation::failNext();
    Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(env, nullptr, s[0],
                                                                         s[1], s[2], s[3]);
    EXPECT_FALSE(failing_allocation::pending());
    EXPECT_TRUE(standin::events().empty());
    EXPECT_FALSE(fake.counts().exceptionPending);

    Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(env, nullptr, s[0],
                                                                         s[1], s[2], s[3]);
    ASSERT_EQ(standin::events().size(), 1u);
    const standin::Event got = standin::events()[0];
    EXPECT_EQ((std::vector<std::string>{got.provider, got.extension, got.key, got.value}),
              expected);
    for (jstring x : s) env->DeleteLocalRef(x);
  }
  EXPECT_EQ(fake.misuse(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvex_test
