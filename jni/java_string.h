// Java strings from the library's UTF-8 texts.
#pragma once

#include <jni.h>

#include <string>

namespace zorvan {
namespace extension {

// [app thread] A new local reference to a Java string holding `utf8` (never
// null), or null with the VM's exception pending. NewStringUTF reads
// modified UTF-8, in which a character outside the BMP or a stray byte comes
// out garbled (and Android's checked JNI aborts on it); such texts are decoded
// here instead, invalid bytes becoming U+FFFD.
jstring newJavaString(JNIEnv* env, const char* utf8);

// UTF-16 of a UTF-8 text; each invalid or truncated sequence yields U+FFFD.
std::u16string utf16FromUtf8(const char* utf8);

}  // namespace extension
}  // namespace zorvan
