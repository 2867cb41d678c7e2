#include "net/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/net/loopback_server.h"

namespace tavrin::net {
namespace {

using tavrin::testing::HttpReply;
using tavrin::testing::LoopbackListener;
using tavrin::testing::LoopbackServer;

TEST(HttpGet, StatusReasonBodyAndHeaders) {
  struct Case {
    int status;
    const char* body;
    const char* status_text;
  };
  for (Case c : {Case{200, "ok", "200 OK"}, Case{401, "bad token", "401 Unauthorized"},
                 Case{404, "", "404 Not Found"}, Case{503, "later", "503 Service Unavailable"}}) {
    SCOPED_TRACE(c.status);
    LoopbackServer server;
    server.SetHttpHandler([&](const auto&) { return HttpReply{c.status, c.body}; });
    HttpGetOptions o;
    o.headers = {{"Authorization", "Bearer t0k"}};
    auto r = HttpGet(Context::Background(), server.URL() + "/rtc/validate?a=1&b=2", o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text, c.status_text);
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(r->body_error);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/rtc/validate?a=1&b=2");
    EXPECT_EQ(reqs[0].authorization, "Bearer t0k");
  }
}

TEST(HttpGet, BodyThatBreaksOffKeepsTheStatus) {
  LoopbackServer server;
  server.SetHttpHandler([](const auto&) { return HttpReply{401, "partial", true}; });
  auto r = HttpGet(Context::Background(), server.URL() + "/", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(r->body_error);
}

TEST(HttpGet, TimeoutAndCancellation) {
  LoopbackListener silent;  // never accepts, so never answers
  {
    HttpGetOptions o;
    o.timeout = std::chrono::milliseconds(100);
    auto r = HttpGet(Context::Background(), silent.URL("http", "/x"), o);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrHttpTimeout())) << r.error().message();
  }
  {
    auto ctx = Context::Background();
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ctx->Cancel();
    });
    auto r = HttpGet(ctx, silent.URL("http", "/x"), {});
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().message();
  }
  {
    auto r =
        HttpGet(Context::WithTimeout(std::chrono::milliseconds(80)), silent.URL("http", "/x"), {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().message();
  }
}

TEST(HttpGet, RequestsThatCannotBeBuilt) {
  LoopbackServer server;
  HttpGetOptions bad_header;
  bad_header.headers = {{"Authorization", "Bearer x\r\nHost: elsewhere"}};
  struct Case {
    std::string url;
    HttpGetOptions options;
  };
  const Case cases[] = {
      {"ht tp://bad", {}},
      {"ftp://127.0.0.1/", {}},
      {"/relative/only", {}},
      {server.URL() + "/", bad_header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = HttpGet(Context::Background(), c.url, c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrBadRequest())) << r.error().message();
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpGet, TransportFailureIsAnError) {
  const uint16_t port = tavrin::testing::UnusedLoopbackPort();
  auto r = HttpGet(Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/", {});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(ErrBadRequest()));
}

}  // namespace
}  // namespace tavrin::net
