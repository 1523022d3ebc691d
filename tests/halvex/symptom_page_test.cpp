// The symptom page against the reference layer's failure table: every
// "cause" key the table gives has a row in the page's "By cause" table, and
// the entries that row links to show an error event with that key. The keys
// are read from the failure table's "cause" column, so a new key fails here
// until the page tells an app what to do about it. The plug-in's own error
// events, which the bridge page gives whole, count as causes too.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/halvex/page_text.h"

namespace halvex_test {
namespace {

bool isKey(const std::string& cell) {
  if (cell.size() < 3 || cell.front() != '`' || cell.back() != '`') return false;
  return cell.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", 1) == cell.size() - 1;
}

// The keys of the failure table's "cause" column, or empty with `error` set.
std::set<std::string> layerCauses(std::string& error) {
  for (const Table& table : tables(section(readPage(LAYER_PAGE), "## How a session ends"))) {
    for (size_t column = 0; column < table.header.size(); ++column) {
      if (table.header[column] != "`\"cause\"`") continue;
      std::set<std::string> keys;
      for (const auto& row : table.rows) {
        if (column >= row.size() || !isKey(row[column])) {
          error = "a cell of the \"cause\" column is not one key in backticks: " +
                  (column < row.size() ? row[column] : "(none)");
          return {};
        }
        keys.insert(between(row[column], '`'));
      }
      return keys;
    }
  }
  error = LAYER_PAGE " has no failure table with a `\"cause\"` column under \"## How a session ends\"";
  return {};
}

// The causes of the error events the bridge page quotes whole: the plug-in's own.
std::set<std::string> pluginCauses() {
  std::set<std::string> keys;
  const std::string text = readPage(BRIDGE_PAGE);
  const std::string mark = "\"cause\":\"";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    keys.insert(text.substr(at + mark.size(), text.find('"', at + mark.size()) - at - mark.size()));
  }
  return keys;
}

// Each heading of the page by its anchor.
std::map<std::string, std::string> headings(const std::string& text) {
  std::map<std::string, std::string> found;
  size_t at = 0;
  while ((at = text.find("\n## ", at)) != std::string::npos) {
    const size_t end = text.find('\n', at + 1);
    const std::string heading = text.substr(at + 1, end - at - 1);
    found[slug(heading.substr(3))] = heading;
    at = end;
  }
  return found;
}

// The anchors a cell links to on its own page.
std::vector<std::string> anchorsIn(const std::string& cell) {
  std::vector<std::string> anchors;
  for (size_t at = cell.find("](#"); at != std::string::npos; at = cell.find("](#", at + 1)) {
    anchors.push_back(cell.substr(at + 3, cell.find(')', at) - at - 3));
  }
  return anchors;
}

TEST(SymptomPage, EveryCauseOfTheFailureTableHasAnEntryThatNamesIt) {
  std::string error;
  std::set<std::string> causes = layerCauses(error);
  ASSERT_FALSE(causes.empty()) << error;
  const std::set<std::string> plugin = pluginCauses();
  EXPECT_FALSE(plugin.empty()) << "the bridge page quotes the plug-in's own error event";
  causes.insert(plugin.begin(), plugin.end());

  const std::string text = readPage(SYMPTOM_PAGE);
  const std::map<std::string, std::string> byAnchor = headings(text);
  std::set<std::string> listed;
  const std::vector<Table> byCause = tables(section(text, "## By cause"));
  ASSERT_EQ(byCause.size(), 1u) << SYMPTOM_PAGE " has no table under \"## By cause\"";
  for (const auto& row : byCause.front().rows) {
    ASSERT_GE(row.size(), 2u);
    ASSERT_TRUE(isKey(row[0])) << "not a key in backticks: " << row[0];
    const std::string key = between(row[0], '`');
    SCOPED_TRACE(key);
    EXPECT_TRUE(listed.insert(key).second) << "listed twice";
    bool named = false;
    const std::vector<std::string> anchors = anchorsIn(row.back());
    EXPECT_FALSE(anchors.empty()) << "the row links to no entry";
    for (const std::string& anchor : anchors) {
      const auto heading = byAnchor.find(anchor);
      if (heading == byAnchor.end()) {
        ADD_FAILURE() << "no heading for #" << anchor;
        continue;
      }
      named = named || section(text, heading->second).find("\"cause\":\"" + key + "\"") != std::string::npos ||
              section(text, heading->second).find("`" + key + "`") != std::string::npos;
    }
    EXPECT_TRUE(named) << "no entry it links to names the key";
  }
  for (const std::string& key : causes) {
    EXPECT_EQ(listed.count(key), 1u) << "the cause `" << key << "` has no row under \"By cause\"";
  }
  for (const std::string& key : listed) {
    EXPECT_EQ(causes.count(key), 1u) << "`" << key << "` is a cause of neither the failure table nor the plug-in";
  }
}

}  // namespace
}  // namespace halvex_test
