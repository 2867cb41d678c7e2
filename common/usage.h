// The usage text of a command line, in the layout both programs print for -h: a line per flag
// with its value type, then its help on an indented line.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Appends the entry of one flag. `default_shown` is added after the help as " (default X)"
// unless empty; the caller quotes it where the value is a text.
inline void AppendFlagUsage(std::string& text, std::string_view name, std::string_view type,
                            std::string_view help, std::string_view default_shown = {}) {
  text += "  -";
  text += name;
  text += " ";
  text += type;
  text += "\n    \t";
  text += help;
  if (!default_shown.empty()) {
    text += " (default ";
    text += default_shown;
    text += ")";
  }
  text += "\n";
}

}  // namespace tavrin
