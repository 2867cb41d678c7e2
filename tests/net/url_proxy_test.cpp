/*
 * Checks URL parsing and the choice of a proxy from environment variables, using tables of inputs
 * and expected results. Each input runs under SCOPED_TRACE, so a failure names the one that caused
 * it. The proxy test parses the row's URL and passes it to ProxyFromEnvironment with a lookup that
 * reads the row's map instead of the process environment.
 */
#include <gtest/gtest.h>

#include <map>

#include "net/proxy.h"
#include "net/url.h"

namespace tavrin::net {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    uint16_t effective_port;
    const char* target;
  };
  // The rows expect the scheme in lower case but the host as written, IPv6 brackets removed, and
  // an empty path requested as "/". `port` stays empty when the URL has none, while the effective
  // port falls back to 443 for wss and 80 for ws. Input without a scheme parses too, with port 0
  // and the whole text as target.
  const Case cases[] = {
      {"wss://media.example.test/rtc?a=1", "wss", "media.example.test", "", 443, "/rtc?a=1"},
      {"HTTP://Host.Example:8080", "http", "Host.Example", "8080", 8080, "/"},
      {"ws://[::1]:7880//rtc?x=%20", "ws", "::1", "7880", 7880, "//rtc?x=%20"},
      {"ws://127.0.0.1", "ws", "127.0.0.1", "", 80, "/"},
      {"example.com/path", "", "", "", 0, "example.com/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->EffectivePort(), c.effective_port);
    EXPECT_EQ(u->RequestTarget(), c.target);
  }
}

TEST(ParseURL, ErrorsNameTheInput) {
  // In turn: a port above 65535, an unclosed IPv6 bracket, a space in the scheme and a space in
  // the host.
  for (const char* bad : {"ws://host:99999/", "http://[::1/", "ht tp://x", "wss://a b"}) {
    SCOPED_TRACE(bad);
    auto u = ParseURL(bad);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message().rfind(std::string("parse \"") + bad + "\": ", 0), 0u)
        << u.error().message();
  }
}

TEST(ProxyFromEnvironment, SchemesAndExclusions) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    std::optional<std::string> want;
  };
  const std::map<std::string, std::string> both = {{"https_proxy", "http://sp:3128"},
                                                   {"http_proxy", "pp:8080"}};
  const Case cases[] = {
      {"wss uses https_proxy", both, "wss://media.test/rtc", "http://sp:3128"},
      {"ws uses http_proxy, scheme added", both, "ws://media.test/rtc", "http://pp:8080"},
      {"upper case accepted", {{"HTTPS_PROXY", "http://up:1"}}, "https://a.test", "http://up:1"},
      {"lower case wins",
       {{"https_proxy", "http://lo:1"}, {"HTTPS_PROXY", "http://up:1"}},
       "wss://a.test",
       "http://lo:1"},
      {"none set", {}, "wss://a.test", std::nullopt},
      {"no_proxy exact",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "a.test"}},
       "wss://a.test",
       std::nullopt},
      {"no_proxy sub-domain",
       {{"https_proxy", "http://p:1"}, {"no_proxy", ".test"}},
       "wss://x.a.test",
       std::nullopt},
      {"no_proxy suffix needs a dot",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "test"}},
       "wss://atest",
       "http://p:1"},
      {"no_proxy star",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "*"}},
       "ws://a.test",
       std::nullopt},
      {"no_proxy port must match",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "a.test:8443"}},
       "wss://a.test",
       "http://p:1"},
      {"no_proxy with matching port",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "a.test:443"}},
       "wss://A.test",
       std::nullopt},
      {"no_proxy list with blanks",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "x.test, a.test"}},
       "wss://a.test",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns nullopt for a missing name, which keeps an unset variable distinct from an empty
    // one. Names are matched exactly, so the upper-case rows succeed only if that spelling is
    // looked up as well.
    EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok());
    // Compares optionals, so a row with nullopt demands that no proxy is chosen, not an empty
    // address.
    EXPECT_EQ(ProxyFromEnvironment(*u, env), c.want);
  }
}

}  // namespace
}  // namespace tavrin::net
