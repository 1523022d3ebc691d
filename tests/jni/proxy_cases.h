// Every proxy operation with the Java call it must make, shared by the fake
// JNI tests and the real-JVM tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "jni/halvex_websocket.h"
#include "tests/support/java_call.h"

namespace halvex_test {

struct Proxies {
  zorvan::rtc::extension::HalvexAsrWebSocketAndroid asr;
  zorvan::rtc::extension::HalvexEvalWebSocketAndroid eval;
};

struct ProxyCase {
  std::string name;
  std::function<void(Proxies&)> run;
  JavaCall expected;
};

inline std::vector<ProxyCase> proxyCases() {
  // Three samples, little-endian 16-bit: the buffer carries them in place.
  static short frame[3] = {0x0102, -2, 0x7f00};
  const std::vector<uint8_t> frameBytes = {0x02, 0x01, 0xfe, 0xff, 0x00, 0x7f};
  auto s = javaString;
  return {
      {"asr init", [](Proxies& p) { p.asr.init("key", "secret", "asr.example"); },
       javaCall("initAsr", {s("key"), s("secret"), s("asr.example")})},
      {"asr start puts the two flags between the fifth and sixth strings",
       [](Proxies& p) {
         p.asr.start("domain", "lang", "format", "sample", "variable", true, false,
                     "acoustic", "user");
       },
       javaCall("startAsr", {s("domain"), s("lang"), s("format"), s("sample"), s("variable"),
                             javaBoolean(true), javaBoolean(false), s("acoustic"),
                             s("user")})},
      {"asr start with the flags the other way",
       [](Proxies& p) { p.asr.start("1", "2", "3", "4", "5", false, true, "8", "9"); },
       javaCall("startAsr", {s("1"), s("2"), s("3"), s("4"), s("5"), javaBoolean(false),
                             javaBoolean(true), s("8"), s("9")})},
      {"asr stop", [](Proxies& p) { p.asr.stop(); }, javaCall("stopAsr")},
      {"asr send wraps length bytes, not offset",
       [](Proxies& p) { p.asr.send(frame, 5, 6); },
       javaCall("sendAsrAudioFrame", {javaBuffer(frameBytes)})},
      {"eval init", [](Proxies& p) { p.eval.init("eval.example"); },
       javaCall("initEval", {s("eval.example")})},
      {"eval start reorders to p1 p9 p3 p7 p6 p4 p2 p5",
       [](Proxies& p) {
         p.eval.start("mode", "display", "appkey", "format", "eof", "coef", "user", "p8",
                      "language");
       },
       javaCall("startEval", {s("mode"), s("language"), s("appkey"), s("user"), s("coef"),
                              s("format"), s("display"), s("eof")})},
      {"eval start ignores its eighth argument",
       [](Proxies& p) {
         p.eval.start("mode", "display", "appkey", "format", "eof", "coef", "user",
                      "something else entirely", "language");
       },
       javaCall("startEval", {s("mode"), s("language"), s("appkey"), s("user"), s("coef"),
                              s("format"), s("display"), s("eof")})},
      {"eval stop", [](Proxies& p) { p.eval.stop(); }, javaCall("stopEval")},
      {"eval send wraps length bytes", [](Proxies& p) { p.eval.send(frame, 0, 4); },
       javaCall("sendEvalAudioFrame",
                {javaBuffer(std::vector<uint8_t>(frameBytes.begin(), frameBytes.begin() + 4))})},
      {"a frame of length 0 is still passed, capacity 0",
       [](Proxies& p) { p.eval.send(frame, 0, 0); },
       javaCall("sendEvalAudioFrame", {javaBuffer(std::vector<uint8_t>{})})},
      {"texts go across as UTF-8",
       [](Proxies& p) { p.eval.init(u8"h\u00f4te-\u6f22"); },
       javaCall("initEval", {s(u8"h\u00f4te-\u6f22")})},
      {"a character outside the BMP reaches Java whole",
       [](Proxies& p) {
         p.eval.start("m", "\xF0\x9F\x98\x80 \xF0\xA0\x80\x80", "", "", "", "", "", "", "");
       },
       javaCall("startEval", {s("m"), s(""), s(""), s(""), s(""), s(""),
                              s("\xF0\x9F\x98\x80 \xF0\xA0\x80\x80"), s("")})},
      {"DEL and the characters at each edge of a UTF-8 length reach Java as they are",
       [](Proxies& p) { p.asr.init("key\x7F" "end", "\x7F", "\xC2\x80 \xDF\xBF \xE0\xA0\x80"); },
       javaCall("initAsr", {s("key\x7F" "end"), s("\x7F"), s("\xC2\x80 \xDF\xBF \xE0\xA0\x80")})},
      {"bytes that are not UTF-8 arrive as replacement characters",
       [](Proxies& p) { p.asr.init("a\xFF" "b", "\xC3", "\xED\xA0\x80"); },
       javaCall("initAsr", {s("a\xEF\xBF\xBD" "b"), s("\xEF\xBF\xBD"),
                            s("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")})},
  };
}

// Makes both proxies feed their services, as a start does: a frame goes
// only from the proxy whose service's last init, start or stop was its own
// start (jni/service_feeder.h). Its two Java calls are the caller's to
// forget.
inline void startBoth(Proxies& p) {
  p.asr.start("1", "2", "3", "4", "5", true, true, "8", "9");
  p.eval.start("1", "2", "3", "4", "5", "6", "7", "8", "9");
}

// Runs every operation once (no expectation on the arguments); each frame
// follows its service's start.
inline void runEveryOperation(Proxies& p) {
  static short frame[2] = {1, 2};
  p.asr.init("a", "b", "c");
  p.asr.start("1", "2", "3", "4", "5", true, true, "8", "9");
  p.asr.send(frame, 0, 4);
  p.asr.stop();
  p.eval.init("h");
  p.eval.start("1", "2", "3", "4", "5", "6", "7", "8", "9");
  p.eval.send(frame, 0, 4);
  p.eval.stop();
}

}  // namespace halvex_test
