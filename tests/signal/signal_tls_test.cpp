// The signal client and the region URL provider against loopback TLS servers whose certificates
// are made at test time: https server URLs are dialled as wss and validated over https, and a
// server whose certificate does not check out never sees the token.
#include <gtest/gtest.h>

#include "roomclient/signal/region_url_provider.h"
#include "roomclient/signal/signal_client.h"
#include "tests/net/loopback_server.h"
#include "tests/signal/recording_logger.h"

namespace tavrin::roomclient {
namespace {

using tavrin::testing::HttpReply;
using tavrin::testing::LoopbackServer;
using tavrin::testing::RecordingLogger;
using tavrin::testing::ServerIdentity;
using tavrin::testing::ServerRequest;
using tavrin::testing::SharedLoopbackCerts;
using tavrin::testing::WsSession;

// A distinctive text, so that a search through the log lines can't match by chance.
const Secret kToken("tls-SECRET-token");
// Compared as exact text, so the order of the parameters counts. The auto_subscribe=0 in it goes
// with the parameters from NoAutoSubscribe.
const std::string kQuery = "?protocol=12&version=2.4.2&auto_subscribe=0&sdk=cpp&os=linux";

SignalClientConnectParams NoAutoSubscribe() {
  SignalClientConnectParams p;
  p.auto_subscribe = false;
  return p;
}

class SignalTlsTest : public ::testing::Test {
 protected:
  // Without the test authority the client can't build a chain to a trusted root, so even the good
  // certificate is refused. Every client logs to log_ unless a test sets another logger.
  std::shared_ptr<SignalClient> NewClient(bool trust_test_ca) {
    SignalNetSettings settings;
    settings.proxy = "";
    if (trust_test_ca) settings.extra_root_certificates_pem = SharedLoopbackCerts().ca.cert_pem();
    auto client = SignalClient::NewSignalClient(settings);
    client->SetLogger(log_);
    return client;
  }

  // Runs after each test of the fixture, so the token is searched for in debug lines as well, on
  // success and failure alike.
  void TearDown() override { EXPECT_FALSE(log_->AnyLineContains(kToken.Reveal())); }

  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
};

TEST_F(SignalTlsTest, SecureServerURLsAreDialledWithWssAndValidatedWithHttps) {
  // Both spellings must lead to the same two kinds of request: wss for the dial and https for the
  // validation.
  for (const char* scheme : {"https", "wss"}) {
    SCOPED_TRACE(scheme);
    {
      // The upgrade succeeds: the join response arrives over TLS.
      LoopbackServer server(SharedLoopbackCerts().good);
      // The server speaks first with the join response, then blocks in Read so that the session
      // stays open while the client takes it in.
      server.SetSessionScript([](WsSession& s) {
        pb::SignalResponse join;
        join.mutable_join()->mutable_room()->set_name("secure-room");
        s.SendBinary(join.SerializeAsString());
        (void)s.Read();
      });
      auto client = NewClient(true);
      // The host has to be "localhost" because the certificate is checked against the name that
      // was dialled, and the same name is expected as SNI.
      auto r = client->Join(server.URL(scheme, "localhost"), kToken, NoAutoSubscribe());
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*r)->room().name(), "secure-room");
      client->Close();
      auto reqs = server.Requests();
      // One request only: a successful upgrade must not be followed by a validation.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_TRUE(reqs[0].upgrade);
      EXPECT_EQ(reqs[0].target, "/rtc" + kQuery);
      EXPECT_EQ(reqs[0].sni, "localhost");
      EXPECT_EQ(reqs[0].authorization, "Bearer " + kToken.Reveal());
    }
    {
      // The upgrade is refused: the validation request goes over https and the server's text
      // reaches the caller.
      LoopbackServer server(SharedLoopbackCerts().good);
      // The two replies carry different texts on purpose. The one from the later GET must reach
      // the caller, so "refused" in the error would mean that the validation was skipped.
      server.SetUpgradePolicy([](const ServerRequest&) { return HttpReply{401, "refused"}; });
      server.SetHttpHandler([](const ServerRequest&) {
        return HttpReply{401, "token expired (over tls)"};
      });
      auto client = NewClient(true);
      auto r = client->Join(server.URL(scheme, "localhost"), kToken, NoAutoSubscribe());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "unauthorized: token expired (over tls)");
      auto reqs = server.Requests();
      // The order is fixed: first the upgrade, then the plain GET to the validate path with the
      // same query and the same bearer token.
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_TRUE(reqs[0].upgrade);
      EXPECT_FALSE(reqs[1].upgrade);
      EXPECT_EQ(reqs[1].method, "GET");
      EXPECT_EQ(reqs[1].target, "/rtc/validate" + kQuery);
      EXPECT_EQ(reqs[1].sni, "localhost");
      EXPECT_EQ(reqs[1].authorization, "Bearer " + kToken.Reveal());
    }
  }
}

TEST_F(SignalTlsTest, ServersWhoseCertificateFailsNeverSeeTheToken) {
  struct Case {
    const char* name;
    const ServerIdentity& identity;
    bool trust_test_ca;
    std::string dial_reason;        // in the logged error of the WebSocket dial
    std::string validation_reason;  // in the logged error of the validation request
  };
  // Each case fails for one reason alone. The first uses the good certificate with a client that
  // lacks the authority; the other two trust the authority, which leaves only the name or the
  // expiry date to fail.
  const Case cases[] = {
      {"unknown authority", SharedLoopbackCerts().good, false,
       "unable to get local issuer certificate", "unable to get local issuer certificate"},
      {"certificate for another name", SharedLoopbackCerts().other_name, true, "hostname mismatch",
       "hostname mismatch"},
      {"expired", SharedLoopbackCerts().expired, true, "certificate has expired",
       "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, since Find returns the first match and would otherwise pick up an
    // earlier case's entry. It also takes these lines out of reach of TearDown, which is why the
    // token is searched for again at the end of the loop.
    auto log = std::make_shared<RecordingLogger>();
    LoopbackServer server(c.identity);
    // The server is ready to accept both the upgrade and the GET, so a failure can only come from
    // the client's certificate check.
    server.SetSessionScript([](WsSession& s) { (void)s.Read(); });
    server.SetHttpHandler([](const ServerRequest&) { return HttpReply{200, "ok"}; });
    auto client = NewClient(c.trust_test_ca);
    client->SetLogger(log);
    auto r = client->Join(server.URL("https", "localhost"), kToken, NoAutoSubscribe());
    ASSERT_FALSE(r.ok());
    // The caller gets one general message; the TLS reason is found only in the log.
    EXPECT_EQ(r.error().message(), "could not dial signal connection");
    // The token travels in a request header, after the handshake. No recorded request means that
    // it was not sent, neither by the dial nor by the validation.
    EXPECT_TRUE(server.Requests().empty());
    const auto* dial = log->Find("error establishing signal connection");
    ASSERT_NE(dial, nullptr);
    EXPECT_NE(dial->err.find(c.dial_reason), std::string::npos) << dial->err;
    // The validation is attempted even though the dial failed on TLS, and it must make its own
    // certificate check and fail in the same way.
    const auto* validation = log->Find("error getting validation");
    ASSERT_NE(validation, nullptr);
    EXPECT_NE(validation->err.find(c.validation_reason), std::string::npos) << validation->err;
    EXPECT_FALSE(log->AnyLineContains(kToken.Reveal()));
  }
}

TEST(RegionTls, RegionsAreFetchedOverHttps) {
  LoopbackServer server(SharedLoopbackCerts().good);
  server.SetHttpHandler([](const ServerRequest& req) {
    // Any other path or token gets a 404, so a refresh that succeeds proves that both were right.
    if (req.target != "/settings/regions" || req.authorization != "Bearer " + kToken.Reveal()) {
      return HttpReply{404, "unexpected request"};
    }
    return HttpReply{200, R"({"regions":[{"region":"eu","url":"wss://eu.media.test"},)"
                          R"({"region":"us","url":"wss://us.media.test","distance":"42"}]})"};
  });
  // The real HTTP client, trusting the test authority besides the system roots.
  auto trusting = [](const net::ContextPtr& ctx, const std::string& url,
                     const net::HttpGetOptions& options) {
    // Copies the options so that whatever the provider set, such as its timeout, is kept and only
    // the extra root is added.
    net::HttpGetOptions o = options;
    o.extra_root_certificates_pem = SharedLoopbackCerts().ca.cert_pem();
    return net::HttpGet(ctx, url, o);
  };
  // The port is part of the host string because the server listens on one that is known only at
  // run time. The SNI expected below is the name without it.
  const std::string host = "localhost:" + std::to_string(server.port());
  {
    RegionURLProvider provider(trusting, [] { return std::chrono::steady_clock::now(); });
    ASSERT_FALSE(provider.RefreshRegionSettings(host, kToken));
    // The URLs come out in the order of the reply, although only the second has a distance.
    for (const char* want : {"wss://eu.media.test", "wss://us.media.test"}) {
      auto url = provider.PopBestURL(host, kToken);
      ASSERT_TRUE(url.ok()) << url.error().message();
      EXPECT_EQ(*url, want);
    }
    auto none = provider.PopBestURL(host, kToken);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "no regions available");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].sni, "localhost");
  }
  {
    // Without the test authority the certificate is refused and nothing is cached.
    RegionURLProvider provider;
    // This provider uses its default getter, which lacks the test root, so the handshake fails
    // before any request is written.
    Error err = provider.RefreshRegionSettings(host, kToken);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("unable to get local issuer certificate"), std::string::npos)
        << err.message();
    EXPECT_EQ(provider.PopBestURL(host, kToken).error().message(), "no regions available");
    // Still the one request from the block above, as the server outlives both providers and its
    // list carries over.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

}  // namespace
}  // namespace tavrin::roomclient
