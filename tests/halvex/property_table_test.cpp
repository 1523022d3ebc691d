// Property calls on the speech delegate: status, Java call and state, case
// by case.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/status.h"
#include "halvex/halvex_extension_delegate.h"
#include "halvex/json_nesting.h"
#include "tests/support/fake_java_fixture.h"
#include "tests/support/speech_test_support.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;

constexpr size_t kWhole = std::numeric_limits<size_t>::max();

std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

struct PropertyCase {
  const char* name;
  const char* key;  // null: a null key
  std::string value;
  int status;
  std::vector<JavaCall> calls;
  // Rejected calls leave the state the fixture set up: kEvalStopped.
  SpeechState state = kEvalStopped;
  int sampleRate = 16000;
  bool nullBuffer = false;
  size_t size = kWhole;  // bytes handed over; kWhole: the whole value
};

std::ostream& operator<<(std::ostream& os, const PropertyCase& c) { return os << c.name; }

const std::string kAppkeyNul = std::string(R"({"appkey":"ab\u0000cd","secret":"s"})");

const PropertyCase kCases[] = {
    // Arguments, then parse, then lookup.
    {"NullKey", nullptr, "{}", kInvalidArgument, {}},
    {"NullBuffer", "stop_asr", "{}", kInvalidArgument, {}, kEvalStopped, 16000, true},
    {"ZeroSize", "stop_asr", "{}", kInvalidArgument, {}, kEvalStopped, 16000, false, 0},
    {"NotJson", "stop_asr", "stop", kInvalidArgument, {}},
    {"EmptyText", "stop_asr", "", kInvalidArgument, {}, kEvalStopped, 16000, false, 1},
    {"TrailingCharacters", "stop_asr", "{} x", kInvalidArgument, {}},
    {"SecondValue", "stop_asr", "{}{}", kInvalidArgument, {}},
    {"TrailingComma", "start_asr", R"({"lang":"en",})", kInvalidArgument, {}},
    {"Comment", "stop_asr", "/* c */ {}", kInvalidArgument, {}},
    {"SingleQuotes", "start_asr", "{'lang':'en'}", kInvalidArgument, {}},
    {"NaN", "start_asr", R"({"lang":NaN})", kInvalidArgument, {}},
    {"UnknownNameBadJson", "bogus", "{", kInvalidArgument, {}},
    {"CapitalisedName", "START_ASR", "{}", kNoHandler, {}},
    {"UnknownName", "start", "{}", kNoHandler, {}},
    {"EmptyName", "", "{}", kNoHandler, {}},
    {"WhiteSpaceAround", "stop_asr", " \n\t{}\r\n ", kOk, {javaCall("stopAsr")}, kAsrStopped},
    // The text ends at its first NUL and never runs past the size.
    {"EndsAtNul", "stop_asr", std::string("{}\0garbage", 10), kOk, {javaCall("stopAsr")},
     kAsrStopped},
    {"StopsAtSize", "stop_asr", "{}}", kOk, {javaCall("stopAsr")}, kAsrStopped, 16000, false,
     2},
    {"CutBySize", "stop_asr", R"({"a":1})", kInvalidArgument, {}, kEvalStopped, 16000, false,
     3},
    // Nesting.
    {"NestedAtLimit", "start_asr", nested(kMaxPropertyNesting), kOk, {startAsrCall()},
     kAsrStarted},
    {"NestedObjectsAtLimit", "start_asr", nestedObjects(kMaxPropertyNesting), kOk,
     {startAsrCall()}, kAsrStarted},
    {"NestedOverLimit", "start_asr", nested(kMaxPropertyNesting + 1), kInvalidArgument, {}},
    {"NestedFarOverLimit", "start_asr", nested(200000), kInvalidArgument, {}},
    {"UnclosedFarOverLimit", "bogus", std::string(200000, '{'), kInvalidArgument, {}},
    {"BracketsInStringsDoNotCount", "start_asr",
     R"({"lang":")" + std::string(5000, '[') + R"(\"\\"})", kOk,
     {startAsrCall("general", (std::string(5000, '[') + "\"\\").c_str())}, kAsrStarted},
    // init_asr.
    {"InitAsrEmpty", "init_asr", "{}", kInvalidArgument, {}},
    {"InitAsrEmptySecret", "init_asr", R"({"appkey":"k","secret":""})", kInvalidArgument, {}},
    {"InitAsrEmptyAppkey", "init_asr", R"({"appkey":"","secret":"s"})", kInvalidArgument, {}},
    {"InitAsrNumberAppkey", "init_asr", R"({"appkey":1,"secret":"s"})", kInvalidArgument, {}},
    {"InitAsrDefaultHost", "init_asr", R"({"appkey":"k","secret":"s"})", kOk,
     {initAsrCall("k", "s", kAsrEndpoint)}, kAsrInitialized},
    {"InitAsrEmptyHost", "init_asr", R"({"secret":"s","host":"","appkey":"k"})", kOk,
     {initAsrCall("k", "s", "")}, kAsrInitialized},
    {"InitAsrHostAsIs", "init_asr", R"({"appkey":"k","secret":"s","host":"ws://h:1/p?q"})",
     kOk, {initAsrCall("k", "s", "ws://h:1/p?q")}, kAsrInitialized},
    {"InitAsrHostNotString", "init_asr", R"({"appkey":"k","secret":"s","host":null})", kOk,
     {initAsrCall("k", "s", kAsrEndpoint)}, kAsrInitialized},
    {"InitAsrEscapedNulCuts", "init_asr", kAppkeyNul, kOk, {initAsrCall("ab", "s", kAsrEndpoint)},
     kAsrInitialized},
    {"InitAsrArray", "init_asr", R"(["k","s"])", kInvalidArgument, {}},
    {"InitAsrUnicode", "init_asr", R"({"appkey":"\u00e9t\u00e9","secret":"\u4e2d"})", kOk,
     {initAsrCall("\xc3\xa9t\xc3\xa9", "\xe4\xb8\xad", kAsrEndpoint)}, kAsrInitialized},
    // start_asr.
    {"StartAsrDefaults", "start_asr", "{}", kOk, {startAsrCall()}, kAsrStarted},
    {"StartAsrEveryKey", "start_asr",
     R"({"user_id":"u","acoustic_setting":"far","post_proc":false,"punctuation":false,)"
     R"("variable":"false","sample":"8k","format":"opus","lang":"en","domain":"medical",)"
     R"("extra":1})",
     kOk, {startAsrCall("medical", "en", "opus", "8k", "false", false, false, "far", "u")},
     kAsrStarted, 8000},
    {"StartAsr8kUpper", "start_asr", R"({"sample":"8K"})", kOk,
     {startAsrCall("general", "cn", "pcm", "8K")}, kAsrStarted},
    {"StartAsr8000", "start_asr", R"({"sample":"8000"})", kOk,
     {startAsrCall("general", "cn", "pcm", "8000")}, kAsrStarted},
    {"StartAsrPunctuationString", "start_asr", R"({"punctuation":"false","post_proc":0})", kOk,
     {startAsrCall()}, kAsrStarted},
    {"StartAsrPunctuationFalse", "start_asr", R"({"punctuation":false})", kOk,
     {startAsrCall("general", "cn", "pcm", "16k", "true", false, true)}, kAsrStarted},
    {"StartAsrVariableBoolean", "start_asr", R"({"variable":false})", kOk, {startAsrCall()},
     kAsrStarted},
    {"StartAsrArray", "start_asr", R"([{"lang":"en"}])", kOk, {startAsrCall()}, kAsrStarted},
    {"StartAsrNumber", "start_asr", "42", kOk, {startAsrCall()}, kAsrStarted},
    {"StartAsrNull", "start_asr", "null", kOk, {startAsrCall()}, kAsrStarted},
    {"StartAsrFirstDuplicateWins", "start_asr", R"({"lang":"en","lang":"fr"})", kOk,
     {startAsrCall("general", "en")}, kAsrStarted},
    {"StartAsrNestedKeyIgnored", "start_asr", R"({"x":{"lang":"en"}})", kOk, {startAsrCall()},
     kAsrStarted},
    {"StartAsrWrongTypesDefault", "start_asr",
     R"({"domain":1,"lang":[],"format":{},"sample":null,"user_id":true})", kOk,
     {startAsrCall()}, kAsrStarted},
    // stop_asr.
    {"StopAsrObject", "stop_asr", "{}", kOk, {javaCall("stopAsr")}, kAsrStopped},
    {"StopAsrArray", "stop_asr", "[]", kOk, {javaCall("stopAsr")}, kAsrStopped},
    {"StopAsrString", "stop_asr", R"("x")", kOk, {javaCall("stopAsr")}, kAsrStopped},
    // init_eval.
    {"InitEvalDefault", "init_eval", "{}", kOk, {initEvalCall(kEvalEndpoint)},
     kEvalInitialized},
    {"InitEvalHostNumber", "init_eval", R"({"host":5})", kOk, {initEvalCall(kEvalEndpoint)},
     kEvalInitialized},
    {"InitEvalHost", "init_eval", R"({"host":"wss://e/x"})", kOk, {initEvalCall("wss://e/x")},
     kEvalInitialized},
    // start_eval.
    {"StartEvalEmpty", "start_eval", "{}", kInvalidArgument, {}},
    {"StartEvalNoEof", "start_eval", R"({"appkey":"a","displayText":"d"})", kInvalidArgument,
     {}},
    {"StartEvalNoAppkey", "start_eval", R"({"displayText":"d","eof":"e"})", kInvalidArgument,
     {}},
    {"StartEvalDisplayTextArray", "start_eval",
     R"({"appkey":"a","displayText":["d"],"eof":"e"})", kInvalidArgument, {}},
    {"StartEvalEofNumber", "start_eval", R"({"appkey":"a","displayText":"d","eof":1})",
     kInvalidArgument, {}},
    {"StartEvalRequiredEmpty", "start_eval", R"({"appkey":"","displayText":"","eof":""})",
     kOk, {startEvalCall("sent", "", "", "userid-001", "1.6", "pcm", "", "")}, kEvalStarted},
    {"StartEvalEveryKey", "start_eval",
     R"({"scoreCoefficient":"2.0","userID":"u","Language":"en","audioFormat":"opus",)"
     R"("mode":"word","eof":"E","displayText":"D","appkey":"A"})",
     kOk, {startEvalCall("word", "en", "A", "u", "2.0", "opus", "D", "E")}, kEvalStarted},
    {"StartEvalScoreNumber", "start_eval",
     R"({"appkey":"a","displayText":"d","eof":"e","scoreCoefficient":2.0})", kOk,
     {startEvalCall("sent", "", "a", "userid-001", "1.6", "pcm", "d", "e")}, kEvalStarted},
    {"StartEvalLowerCaseLanguage", "start_eval",
     R"({"appkey":"a","displayText":"d","eof":"e","language":"en","userid":"x"})", kOk,
     {startEvalCall("sent", "", "a", "userid-001", "1.6", "pcm", "d", "e")}, kEvalStarted},
    // stop_eval.
    {"StopEvalArray", "stop_eval", "[]", kOk, {javaCall("stopEval")}, kEvalStopped},
};

class PropertyTable : public FakeJavaTest,
                      public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(PropertyTable, StatusJavaCallAndState) {
  const PropertyCase& c = GetParam();
  HalvexExtensionDelegate d;
  ASSERT_EQ(setProperty(d, "stop_eval", "{}"), kOk);
  fake.clearCalls();

  const size_t size = c.size == kWhole ? c.value.size() : c.size;
  EXPECT_EQ(d.SetProperty(c.key, c.nullBuffer ? nullptr : c.value.data(), size), c.status);
  EXPECT_EQ(fake.calls(), c.calls);
  EXPECT_EQ(d.CurrentState(), c.state);
  ExtensionConfig config;
  d.GetExtensionConfig(config);
  EXPECT_EQ(config.sampleRate, c.sampleRate);
}

INSTANTIATE_TEST_SUITE_P(Speech, PropertyTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PropertyCase>& info) {
                           return std::string(info.param.name);
                         });

// The readers leave `out` alone unless the key is there with the right type.
TEST(KeyReaders, FirstMatchOfTheRightTypeOrNothing) {
  struct Case {
    std::string json;
    bool found;
    std::string out;  // "preset" when untouched
  } strings[] = {
      {R"({"k":"v"})", true, "v"},
      {R"({"k":""})", true, ""},
      {R"({"k":"v","k":"w"})", true, "v"},
      {R"({"k":1,"k":"w"})", false, "preset"},   // the first occurrence decides
      {R"({"k":"a\u0000b"})", true, "a"},
      {R"({"k\u0000x":"v"})", false, "preset"},  // same bytes, but longer
      {R"({"K":"v"})", false, "preset"},
      {R"({"k":null})", false, "preset"},
      {R"({"k":true})", false, "preset"},
      {R"({"k":["v"]})", false, "preset"},
      {R"({"k":{"k":"v"}})", false, "preset"},
      {R"({"x":{"k":"v"}})", false, "preset"},
      {R"(["k","v"])", false, "preset"},
      {R"("k")", false, "preset"},
  };
  HalvexExtensionDelegate d;
  for (const Case& c : strings) {
    rapidjson::Document doc;
    doc.Parse(c.json.c_str());
    ASSERT_FALSE(doc.HasParseError()) << c.json;
    std::string out = "preset";
    EXPECT_EQ(d.getStringValue(doc, "k", out), c.found) << c.json;
    EXPECT_EQ(out, c.out) << c.json;
  }
  struct BoolCase {
    const char* json;
    bool found;
    bool out;  // preset: true
  } bools[] = {
      {R"({"k":false})", true, false},
      {R"({"k":true})", true, true},
      {R"({"k":false,"k":true})", true, false},
      {R"({"k":"false"})", false, true},
      {R"({"k":0})", false, true},
      {R"({"k":null})", false, true},
      {R"([false])", false, true},
  };
  for (const BoolCase& c : bools) {
    rapidjson::Document doc;
    doc.Parse(c.json);
    bool out = true;
    EXPECT_EQ(d.getBoolValue(doc, "k", out), c.found) << c.json;
    EXPECT_EQ(out, c.out) << c.json;
  }
}

TEST(NestingGuard, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {"[][][]", 1, true},           // siblings do not add up
      {R"(["[[[["])", 1, true},
      {R"(["\"[[["])", 1, true},     // an escaped quote does not end the string
      {R"(["\\",[]])", 1, false},    // an escaped backslash does
      {"]]]][[", 1, true},           // the parser rejects it; no depth bought
      {"{[{", 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nestingWithin(c.text.data(), c.text.size(), c.limit), c.within) << c.text;
  }
}

}  // namespace
}  // namespace halvex_test
