// The local room server through its C++ harness: tokens it mints are accepted by
// "/rtc/validate", bad ones get 401 with a readable reason, and the control interface scripts
// the validation answer.
#include "tests/support/room_server.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

// Starts with "?" because Validate appends it straight to the path.
const std::string kQuery = "?protocol=12&version=2.4.2&auto_subscribe=0&sdk=cpp&os=linux";

class RoomServerTest : public ::testing::Test {
 protected:
  // Each test gets its own server process, so an answer scripted in one cannot leak into another.
  // A fatal failure here makes gtest skip the test body, which would dereference a null server_.
  void SetUp() override {
    auto server = RoomServer::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // An empty token sends no Authorization header at all, not an empty bearer. If the request
  // itself fails, the returned status is 0, so a caller's status check fails too.
  HttpResponse Validate(const std::string& token) {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    auto resp = HttpRequest("GET", server_->http_url() + "/rtc/validate" + kQuery, headers);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }

  std::unique_ptr<RoomServer> server_;
};

TEST_F(RoomServerTest, ValidatesTokens) {
  auto token = server_->Token("alice", "room1");
  ASSERT_TRUE(token) << token.error().message();
  // rfind with position 0 can match only at the start, making this a prefix test that leaves the
  // port open.
  EXPECT_EQ(server_->signal_url().rfind("ws://127.0.0.1:", 0), 0u);

  std::string tampered = *token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"minted", *token, 200, "success"},
      {"none", "", 401, "invalid token: missing access token\n"},
      {"garbage", "abc", 401, "invalid token: malformed access token\n"},
      {"tampered", tampered, 401, "invalid token: access token signature does not match\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse resp = Validate(c.token);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST_F(RoomServerTest, ScriptsTheValidationAnswer) {
  auto set = server_->Control("PUT", "/faults/validate", R"({"status":404,"body":"no such room"})");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->status, 204);
  // Without a token this would get 401, so a 404 shows that the scripted answer replaces the token
  // check.
  HttpResponse resp = Validate("");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "no such room");
  ASSERT_TRUE(server_->Control("DELETE", "/faults/validate"));
  EXPECT_EQ(Validate("").status, 401);
}

TEST_F(RoomServerTest, StopsOnRequest) {
  const int status = server_->Stop();
  // A server that had to be killed with SIGKILL would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(server_->Stop(), status);
  EXPECT_FALSE(server_->Token("alice", "room1"));
}

TEST(RoomServerStartTest, RefusesANonLoopbackAddress) {
  // Port 0 lets the system pick a free port, so a port already in use cannot cause the failure.
  auto server = RoomServer::Start({"-addr", "0.0.0.0:0"});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "room server exited before it was ready");
}

TEST(HttpRequestTest, RefusesOtherHosts) {
  // The last URL has the loopback host but the wrong scheme.
  for (const char* url : {"http://example.org/", "http://10.0.0.1:80/", "https://127.0.0.1:1/"}) {
    auto resp = HttpRequest("GET", url);
    EXPECT_FALSE(resp) << url;
  }
}

}  // namespace
}  // namespace tavrin::testing
