// Texts on their way to Java: UTF-8 in, the UTF-16 that Java must hold out.
#include <gtest/gtest.h>

#include <string>

#include "jni/java_string.h"

namespace {

struct Case {
  const char* name;
  const char* utf8;
  std::u16string utf16;
};

const Case kCases[] = {
    {"empty", "", u""},
    {"ascii", "init_asr", u"init_asr"},
    {"two and three bytes", "h\xC3\xB4te \xE6\xBC\xA2", u"h\u00f4te \u6f22"},
    {"last of the BMP", "\xEF\xBF\xBF", u"\xFFFF"},
    {"first beyond the BMP", "\xF0\x90\x80\x80", u"\xD800\xDC00"},
    {"four bytes make a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    // The last and the first character of each length, and the last of the
    // shorter length written one byte too long.
    {"U+007F", "\x7F", u"\x7F"},
    {"U+0080", "\xC2\x80", u"\x80"},
    {"U+07FF", "\xDF\xBF", u"\x7FF"},
    {"U+0800", "\xE0\xA0\x80", u"\x800"},
    {"U+007F in two bytes", "\xC1\xBF", u"\xFFFD\xFFFD"},
    {"U+07FF in three bytes", "\xE0\x9F\xBF", u"\xFFFD\xFFFD\xFFFD"},
    {"stray continuation byte", "a\x80" "b", u"a\xFFFD" "b"},
    {"byte never used in UTF-8", "\xFF", u"\xFFFD"},
    {"overlong NUL is not a NUL", "\xC0\x80", u"\xFFFD\xFFFD"},
    {"overlong three-byte form", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"sequence cut by the end", "ok\xE4\xBD", u"ok\xFFFD\xFFFD"},
};

TEST(JavaString, Utf8DecodesToWhatJavaMustHold) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zorvan::extension::utf16FromUtf8(c.utf8), c.utf16);
  }
}

}  // namespace
