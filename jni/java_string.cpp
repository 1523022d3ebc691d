#include "jni/java_string.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "jni/pending_exception.h"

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

char* putUtf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

bool highSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool lowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The most one unit can add: U+FFFD for a high surrogate left waiting, then
// the unit itself as three bytes.
constexpr std::size_t kMostPerUnit = 6;
// Units read from the VM at a time, into a buffer on the stack.
constexpr jsize kChunkUnits = 128;

}  // namespace

JavaUtf8::JavaUtf8(JNIEnv* env, jstring string) {
  inlineText[0] = '\0';
  limit = inlineText + kInlineBytes - 1 - kMostPerUnit;
  if (string != nullptr && !convert(env, string)) {
    clearPendingException(env);
    text = nullptr;
  }
}

bool JavaUtf8::moveToHeap(std::size_t units, char*& out) {
  // Every unit yields at most three bytes (a pair four for its two).
  const std::size_t capacity = units * 3 + 1;
  heapText.reset(new (std::nothrow) char[capacity]);
  if (heapText == nullptr) return false;
  const std::size_t written = static_cast<std::size_t>(out - text);
  std::memcpy(heapText.get(), text, written);
  text = heapText.get();
  out = text + written;
  limit = text + capacity;  // never reached: the block holds the whole text
  return true;
}

bool JavaUtf8::convert(JNIEnv* env, jstring string) {
  const jsize length = env->GetStringLength(string);
  if (clearPendingException(env) || length < 0) return false;
  jchar units[kChunkUnits];
  char* out = text;
  char32_t high = 0;  // a high surrogate waiting for its partner
  for (jsize start = 0; start < length; start += kChunkUnits) {
    const jsize count = std::min(kChunkUnits, length - start);
    env->GetStringRegion(string, start, count, units);
    if (clearPendingException(env)) return false;
    for (jsize i = 0; i < count; ++i) {
      if (out > limit && !moveToHeap(static_cast<std::size_t>(length), out)) return false;
      const char32_t u = units[i];
      if (u - 1 < 0x7F && high == 0) {  // ASCII other than NUL
        *out++ = static_cast<char>(u);
        continue;
      }
      if (high != 0) {
        if (lowSurrogate(u)) {
          out = putUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
          high = 0;
          continue;
        }
        out = putUtf8(out, kReplacement);
        high = 0;
      }
      if (highSurrogate(u)) {
        high = u;
      } else {
        out = putUtf8(out, u == 0 || lowSurrogate(u) ? kReplacement : u);
      }
    }
  }
  if (high != 0) out = putUtf8(out, kReplacement);
  *out = '\0';
  return true;
}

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
