// What a property value must be: one JSON text (RFC 8259), with at most one
// UTF-8 byte-order mark before it, read up to its first NUL byte. And what
// reaches Java from the strings inside it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/status.h"
#include "halvex/halvex_extension_delegate.h"
#include "tests/support/fake_java_fixture.h"
#include "tests/support/speech_test_support.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;

std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(depth, '}');
}

struct JsonCase {
  const char* name;
  std::string text;
  bool accepted;
};

const std::string kBom = "\xEF\xBB\xBF";

const JsonCase kJsonCases[] = {
    // Numbers.
    {"integer", "0", true},
    {"negative zero", "-0", true},
    {"fraction and exponent", "-12.5e+3", true},
    {"capital exponent", "1E-2", true},
    {"leading zero", "01", false},
    {"plus sign", "+1", false},
    {"no integer part", ".5", false},
    {"no fraction digits", "1.", false},
    {"no exponent digits", "1e", false},
    {"hexadecimal", "0x10", false},
    {"lone minus", "-", false},
    {"NaN", "NaN", false},
    {"Infinity", "[Infinity]", false},
    // Left to the parser: beyond a double's range is refused, below it and
    // beyond 64 bits accepted (as the nearest double).
    {"beyond a double", "1e400", false},
    {"below a double", "1e-400", true},
    {"beyond 64 bits", "123456789012345678901234567890", true},
    // Strings and escapes.
    {"string", R"("text")", true},
    {"every short escape", R"("\" \\ \/ \b \f \n \r \t")", true},
    {"unicode escape", R"("\u00e9\u4E2D")", true},
    {"escaped NUL", R"("a\u0000b")", true},
    {"unknown escape", R"("\x41")", false},
    {"capital U escape", R"("\U0041")", false},
    {"short unicode escape", R"("\u12")", false},
    {"single quotes", "'text'", false},
    {"raw tab in a string", "\"a\tb\"", false},
    {"raw control character", "\"a\x01" "b\"", false},
    {"raw line feed in a string", "\"a\nb\"", false},
    {"raw DEL", "\"a\x7F" "b\"", true},
    {"unterminated", R"("abc)", false},
    // Surrogates: a pair is one character; a lone high one is refused, a lone
    // low one is left to the parser, which accepts it.
    {"escaped pair", R"("\ud83d\ude00")", true},
    {"highest escaped pair", R"("\uDBFF\uDFFF")", true},
    {"lone high surrogate", R"("\ud83d")", false},
    {"high surrogate then a letter", R"("\ud83dx")", false},
    {"high surrogate then a BMP escape", R"("\ud83d\u0041")", false},
    {"two high surrogates", R"("\ud83d\ud83d")", false},
    {"lone low surrogate", R"("\ude00")", true},
    // Raw bytes that are not UTF-8: inside a string left to the parser (it
    // accepts them), anywhere else refused.
    {"raw four-byte character", "\"\xF0\x9F\x98\x80\"", true},
    {"stray byte in a string", "\"\xFF\"", true},
    {"overlong NUL in a string", "\"\xC0\x80\"", true},
    {"encoded surrogate in a string", "\"\xED\xA0\x80\"", true},
    {"cut sequence in a string", "\"\xE4\xBD\"", true},
    {"stray byte as a value", "\xFF", false},
    {"stray byte in an array", "[\xFF]", false},
    // Structure.
    {"empty object", "{}", true},
    {"empty array", "[]", true},
    {"members", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
    {"literals at the top", "true", true},
    {"null at the top", "null", true},
    {"white space of every kind", " \t\r\n[ 1 ,\n2 ]\t", true},
    {"empty text", "", false},
    {"white space only", " \n", false},
    {"form feed is not white space", "\f{}", false},
    {"vertical tab is not white space", "\v{}", false},
    {"no-break space is not white space", "\xC2\xA0{}", false},
    {"member without a value", R"({"a"})", false},
    {"member with an empty value", R"({"a":})", false},
    {"name without quotes", "{a:1}", false},
    {"number as a name", "{1:2}", false},
    {"missing colon", R"({"a" 1})", false},
    {"trailing comma in an array", "[1,]", false},
    {"trailing comma in an object", R"({"a":1,})", false},
    {"leading comma", "[,1]", false},
    {"missing comma", "[1 2]", false},
    {"unclosed array", "[1", false},
    {"unopened array", "1]", false},
    {"mismatched brackets", "[}", false},
    {"misspelt literal", "tru", false},
    {"capitalised literal", "True", false},
    {"comment", "// c\n{}", false},
    {"nested arrays at 64", arrays(64), true},
    {"nested arrays at 65", arrays(65), false},
    {"nested objects at 64", objects(64), true},
    {"nested objects at 65", objects(65), false},
    // The byte-order mark: one whole UTF-8 mark, right at the start, or none.
    {"mark before an object", kBom + "{}", true},
    {"mark before a number", kBom + "1", true},
    {"mark then white space", kBom + " \n[]", true},
    {"mark alone", kBom, false},
    {"mark then white space only", kBom + " ", false},
    {"two marks", kBom + kBom + "{}", false},
    {"first two bytes of a mark", "\xEF\xBB{}", false},
    {"first two bytes of a mark then white space", "\xEF\xBB {}", false},
    {"first byte of a mark", "\xEF[]", false},
    {"second byte of a mark", "\xBB[]", false},
    {"third byte of a mark", "\xBF[]", false},
    {"last two bytes of a mark", "\xBB\xBF{}", false},
    {"mark bytes out of order", "\xBB\xEF\xBF{}", false},
    {"mark after white space", " " + kBom + "{}", false},
    {"UTF-16 big-endian mark", "\xFE\xFF{}", false},
    {"UTF-16 little-endian mark", "\xFF\xFE{}", false},
    {"mark then NUL", kBom + std::string(1, '\0') + "{}", false},
    // Trailing bytes: white space only; the text ends at its first NUL.
    {"trailing white space", "{} \r\n\t", true},
    {"trailing letter", "{}x", false},
    {"second value", "{}{}", false},
    {"second number", "1 2", false},
    {"trailing mark", "{}" + kBom, false},
    {"trailing stray byte", "{} \xFF", false},
    {"trailing bytes after a NUL", std::string("{}\0{", 4), true},
    {"value cut by a NUL", std::string("{\0}", 3), false},
    // Nothing after the NUL is read, not even by the nesting check.
    {"deep nesting after a NUL", std::string("{}", 2) + '\0' + std::string(65, '['), true},
};

std::ostream& operator<<(std::ostream& os, const JsonCase& c) { return os << c.name; }

class JsonRules : public FakeJavaTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(JsonRules, EveryValidTextIsAcceptedAndEveryOtherRefused) {
  const JsonCase& c = GetParam();
  HalvexExtensionDelegate d;
  // A value that parses reaches the handler, which reads nothing from it.
  EXPECT_EQ(setProperty(d, "stop_asr", c.text), c.accepted ? kOk : kInvalidArgument);
  EXPECT_EQ(fake.calls(),
            c.accepted ? std::vector<JavaCall>{javaCall("stopAsr")} : std::vector<JavaCall>{});
  EXPECT_EQ(d.CurrentState(), c.accepted ? kAsrStopped : kSpeechIdle);
}

INSTANTIATE_TEST_SUITE_P(Rfc8259, JsonRules, ::testing::ValuesIn(kJsonCases),
                         [](const ::testing::TestParamInfo<JsonCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return n;
                         });

// Java receives well-formed text whatever a string held: each byte of an
// ill-formed sequence becomes U+FFFD (shown here as the UTF-8 of what Java
// holds).
TEST_F(JsonRules, JavaReceivesOnlyWellFormedText) {
  const struct {
    const char* name;
    std::string value;  // the JSON string given as "host" of "init_eval"
    std::string java;
  } cases[] = {
      {"BMP escape", R"("\u00e9")", "\xC3\xA9"},
      {"last of the BMP", R"("\uffff")", "\xEF\xBF\xBF"},
      {"first escaped pair", R"("\ud800\udc00")", "\xF0\x90\x80\x80"},
      {"highest escaped pair", R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {"raw four-byte character", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {"lone low surrogate", R"("a\udc00b")", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"stray byte", "\"\xFF\"", "\xEF\xBF\xBD"},
      {"overlong NUL", "\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence", "\"x\xE4\xBD\"", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"escaped NUL ends the text", R"("ab\u0000cd")", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HalvexExtensionDelegate d;
    fake.clearCalls();
    EXPECT_EQ(setProperty(d, "init_eval", R"({"host":)" + c.value + "}"), kOk);
    EXPECT_EQ(fake.calls(), std::vector<JavaCall>{initEvalCall(c.java)});
  }
}

}  // namespace
}  // namespace halvex_test
