// markdown_table.h: the rows of the Markdown tables in a document, for the tests that hold
// the documentation to the code.
//
//   for (const auto& row : tableRows(*readText(docPath))) {
//     if (row[0].starts_with("`vantle")) ...
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::markdown {

// trimmed: `s` without blanks at either end.
inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// tableRows: every table row ("| a | b |") of `text`, header rows included, separator rows
// ("|---|") left out; each row's cells trimmed. A cell's text may not hold "|" itself.
inline std::vector<std::vector<std::string>> tableRows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with('|')) continue;
    if (line.find_first_not_of("|-: ") == std::string_view::npos) continue;
    line.remove_prefix(1);
    if (line.ends_with('|')) line.remove_suffix(1);
    std::vector<std::string> cells;
    for (;;) {
      const size_t bar = line.find('|');
      cells.emplace_back(trimmed(line.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      line.remove_prefix(bar + 1);
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// section: the text of `text` from the heading line `heading` ("## Route table") to the next
// heading of the same or a higher level; nullopt when there is no such heading.
inline std::optional<std::string_view> section(std::string_view text, std::string_view heading) {
  const size_t level = heading.find(' ');
  size_t at = 0;
  for (;;) {
    at = text.find(heading, at);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t after = at + heading.size();
    if ((at == 0 || text[at - 1] == '\n') && (after == text.size() || text[after] == '\n')) break;
    at = after;
  }
  std::string_view rest = text.substr(at + heading.size());
  for (size_t line = rest.find('\n'); line != std::string_view::npos; line = rest.find('\n', line + 1)) {
    std::string_view next = rest.substr(line + 1);
    const size_t hashes = next.find_first_not_of('#');
    if (hashes != 0 && hashes != std::string_view::npos && hashes <= level && next[hashes] == ' ') {
      return rest.substr(0, line);
    }
  }
  return rest;
}

}  // namespace vantle::markdown
