// docs/properties.md against the filter: its key and default table row by
// row, and each example value with the status the page gives it. The page
// is read as it stands, so it cannot drift from the code.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "extension/status.h"
#include "halvex/halvex_extension_delegate.h"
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

// PROPERTIES_PAGE has to be a string literal, because a message below is joined to it. A file that
// cannot be opened gives an empty text, which shows up later as a table without rows.
std::string page() {
  std::ifstream in(PROPERTIES_PAGE);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// From a "## " heading to the next one.
std::string section(const std::string& text, const std::string& heading) {
  // The newlines on both sides make the heading match a whole line. The search for the end starts
  // one character later, or it would find this same heading again. A "### " heading does not end
  // the section.
  const size_t start = text.find("\n## " + heading + "\n");
  if (start == std::string::npos) return "";
  const size_t end = text.find("\n## ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The text between the first two double quotes, or empty.
std::string quotedText(const std::string& cell) {
  // With fewer than two quotes b ends as npos and the result is empty. For a cell holding "lang"
  // in its quotes, a is 0 and b is 5, so four characters from index 1 are taken.
  const size_t a = cell.find('"');
  const size_t b = a == std::string::npos ? a : cell.find('"', a + 1);
  return b == std::string::npos ? "" : cell.substr(a + 1, b - a - 1);
}

struct Row {
  std::string property;
  std::string key;
  std::string type;          // "string", "string (not a boolean)", "boolean", ...
  std::string defaultValue;  // as the page writes it
};

std::vector<Row> keyTable(const std::string& text) {
  std::vector<Row> rows;
  std::istringstream lines(section(text, "Keys and defaults"));
  std::string property;
  for (std::string line; std::getline(lines, line);) {
    // A separator line written |---| is skipped here too, because no space follows its first bar.
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    // Without the leading bar the first cell is the property column. The closing bar adds no cell,
    // since getline finds nothing after it.
    std::istringstream parts(line.substr(1));
    for (std::string cell; std::getline(parts, cell, '|');) cells.push_back(trim(cell));
    if (cells.size() < 4 || cells[0] == "property") continue;
    // A blank first cell means the row belongs to the property named last, so the order of the
    // rows matters.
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
  std::istringstream lines(section(text, "Examples"));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  const std::string answers = "\", answers ";
  // An example takes four lines in a row. Adding 3 to i, instead of subtracting it from the size,
  // keeps the unsigned arithmetic from wrapping when the section is shorter than that.
  for (size_t i = 0; i + 3 < all.size(); ++i) {
    const std::string& head = all[i];
    const size_t at = head.find(answers);
    if (head.empty() || head[0] != '"' || at == std::string::npos || head.back() != ':') continue;
    if (all[i + 1] != "```json" || all[i + 3] != "```") continue;
    // The marker begins with the name's closing quote, so "at" is also where the name ends. For
    // the line "stop_asr", answers 0: the line has 22 characters, at is 9 and the marker 11 long,
    // which leaves 22 - 1 - 9 - 11 = 1 character, the 0. Text that is not a number makes std::stoi
    // throw.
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

// A value of the row's type that is not its default, and one of a type the
// row says is not read.
std::string probe(const Row& row) {
  // Only the opposite of the default can show that a boolean key is read. The string probes differ
  // from the "base-" values too, so a required key also shows a change.
  if (row.type == "boolean") return expectedDefault(row.defaultValue).flag ? "false" : "true";
  return "\"probe-" + row.key + "\"";
}
std::string wrongType(const Row& row) {
  // The text "false" would be caught if it were converted to a boolean, since a default of true
  // would then change.
  if (row.type == "boolean") return "\"false\"";
  if (row.type == "string (not a boolean)") return "false";
  if (row.type == "string (not a number)") return "2.0";
  return "1";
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
      const Result base = set(row.property, withRequiredKeys(row.property));
      EXPECT_EQ(base.status, kOk);
      const Result probed = set(row.property, withKey(row.property, row.key, probe(row)));
      EXPECT_EQ(probed.status, kOk);
      const int arg = differingArgument(base, probed);
      // An index of 0 or more also proves that base made one call, which the indexing further down
      // relies on. A failure here returns from checkTable only, not from the test that called it.
      ASSERT_GE(arg, 0) << "the key reaches exactly one argument of the Java call";
      argumentOf[row.property][row.key] = arg;

      const bool required = row.defaultValue.rfind("none: required", 0) == 0;
      if (required) {
        EXPECT_EQ(set(row.property, withKey(row.property, row.key, "")).status, kInvalidArgument) << "missing";
        // The wording of the page's default cell decides whether an empty required value is
        // accepted, so rewording that phrase changes what is tested.
        const bool emptyCounts = row.defaultValue.find("an empty string counts as given") != std::string::npos;
        EXPECT_EQ(set(row.property, withKey(row.property, row.key, "\"\"")).status,
                  emptyCounts ? kOk : kInvalidArgument)
            << "empty";
        EXPECT_EQ(set(row.property, withKey(row.property, row.key, wrongType(row))).status, kInvalidArgument)
            << "another type";
        continue;
      }
      EXPECT_EQ(base.calls[0].args[arg], expectedDefault(row.defaultValue)) << "the default";
      EXPECT_EQ(set(row.property, withKey(row.property, row.key, wrongType(row))).calls, base.calls)
          << "another type takes the default";
    }
    EXPECT_EQ(properties, kSixProperties);
    // Every argument of each Java call has its row.
    for (const auto& p : argumentOf) {
      SCOPED_TRACE(p.first);
      const Result base = set(p.first, withRequiredKeys(p.first));
      ASSERT_EQ(base.calls.size(), 1u);
      std::set<int> arguments;
      // Indexes are collected in a set, so two keys that land on the same argument count once and
      // leave the total short of the call's argument count.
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

}  // namespace
}  // namespace halvex_test
