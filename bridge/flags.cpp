#include "bridge/flags.h"

#include <string_view>

namespace tavrin::bridge {
namespace {

struct FlagDef {
  const char* name;
  const char* help;
  std::string Flags::*field;
};

// Kept in name order: the usage text lists them this way.
const FlagDef kFlags[] = {
    {"addr", "localhost TCP address to listen on for audio/data frames", &Flags::addr},
    {"name", "publisher participant display name (informational)", &Flags::name},
    {"url", "media server URL, e.g. wss://media.example.com", &Flags::url},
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
    result.flags.*(def->field) = std::move(value);
  }
  return result;
}

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  const Flags defaults;
  for (const auto& f : kFlags) {
    text += "  -";
    text += f.name;
    text += " string\n    \t";
    text += f.help;
    const std::string& def = defaults.*(f.field);
    if (!def.empty()) text += " (default \"" + def + "\")";
    text += "\n";
  }
  return text;
}

}  // namespace tavrin::bridge
