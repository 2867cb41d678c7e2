/*
 * Checks which server URLs count as cloud hosts, and how region lists are fetched, cached per host
 * and handed out one URL at a time. The fixture gives the provider its own HTTP getter and clock:
 * requests land on a loopback server whatever host they name, and time moves only when a test
 * advances now_. A refresh fills the list for a host and each pop takes one entry from it, so a
 * test sets a reply, refreshes and then pops. Failed refreshes, concurrent pops and the filtering
 * of insecure URLs are covered too.
 */
#include "roomclient/signal/region_url_provider.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/net/loopback_server.h"

namespace tavrin::roomclient {
namespace {

using tavrin::testing::HttpReply;
using tavrin::testing::LoopbackServer;
using tavrin::testing::ServerRequest;

// One suffix starts with a dot and one does not, because the suffix is compared as plain text and
// the dot is what forces a subdomain boundary.
const CloudSettings kCloud{{".cloud.example", "media-host.test"}};

TEST(ParseCloudURL, Cases) {
  struct Case {
    const char* url;
    std::string want;  // host name, or the error text
    bool ok;
  };
  // Only the host name comes back: port and path are cut off. "xmedia-host.test" passes since it
  // ends in "media-host.test".
  const Case cases[] = {
      {"wss://proj.cloud.example", "proj.cloud.example", true},
      {"https://proj.cloud.example:7443/path", "proj.cloud.example", true},
      {"wss://xmedia-host.test", "xmedia-host.test", true},    // no dot needed before the suffix
      {"wss://proj.CLOUD.example", "not a cloud url", false},  // case-sensitive
      {"wss://self-hosted.example.org", "not a cloud url", false},
      {"proj.cloud.example", "not a cloud url", false},  // no scheme, so no host
      {"ws://[::1]:7880", "not a cloud url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ParseCloudURL(c.url, kCloud);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want);
  }
  auto bad = ParseCloudURL("wss://a b", kCloud);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix; the parser's own words after "parse " are left open.
  EXPECT_EQ(bad.error().message().rfind("invalid server url (wss://a b): parse ", 0), 0u)
      << bad.error().message();
  // Region discovery is off without configured suffixes.
  EXPECT_FALSE(ParseCloudURL("wss://proj.cloud.example", CloudSettings{}).ok());
}

// Sends the provider's https requests to a plain loopback server and records the URLs.
class RegionTest : public ::testing::Test {
 protected:
  // The getter and the clock hold this and read the members at call time, so a test can change the
  // reply or the time after construction.
  RegionTest()
      : provider_(
            [this](const net::ContextPtr& ctx, const std::string& url,
                   const net::HttpGetOptions& o) {
              urls_.push_back(url);
              timeouts_.push_back(o.timeout);
              // Keeps the path and drops scheme and host, so the made-up hosts need no DNS or TLS.
              // A URL without "/settings" would make substr throw.
              std::string rest = url.substr(url.find("/settings"));
              return net::HttpGet(ctx, server_.URL("http") + rest, o);
            },
            [this] { return now_; }) {}

  void Reply(int status, std::string body, bool cut = false) {
    // Captures by value because the handler runs after Reply has returned. A later call replaces
    // the handler.
    server_.SetHttpHandler([=](const ServerRequest&) { return HttpReply{status, body, cut}; });
  }

  LoopbackServer server_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> urls_;
  std::vector<std::optional<std::chrono::milliseconds>> timeouts_;
  // Declared after the server, clock and lists its callbacks use, so it is destroyed before them.
  RegionURLProvider provider_;
  const Secret token_{"region-token"};
};

TEST_F(RegionTest, RefreshCachesForThreeSecondsAndPopsInOrder) {
  Reply(
      200,
      R"({"regions":[{"region":"a","url":"wss://a.test","distance":"1"},{"url":"wss://b.test"}]})");
  ASSERT_FALSE(provider_.RefreshRegionSettings("proj.cloud.example", token_));
  now_ += std::chrono::milliseconds(2999);
  ASSERT_FALSE(provider_.RefreshRegionSettings("proj.cloud.example", token_));
  // The second refresh came 2999 ms after the first and was answered from the cache, so there is
  // still one request.
  ASSERT_EQ(urls_.size(), 1u);
  EXPECT_EQ(urls_[0], "https://proj.cloud.example/settings/regions");
  EXPECT_EQ(timeouts_[0], std::chrono::milliseconds(5000));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer region-token");

  auto first = provider_.PopBestURL("proj.cloud.example", token_);
  auto second = provider_.PopBestURL("proj.cloud.example", token_);
  auto third = provider_.PopBestURL("proj.cloud.example", token_);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, "wss://a.test");
  EXPECT_EQ(*second, "wss://b.test");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "no regions available");
  // A host that was never refreshed gives the same error as an exhausted one.
  EXPECT_EQ(provider_.PopBestURL("other.cloud.example", token_).error().message(),
            "no regions available");

  // Three seconds after the stored item: fetched again, and the list is full again.
  now_ += std::chrono::milliseconds(1);
  ASSERT_FALSE(provider_.RefreshRegionSettings("proj.cloud.example", token_));
  // 2999 + 1 = 3000 ms, so the cached item expires at exactly three seconds. A total of two also
  // shows that none of the pops above sent a request.
  EXPECT_EQ(urls_.size(), 2u);
  EXPECT_EQ(*provider_.PopBestURL("proj.cloud.example", token_), "wss://a.test");
}

// The join sends the bearer token to a regional URL: only wss:// and https:// ones with a host
// are handed out, the others are dropped on the way.
TEST_F(RegionTest, OnlySecureRegionURLsAreHandedOut) {
  Reply(200, R"({"regions":[{"url":"ws://plain.test"},{"url":"http://plain.test"},{"url":""},)"
             R"({"url":"wss://a.test"},{"url":"ftp://x.test"},{"url":"WSS://upper.test"},)"
             R"({"url":"wss://"},{"url":"https://b.test:8443/base"},{"url":"ws://last.test"}]})");
  ASSERT_FALSE(provider_.RefreshRegionSettings("h.cloud.example", token_));
  std::vector<std::string> got;
  // Ten rounds are more than the nine entries, so the loop normally ends at the error, yet it
  // can't run forever if pops never fail.
  for (int i = 0; i < 10; ++i) {
    auto url = provider_.PopBestURL("h.cloud.example", token_);
    if (!url.ok()) {
      EXPECT_EQ(url.error().message(), "no regions available");
      break;
    }
    got.push_back(*url);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"wss://a.test", "https://b.test:8443/base"}));
}

TEST_F(RegionTest, FailuresLeaveTheCacheAlone) {
  Reply(200, R"({"regions":[{"url":"wss://kept.test"}]})");
  ASSERT_FALSE(provider_.RefreshRegionSettings("h.cloud.example", token_));
  struct Case {
    int status;
    std::string body;
    bool cut;
    std::string want;
  };
  // The expected texts are prefixes, as decode and read errors go on with details. The cases cover
  // a bad status, an unknown member, broken JSON and a body cut short in transit.
  const Case cases[] = {
      {401, "nope", false,
       "refreshRegionSettings failed to fetch region settings. http status: 401 Unauthorized"},
      {404, "", false,
       "refreshRegionSettings failed to fetch region settings. http status: 404 Not Found"},
      {200, R"({"regions":[],"unknown":1})", false,
       "refreshRegionSettings failed to decode region settings: "},
      {200, "{", false, "refreshRegionSettings failed to decode region settings: "},
      {200, R"({"regions":[)", true, "refreshRegionSettings failed to read response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Moves past the cache lifetime; otherwise the refresh would succeed from the cache and never
    // see the bad reply.
    now_ += std::chrono::seconds(3);
    Reply(c.status, c.body, c.cut);
    Error err = provider_.RefreshRegionSettings("h.cloud.example", token_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
  }
  // By now the stored list is 15 seconds old and still usable: age decides whether a refresh
  // fetches, not whether a pop answers.
  EXPECT_EQ(*provider_.PopBestURL("h.cloud.example", token_), "wss://kept.test");
}

TEST_F(RegionTest, TransportFailureIsReturnedUnchanged) {
  // This getter always fails with one fixed text, which must come back without the prefix that
  // other failures get.
  RegionURLProvider failing(
      [](const net::ContextPtr&, const std::string&, const net::HttpGetOptions&)
          -> Result<net::HttpResponse> { return Error("dial tcp: connection refused"); },
      [] { return std::chrono::steady_clock::now(); });
  EXPECT_EQ(failing.RefreshRegionSettings("h.cloud.example", token_).message(),
            "dial tcp: connection refused");
  // A space makes the URL invalid. The message differs from the getter's, so the failure is
  // reported as one of building the request and not of sending it.
  EXPECT_EQ(failing.RefreshRegionSettings("bad host", token_)
                .message()
                .rfind("refreshRegionSettings failed to create request: ", 0),
            0u);
}

TEST_F(RegionTest, ConcurrentRefreshesAndPops) {
  std::string body = R"({"regions":[)";
  for (int i = 0; i < 50; ++i)
    body += (i ? "," : "") + std::string(R"({"url":"wss://r)") + std::to_string(i) + R"(.test"})";
  body += "]}";
  Reply(200, body);
  ASSERT_FALSE(provider_.RefreshRegionSettings("c.cloud.example", token_));
  // Atomic because all four threads add to it.
  std::atomic<int> popped{0};
  std::vector<std::thread> threads;
  // The threads only pop. The fixture's getter appends to urls_ and timeouts_ without a lock, so
  // refreshing from several threads here would race on those vectors.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (provider_.PopBestURL("c.cloud.example", token_).ok()) ++popped;
    });
  }
  for (auto& t : threads) t.join();
  // Each thread pops until the list is empty. A total of exactly 50 means no entry was lost or
  // handed out twice, however the threads interleave.
  EXPECT_EQ(popped.load(), 50);
}

}  // namespace
}  // namespace tavrin::roomclient
