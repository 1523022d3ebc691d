// The fake VM's strings, held as UTF-16 as Java holds them, and its direct
// byte buffers.
#include <climits>

#include "tests/support/fake_jni_state.h"

namespace halvex_test {
namespace fake_jni_detail {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The UTF-16 a JVM makes of modified UTF-8 (C0 80 for U+0000, surrogates as
// three-byte forms), with standard four-byte sequences read as well so tests
// can write plain UTF-8; any other byte becomes U+FFFD.
std::u16string unitsOfModifiedUtf8(const std::string& text) {
  std::u16string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < n && continuation(p[i + 1])) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (p[i + 1] & 0x3F)));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < n && continuation(p[i + 1]) &&
               continuation(p[i + 2])) {
      out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) |
                                          (p[i + 2] & 0x3F)));
      i += 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < n && continuation(p[i + 1]) &&
               continuation(p[i + 2]) && continuation(p[i + 3])) {
      char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) |
                    (char32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        out.push_back(0xFFFD);
      }
      i += 4;
    } else {
      out.push_back(0xFFFD);
      i += 1;
    }
  }
  return out;
}

// The string object `str` names, or null after complaining.
const Object* stringObject(FakeJvm::State& s, jstring str, const char* function) {
  const Object* o = s.resolve(str, function);
  if (o == nullptr || o->kind != Object::Kind::kString) {
    // The JVM crashes here; the fake says so and fails the call.
    s.breach(std::string(function) + " of a null or non-string reference");
    return nullptr;
  }
  return o;
}

}  // namespace

jstring JNICALL NewStringUTF(JNIEnv* env, const char* text) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "NewStringUTF");
  if (t == nullptr) return nullptr;
  if (text == nullptr) {
    s.breach("NewStringUTF of a null text");
    return nullptr;
  }
  if (s.failingStrings.count(text) != 0) {
    s.raise(t, "java/lang/OutOfMemoryError");
    return nullptr;
  }
  const size_t id = s.newObject(Object::Kind::kString, text);
  s.objects[id].units = unitsOfModifiedUtf8(text);
  return static_cast<jstring>(s.newRef(id, false));
}

jstring JNICALL NewString(JNIEnv* env, const jchar* chars, jsize length) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "NewString");
  if (t == nullptr) return nullptr;
  if (chars == nullptr && length != 0) {
    s.breach("NewString of a null text");
    return nullptr;
  }
  // Kept as UTF-8, as the recorded calls show texts.
  const char16_t* units = reinterpret_cast<const char16_t*>(chars);
  std::string text = utf8FromUtf16(units, static_cast<size_t>(length));
  if (s.failingStrings.count(text) != 0) {
    s.raise(t, "java/lang/OutOfMemoryError");
    return nullptr;
  }
  const size_t id = s.newObject(Object::Kind::kString, text);
  s.objects[id].units.assign(units, static_cast<size_t>(length));
  return static_cast<jstring>(s.newRef(id, false));
}

jsize JNICALL GetStringLength(JNIEnv* env, jstring str) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  if (s.enter(env, "GetStringLength") == nullptr) return 0;
  ++s.stringReads;
  const Object* o = stringObject(s, str, "GetStringLength");
  return o != nullptr ? static_cast<jsize>(o->units.size()) : 0;
}

void JNICALL GetStringRegion(JNIEnv* env, jstring str, jsize start, jsize length,
                             jchar* buf) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "GetStringRegion");
  if (t == nullptr) return;
  const Object* o = stringObject(s, str, "GetStringRegion");
  if (o == nullptr) return;
  if (start < 0 || length < 0 || static_cast<size_t>(start) + length > o->units.size()) {
    s.raise(t, "java/lang/StringIndexOutOfBoundsException");
    return;
  }
  if (s.failingReads.count(o->text) != 0) {
    s.raise(t, "java/lang/OutOfMemoryError");
    return;
  }
  std::memcpy(buf, o->units.data() + start, static_cast<size_t>(length) * sizeof(jchar));
}

const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring str, jboolean* isCopy) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "GetStringUTFChars");
  if (t == nullptr) return nullptr;
  ++s.utfConversions;
  const Object* o = s.resolve(str, "GetStringUTFChars");
  if (o == nullptr || o->kind != Object::Kind::kString) {
    // The JVM crashes here; the fake says so and fails the conversion.
    s.breach("GetStringUTFChars of a null or non-string reference");
    return nullptr;
  }
  if (s.failingReads.count(o->text) != 0) {
    s.raise(t, "java/lang/OutOfMemoryError");
    return nullptr;
  }
  std::unique_ptr<char[]> copy(new char[o->text.size() + 1]);
  std::memcpy(copy.get(), o->text.c_str(), o->text.size() + 1);
  const char* p = copy.get();
  s.utfChars[p] = std::move(copy);
  if (isCopy != nullptr) *isCopy = JNI_TRUE;
  return p;
}

void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring str, const char* chars) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  if (s.enter(env, "ReleaseStringUTFChars", true) == nullptr) return;
  s.resolve(str, "ReleaseStringUTFChars");
  if (s.utfChars.erase(chars) == 0) {
    s.breach("ReleaseStringUTFChars of text not converted or released twice");
  }
}

jobject JNICALL NewDirectByteBuffer(JNIEnv* env, void* address, jlong capacity) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "NewDirectByteBuffer");
  if (t == nullptr) return nullptr;
  if (capacity < 0 || capacity > INT_MAX) {
    s.raise(t, "java/lang/IllegalArgumentException");
    return nullptr;
  }
  if (address == nullptr && capacity != 0) {
    s.breach("NewDirectByteBuffer over a null address");
  }
  ++s.directBuffers;
  size_t id = s.newObject(Object::Kind::kBuffer, "");
  s.objects[id].address = address;
  s.objects[id].capacity = capacity;
  return s.newRef(id, false);
}

}  // namespace fake_jni_detail
}  // namespace halvex_test
