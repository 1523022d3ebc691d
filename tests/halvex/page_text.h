// Reading the pages the page tests check: a file, a section, the rows of
// its tables. Each test reads a page as it stands, so the page cannot drift
// from the code.
#pragma once

#include <cctype>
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

// One row of a table as its trimmed cells. A "|" inside backticks is part
// of its cell.
inline std::vector<std::string> cellsOf(const std::string& line) {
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
  return cells;
}

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// The tables in `text`, in order.
inline std::vector<Table> tables(const std::string& text) {
  std::vector<Table> found;
  std::istringstream lines(text);
  std::string previous;
  bool inTable = false;
  for (std::string line; std::getline(lines, line); previous = line) {
    if (line.rfind("|", 0) != 0) {
      inTable = false;
    } else if (line.rfind("|---", 0) == 0 || line.rfind("| ---", 0) == 0) {
      found.push_back({cellsOf(previous), {}});
      inTable = true;
    } else if (inTable) {
      found.back().rows.push_back(cellsOf(line));
    }
  }
  return found;
}

// The body rows of the tables in `text`: their header rows left out.
inline std::vector<std::vector<std::string>> tableRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const Table& table : tables(text)) rows.insert(rows.end(), table.rows.begin(), table.rows.end());
  return rows;
}

// The anchor a Markdown renderer gives a heading's text.
inline std::string slug(const std::string& heading) {
  std::string s;
  for (char c : heading) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '-') s += static_cast<char>(std::tolower(u));
    if (c == ' ') s += '-';
  }
  return s;
}

}  // namespace halvex_test
