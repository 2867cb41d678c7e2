#include "bridge/flags.h"
#include "bridge/room_seam.h"

#include <gtest/gtest.h>

namespace tavrin::bridge {
namespace {

using Outcome = FlagParse::Outcome;

TEST(Flags, Parsing) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string addr, url, name, message;
  };
  const std::string def = "127.0.0.1:0";
  const std::vector<Case> cases = {
      {{}, Outcome::kOk, def, "", "", ""},
      {{"-url", "wss://a"}, Outcome::kOk, def, "wss://a", "", ""},
      {{"--url", "wss://a"}, Outcome::kOk, def, "wss://a", "", ""},
      {{"-url=wss://a", "--name=x=y"}, Outcome::kOk, def, "wss://a", "x=y", ""},
      {{"--addr", "[::1]:0", "--name", "-dash-"}, Outcome::kOk, "[::1]:0", "", "-dash-", ""},
      {{"--name="}, Outcome::kOk, def, "", "", ""},
      {{"-url", "a", "-url", "b"}, Outcome::kOk, def, "b", "", ""},
      {{"-url", "a", "rest", "--bogus"}, Outcome::kOk, def, "a", "", ""},
      {{"-url", "a", "--", "--bogus"}, Outcome::kOk, def, "a", "", ""},
      {{"-", "--bogus"}, Outcome::kOk, def, "", "", ""},
      {{"--bogus"}, Outcome::kError, def, "", "", "flag provided but not defined: -bogus"},
      {{"-url"}, Outcome::kError, def, "", "", "flag needs an argument: -url"},
      {{"---url", "a"}, Outcome::kError, def, "", "", "bad flag syntax: ---url"},
      {{"-=a"}, Outcome::kError, def, "", "", "bad flag syntax: -=a"},
      {{"-h"}, Outcome::kHelp, def, "", "", ""},
      {{"-help"}, Outcome::kHelp, def, "", "", ""},
      {{"--help"}, Outcome::kHelp, def, "", "", ""},
      {{"-url", "a", "-h", "--bogus"}, Outcome::kHelp, def, "a", "", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const FlagParse p = ParseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.message, c.message);
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(p.flags.addr, c.addr);
      EXPECT_EQ(p.flags.url, c.url);
      EXPECT_EQ(p.flags.name, c.name);
    }
  }
}

TEST(Flags, UsageListsEveryFlagWithTypeHelpAndDefault) {
  EXPECT_EQ(UsageText("prog"),
            "Usage of prog:\n"
            "  -addr string\n"
            "    \tlocalhost TCP address to listen on for audio/data frames (default "
            "\"127.0.0.1:0\")\n"
            "  -name string\n"
            "    \tpublisher participant display name (informational)\n"
            "  -url string\n"
            "    \tmedia server URL, e.g. wss://media.example.com\n");
}

}  // namespace
}  // namespace tavrin::bridge

namespace tavrin::bridge {
namespace {

TEST(Settings, ListsFromEnvironment) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {nullptr, {}},
      {"", {}},
      {"media.example.net", {"media.example.net"}},
      {" a.example , ,b.example,", {"a.example", "b.example"}},
  };
  for (const auto& c : cases) {
    const char* label = c.value ? c.value : "(unset)";
    EXPECT_EQ(SettingsFromEnvironment(c.value).cloud_domain_suffixes, c.want) << label;
    EXPECT_EQ(SettingsFromEnvironment(nullptr, c.value).ice_interfaces, c.want) << label;
    EXPECT_TRUE(SettingsFromEnvironment(c.value).ice_interfaces.empty()) << label;
    EXPECT_TRUE(SettingsFromEnvironment(nullptr, c.value).cloud_domain_suffixes.empty()) << label;
  }
}

}  // namespace
}  // namespace tavrin::bridge
