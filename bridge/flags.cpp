#include "bridge/flags.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "common/usage.h"

namespace tavrin::bridge {
namespace {

// A flag reads its value into Flags and writes its default for the usage text.
struct FlagDef {
  const char* name;
  const char* type;
  const char* help;
  std::string Flags::*text = nullptr;                   // a string flag
  std::chrono::nanoseconds Flags::*duration = nullptr;  // a duration flag
};

// Kept in name order: the usage text lists them this way.
const FlagDef kFlags[] = {
    {"addr", "string",
     "localhost TCP address to listen on for audio/data frames; or unix:/path/to/socket for a "
     "Unix-domain socket only this user can connect to",
     &Flags::addr},
    {"name", "string", "publisher participant display name (informational)", &Flags::name},
    {"stats-interval", "duration", "write a STATS line this often, e.g. 5s; 0 writes none", nullptr,
     &Flags::stats_interval},
    {"url", "string", "media server URL, e.g. wss://media.example.com", &Flags::url},
};

const FlagDef* Find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse result;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name(arg);
    name.remove_prefix(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.outcome = FlagParse::Outcome::kError;
      result.message = "bad flag syntax: " + arg;
      return result;
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = FlagParse::Outcome::kHelp;
        return result;
      }
      result.outcome = FlagParse::Outcome::kError;
      result.message = "flag provided but not defined: -" + std::string(name);
      return result;
    }
    if (!has_value) {
      if (i >= args.size()) {
        result.outcome = FlagParse::Outcome::kError;
        result.message = "flag needs an argument: -" + std::string(name);
        return result;
      }
      value = args[i++];
    }
    if (def->duration != nullptr) {
      const auto d = ParseDuration(value);
      if (!d) {
        result.outcome = FlagParse::Outcome::kError;
        result.message = "invalid value \"" + value + "\" for flag -" + std::string(name) +
                         ": not a duration (such as 5s, 500ms or 1m)";
        return result;
      }
      result.flags.*(def->duration) = *d;
    } else {
      result.flags.*(def->text) = std::move(value);
    }
  }
  return result;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  // Longer names first where one is a prefix of another ("ms" before "m").
  static constexpr Unit kUnits[] = {
      {"ns", 1},         {"us", 1000},          {"\u00b5s", 1000},       {"ms", 1000000},
      {"s", 1000000000}, {"m", 60000000000ULL}, {"h", 3600000000000ULL},
  };
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    // The number: digits, optionally a fraction; at least one digit in all.
    uint64_t whole = 0;
    bool overflow = false;
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    bool digits = i > start;
    uint64_t frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      const size_t frac_start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (scale <= kMax / 10) {  // digits beyond the 19th cannot matter
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      digits = digits || i > frac_start;
    }
    if (!digits || overflow) return std::nullopt;
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.substr(i, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return std::nullopt;
    i += unit->name.size();
    if (whole > kMax / unit->nanos) return std::nullopt;
    uint64_t value = whole * unit->nanos;
    // The fraction, rounded down to whole nanoseconds; frac < scale keeps this from overflowing
    // for every unit up to hours (scale <= 10^18, nanos <= 3.6 * 10^12: split the product).
    value += static_cast<uint64_t>(static_cast<long double>(frac) * unit->nanos / scale);
    if (value > kMax - total) return std::nullopt;
    total += value;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  const Flags defaults;
  for (const auto& f : kFlags) {
    // The one duration flag defaults to zero, which is not listed.
    const std::string def = f.text != nullptr ? defaults.*(f.text) : std::string();
    AppendFlagUsage(text, f.name, f.type, f.help, def.empty() ? def : "\"" + def + "\"");
  }
  return text;
}

}  // namespace tavrin::bridge
