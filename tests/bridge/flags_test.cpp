/*
 * Checks command-line parsing, duration parsing, the usage text and the settings taken from
 * environment values. Apart from the usage text, which is compared whole, the tests walk tables of
 * cases and label a failure with its input, so that a broken row can be found. ParseFlags hands
 * back an outcome, a message and the flags together, while ParseDuration gives an optional count
 * of nanoseconds. The tests share no state, so rows and tests can be added or reordered freely.
 */
#include "bridge/flags.h"
#include "bridge/room_seam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace tavrin::bridge {
namespace {

using Outcome = FlagParse::Outcome;

// The rows fix the grammar. One dash or two mean the same, and three are a syntax error. A value
// follows as the next argument, even one that starts with a dash, or after the first "=", so
// "--name=x=y" gives "x=y". A repeated flag keeps its last value. Parsing ends at "--", at a lone
// "-" or at the first plain word, which is why "--bogus" after any of these is no error.
TEST(Flags, Parsing) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string addr, url, name, message;
  };
  // The usage test spells out the same default address, so a changed default must be changed in
  // both places.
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
    // After an error or a help request the flags are not compared, so the address and URL in those
    // rows have no effect.
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(p.flags.addr, c.addr);
      EXPECT_EQ(p.flags.url, c.url);
      EXPECT_EQ(p.flags.name, c.name);
    }
  }
}

// A bare "0" is a valid duration, but "5" has no unit and is refused, as is a negative value.
TEST(Flags, StatsIntervalTakesADuration) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::chrono::nanoseconds> want;  // absent: a parse error
  };
  using namespace std::chrono_literals;
  const std::vector<Case> cases = {
      {{}, 0s},
      {{"--stats-interval", "5s"}, 5s},
      {{"-stats-interval=0"}, 0s},
      {{"--stats-interval=1m30s"}, 90s},
      {{"--stats-interval", "5"}, std::nullopt},
      {{"--stats-interval", "-1s"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Calling back() on an empty vector is undefined, so the row without arguments gets a label of
    // its own.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    const FlagParse p = ParseFlags(c.args);
    if (c.want) {
      EXPECT_EQ(p.outcome, Outcome::kOk);
      EXPECT_EQ(p.flags.stats_interval, *c.want);
    } else {
      EXPECT_EQ(p.outcome, Outcome::kError);
      // rfind with position 0 can match only at the start, which leaves the rest of the message
      // free. The quoted value is the last argument, so a failing row has to pass it separately
      // and not as "--stats-interval=5".
      EXPECT_EQ(
          p.message.rfind("invalid value \"" + c.args.back() + "\" for flag -stats-interval", 0),
          0u)
          << p.message;
    }
  }
}

TEST(Flags, DurationsInTheirWrittenForms) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    std::optional<int64_t> ns;
  };
  // Units add up: "1h2m3s" is 3600 + 120 + 3 = 3723 seconds. At the upper end, 2562047 hours are
  // 9,223,369,200,000,000,000 ns, just under the int64_t limit of 9,223,372,036,854,775,807, and
  // one more hour passes it. Signs, spaces and a unit without digits are refused.
  const std::vector<Case> cases = {
      {"0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"250ms", 250'000'000},
      {"10us", 10'000},
      {"10\u00b5s", 10'000},
      {"7ns", 7},
      {"1h2m3s", 3'723'000'000'000},
      {"1m30s", 90'000'000'000},
      {"0.000000001s", 1},
      {"2562047h", 2562047LL * 3'600'000'000'000},  // the largest whole number of hours
      {"2562048h", std::nullopt},                   // beyond 2^63 ns
      {"99999999999999999999s", std::nullopt},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"-1s", std::nullopt},
      {"+1s", std::nullopt},
      {"1d", std::nullopt},
      {"1s ", std::nullopt},
      {"1 s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseDuration(c.text);
    // This must be an ASSERT: if a value came back where none was wanted, the code below would
    // dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.ns.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.ns);
    }
  }
}

// Flags come in alphabetical order, with a tab before the help text. A default is printed only for
// -addr; the flags that start out empty or zero show none.
TEST(Flags, UsageListsEveryFlagWithTypeHelpAndDefault) {
  EXPECT_EQ(UsageText("prog"),
            "Usage of prog:\n"
            "  -addr string\n"
            "    \tlocalhost TCP address to listen on for audio/data frames; or "
            "unix:/path/to/socket for a Unix-domain socket only this user can connect to "
            "(default \"127.0.0.1:0\")\n"
            "  -name string\n"
            "    \tpublisher participant display name (informational)\n"
            "  -stats-interval duration\n"
            "    \twrite a STATS line this often, e.g. 5s; 0 writes none\n"
            "  -url string\n"
            "    \tmedia server URL, e.g. wss://media.example.com\n");
}

}  // namespace
}  // namespace tavrin::bridge

namespace tavrin::bridge {
namespace {

// Lists are split at commas, trimmed of spaces and stripped of empty items, so " a.example ,
// ,b.example," yields two entries. An unset variable and an empty one both give an empty list.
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
    // The crossed checks show that each argument fills its own field and does not spill into the
    // other.
    EXPECT_TRUE(SettingsFromEnvironment(c.value).ice_interfaces.empty()) << label;
    EXPECT_TRUE(SettingsFromEnvironment(nullptr, c.value).cloud_domain_suffixes.empty()) << label;
  }
}

}  // namespace
}  // namespace tavrin::bridge
