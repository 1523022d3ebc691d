// Java strings an event may carry and the exact bytes the host must receive
// for each, shared by the fake JNI tests and the real-JVM tests.
#pragma once

#include <string>
#include <vector>

#include "jni/java_string.h"

namespace halvex_test {

struct EventTextCase {
  std::string name;
  std::u16string java;  // any UTF-16 units, unpaired surrogates included
  std::string host;     // standard UTF-8
};

inline std::string repeated(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

inline std::u16string repeated(const std::u16string& s, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Adds texts ending in the most one unit adds, a lone high surrogate's U+FFFD
// and then a three-byte character, with those six bytes starting at each byte
// around the end of the inline buffer. From byte 505 they fill the buffer to
// its last byte; from 506 on the text must have gone to the heap first.
inline std::vector<EventTextCase> withTextsEndingAtTheInlineLimit(
    std::vector<EventTextCase> cases) {
  const size_t end = zorvan::extension::JavaUtf8::kInlineBytes;
  for (size_t at = end - 8; at <= end - 2; ++at) {
    cases.push_back({"lone high surrogate and a three-byte character from byte " +
                         std::to_string(at),
                     std::u16string(at, u'a') + u"\xD83D\u6f22",
                     std::string(at, 'a') + "\xEF\xBF\xBD\xE6\xBC\xA2"});
  }
  return cases;
}

// Hex escapes give single UTF-16 units, lone surrogates among them; a
// literal is split where the next character would read as a hex digit.
inline const std::vector<EventTextCase>& eventTextCases() {
  static const std::vector<EventTextCase> cases = withTextsEndingAtTheInlineLimit({
      {"empty", u"", ""},
      {"ascii", u"asr_result", "asr_result"},
      {"two and three bytes", u"h\u00f4te \u6f22", "h\xC3\xB4te \xE6\xBC\xA2"},
      {"last of the BMP", u"\uFFFF", "\xEF\xBF\xBF"},
      {"first beyond the BMP", u"\U00010000", "\xF0\x90\x80\x80"},
      {"emoji", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"CJK Extension B", u"\U00020000", "\xF0\xA0\x80\x80"},
      {"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"pair amid text", u"{\"t\":\"\U0001F600\"}", "{\"t\":\"\xF0\x9F\x98\x80\"}"},
      {"lone high surrogate", u"a\xD83D" u"b", "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate", u"\xDE00", "\xEF\xBF\xBD"},
      {"high surrogate at the end", u"x\xD83D", "x\xEF\xBF\xBD"},
      {"pair reversed", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then a low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high then U+0000", std::u16string(u"\xD83D\0", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // U+0000 cannot cross inside a NUL-terminated text; the rest still does.
      {"U+0000 in the middle", std::u16string(u"a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"U+0000 alone", std::u16string(1, u'\0'), "\xEF\xBF\xBD"},
      // The last and the first character of each UTF-8 length.
      {"U+007F", u"\x7F", "\x7F"},
      {"U+0080", u"\x80", "\xC2\x80"},
      {"U+07FF", u"\x7FF", "\xDF\xBF"},
      {"U+0800", u"\x800", "\xE0\xA0\x80"},
      {"DEL after a lone high surrogate", u"\xD83D\x7F", "\xEF\xBF\xBD\x7F"},
      {"long text beyond the inline buffer",
       repeated(u"\u6f22\U0001F600", 400) + u"\xDC00",
       repeated("\xE6\xBC\xA2\xF0\x9F\x98\x80", 400) + "\xEF\xBF\xBD"},
      // Three bytes for every unit: the heap block holds the text and its NUL
      // with not a byte to spare.
      {"long text of three-byte characters only", repeated(u"\u6f22", 400),
       repeated("\xE6\xBC\xA2", 400)},
  });
  return cases;
}

}  // namespace halvex_test
