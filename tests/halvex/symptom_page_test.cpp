// The symptom page against the reference layer's failure table: every
// "cause" key the table gives has a row in the page's "By cause" table, and
// the entries that row links to show an error event with that key. The keys
// are read from the failure table's "cause" column, so a new key fails here
// until the page tells an app what to do about it.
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
  const std::set<std::string> causes = layerCauses(error);
  ASSERT_FALSE(causes.empty()) << error;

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
    EXPECT_EQ(listed.count(key), 1u) << "the layer's cause `" << key << "` has no row under \"By cause\"";
  }
  for (const std::string& key : listed) {
    EXPECT_EQ(causes.count(key), 1u) << "`" << key << "` is not a cause of the failure table";
  }
}

}  // namespace
}  // namespace halvex_test
