#include "jni/java_string.h"

#include <cstdint>

namespace zorvan {
namespace extension {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one well-formed sequence at `s`; returns its length, or 0 when the
// bytes there do not start one.
int decodeOne(const unsigned char* s, char32_t& out) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    out = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && continuation(s[1])) {
    out = (char32_t(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // Second-byte limits rule out overlong forms and surrogates.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (s[1] >= lo && s[1] <= hi && continuation(s[2])) {
      out = (char32_t(c & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
      return 3;
    }
    return 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (s[1] >= lo && s[1] <= hi && continuation(s[2]) && continuation(s[3])) {
      out = (char32_t(c & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
            (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
      return 4;
    }
  }
  return 0;
}

// True when NewStringUTF reads the text as the UTF-8 it is: well-formed and
// within the BMP. (The terminating NUL stops every check above early.)
bool readsTheSameAsModifiedUtf8(const unsigned char* s) {
  while (*s != 0) {
    char32_t c;
    const int n = decodeOne(s, c);
    if (n == 0 || n == 4) return false;
    s += n;
  }
  return true;
}

}  // namespace

std::u16string utf16FromUtf8(const char* utf8) {
  std::u16string out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
  while (*s != 0) {
    char32_t c;
    int n = decodeOne(s, c);
    if (n == 0) {
      c = kReplacement;
      n = 1;
    }
    s += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

jstring newJavaString(JNIEnv* env, const char* utf8) {
  if (readsTheSameAsModifiedUtf8(reinterpret_cast<const unsigned char*>(utf8))) {
    return env->NewStringUTF(utf8);
  }
  const std::u16string text = utf16FromUtf8(utf8);
  return env->NewString(reinterpret_cast<const jchar*>(text.data()),
                        static_cast<jsize>(text.size()));
}

}  // namespace extension
}  // namespace zorvan
