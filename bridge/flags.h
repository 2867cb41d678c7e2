// Command-line flags of the program.
//
// Flags are written with one or two leading dashes, their value after "=" or as the next
// argument. Parsing stops at the first argument that is not a flag, or after "--"; the rest is
// ignored. -h, -help and --help ask for the usage text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::bridge {

struct Flags {
  std::string addr = "127.0.0.1:0";
  std::string url;
  std::string name;
  // How often a STATS line is written; zero writes none.
  std::chrono::nanoseconds stats_interval{0};
};

struct FlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  // For kError: the parser's message (for example "flag provided but not defined: -x").
  std::string message;
};

// Parses the arguments that follow the program name.
FlagParse ParseFlags(const std::vector<std::string>& args);

// A duration as the command line writes it: a sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as "5s", "1.5s" or "1m30s";
// a bare "0" is zero. Negative durations and values beyond about 292 years are refused.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The usage text, as written to standard error on a parse error or a help request.
std::string UsageText(const std::string& program);

}  // namespace tavrin::bridge
