// One recorded call into Java, as both the fake JNI (fake_jni.h) and the
// recording Java helper of the JVM harness (jvm_harness.h) report it, so one
// table of expected calls serves both.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace halvex_test {

struct JavaArg {
  enum class Kind { kNull, kString, kBoolean, kNumber, kBuffer, kObject };
  Kind kind = Kind::kNull;
  std::string text;            // kString: the text; kObject: what the object is
  bool flag = false;           // kBoolean
  int64_t number = 0;          // kNumber
  std::vector<uint8_t> bytes;  // kBuffer: copy of the bytes, made during the call
  int64_t capacity = 0;        // kBuffer
  bool direct = false;         // kBuffer
};

struct JavaCall {
  std::string method;  // "initAsr", "sendEvalAudioFrame", ...
  std::vector<JavaArg> args;
  // The Java thread the call ran on (the fake numbers its attached threads
  // from 1). Not part of ==: tables of expected calls leave it 0.
  int64_t thread = 0;
};

// Builders for expected values.
JavaArg javaNull();
JavaArg javaString(std::string text);
JavaArg javaBoolean(bool flag);
// A direct buffer whose capacity is bytes.size().
JavaArg javaBuffer(std::vector<uint8_t> bytes);
JavaArg javaBuffer(const void* data, size_t size);
JavaCall javaCall(std::string method, std::vector<JavaArg> args = {});

bool operator==(const JavaArg& a, const JavaArg& b);
inline bool operator!=(const JavaArg& a, const JavaArg& b) { return !(a == b); }
bool operator==(const JavaCall& a, const JavaCall& b);
inline bool operator!=(const JavaCall& a, const JavaCall& b) { return !(a == b); }

// Readable in test failures.
std::ostream& operator<<(std::ostream& os, const JavaArg& arg);
std::ostream& operator<<(std::ostream& os, const JavaCall& call);

// Standard UTF-8 of UTF-16 text (what Java holds); lone surrogates become
// U+FFFD.
std::string utf8FromUtf16(const char16_t* text, size_t length);

// Method names only, in order.
std::vector<std::string> methodNames(const std::vector<JavaCall>& calls);

}  // namespace halvex_test
