// Small text helpers shared by the settings readers.
#pragma once

#include <string_view>
#include <vector>

namespace tavrin {

// `s` without blanks and tabs at either end.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The items of a comma-separated list, each trimmed; empty items are dropped.
inline std::vector<std::string_view> SplitCommaList(std::string_view s) {
  std::vector<std::string_view> items;
  while (!s.empty()) {
    const size_t comma = s.find(',');
    const std::string_view item = TrimBlanks(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

}  // namespace tavrin
