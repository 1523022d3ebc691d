// Property calls on the speech delegate: status, Java call and state, case
// by case.
#include <cstring>
#include <limits>
#include <string>
#include <utility>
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

// Stands for "use the value's own size", which the test works out when it makes the call. It
// cannot be 0, because ZeroSize hands over 0 as a real size.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();

// nested(2) gives [[]], a text whose depth is exactly the number asked for, so the rows can sit
// right at the limit and one above it.
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// nestedObjects(2) gives {"a":{"a":1}}. The innermost 1 is needed for valid JSON and adds no
// depth, so the object rows reach the same depth as the array rows.
std::string nestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// What the host hands over: a key and the value's bytes.
struct Input {
  // The value is kept as a std::string so that it can hold a NUL inside the text. Its size is
  // stored apart from it, so a row can hand over fewer bytes than the value has, or one more to
  // include the terminating NUL.
  const char* key;  // null: a null key
  std::string value;
  bool nullBuffer = false;
  size_t size = kWhole;  // bytes handed over; kWhole: the whole value
};

Input set(const char* key, std::string value) { return Input{key, std::move(value)}; }

// Only the first `size` bytes of the value.
Input firstBytes(size_t size, const char* key, std::string value) {
  // The size may be at most one more than the value's length, because std::string guarantees a
  // readable NUL there and nothing after it. EmptyText uses that one byte; StopsAtSize passes 2
  // for "{}}" and so hands over only the valid "{}".
  Input in{key, std::move(value)};
  in.size = size;
  return in;
}

// A null buffer with a size that would cover "{}".
Input nullBuffer(const char* key) {
  // The size stays kWhole, which becomes 2 for "{}". The refusal this row expects therefore comes
  // from the null pointer and not from a size of zero, which ZeroSize covers.
  Input in{key, "{}"};
  in.nullBuffer = true;
  return in;
}

// The delegate's state afterwards, and the sample rate it asks the host for.
struct State {
  SpeechState speech;
  int sampleRate;
};

// The rate defaults to 16000 because just one row, StartAsrEveryKey with its sample of "8k",
// expects another.
State state(SpeechState speech, int sampleRate = 16000) { return State{speech, sampleRate}; }

// What the fixture set up; a rejected call leaves it so.
const State kUnchanged = state(kEvalStopped);
const std::vector<JavaCall> kNoCall;

// Each row: input, status, the Java calls made, the state after.
struct PropertyCase {
  // The name becomes the last part of the GoogleTest name, so it must be unique in the table and
  // made of letters, digits and underscores only.
  const char* name;
  Input input;
  int status;
  std::vector<JavaCall> calls;
  State after;
};

// GoogleTest prints the parameter of a failed case through this operator; without it the output
// would be a dump of the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const PropertyCase& c) { return os << c.name; }

const std::string kAppkeyNul = std::string(R"({"appkey":"ab\u0000cd","secret":"s"})");
// The keys stand in the reverse of the order in which startAsrCall takes them, so values matched
// by position instead of by name would come out wrong. The unknown key "extra" must change
// nothing. "variable" is a string here, while "punctuation" and "post_proc" are booleans.
const std::string kEveryAsrKey =
    R"({"user_id":"u","acoustic_setting":"far","post_proc":false,"punctuation":false,)"
    R"("variable":"false","sample":"8k","format":"opus","lang":"en","domain":"medical",)"
    R"("extra":1})";
// The spelling of the keys matters: "Language" has a capital and "userID" ends in two.
// StartEvalLowerCaseLanguage shows that "language" and "userid" are passed over and the defaults
// used.
const std::string kEveryEvalKey =
    R"({"scoreCoefficient":"2.0","userID":"u","Language":"en","audioFormat":"opus",)"
    R"("mode":"word","eof":"E","displayText":"D","appkey":"A"})";
// Inside a string these brackets add no depth: the row that uses them nests just one level, its
// outer object. The escaped quote and backslash after them check that the string is not taken to
// end early.
const std::string kManyBrackets(5000, '[');

// The table must stay below the constants it copies, since globals of one file are initialised in
// the order they are written. UnknownNameBadJson pins the order of the checks: the bad text
// answers kInvalidArgument before the name is looked up, while an unknown name with good JSON
// answers kNoHandler. Only the exact sample "8k" moves the rate to 8000; "8K" and "8000" reach
// Java as written but leave it at 16000. StopEvalArray ends in the state it began in, so its
// recorded call is what shows that it ran.
const PropertyCase kCases[] = {
    // Arguments, then parse, then lookup.
    {"NullKey", set(nullptr, "{}"), kInvalidArgument, kNoCall, kUnchanged},
    {"NullBuffer", nullBuffer("stop_asr"), kInvalidArgument, kNoCall, kUnchanged},
    {"ZeroSize", firstBytes(0, "stop_asr", "{}"), kInvalidArgument, kNoCall, kUnchanged},
    {"NotJson", set("stop_asr", "stop"), kInvalidArgument, kNoCall, kUnchanged},
    // The one byte is the NUL after the empty text.
    {"EmptyText", firstBytes(1, "stop_asr", ""), kInvalidArgument, kNoCall, kUnchanged},
    {"TrailingCharacters", set("stop_asr", "{} x"), kInvalidArgument, kNoCall, kUnchanged},
    {"SecondValue", set("stop_asr", "{}{}"), kInvalidArgument, kNoCall, kUnchanged},
    {"TrailingComma", set("start_asr", R"({"lang":"en",})"), kInvalidArgument, kNoCall,
     kUnchanged},
    {"Comment", set("stop_asr", "/* c */ {}"), kInvalidArgument, kNoCall, kUnchanged},
    {"SingleQuotes", set("start_asr", "{'lang':'en'}"), kInvalidArgument, kNoCall, kUnchanged},
    {"NaN", set("start_asr", R"({"lang":NaN})"), kInvalidArgument, kNoCall, kUnchanged},
    {"UnknownNameBadJson", set("bogus", "{"), kInvalidArgument, kNoCall, kUnchanged},
    {"CapitalisedName", set("START_ASR", "{}"), kNoHandler, kNoCall, kUnchanged},
    {"UnknownName", set("start", "{}"), kNoHandler, kNoCall, kUnchanged},
    {"EmptyName", set("", "{}"), kNoHandler, kNoCall, kUnchanged},
    {"WhiteSpaceAround", set("stop_asr", " \n\t{}\r\n "), kOk, {javaCall("stopAsr")},
     state(kAsrStopped)},
    // The text ends at its first NUL and never runs past the size.
    {"EndsAtNul", set("stop_asr", std::string("{}\0garbage", 10)), kOk, {javaCall("stopAsr")},
     state(kAsrStopped)},
    {"StopsAtSize", firstBytes(2, "stop_asr", "{}}"), kOk, {javaCall("stopAsr")},
     state(kAsrStopped)},
    {"CutBySize", firstBytes(3, "stop_asr", R"({"a":1})"), kInvalidArgument, kNoCall,
     kUnchanged},

    // Nesting.
    {"NestedAtLimit", set("start_asr", nested(kMaxPropertyNesting)), kOk, {startAsrCall()},
     state(kAsrStarted)},
    {"NestedObjectsAtLimit", set("start_asr", nestedObjects(kMaxPropertyNesting)), kOk,
     {startAsrCall()}, state(kAsrStarted)},
    {"NestedOverLimit", set("start_asr", nested(kMaxPropertyNesting + 1)), kInvalidArgument,
     kNoCall, kUnchanged},
    {"NestedFarOverLimit", set("start_asr", nested(200000)), kInvalidArgument, kNoCall,
     kUnchanged},
    {"UnclosedFarOverLimit", set("bogus", std::string(200000, '{')), kInvalidArgument, kNoCall,
     kUnchanged},
    {"BracketsInStringsDoNotCount", set("start_asr", R"({"lang":")" + kManyBrackets + R"(\"\\"})"),
     kOk, {startAsrCall("general", (kManyBrackets + "\"\\").c_str())}, state(kAsrStarted)},

    // init_asr.
    {"InitAsrEmpty", set("init_asr", "{}"), kInvalidArgument, kNoCall, kUnchanged},
    {"InitAsrEmptySecret", set("init_asr", R"({"appkey":"k","secret":""})"), kInvalidArgument,
     kNoCall, kUnchanged},
    {"InitAsrEmptyAppkey", set("init_asr", R"({"appkey":"","secret":"s"})"), kInvalidArgument,
     kNoCall, kUnchanged},
    {"InitAsrNumberAppkey", set("init_asr", R"({"appkey":1,"secret":"s"})"), kInvalidArgument,
     kNoCall, kUnchanged},
    {"InitAsrDefaultHost", set("init_asr", R"({"appkey":"k","secret":"s"})"), kOk,
     {initAsrCall("k", "s", kAsrEndpoint)}, state(kAsrInitialized)},
    {"InitAsrEmptyHost", set("init_asr", R"({"secret":"s","host":"","appkey":"k"})"), kOk,
     {initAsrCall("k", "s", "")}, state(kAsrInitialized)},
    {"InitAsrHostAsIs", set("init_asr", R"({"appkey":"k","secret":"s","host":"ws://h:1/p?q"})"),
     kOk, {initAsrCall("k", "s", "ws://h:1/p?q")}, state(kAsrInitialized)},
    {"InitAsrHostNotString", set("init_asr", R"({"appkey":"k","secret":"s","host":null})"), kOk,
     {initAsrCall("k", "s", kAsrEndpoint)}, state(kAsrInitialized)},
    {"InitAsrEscapedNulCuts", set("init_asr", kAppkeyNul), kOk,
     {initAsrCall("ab", "s", kAsrEndpoint)}, state(kAsrInitialized)},
    {"InitAsrArray", set("init_asr", R"(["k","s"])"), kInvalidArgument, kNoCall, kUnchanged},
    {"InitAsrUnicode", set("init_asr", R"({"appkey":"\u00e9t\u00e9","secret":"\u4e2d"})"), kOk,
     {initAsrCall("\xc3\xa9t\xc3\xa9", "\xe4\xb8\xad", kAsrEndpoint)}, state(kAsrInitialized)},

    // start_asr.
    {"StartAsrDefaults", set("start_asr", "{}"), kOk, {startAsrCall()}, state(kAsrStarted)},
    {"StartAsrEveryKey", set("start_asr", kEveryAsrKey), kOk,
     {startAsrCall("medical", "en", "opus", "8k", "false", false, false, "far", "u")},
     state(kAsrStarted, 8000)},
    {"StartAsr8kUpper", set("start_asr", R"({"sample":"8K"})"), kOk,
     {startAsrCall("general", "cn", "pcm", "8K")}, state(kAsrStarted)},
    {"StartAsr8000", set("start_asr", R"({"sample":"8000"})"), kOk,
     {startAsrCall("general", "cn", "pcm", "8000")}, state(kAsrStarted)},
    {"StartAsrPunctuationString", set("start_asr", R"({"punctuation":"false","post_proc":0})"),
     kOk, {startAsrCall()}, state(kAsrStarted)},
    {"StartAsrPunctuationFalse", set("start_asr", R"({"punctuation":false})"), kOk,
     {startAsrCall("general", "cn", "pcm", "16k", "true", false, true)}, state(kAsrStarted)},
    {"StartAsrVariableBoolean", set("start_asr", R"({"variable":false})"), kOk,
     {startAsrCall()}, state(kAsrStarted)},
    {"StartAsrArray", set("start_asr", R"([{"lang":"en"}])"), kOk, {startAsrCall()},
     state(kAsrStarted)},
    {"StartAsrNumber", set("start_asr", "42"), kOk, {startAsrCall()}, state(kAsrStarted)},
    {"StartAsrNull", set("start_asr", "null"), kOk, {startAsrCall()}, state(kAsrStarted)},
    {"StartAsrFirstDuplicateWins", set("start_asr", R"({"lang":"en","lang":"fr"})"), kOk,
     {startAsrCall("general", "en")}, state(kAsrStarted)},
    {"StartAsrNestedKeyIgnored", set("start_asr", R"({"x":{"lang":"en"}})"), kOk,
     {startAsrCall()}, state(kAsrStarted)},
    {"StartAsrWrongTypesDefault",
     set("start_asr", R"({"domain":1,"lang":[],"format":{},"sample":null,"user_id":true})"), kOk,
     {startAsrCall()}, state(kAsrStarted)},

    // stop_asr.
    {"StopAsrObject", set("stop_asr", "{}"), kOk, {javaCall("stopAsr")}, state(kAsrStopped)},
    {"StopAsrArray", set("stop_asr", "[]"), kOk, {javaCall("stopAsr")}, state(kAsrStopped)},
    {"StopAsrString", set("stop_asr", R"("x")"), kOk, {javaCall("stopAsr")},
     state(kAsrStopped)},

    // init_eval.
    {"InitEvalDefault", set("init_eval", "{}"), kOk, {initEvalCall(kEvalEndpoint)},
     state(kEvalInitialized)},
    {"InitEvalHostNumber", set("init_eval", R"({"host":5})"), kOk,
     {initEvalCall(kEvalEndpoint)}, state(kEvalInitialized)},
    {"InitEvalHost", set("init_eval", R"({"host":"wss://e/x"})"), kOk,
     {initEvalCall("wss://e/x")}, state(kEvalInitialized)},

    // start_eval.
    {"StartEvalEmpty", set("start_eval", "{}"), kInvalidArgument, kNoCall, kUnchanged},
    {"StartEvalNoEof", set("start_eval", R"({"appkey":"a","displayText":"d"})"),
     kInvalidArgument, kNoCall, kUnchanged},
    {"StartEvalNoAppkey", set("start_eval", R"({"displayText":"d","eof":"e"})"),
     kInvalidArgument, kNoCall, kUnchanged},
    {"StartEvalDisplayTextArray",
     set("start_eval", R"({"appkey":"a","displayText":["d"],"eof":"e"})"), kInvalidArgument,
     kNoCall, kUnchanged},
    {"StartEvalEofNumber", set("start_eval", R"({"appkey":"a","displayText":"d","eof":1})"),
     kInvalidArgument, kNoCall, kUnchanged},
    {"StartEvalRequiredEmpty", set("start_eval", R"({"appkey":"","displayText":"","eof":""})"),
     kOk, {startEvalCall("sent", "", "", "userid-001", "1.6", "pcm", "", "")},
     state(kEvalStarted)},
    {"StartEvalEveryKey", set("start_eval", kEveryEvalKey), kOk,
     {startEvalCall("word", "en", "A", "u", "2.0", "opus", "D", "E")}, state(kEvalStarted)},
    {"StartEvalScoreNumber",
     set("start_eval", R"({"appkey":"a","displayText":"d","eof":"e","scoreCoefficient":2.0})"),
     kOk, {startEvalCall("sent", "", "a", "userid-001", "1.6", "pcm", "d", "e")},
     state(kEvalStarted)},
    {"StartEvalLowerCaseLanguage",
     set("start_eval",
         R"({"appkey":"a","displayText":"d","eof":"e","language":"en","userid":"x"})"),
     kOk, {startEvalCall("sent", "", "a", "userid-001", "1.6", "pcm", "d", "e")},
     state(kEvalStarted)},

    // stop_eval.
    {"StopEvalArray", set("stop_eval", "[]"), kOk, {javaCall("stopEval")}, state(kEvalStopped)},
};

class PropertyTable : public FakeJavaTest,
                      public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(PropertyTable, StatusJavaCallAndState) {
  const PropertyCase& c = GetParam();
  HalvexExtensionDelegate d;
  // Starting from kEvalStopped gives rejected rows a known state to stay in, and one that a
  // wrongly accepted command other than stop_eval would visibly leave.
  ASSERT_EQ(setProperty(d, "stop_eval", "{}"), kOk);
  // The setup command reaches Java as well, so its call is dropped here; otherwise a stopEval
  // would stand in front of what the row expects.
  fake.clearCalls();

  const Input& in = c.input;
  const size_t size = in.size == kWhole ? in.value.size() : in.size;
  // The delegate is called directly, not through the setProperty helper, so that a null key, a
  // null buffer or a shortened size arrives exactly as the row gives it.
  EXPECT_EQ(d.SetProperty(in.key, in.nullBuffer ? nullptr : in.value.data(), size), c.status);
  EXPECT_EQ(fake.calls(), c.calls);
  EXPECT_EQ(d.CurrentState(), c.after.speech);
  // The rate is read the way the host learns it, from the config the delegate fills in, and after
  // the command, so it shows the sample that a start_asr chose.
  ExtensionConfig config;
  d.GetExtensionConfig(config);
  EXPECT_EQ(config.sampleRate, c.after.sampleRate);
}

// Each row becomes a test of its own, such as Speech/PropertyTable.StatusJavaCallAndState/NullKey,
// so one failing row neither stops nor hides the others and can be run alone by a filter.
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
    // A text that fails to parse would leave no key to find, and a row expecting "not found" would
    // then pass for the wrong reason.
    ASSERT_FALSE(doc.HasParseError()) << c.json;
    // Set afresh for each row, so that a value written by the row before cannot pass for one
    // written now.
    std::string out = "preset";
    EXPECT_EQ(d.getStringValue(doc, "k", out), c.found) << c.json;
    EXPECT_EQ(out, c.out) << c.json;
  }
  struct BoolCase {
    const char* json;
    bool found;
    // With a preset of true, only the rows expecting false show that the reader wrote something.
    // For {"k":true} the result looks the same either way, and the returned flag alone tells that
    // the key was found.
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

// The guard looks at brackets only and leaves valid JSON to the parser. In ["\\",[]] the string
// holds one escaped backslash and ends at the next quote, so the second [ counts and the depth of
// 2 exceeds the limit of 1. In {[{ braces and square brackets share one count: three are open,
// over the limit of 2, though neither kind alone exceeds it and none is ever closed.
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
    // The text goes in as pointer and size, so the empty row passes a size of 0 and is within even
    // a limit of 0.
    EXPECT_EQ(nestingWithin(c.text.data(), c.text.size(), c.limit), c.within) << c.text;
  }
}

}  // namespace
}  // namespace halvex_test
