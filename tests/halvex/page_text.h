// Reading the pages the page tests check: a file, a section, the rows of
// its tables. Each test reads a page as it stands, so the page cannot drift
// from the code.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvex_test {

inline std::string readPage(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// From a heading ("## Statuses") to the next heading of its level or above,
// or empty when the page has no such heading.
inline std::string section(const std::string& text, const std::string& heading) {
  const size_t start = text.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  const std::string level = heading.substr(0, heading.find(' '));
  size_t end = start + 1;
  while ((end = text.find("\n#", end + 1)) != std::string::npos) {
    const size_t hashes = text.find_first_not_of('#', end + 1) - (end + 1);
    if (hashes <= level.size() && text[end + 1 + hashes] == ' ') break;
  }
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

inline std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The text between the first two of `mark` ('"' or '`'), or empty.
inline std::string between(const std::string& cell, char mark) {
  const size_t a = cell.find(mark);
  const size_t b = a == std::string::npos ? a : cell.find(mark, a + 1);
  return b == std::string::npos ? "" : cell.substr(a + 1, b - a - 1);
}

// Every text between a pair of backticks, in order.
inline std::vector<std::string> codeSpans(const std::string& cell) {
  std::vector<std::string> spans;
  for (size_t a = cell.find('`'); a != std::string::npos; a = cell.find('`', a + 1)) {
    const size_t b = cell.find('`', a + 1);
    if (b == std::string::npos) break;
    spans.push_back(cell.substr(a + 1, b - a - 1));
    a = b;
  }
  return spans;
}

// The body rows of the tables in `text`, each as its trimmed cells: the
// header row and the |---| line left out. A "|" inside backticks is part of
// its cell.
inline std::vector<std::vector<std::string>> tableRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  bool header = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("|", 0) != 0) {
      header = true;
      continue;
    }
    if (line.rfind("|---", 0) == 0 || line.rfind("| ---", 0) == 0) {
      header = false;
      continue;
    }
    if (header) continue;
    std::vector<std::string> cells;
    std::string cell;
    bool code = false;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '`') code = !code;
      if (line[i] == '|' && !code) {
        cells.push_back(trim(cell));
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    rows.push_back(cells);
  }
  return rows;
}

}  // namespace halvex_test
