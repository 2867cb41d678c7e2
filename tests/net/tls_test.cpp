// WebSocket dials and HTTP GETs against loopback TLS servers with certificates made at test time:
// the server's certificate is checked against the trusted roots, its validity and the host name,
// and nothing of the request leaves before the check has passed.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/websocket.h"
#include "tests/net/loopback_server.h"

namespace tavrin::net {
namespace {

using tavrin::testing::HttpReply;
using tavrin::testing::LoopbackServer;
using tavrin::testing::ServerIdentity;
using tavrin::testing::SharedLoopbackCerts;
using tavrin::testing::WsSession;

struct Case {
  const char* name;
  const ServerIdentity& identity;
  bool trust_ca;
  const char* host;
  // Empty: the request succeeds; else a text the WebSocket error contains.
  std::string ws_error;
  // A text the HTTP error contains.
  std::string http_error;
};

std::vector<Case> Cases() {
  const auto& c = SharedLoopbackCerts();
  return {
      {"trusted, by name", c.good, true, "localhost", "", ""},
      {"trusted, by address", c.good, true, "127.0.0.1", "", ""},
      {"unknown authority", c.good, false, "localhost", "unable to get local issuer certificate",
       "unable to get local issuer certificate"},
      {"certificate for another name", c.other_name, true, "localhost", "hostname mismatch",
       "hostname mismatch"},
      {"certificate for another address", c.other_name, true, "127.0.0.1", "IP address mismatch",
       "IP address mismatch"},
      {"expired", c.expired, true, "localhost", "certificate has expired",
       "certificate has expired"},
  };
}

TEST(Tls, WebSocketDialChecksTheServerCertificate) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.identity);
    server.SetSessionScript([](WsSession& s) { s.SendText("hello over tls"); });
    DialOptions o;
    o.proxy = "";
    o.headers = {{"Authorization", "Bearer tls-token"}};
    if (c.trust_ca) o.extra_root_certificates_pem = SharedLoopbackCerts().ca.cert_pem();
    DialResult r = DialWebSocket(Context::Background(), server.URL("wss", c.host) + "/rtc", o);
    if (c.ws_error.empty()) {
      ASSERT_FALSE(r.error) << r.error.message();
      auto m = r.conn->Read();
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->data, "hello over tls");
      r.conn->CloseNow();
      auto reqs = server.Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].authorization, "Bearer tls-token");
      // SNI carries host names only, never addresses (RFC 6066, section 3).
      EXPECT_EQ(reqs[0].sni, std::string(c.host) == "localhost" ? "localhost" : "");
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_FALSE(r.conn);
      EXPECT_EQ(r.http_status, 0);
      EXPECT_NE(r.error.message().find(c.ws_error), std::string::npos) << r.error.message();
      // The upgrade request, and so the token, never left the client.
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

TEST(Tls, HttpGetChecksTheServerCertificate) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.identity);
    server.SetHttpHandler([](const auto&) { return HttpReply{200, "secure body"}; });
    HttpGetOptions o;
    o.headers = {{"Authorization", "Bearer tls-token"}};
    if (c.trust_ca) o.extra_root_certificates_pem = SharedLoopbackCerts().ca.cert_pem();
    auto r = HttpGet(Context::Background(), server.URL("https", c.host) + "/settings/regions", o);
    if (c.ws_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "secure body");
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].target, "/settings/regions");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(c.http_error), std::string::npos) << r.error().message();
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

}  // namespace
}  // namespace tavrin::net
