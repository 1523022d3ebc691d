// docs/properties.md against the filter: its key and default table row by
// row (key, JSON type, default), each example value with the status the page
// gives it, the statuses table case by case and the JSON rules table example
// by example. The page is read as it stands, so it cannot drift from the code.
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "extension/extension_audio_filter.h"
#include "extension/ref_counted_object.h"
#include "extension/status.h"
#include "halvex/halvex_extension_delegate.h"
#include "halvex/json_nesting.h"
#include "tests/halvex/page_text.h"
#include "tests/support/fake_java_fixture.h"
#include "tests/support/speech_test_support.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;

// Both tests compare against this set: once with the properties that have a row in the table, once
// with those that have an accepted example. A property added to or dropped from the page fails
// until the two agree.
const std::set<std::string> kSixProperties = {"init_asr", "start_asr", "stop_asr",
                                              "init_eval", "start_eval", "stop_eval"};

std::string page() { return readPage(PROPERTIES_PAGE); }

std::string quotedText(const std::string& cell) { return between(cell, '"'); }

struct Row {
  std::string property;
  std::string key;
  std::string type;          // "string", "string (not a boolean)", "boolean", ...
  std::string defaultValue;  // as the page writes it
};

std::vector<Row> keyTable(const std::string& text) {
  std::vector<Row> rows;
  std::string property;
  for (const auto& cells : tableRows(section(text, "## Keys and defaults"))) {
    if (cells.size() < 4) continue;
    if (!cells[0].empty()) property = quotedText(cells[0]);
    if (cells[1] == "none") {
      rows.push_back({property, "", "", ""});  // a property that reads no key
      continue;
    }
    rows.push_back({property, quotedText(cells[1]), cells[2], cells[3]});
  }
  return rows;
}

struct Example {
  std::string property;
  int status;
  std::string value;
};

// Each example is a line `"NAME", answers STATUS:` and a one-line ```json block.
std::vector<Example> examples(const std::string& text) {
  std::vector<Example> found;
  std::istringstream lines(section(text, "## Examples"));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  const std::string answers = "\", answers ";
  for (size_t i = 0; i + 3 < all.size(); ++i) {
    const std::string& head = all[i];
    const size_t at = head.find(answers);
    if (head.empty() || head[0] != '"' || at == std::string::npos || head.back() != ':') continue;
    if (all[i + 1] != "```json" || all[i + 3] != "```") continue;
    const std::string status = head.substr(at + answers.size(), head.size() - 1 - at - answers.size());
    found.push_back({head.substr(1, at - 1), std::stoi(status), all[i + 2]});
  }
  return found;
}

std::string serialised(const rapidjson::Value& v) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  v.Accept(writer);
  return out.GetString();
}

// What the required keys need to be there for the others to be read.
std::string withRequiredKeys(const std::string& property) {
  if (property == "init_asr") return R"({"appkey":"base-appkey","secret":"base-secret"})";
  if (property == "start_eval") return R"({"appkey":"base-appkey","displayText":"base-text","eof":"base-eof"})";
  return "{}";
}

// The base value with `key` set to the JSON text `json`, or removed when
// `json` is empty.
std::string withKey(const std::string& property, const std::string& key, const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(withRequiredKeys(property).c_str());
  // AddMember does not replace a member of the same name, so the base value has to go first;
  // otherwise the object would hold the key twice.
  doc.RemoveMember(key.c_str());
  if (!json.empty()) {
    // The value is parsed with the outer document's allocator because AddMember moves it in
    // without copying, and its memory must last as long as that document.
    rapidjson::Document value(&doc.GetAllocator());
    value.Parse(json.c_str());
    doc.AddMember(rapidjson::Value(key.c_str(), doc.GetAllocator()), value, doc.GetAllocator());
  }
  return serialised(doc);
}

// The page's default as the Java argument it must be.
JavaArg expectedDefault(const std::string& written) {
  if (written == "empty") return javaString("");
  if (written == "true" || written == "false") return javaBoolean(written == "true");
  // A default in backquotes is an endpoint whose host placeholder is filled in from the build's
  // own macros, so the page need not name the host.
  if (written.size() > 2 && written.front() == '`' && written.back() == '`') {
    std::string endpoint = written.substr(1, written.size() - 2);
    const std::map<std::string, std::string> hosts = {{"<HALVEX_ASR_HOST>", HALVEX_ASR_HOST},
                                                      {"<HALVEX_EVAL_HOST>", HALVEX_EVAL_HOST}};
    for (const auto& h : hosts) {
      const size_t at = endpoint.find(h.first);
      if (at != std::string::npos) endpoint.replace(at, h.first.size(), h.second);
    }
    return javaString(endpoint);
  }
  return javaString(quotedText(written));
}

// A value of the row's type that is not its default.
std::string probe(const Row& row) {
  if (row.type == "boolean") return expectedDefault(row.defaultValue).flag ? "false" : "true";
  return "\"probe-" + row.key + "\"";
}

// The type the page must give a row: a string whose default reads as a
// boolean or a number says it is not one.
std::string typeFor(const Row& row, bool isBoolean) {
  if (isBoolean) return "boolean";
  const std::string text = quotedText(row.defaultValue);
  if (row.defaultValue.front() == '"' && (text == "true" || text == "false")) return "string (not a boolean)";
  char* end = nullptr;
  if (row.defaultValue.front() == '"' && !text.empty() && (std::strtod(text.c_str(), &end), *end == '\0')) {
    return "string (not a number)";
  }
  return "string";
}

// One value of every JSON type but the row's own.
std::vector<std::string> otherTypes(bool isBoolean) {
  std::vector<std::string> values = {"1", "2.0", "null", "[]", "{}"};
  values.push_back(isBoolean ? "\"true\"" : "false");
  return values;
}

class PropertiesPage : public FakeJavaTest {
 protected:
  struct Result {
    int status;
    std::vector<JavaCall> calls;
  };

  // A fresh delegate for each call keeps one command's state out of the next, so two results
  // differ only through their values.
  Result set(const std::string& property, const std::string& value) {
    HalvexExtensionDelegate d;
    fake.clearCalls();
    Result r{setProperty(d, property.c_str(), value), {}};
    r.calls = fake.calls();
    return r;
  }

  // The argument of the one Java call that differs between two values, or -1.
  static int differingArgument(const Result& a, const Result& b) {
    // Two results can be compared only if both made one call with equally many arguments. A second
    // difference also gives -1, so a key that reached two arguments would fail its row.
    if (a.calls.size() != 1 || b.calls.size() != 1 || a.calls[0].args.size() != b.calls[0].args.size()) return -1;
    int found = -1;
    for (size_t i = 0; i < a.calls[0].args.size(); ++i) {
      if (a.calls[0].args[i] != b.calls[0].args[i]) {
        if (found >= 0) return -1;
        found = static_cast<int>(i);
      }
    }
    return found;
  }

  using Arguments = std::map<std::string, std::map<std::string, int>>;

  // Checks each row; fills in, per property, the Java argument of each key.
  void checkTable(const std::vector<Row>& rows, Arguments& argumentOf) {
    std::set<std::string> properties;
    for (const Row& row : rows) {
      properties.insert(row.property);
      if (row.key.empty()) continue;
      SCOPED_TRACE(row.property + " " + row.key);
      const bool isBoolean = row.type == "boolean";
      EXPECT_EQ(row.type, typeFor(row, isBoolean)) << "the JSON type column";
      const Result base = set(row.property, withRequiredKeys(row.property));
      EXPECT_EQ(base.status, kOk);
      const Result probed = set(row.property, withKey(row.property, row.key, probe(row)));
      EXPECT_EQ(probed.status, kOk);
      const int arg = differingArgument(base, probed);
      ASSERT_GE(arg, 0) << "the key reaches exactly one argument of the Java call";
      argumentOf[row.property][row.key] = arg;

      const bool required = row.defaultValue.rfind("none: required", 0) == 0;
      if (required) {
        EXPECT_EQ(set(row.property, withKey(row.property, row.key, "")).status, kInvalidArgument) << "missing";
        const bool emptyCounts = row.defaultValue.find("an empty string counts as given") != std::string::npos;
        EXPECT_EQ(set(row.property, withKey(row.property, row.key, "\"\"")).status,
                  emptyCounts ? kOk : kInvalidArgument)
            << "empty";
        for (const std::string& other : otherTypes(isBoolean)) {
          EXPECT_EQ(set(row.property, withKey(row.property, row.key, other)).status, kInvalidArgument)
              << "another type: " << other;
        }
        continue;
      }
      EXPECT_EQ(base.calls[0].args[arg], expectedDefault(row.defaultValue)) << "the default";
      for (const std::string& other : otherTypes(isBoolean)) {
        EXPECT_EQ(set(row.property, withKey(row.property, row.key, other)).calls, base.calls)
            << "another type takes the default: " << other;
      }
    }
    EXPECT_EQ(properties, kSixProperties);
    // Every argument of each Java call has its row.
    for (const auto& p : argumentOf) {
      SCOPED_TRACE(p.first);
      const Result base = set(p.first, withRequiredKeys(p.first));
      ASSERT_EQ(base.calls.size(), 1u);
      std::set<int> arguments;
      for (const auto& k : p.second) arguments.insert(k.second);
      EXPECT_EQ(arguments.size(), base.calls[0].args.size()) << "keys on the page for each argument";
    }
  }
};

TEST_F(PropertiesPage, TheKeyAndDefaultTableIsWhatTheFilterReads) {
  const std::vector<Row> rows = keyTable(page());
  ASSERT_GE(rows.size(), 20u) << "the table was not found in " PROPERTIES_PAGE;
  Arguments argumentOf;
  checkTable(rows, argumentOf);
}

TEST_F(PropertiesPage, EachExampleAnswersTheStatusThePageGivesAndACompleteOneReachesJavaWhole) {
  const std::string text = page();
  Arguments argumentOf;
  checkTable(keyTable(text), argumentOf);
  // The examples are checked through argumentOf, which is incomplete after a failed table, so the
  // test stops here.
  ASSERT_FALSE(HasFailure());
  const std::vector<Example> all = examples(text);
  std::set<std::string> complete;
  for (const Example& e : all) {
    SCOPED_TRACE(e.property + " " + e.value);
    const Result r = set(e.property, e.value);
    EXPECT_EQ(r.status, e.status);
    if (e.status != kOk) {
      EXPECT_TRUE(r.calls.empty());
      continue;
    }
    ASSERT_EQ(r.calls.size(), 1u);
    complete.insert(e.property);
    rapidjson::Document doc;
    doc.Parse(e.value.c_str());
    ASSERT_TRUE(doc.IsObject());
    const auto keys = argumentOf.find(e.property);
    if (keys == argumentOf.end()) continue;  // a stop: reads nothing
    for (const auto& k : keys->second) {
      // An accepted example must show each key that the table lists for its property, optional
      // ones included.
      ASSERT_TRUE(doc.HasMember(k.first.c_str())) << "complete: every key, " << k.first << " too";
      const rapidjson::Value& v = doc[k.first.c_str()];
      const JavaArg expected = v.IsBool() ? javaBoolean(v.GetBool()) : javaString(v.IsString() ? v.GetString() : "");
      EXPECT_EQ(r.calls[0].args[k.second], expected) << k.first;
    }
  }
  EXPECT_EQ(complete, kSixProperties) << "one complete example of each property";
  EXPECT_GT(all.size(), complete.size()) << "and refused ones";
}


// What the host hands the filter: a key, a value's bytes and their size.
struct HostCall {
  const char* key;  // null: a null key
  std::string value;
  bool nullValue = false;
  int size = kOwnSize;
  static constexpr int kOwnSize = std::numeric_limits<int>::min();
};

class PropertiesPageCalls : public FakeJavaTest {
 protected:
  int call(const HostCall& c) {
    zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> filter(
        new zorvan::RefCountedObject<ExtensionAudioFilter>("ASR_EVAL"));
    static_cast<ExtensionAudioFilter*>(filter.get())->SetDelegate(new HalvexExtensionDelegate);
    return filter->setProperty(c.key, c.nullValue ? nullptr : c.value.data(),
                               c.size != HostCall::kOwnSize ? c.size : static_cast<int>(c.value.size()));
  }

  // The call made from inside the filter's own call of initAsr.
  int callBack(const HostCall& c) {
    zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> filter(
        new zorvan::RefCountedObject<ExtensionAudioFilter>("ASR_EVAL"));
    static_cast<ExtensionAudioFilter*>(filter.get())->SetDelegate(new HalvexExtensionDelegate);
    int inner = 1;
    fake.onCall([&](const std::string& method) {
      if (method == "initAsr") inner = setProperty(*filter, c.key, c.value);
    });
    EXPECT_EQ(setProperty(*filter, "init_asr", R"({"appkey":"k","secret":"s"})"), kOk);
    fake.onCall(nullptr);
    return inner;
  }
};

// Each case names words of the row it stands for; every row needs a case.
TEST_F(PropertiesPageCalls, EachRowsStatusIsWhatTheFilterAnswersForWhatItNames) {
  const std::string nested65 = std::string(kMaxPropertyNesting + 1, '[') + std::string(kMaxPropertyNesting + 1, ']');
  struct Case {
    const char* words;
    HostCall input;
    bool callBack = false;  // the input made from inside the filter's call into Java
  };
  const Case cases[] = {
      {"accepted", {"stop_asr", "{}"}},
      {"a negative size", {"stop_asr", "{}", false, -1}},
      {"null key or value", {nullptr, "{}"}},
      {"null key or value", {"stop_asr", "{}", true}},
      {"size 0", {"stop_asr", "{}", false, 0}},
      {"not one valid JSON text", {"stop_asr", "{,}"}},
      {"nested deeper than 64", {"stop_asr", nested65}},
      {"\"init_asr\" without a non-empty \"appkey\" and \"secret\"", {"init_asr", R"({"appkey":"k","secret":""})"}},
      {"\"start_eval\" without a string \"appkey\", \"displayText\" and \"eof\"",
       {"start_eval", R"({"appkey":"k","displayText":"d"})"}},
      {"a call back from the Java layer", {"start_asr", "{}"}, true},
      {"no property of that name exists", {"Start_asr", "{}"}},
  };
  const std::vector<std::vector<std::string>> rows = tableRows(section(page(), "## Statuses"));
  ASSERT_GE(rows.size(), 3u) << "the statuses table was not found in " PROPERTIES_PAGE;
  std::set<size_t> covered;
  std::set<int> statuses;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    size_t row = rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].size() >= 2 && rows[i][1].find(c.words) != std::string::npos) row = i;
    }
    ASSERT_LT(row, rows.size()) << "no row of the statuses table says this";
    covered.insert(row);
    const int answered = c.callBack ? callBack(c.input) : call(c.input);
    EXPECT_EQ(rows[row][0], std::to_string(answered)) << "the row's status";
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].size() >= 2 ? rows[i][1] : "");
    EXPECT_EQ(covered.count(i), 1u) << "a row this test has no case for: add one";
    statuses.insert(std::stoi(rows[i][0]));
  }
  EXPECT_EQ(statuses, (std::set<int>{kOk, kInvalidArgument, kNoHandler}));
}

// The value holding one example of a JSON rules row: bytes given in hex go
// inside a string, any other example is a JSON value of its own.
std::string holding(const std::string& example) {
  bool hex = !example.empty();
  std::string bytes;
  std::istringstream parts(example);
  for (std::string part; parts >> part;) {
    const bool isByte = part.size() == 2 && part.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (!isByte) hex = false;
    if (hex) bytes += static_cast<char>(std::stoi(part, nullptr, 16));
  }
  return hex ? "{\"x\":\"" + bytes + "\"}" : "{\"x\":" + example + "}";
}

TEST_F(PropertiesPageCalls, EachExampleOfTheJsonRulesTableGetsItsAnswer) {
  const std::vector<std::vector<std::string>> rows = tableRows(section(page(), "## JSON rules"));
  ASSERT_GE(rows.size(), 4u) << "the JSON rules table was not found in " PROPERTIES_PAGE;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    SCOPED_TRACE(row[0]);
    const std::vector<std::string> examples = codeSpans(row[0]);
    EXPECT_FALSE(examples.empty()) << "each case gives an example in backticks";
    const bool refused = row[1].rfind("refused, " + std::to_string(kInvalidArgument), 0) == 0;
    EXPECT_TRUE(refused || row[1].rfind("accepted", 0) == 0) << "an answer the test does not know: " << row[1];
    for (const std::string& example : examples) {
      SCOPED_TRACE(example);
      EXPECT_EQ(call({"stop_asr", holding(example)}), refused ? kInvalidArgument : kOk);
    }
  }
}

}  // namespace
}  // namespace halvex_test
