// Small text helpers shared by the settings readers and the line writers.
#pragma once

#include <string>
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

// Appends `text` so that it can neither end nor break the line it is written into: CR and LF
// become the two characters "\r" and "\n", every other control byte (and DEL) "\xNN"; tabs and
// everything else, UTF-8 included, are kept. Texts from the network reach the stack's
// diagnostic lines, which share standard output with the status lines.
inline void AppendEscapedControls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if ((b < 0x20 && c != '\t') || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}

}  // namespace tavrin
