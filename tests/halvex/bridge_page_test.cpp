// The method table of docs/java-bridge.md against the contract the library
// binds (jni/java_helper_contract.h): names, order, JNI signatures, the Java
// declarations and their static-ness, and which property key reaches each
// parameter. A Java layer is written from that table, and the symptom page
// has app developers compare javap's descriptors with it.
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/status.h"
#include "halvex/halvex_extension_delegate.h"
#include "jni/halvex_jni_helper.h"
#include "jni/java_helper_contract.h"
#include "jni/jni_helper.h"
#include "tests/halvex/page_text.h"
#include "tests/support/fake_java_fixture.h"
#include "tests/support/fake_jni.h"
#include "tests/support/speech_test_support.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;

struct Parameter {
  std::string type;
  std::string name;
};

struct MethodRow {
  bool isStatic = false;
  std::string returns;
  std::string name;
  std::vector<Parameter> parameters;
  std::string signature;  // the table's
  std::string cell;       // the declaration as written
};

// "static void startAsr(String domain, boolean punctuation)" and its signature.
MethodRow parseRow(const std::vector<std::string>& cells) {
  MethodRow row;
  if (cells.size() < 2) return row;
  row.cell = between(cells[0], '`');
  row.signature = between(cells[1], '`');
  std::string head = row.cell.substr(0, row.cell.find('('));
  if (head.rfind("static ", 0) == 0) {
    row.isStatic = true;
    head = head.substr(7);
  }
  row.returns = head.substr(0, head.find(' '));
  row.name = head.find(' ') == std::string::npos ? "" : head.substr(head.find(' ') + 1);
  const size_t open = row.cell.find('(');
  const size_t close = row.cell.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return row;
  std::string list = row.cell.substr(open + 1, close - open - 1);
  for (size_t at = 0; !list.empty() && at != std::string::npos;) {
    const size_t comma = list.find(',', at);
    const std::string one = trim(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    const size_t space = one.find(' ');
    row.parameters.push_back({one.substr(0, space), space == std::string::npos ? "" : one.substr(space + 1)});
    at = comma == std::string::npos ? comma : comma + 1;
  }
  return row;
}

std::vector<MethodRow> methodTable() {
  std::vector<MethodRow> rows;
  for (const auto& cells : tableRows(section(readPage(BRIDGE_PAGE), "## The eight helper methods"))) {
    rows.push_back(parseRow(cells));
  }
  return rows;
}

// A Java type as JNI writes it, or empty for one the table should not hold.
std::string descriptor(const std::string& javaType) {
  static const std::map<std::string, std::string> kTypes = {
      {"void", "V"}, {"boolean", "Z"}, {"int", "I"}, {"long", "J"},
      {"String", "Ljava/lang/String;"}, {"ByteBuffer", "Ljava/nio/ByteBuffer;"}};
  const auto found = kTypes.find(javaType);
  return found == kTypes.end() ? "" : found->second;
}

std::string signatureOf(const MethodRow& row) {
  std::string s = "(";
  for (const Parameter& p : row.parameters) s += descriptor(p.type);
  return s + ")" + descriptor(row.returns);
}

TEST(BridgePage, TheMethodTableIsTheContractRowByRow) {
  const std::vector<MethodRow> rows = methodTable();
  ASSERT_EQ(rows.size(), kJavaHelperMethodCount)
      << "one row per method of jni/java_helper_contract.h, in " BRIDGE_PAGE "'s \"The eight helper methods\"";
  for (size_t i = 0; i < rows.size(); ++i) {
    const MethodRow& row = rows[i];
    SCOPED_TRACE(row.cell);
    EXPECT_EQ(row.name, kJavaHelperMethods[i].name) << "the contract's order";
    EXPECT_EQ(row.signature, kJavaHelperMethods[i].signature);
    EXPECT_TRUE(row.isStatic) << "the library binds static methods";
    for (const Parameter& p : row.parameters) {
      EXPECT_NE(descriptor(p.type), "") << "a type JNI cannot be told from the table: " << p.type;
      EXPECT_NE(p.name, "") << "every parameter is named";
    }
    EXPECT_EQ(signatureOf(row), row.signature) << "the declaration and its signature";
  }
}

// A helper class made exactly as the table says, on the fake VM: the
// library's own binding must take it whole.
TEST(BridgePage, AHelperClassMadeAsTheTableSaysIsBound) {
  FakeJvm fake;
  for (const auto& m : kJavaHelperMethods) fake.removeMethod(kHelperClass, m.name);
  for (const MethodRow& row : methodTable()) fake.addMethod(kHelperClass, row.name, row.signature, row.isStatic);
  zorvan::extension::JniHelper::createJniHelper(fake.vm());
  HalvexJniHelper::initJNIClass(fake.env());
  EXPECT_NE(HalvexJniHelper::getJniClass(), nullptr) << "the binding refused the table's methods";
  HalvexJniHelper::releaseJNIClass(fake.env());
  zorvan::extension::JniHelper::release();
  EXPECT_EQ(fake.misuse(), std::vector<std::string>{});
}

class BridgePageKeys : public FakeJavaTest {
 protected:
  std::vector<JavaCall> set(const std::string& property, const std::string& value) {
    HalvexExtensionDelegate d;
    fake.clearCalls();
    EXPECT_EQ(setProperty(d, property.c_str(), value), kOk) << property << " " << value;
    return fake.calls();
  }
};

// "startEval" -> "start_eval".
std::string propertyOf(const std::string& method) {
  std::string property;
  for (char c : method) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      property += '_';
      property += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      property += c;
    }
  }
  return property;
}

TEST_F(BridgePageKeys, EachParameterIsNamedAfterTheKeyThatReachesIt) {
  // The keys that must be there for the others to be read.
  const std::map<std::string, std::map<std::string, std::string>> required = {
      {"init_asr", {{"appkey", "\"base-appkey\""}, {"secret", "\"base-secret\""}}},
      {"start_eval", {{"appkey", "\"base-appkey\""}, {"displayText", "\"base-text\""}, {"eof", "\"base-eof\""}}}};
  int checked = 0;
  for (const MethodRow& row : methodTable()) {
    if (row.name.rfind("init", 0) != 0 && row.name.rfind("start", 0) != 0) continue;  // read no key
    const std::string property = propertyOf(row.name);
    for (size_t i = 0; i < row.parameters.size(); ++i) {
      const Parameter& p = row.parameters[i];
      SCOPED_TRACE(property + " \"" + p.name + "\"");
      const bool flag = p.type == "boolean";
      for (const std::string& value : flag ? std::vector<std::string>{"true", "false"}
                                           : std::vector<std::string>{"\"probe-" + p.name + "\""}) {
        const auto base = required.find(property);
        std::map<std::string, std::string> keys = base == required.end() ? std::map<std::string, std::string>{}
                                                                         : base->second;
        keys[p.name] = value;
        std::string json;
        for (const auto& k : keys) json += (json.empty() ? "{\"" : ",\"") + k.first + "\":" + k.second;
        json += "}";
        const std::vector<JavaCall> calls = set(property, json);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, row.name);
        ASSERT_EQ(calls[0].args.size(), row.parameters.size()) << "the call's arguments and the table's";
        EXPECT_EQ(calls[0].args[i], flag ? javaBoolean(value == "true") : javaString("probe-" + p.name)) << json;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0) << "the inits' and starts' parameters";
}

}  // namespace
}  // namespace halvex_test
