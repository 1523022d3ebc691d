// Texts across the Java boundary: Java strings from the library's UTF-8
// texts, and the standard UTF-8 of Java strings for the host.
#pragma once

#include <jni.h>

#include <cstddef>
#include <memory>
#include <string>

namespace zorvan {
namespace extension {

// [app thread] A new local reference to a Java string holding `utf8` (never
// null), or null with the VM's exception pending. NewStringUTF reads
// modified UTF-8, in which a character outside the BMP or a stray byte comes
// out garbled (and Android's checked JNI aborts on it); such texts are decoded
// here instead, invalid bytes becoming U+FFFD.
jstring newJavaString(JNIEnv* env, const char* utf8);

// [any thread] UTF-16 of a UTF-8 text; each invalid or truncated sequence
// yields U+FFFD.
std::u16string utf16FromUtf8(const char* utf8);

// [any thread] The standard UTF-8 of a Java string, NUL-terminated, as the
// host reads texts (the VM's GetStringUTFChars gives modified UTF-8, which
// strict decoders refuse). A surrogate pair becomes one four-byte sequence;
// an unpaired surrogate becomes U+FFFD, and so does U+0000, which cannot
// cross inside a NUL-terminated text (U+FFFD keeps the rest of the text).
// A null string reads as an empty text. When the string cannot be read,
// c_str() is null and no exception is left pending.
//
// The text lives in the object up to kInlineBytes; only a longer one takes
// one block from the heap.
class JavaUtf8 {
 public:
  static constexpr std::size_t kInlineBytes = 512;

  JavaUtf8(JNIEnv* env, jstring string);
  JavaUtf8(const JavaUtf8&) = delete;
  JavaUtf8& operator=(const JavaUtf8&) = delete;

  const char* c_str() const { return text; }
  bool ok() const { return text != nullptr; }

 private:
  bool convert(JNIEnv* env, jstring string);
  // Moves what was written to a heap block sized for any `units` UTF-16 units.
  bool moveToHeap(std::size_t units, char*& out);

  char* text = inlineText;
  char* limit = nullptr;  // past it, the inline text has no room for one more unit
  std::unique_ptr<char[]> heapText;
  char inlineText[kInlineBytes];
};

}  // namespace extension
}  // namespace zorvan
