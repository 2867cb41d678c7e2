/*
 * Tests a signalling client end to end against a loopback server, along with the helper functions
 * that build its URLs, headers and messages. A typical test gives the server a script for the
 * WebSocket session, joins or resumes through the client, and compares the result, the requests
 * the server recorded and the captured log lines. Join and Reconnect read the first message
 * themselves; later messages reach the on_* handlers only after Start, on a worker thread whose
 * end is reported through on_close. Handlers are therefore set before Start, and what they write
 * is read only after a promise or Close shows that the worker has got that far. Tests of stalled
 * peers or of a replaced dialler build their own client, because time-outs and the dial hook are
 * passed in at construction.
 */
#include "roomclient/signal/signal_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "tests/net/loopback_server.h"
#include "tests/signal/recording_logger.h"

namespace tavrin::roomclient {
namespace {

using tavrin::testing::HttpReply;
using tavrin::testing::LoopbackServer;
using tavrin::testing::ServerRequest;
using tavrin::testing::WsSession;

// Distinctive text, so that finding it in a log line can only mean that the token leaked there.
// Reveal() gives the raw string for the header comparisons and for that search.
const Secret kToken("tok-SECRET-123");

using tavrin::testing::Entry;
using tavrin::testing::RecordingLogger;

std::string Encode(const pb::SignalResponse& r) {
  return r.SerializeAsString();
}

// The default room name is the one FirstMessageOfAJoin expects back, and its JSON case spells out
// the same name, so binary and text joins share one check.
pb::SignalResponse JoinMsg(const std::string& room = "demo") {
  pb::SignalResponse r;
  r.mutable_join()->mutable_room()->set_name(room);
  return r;
}

// Differs from default parameters in one query value: auto_subscribe=0 here, auto_subscribe=1 when
// the field is left alone.
SignalClientConnectParams NoAutoSubscribe() {
  SignalClientConnectParams p;
  p.auto_subscribe = false;
  return p;
}

// GoogleTest builds a new fixture for each TEST_F, so handlers and log lines do not carry over
// between tests. They do carry over between the cases of a loop inside one test, which is why some
// loops install a new logger or clear a handler.
class SignalClientTest : public ::testing::Test {
 protected:
  SignalClientTest() {
    SignalNetSettings direct;
    direct.proxy = "";
    client_ = SignalClient::NewSignalClient(direct);
    client_->SetLogger(log_);
  }
  // Runs after the locals of the test body are gone. A handler that captures such locals must not
  // run any more by then, so a test that starts the worker has to see it end before its body
  // returns.
  ~SignalClientTest() override {
    client_->Close();
    // Leak checks: the server and the client must both wind down.
  }

  // Joins against `server` whose script sends a join first.
  void MustJoin(LoopbackServer& server, const SignalClientConnectParams& p = {}) {
    auto r = client_->Join(server.URL("http"), kToken, p);
    // A failed ASSERT returns from this helper only, not from the calling test. The test goes on
    // and its own later checks fail as well.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // Looks only at log_, the fixture's logger. A test that calls SetLogger with another one is not
  // covered by this check. It belongs at the end of a test, when the lines to search have been
  // written.
  void ExpectTokenNeverLogged() {
    for (const auto& e : log_->Entries()) {
      EXPECT_EQ(e.line.find(kToken.Reveal()), std::string::npos) << e.line;
    }
  }

  // Initialised before the constructor body runs, so the logger exists when SetLogger receives it.
  // Being declared ahead of client_, it is also destroyed after it.
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<SignalClient> client_;
};

TEST(SignalHelpers, URLConversions) {
  struct Case {
    const char* in;
    const char* ws;
    const char* http;
  };
  // Each input goes through both conversions. Only the scheme changes: a trailing slash stays, a
  // URL already in the wanted family is returned as it is, and text without a scheme passes
  // through both functions untouched.
  const Case cases[] = {
      {"https://a.test", "wss://a.test", "https://a.test"},
      {"http://a.test/", "ws://a.test/", "http://a.test/"},
      {"wss://a.test", "wss://a.test", "https://a.test"},
      {"ws://a.test", "ws://a.test", "http://a.test"},
      {"a.test", "a.test", "a.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToWebsocketURL(c.in), c.ws);
    EXPECT_EQ(ToHttpURL(c.in), c.http);
  }
  auto h = NewHeaderWithToken(Secret("abc"));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].name, "Authorization");
  EXPECT_EQ(h[0].value, "Bearer abc");
}

TEST(SignalHelpers, SessionDescriptionConversions) {
  struct Case {
    SDPType type;
    const char* text;
  };
  // Each type goes to its text and back, so a new enum value needs a row here. kUnknown has a text
  // of its own, "unknown", and survives the round trip too.
  for (Case c : {Case{SDPType::kOffer, "offer"}, Case{SDPType::kPranswer, "pranswer"},
                 Case{SDPType::kAnswer, "answer"}, Case{SDPType::kRollback, "rollback"},
                 Case{SDPType::kUnknown, "unknown"}}) {
    auto proto = ToProtoSessionDescription({c.type, "v=0"});
    EXPECT_EQ(proto.type(), c.text);
    EXPECT_EQ(proto.sdp(), "v=0");
    EXPECT_EQ(FromProtoSessionDescription(proto), (SessionDescriptionInit{c.type, "v=0"}));
  }
  // The match is case-sensitive: "offer" is known, "Offer" falls back to kUnknown instead of being
  // normalised.
  pb::SessionDescription upper;
  upper.set_type("Offer");
  EXPECT_EQ(FromProtoSessionDescription(upper).type, SDPType::kUnknown);
}

TEST(SignalHelpers, IgnoredWebsocketErrors) {
  struct Case {
    Error err;
    bool ignored;
  };
  // An error can be recognised by its cause or by its text. The message "x" says nothing, so only
  // the wrapped reset can make that row ignored; the two rows with plain text have no cause, so
  // only the wording can. Close codes 1000, 1001, 1005 and 1006 count as ordinary endings, while
  // 1011 and a decoding error have to be reported.
  const Case cases[] = {
      {Error(), true},
      {net::ErrEOF(), true},
      {net::ErrClosedLocally(), true},
      {Error::WithCause("x", net::ErrConnectionReset()), true},
      {Error("read tcp: use of closed network connection"), true},
      {Error("read: connection reset by peer"), true},
      {Error::WithCause("websocket: close 1000 (normal)", net::ErrCloseCode(1000)), true},
      {Error::WithCause("websocket: close 1001", net::ErrCloseCode(1001)), true},
      {Error::WithCause("websocket: close 1005", net::ErrCloseCode(1005)), true},
      {Error::WithCause("websocket: close 1006", net::ErrCloseCode(1006)), true},
      {Error::WithCause("websocket: close 1011", net::ErrCloseCode(1011)), false},
      {Error("proto: syntax error"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(IsIgnoredWebsocketError(c.err), c.ignored);
  }
}

// Compares whole strings, so the order of the query parameters is fixed as well as their values.
// The join is given "PA_x" too and leaves it out: reconnect=1 and sid belong to a resume.
TEST(SignalHelpers, PathAndQuery) {
  SignalClientConnectParams join = NoAutoSubscribe();
  SignalClientConnectParams resume;
  resume.reconnect = true;
  const std::string os = OperatingSystemName();
  // The expected targets in this file spell out os=linux, so a build for another system fails here
  // first, with a clear reason.
  EXPECT_EQ(os, "linux");
  EXPECT_EQ(SignalPathAndQuery(join, "PA_x"),
            "/rtc?protocol=12&version=2.4.2&auto_subscribe=0&sdk=cpp&os=linux");
  EXPECT_EQ(
      SignalPathAndQuery(resume, "PA_x"),
      "/rtc?protocol=12&version=2.4.2&auto_subscribe=1&reconnect=1&sid=PA_x&sdk=cpp&os=linux");
  EXPECT_EQ(SignalPathAndQuery(resume, ""),
            "/rtc?protocol=12&version=2.4.2&auto_subscribe=1&reconnect=1&sdk=cpp&os=linux");
}

TEST_F(SignalClientTest, JoinDialsTheQueryWithTheBearerHeader) {
  struct Case {
    std::string suffix;
    std::string want_target;
  };
  // The path is appended to the URL as given. A base that ends in a slash therefore asks for
  // "//rtc", and the doubled slash is expected, not collapsed.
  const Case cases[] = {
      {"", "/rtc?protocol=12&version=2.4.2&auto_subscribe=0&sdk=cpp&os=linux"},
      {"/", "//rtc?protocol=12&version=2.4.2&auto_subscribe=0&sdk=cpp&os=linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    LoopbackServer server;
    // The Read after the join keeps the session open until the client goes away. Without it the
    // script would end straight after sending, while the test is still looking at the connection.
    server.SetSessionScript([](WsSession& s) {
      s.SendBinary(Encode(JoinMsg("r1")));
      (void)s.Read();
    });
    auto r = client_->Join(server.URL("http") + c.suffix, kToken, NoAutoSubscribe());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)->room().name(), "r1");
    auto reqs = server.Requests();
    // Exactly one request: a dial that succeeds is not followed by a request to the validation
    // endpoint.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.want_target);
    EXPECT_EQ(reqs[0].authorization, "Bearer " + kToken.Reveal());
    // Join reads the join message but starts no worker; that is left to Start.
    EXPECT_FALSE(client_->IsStarted());
    // The same client serves the next case, so it lets go of this server's connection before the
    // server is destroyed at the end of the iteration.
    client_->Close();
  }
  ExpectTokenNeverLogged();
}

TEST_F(SignalClientTest, FailedDialAsksTheValidationEndpoint) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool cut_body;
    std::string want;
  };
  // The validation reply decides the error text. 401, 404 and 503 put a fixed prefix before the
  // body, and 500 yields the body alone. A 200 means that validation found nothing wrong although
  // the dial failed, so a general message is used. When the body breaks off, the prefix stays and
  // the partial text "part" is dropped.
  const Case cases[] = {
      {"401", 401, "token expired", false, "unauthorized: token expired"},
      {"404 empty", 404, "", false, "not found: "},
      {"503", 503, "draining", false, "unavailable: draining"},
      {"other status: body alone", 500, "boom", false, "boom"},
      {"200", 200, "ok", false, "could not establish signal connection"},
      {"body cannot be read", 401, "part", true, "unauthorized: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    // The upgrade is refused with a body of its own. "refused" appears in none of the expected
    // errors, which shows that the explanation comes from the validation reply and not from the
    // failed upgrade.
    server.SetUpgradePolicy([](const ServerRequest&) { return HttpReply{401, "refused"}; });
    server.SetHttpHandler([&](const ServerRequest&) {
      return HttpReply{c.status, c.body, c.cut_body};
    });
    SignalClientConnectParams p;
    p.reconnect = true;
    auto r = client_->Reconnect(server.URL("ws"), kToken, "PA_1", p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    auto reqs = server.Requests();
    // Two requests in a fixed order: the refused upgrade, then a plain GET to /rtc/validate with
    // the same query and the same bearer header, so the server judges the same parameters both
    // times.
    ASSERT_EQ(reqs.size(), 2u);
    const std::string query =
        "?protocol=12&version=2.4.2&auto_subscribe=1&reconnect=1&sid=PA_1&sdk=cpp&os=linux";
    EXPECT_TRUE(reqs[0].upgrade);
    EXPECT_EQ(reqs[0].target, "/rtc" + query);
    EXPECT_FALSE(reqs[1].upgrade);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/rtc/validate" + query);
    EXPECT_EQ(reqs[1].authorization, "Bearer " + kToken.Reveal());
  }
  // log_ has gathered lines from every case by now. The upgrade was refused with 401 in each of
  // them, so the status check holds whichever matching entry Find returns.
  const Entry* e = log_->Find("error establishing signal connection");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->level, log::Level::kError);
  EXPECT_NE(e->line.find("\"status\"=401"), std::string::npos) << e->line;
  ASSERT_NE(log_->Find("validate succeeded"), nullptr);
  EXPECT_EQ(log_->Find("validate succeeded")->level, log::Level::kInfo);
  ExpectTokenNeverLogged();
}

// The server's explanation reaches the error, but not a whole page of it, and the cut never
// splits a UTF-8 sequence.
TEST_F(SignalClientTest, ValidationBodyInTheErrorIsCut) {
  // The last case puts the two-byte character at bytes 256 and 257 of the body. With a limit of
  // 256 bytes the cut falls between them, so the whole character is dropped and 255 bytes remain.
  // If kMaxValidationBodyInError changes, this length has to change with it, or the character no
  // longer straddles the cut.
  const std::string a255(255, 'a');
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"exactly the limit", std::string(kMaxValidationBodyInError, 'x'),
       "unauthorized: " + std::string(kMaxValidationBodyInError, 'x')},
      {"a long page", std::string(100000, 'y'),
       "unauthorized: " + std::string(kMaxValidationBodyInError, 'y')},
      {"a two-byte character across the cut", a255 + "\xC3\xA9" + "tail", "unauthorized: " + a255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.SetUpgradePolicy([](const ServerRequest&) { return HttpReply{401, "refused"}; });
    server.SetHttpHandler([&](const ServerRequest&) { return HttpReply{401, c.body}; });
    auto r = client_->Join(server.URL("ws"), kToken, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// A server that accepts connections and then never answers: the dial ends at its handshake
// time-out and the validation request at its own, for a join and for a resume alike.
TEST(SignalClientStall, ValidationOfAStalledServerEnds) {
  tavrin::testing::LoopbackListener silent;
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resume" : "join");
    // Each stage gets 200 ms, one after the other, so a call should end after roughly 400 ms. The
    // context has no deadline, which leaves these two settings as the only thing that can end the
    // call in the normal case.
    SignalNetSettings settings;
    settings.proxy = "";
    settings.handshake_timeout = std::chrono::milliseconds(200);
    settings.validate_timeout = std::chrono::milliseconds(200);
    auto client = SignalClient::NewSignalClient(settings);
    auto log = std::make_shared<RecordingLogger>();
    client->SetLogger(log);
    auto ctx = net::Context::Background();
    // Runs on another thread so that the test can stop waiting and cancel. The lambda refers to
    // locals of this iteration, and pending.get() below ends that use before they go out of scope.
    auto pending = std::async(std::launch::async, [&]() -> Error {
      if (resume)
        return client->ReconnectContext(ctx, silent.URL("ws"), kToken, "PA_1", {}).error();
      return client->JoinContext(ctx, silent.URL("ws"), kToken, {}).error();
    });
    // Only a guard against hanging the suite: cancelling ends the wait in any case.
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ctx->Cancel();
      ADD_FAILURE() << "the validation request never ended";
    }
    Error err = pending.get();
    // The returned text does not say which stage timed out. The two log entries do: the dial's
    // carries the handshake time-out, the validation's carries text with "timed out".
    EXPECT_EQ(err.message(), "could not dial signal connection");
    const Entry* dial = log->Find("error establishing signal connection");
    ASSERT_NE(dial, nullptr);
    EXPECT_EQ(dial->err, net::ErrHandshakeTimeout().message());
    const Entry* validation = log->Find("error getting validation");
    ASSERT_NE(validation, nullptr);
    EXPECT_NE(validation->err.find("timed out"), std::string::npos) << validation->err;
    client->Close();
  }
}

TEST_F(SignalClientTest, DialFailuresWithoutAnAnswer) {
  // A port where nothing listens: the dial and the validation request both fail.
  const std::string dead_url =
      "ws://127.0.0.1:" + std::to_string(tavrin::testing::UnusedLoopbackPort());
  struct Case {
    std::string url;
    std::string want_prefix;
  };
  // Port 99999 is above the highest TCP port, 65535, so the URL itself cannot be parsed. The
  // expected message quotes "/rtc?" after the port, so the path and query are already attached
  // when the parsing fails.
  const Case cases[] = {
      {"", "URL was not provided"},
      {"ws://127.0.0.1:99999", "parse \"ws://127.0.0.1:99999/rtc?"},
      {dead_url, "could not dial signal connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client_->Join(c.url, kToken, {});
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the message may vary.
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
  }
  const Entry* e = log_->Find("error getting validation");
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->line.find("\"httpResponse\""), std::string::npos);
  // No HTTP answer came, so no status on the dial's log line.
  const Entry* dial = log_->Find("error establishing signal connection");
  ASSERT_NE(dial, nullptr);
  EXPECT_EQ(dial->line.find("\"status\""), std::string::npos);
  ExpectTokenNeverLogged();
}

// The dial hook is replaced, so the server sees no upgrade at all. Any request it records must be
// the validation request.
TEST_F(SignalClientTest, ResolverFailuresAndTheValidationRequest) {
  struct Case {
    const char* name;
    Error dial_error;
    bool validated;
    std::string want;
  };
  const Case cases[] = {
      {"DNS server failure: no validation",
       Error::WithCause("lookup media.test: DNS server failure", net::ErrDNSServerFailure()), false,
       "could not dial signal connection"},
      {"unknown host: validated", Error("lookup media.test: Host not found"), true,
       "unauthorized: no such token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.SetHttpHandler([](const ServerRequest&) { return HttpReply{401, "no such token"}; });
    SignalNetSettings settings;
    settings.proxy = "";
    // Fails at once with the case's error and returns no connection. The hook covers the WebSocket
    // dial only; the validation request still goes over a real socket to the loopback server.
    settings.dial = [&](const net::ContextPtr&, const std::string&, const net::DialOptions&) {
      return net::DialResult{nullptr, c.dial_error, 0};
    };
    auto client = SignalClient::NewSignalClient(settings);
    auto log = std::make_shared<RecordingLogger>();
    client->SetLogger(log);
    auto r = client->Join(server.URL("ws"), kToken, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // A DNS server failure in the cause means no validation request, hence 0 requests and the
    // general message. The "Host not found" error has no such cause, so one request goes out and
    // its 401 body becomes the error.
    EXPECT_EQ(server.Requests().size(), c.validated ? 1u : 0u);
    const Entry* e = log->Find("error establishing signal connection");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->err, c.dial_error.message());
  }
}

TEST_F(SignalClientTest, FirstMessageOfAJoin) {
  pb::SignalResponse leave;
  leave.mutable_leave()->set_reason(pb::DUPLICATE_IDENTITY);
  struct Case {
    const char* name;
    std::function<void(WsSession&)> send;
    std::string want_error;  // empty: success
  };
  // A binary frame is read as protobuf and a text frame as JSON, and both kinds of join give the
  // same result. Any other message, such as a leave, is an error for a join and is quoted in it.
  // In JSON an unknown member, here "nope", fails the decoding instead of being skipped.
  const Case cases[] = {
      {"binary join", [](WsSession& s) { s.SendBinary(Encode(JoinMsg())); }, ""},
      {"JSON join", [](WsSession& s) { s.SendText(R"({"join":{"room":{"name":"demo"}}})"); }, ""},
      {"leave", [&](WsSession& s) { s.SendBinary(Encode(leave)); },
       "unexpected response: " + MessageText(leave)},
      {"undecodable", [](WsSession& s) { s.SendText(R"({"join":{"nope":1}})"); }, "proto:"},
      {"close before any message", [](WsSession& s) { s.Close(1000); }, "websocket: close 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.SetSessionScript([&](WsSession& s) {
      c.send(s);
      (void)s.Read();
    });
    auto r = client_->Join(server.URL("ws"), kToken, {});
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*r)->room().name(), "demo");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message().rfind(c.want_error, 0), 0u) << r.error().message();
    }
    client_->Close();
  }
}

TEST_F(SignalClientTest, FirstMessageWaitIsBoundedByTheDeadline) {
  LoopbackServer server;
  server.SetSessionScript([](WsSession& s) { (void)s.Read(); });
  // The server accepts the upgrade and then only reads, so the 300 ms run out during the wait for
  // the first message. That is why the error names this wait and not the dial.
  auto r = client_->JoinContext(net::Context::WithTimeout(std::chrono::milliseconds(300)),
                                server.URL("ws"), kToken, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timed out waiting for the first signal message");
}

TEST_F(SignalClientTest, ReconnectFirstMessages) {
  {
    LoopbackServer server;
    server.SetSessionScript([](WsSession& s) {
      pb::SignalResponse r;
      r.mutable_reconnect()->add_ice_servers()->add_urls("turn:127.0.0.1:3478");
      s.SendBinary(Encode(r));
      (void)s.Read();
    });
    // A resume answered with a reconnect message returns that message, so the caller gets the ICE
    // servers from the result and not through a handler.
    auto r = client_->Reconnect(server.URL("ws"), kToken, "PA_1", {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->ice_servers(0).urls(0), "turn:127.0.0.1:3478");
    client_->Close();
  }
  {
    LoopbackServer server;
    server.SetSessionScript([](WsSession& s) {
      pb::SignalResponse r;
      r.mutable_leave()->set_reason(pb::DUPLICATE_IDENTITY);
      r.mutable_leave()->set_can_reconnect(true);
      s.SendBinary(Encode(r));
      (void)s.Read();
    });
    Shared<pb::LeaveRequest> got;
    // The handler is called before Reconnect returns, without any Start, so got can be read right
    // after the call.
    client_->on_leave = [&](Shared<pb::LeaveRequest> l) { got = l; };
    auto r = client_->Reconnect(server.URL("ws"), kToken, "PA_1", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reconnect received left, reason: DUPLICATE_IDENTITY");
    ASSERT_TRUE(got);
    // can_reconnect does not soften the outcome: the resume still returns an error, and the flag
    // reaches the application only through on_leave.
    EXPECT_TRUE(got->can_reconnect());
    client_->Close();
  }
}

TEST_F(SignalClientTest, FirstMessagesKeepSecretsOutOfLogsAndErrors) {
  {
    LoopbackServer server;
    server.SetSessionScript([](WsSession& s) {
      pb::SignalResponse offer;
      offer.mutable_offer()->set_type("offer");
      offer.mutable_offer()->set_sdp("v=0\r\na=ice-ufrag:uf\r\na=ice-pwd:PWD-secret-1\r\n");
      s.SendBinary(Encode(offer));
      (void)s.Read();
    });
    auto r = client_->Reconnect(server.URL("ws"), kToken, "PA_1", {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Entry* e = log_->Find("reconnect received response");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->level, log::Level::kDebug);
    // This check gives the next one its meaning. The SDP was logged, since its ufrag line is
    // there, so the missing password was left out on purpose and not because the whole SDP is
    // absent.
    EXPECT_NE(e->line.find("a=ice-ufrag:uf"), std::string::npos) << e->line;
    EXPECT_EQ(e->line.find("PWD-secret-1"), std::string::npos) << e->line;
    client_->Close();
  }
  {
    LoopbackServer server;
    server.SetSessionScript([](WsSession& s) {
      pb::SignalResponse refresh;
      // A refresh token is no valid first message for a join, so the client builds an "unexpected
      // response" error from it. The error must describe the message without repeating the token.
      refresh.set_refresh_token("PWD-secret-2");
      s.SendBinary(Encode(refresh));
      (void)s.Read();
    });
    auto r = client_->Join(server.URL("ws"), kToken, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("unexpected response: ", 0), 0u);
    EXPECT_EQ(r.error().message().find("PWD-secret-2"), std::string::npos) << r.error().message();
    client_->Close();
  }
}

TEST_F(SignalClientTest, CancellingTheContextEndsTheDialTheValidationAndTheFirstWait) {
  {
    // Nothing ever answers the dial.
    tavrin::testing::LoopbackListener silent;
    auto ctx = net::Context::Background();
    // Cancels from a second thread, because the call below blocks this one. The pause gives the
    // call time to get into the dial.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ctx->Cancel();
    });
    auto r = client_->ReconnectContext(ctx, silent.URL("ws"), kToken, "PA_1", {});
    // Joined before the assertions: an early return with the thread still joinable would terminate
    // the whole test program.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not dial signal connection");
  }
  {
    // The upgrade is refused and the validation request is never answered.
    LoopbackServer server;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.SetUpgradePolicy([](const ServerRequest&) { return HttpReply{401, "refused"}; });
    // entered tells the test that the validation request has arrived, and released holds back the
    // reply. A promise can be set only once, so this handler relies on a single validation
    // request.
    server.SetHttpHandler([&entered, released](const ServerRequest&) {
      entered.set_value();
      released.wait();
      return HttpReply{401, "too late"};
    });
    auto ctx = net::Context::Background();
    auto pending = std::async(std::launch::async, [&] {
      return client_->ReconnectContext(ctx, server.URL("ws"), kToken, "PA_1", {});
    });
    // Waiting here puts the cancel into the validation stage; cancelling earlier could hit the
    // dial instead.
    entered.get_future().wait();
    ctx->Cancel();
    auto r = pending.get();
    // The reply is let go only after the call has returned, so the late 401 cannot be what ended
    // it.
    release.set_value();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not dial signal connection");
    const Entry* e = log_->Find("error getting validation");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->err, net::ErrCanceled().message());
  }
  {
    // The upgrade succeeds and the first message never comes. The client answers a ping only
    // while it reads, so its pong shows that it waits for the first message.
    LoopbackServer server;
    std::promise<void> reading;
    server.SetSessionScript([&reading](WsSession& s) {
      s.Ping("first-wait");
      // Lets the watcher stop when the session ends without a pong. It would otherwise loop for
      // good and block the join below.
      std::atomic<bool> ended{false};
      std::thread watch([&] {
        while (!ended.load() && s.Pongs().empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!s.Pongs().empty()) reading.set_value();
      });
      (void)s.Read();  // takes in the pong; ends when the client goes away
      ended = true;
      // The watcher uses s and ended by reference, so it must finish before the script returns.
      watch.join();
    });
    auto ctx = net::Context::Background();
    auto pending = std::async(std::launch::async, [&] {
      return client_->ReconnectContext(ctx, server.URL("ws"), kToken, "PA_1", {});
    });
    reading.get_future().wait();
    ctx->Cancel();
    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    // In this stage the cancellation itself is the returned error. In the two earlier stages the
    // caller gets the general dial message, and for the validation the cancellation shows only in
    // the log.
    EXPECT_TRUE(r.error().Is(net::ErrCanceled())) << r.error().message();
  }
}

// A resume may begin with an ordinary message. Reconnect then succeeds with an empty result and
// keeps the message, and Start hands it to its handler ahead of anything read later. Without that
// order the participant updates would arrive swapped or the first would be lost.
TEST_F(SignalClientTest, PendingFirstMessageOfAResumeReachesItsHandlerFirst) {
  LoopbackServer server;
  server.SetSessionScript([](WsSession& s) {
    pb::SignalResponse update;
    update.mutable_update()->add_participants()->set_sid("PA_first");
    s.SendBinary(Encode(update));
    pb::SignalResponse second;
    second.mutable_update()->add_participants()->set_sid("PA_second");
    s.SendBinary(Encode(second));
    (void)s.Read();
  });
  std::vector<std::string> seen;
  std::promise<void> two;
  client_->on_participant_update = [&](std::vector<Shared<pb::ParticipantInfo>> list) {
    seen.push_back(list.at(0)->sid());
    if (seen.size() == 2) two.set_value();
  };
  auto r = client_->Reconnect(server.URL("ws"), kToken, "PA_1", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  // No lock is needed for seen here: the worker that fills it starts on the next line.
  EXPECT_TRUE(seen.empty());
  client_->Start();
  two.get_future().wait();
  // Ends the worker before the test thread reads seen again.
  client_->Close();
  EXPECT_EQ(seen, (std::vector<std::string>{"PA_first", "PA_second"}));
}

TEST_F(SignalClientTest, DispatchesEveryVariant) {
  // The messages are encoded up front and sent in one go after the join. They wait in the
  // connection until Start lets the worker read them, so the order of calls must match the order
  // here.
  std::vector<std::string> sent;
  auto add = [&](const std::function<void(pb::SignalResponse&)>& fill) {
    pb::SignalResponse r;
    fill(r);
    sent.push_back(Encode(r));
  };
  add([](auto& r) { r.mutable_answer()->set_type("answer"), r.mutable_answer()->set_sdp("A"); });
  add([](auto& r) { r.mutable_offer()->set_type("offer"), r.mutable_offer()->set_sdp("O"); });
  // Bad candidate JSON does not suppress the callback. With "sdpMLineIndex":"bad" the candidate
  // "c1" is kept and the index is left unset; the text that is no JSON at all gives an empty
  // candidate. That second message sets no target, so it reports the enum's default, PUBLISHER.
  add([](auto& r) {
    r.mutable_trickle()->set_candidateinit(R"({"candidate":"c1","sdpMLineIndex":"bad"})");
    r.mutable_trickle()->set_target(pb::SUBSCRIBER);
  });
  add([](auto& r) { r.mutable_trickle()->set_candidateinit("{not json"); });
  add([](auto& r) { r.mutable_update()->add_participants()->set_sid("PA"); });
  add([](auto& r) { r.mutable_track_published()->set_cid("TR_c"); });
  add([](auto& r) { r.mutable_track_unpublished()->set_track_sid("TR_u"); });
  add([](auto& r) { r.mutable_leave()->set_reason(pb::ROOM_DELETED); });
  add([](auto& r) { r.mutable_mute()->set_sid("TR_m"), r.mutable_mute()->set_muted(true); });
  add([](auto& r) { r.mutable_speakers_changed()->add_speakers()->set_level(0.5f); });
  add([](auto& r) { r.mutable_room_update(); });  // no room inside
  add([](auto& r) { r.mutable_connection_quality()->add_updates()->set_score(4.5f); });
  add([](auto& r) { r.set_refresh_token("new-token"); });
  // Dropped variants.
  add([](auto& r) { r.mutable_join(); });
  add([](auto& r) { r.mutable_reconnect(); });
  add([](auto& r) { r.mutable_stream_state_update(); });
  add([](auto& r) { r.mutable_subscribed_quality_update(); });
  add([](auto& r) { r.mutable_subscription_permission_update(); });
  add([](auto& r) { r.set_pong(1); });
  add([](auto& r) { r.mutable_pong_resp(); });
  add([](auto& r) { r.mutable_subscription_response(); });
  add([](auto& r) { r.mutable_request_response(); });
  add([](auto& r) { r.mutable_track_subscribed(); });
  // No variant is set at all. This must be passed over quietly like the variants without a
  // handler, and must not end the worker.
  add([](auto&) {});
  sent.push_back(std::string("\x98\x06\x05", 3));  // only an unknown field

  LoopbackServer server;
  server.SetSessionScript([&](WsSession& s) {
    s.SendBinary(Encode(JoinMsg()));
    for (const auto& m : sent) s.SendBinary(m);
    // Sent after all the dropped messages, so its arrival shows that none of them stopped the
    // worker. It also covers text frames during normal reading.
    s.SendText(R"({"mute":{"sid":"TR_json","muted":false}})");
    s.Close(1000);
  });

  std::vector<std::string> calls;  // only touched on the worker thread until OnClose
  std::promise<void> closed;
  client_->on_answer = [&](SessionDescriptionInit sd) {
    calls.push_back("answer " + sd.sdp + (sd.type == SDPType::kAnswer ? " ok" : " bad"));
  };
  client_->on_offer = [&](SessionDescriptionInit sd) {
    calls.push_back("offer " + sd.sdp + (sd.type == SDPType::kOffer ? " ok" : " bad"));
  };
  client_->on_trickle = [&](ICECandidateInit c, pb::SignalTarget t) {
    calls.push_back("trickle [" + c.candidate + "] " + EnumName(t) +
                    (c.sdp_m_line_index ? " index" : " no-index"));
  };
  client_->on_participant_update = [&](std::vector<Shared<pb::ParticipantInfo>> l) {
    calls.push_back("update " + l.at(0)->sid());
  };
  client_->on_local_track_published = [&](Shared<pb::TrackPublishedResponse> r) {
    calls.push_back("published " + r->cid());
  };
  client_->on_local_track_unpublished = [&](Shared<pb::TrackUnpublishedResponse> r) {
    calls.push_back("unpublished " + r->track_sid());
  };
  client_->on_leave = [&](Shared<pb::LeaveRequest> l) {
    calls.push_back("leave " + EnumName(l->reason()));
  };
  client_->on_track_remote_muted = [&](Shared<pb::MuteTrackRequest> m) {
    calls.push_back("mute " + m->sid() + (m->muted() ? " on" : " off"));
  };
  client_->on_speakers_changed = [&](std::vector<Shared<pb::SpeakerInfo>> l) {
    calls.push_back("speakers " + std::to_string(l.at(0)->level()));
  };
  // The update carries no room, yet the handler must get a non-null, empty one. A null pointer
  // would be recorded as "?".
  client_->on_room_update = [&](Shared<pb::Room> r) {
    calls.push_back(std::string("room ") + (r && r->name().empty() ? "empty" : "?"));
  };
  client_->on_connection_quality = [&](std::vector<Shared<pb::ConnectionQualityInfo>> l) {
    calls.push_back("quality " + std::to_string(l.at(0)->score()));
  };
  client_->on_token_refresh = [&](std::string t) { calls.push_back("token " + t); };
  client_->on_close = [&] { closed.set_value(); };

  MustJoin(server);
  client_->Start();
  closed.get_future().wait();
  // The started flag is already down when on_close runs, so a handler may rely on it.
  EXPECT_FALSE(client_->IsStarted());
  // 14 calls: 13 from the encoded messages that have a handler, and one from the JSON mute. The
  // leave in the middle does not end the reading, since five later binary messages still arrive.
  // 0.5 and 4.5 are exact in binary floating point, so their printed digits are stable.
  const std::vector<std::string> want = {
      "answer A ok",
      "offer O ok",
      "trickle [c1] SUBSCRIBER no-index",
      "trickle [] PUBLISHER no-index",
      "update PA",
      "published TR_c",
      "unpublished TR_u",
      "leave ROOM_DELETED",
      "mute TR_m on",
      "speakers 0.500000",
      "room empty",
      "quality 4.500000",
      "token new-token",
      "mute TR_json off",
  };
  EXPECT_EQ(calls, want);
  EXPECT_EQ(log_->Find("error while reading from signal client"), nullptr);
}

// The worker reports its end through on_close whatever the reason, but logs only endings that
// IsIgnoredWebsocketError does not cover: here close code 1011 and a message that cannot be
// decoded.
TEST_F(SignalClientTest, HowTheReadWorkerEnds) {
  struct Case {
    const char* name;
    std::function<void(WsSession&)> end;
    bool logged;
  };
  const Case cases[] = {
      {"close 1000", [](WsSession& s) { s.Close(1000); }, false},
      {"close 1001", [](WsSession& s) { s.Close(1001); }, false},
      {"close without status", [](WsSession& s) { s.Close(0); }, false},
      {"close 1011", [](WsSession& s) { s.Close(1011); }, true},
      {"dropped TCP", [](WsSession& s) { s.Drop(); }, false},
      {"JSON with an unknown member",
       [](WsSession& s) {
         // The server keeps the connection open after this message, so the worker must end by
         // itself because of the decoding error.
         s.SendText(R"({"update":{"bogus":1}})");
         (void)s.Read();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new logger for each case. With a shared one, a line from "close 1011" would still be found
    // in the cases after it.
    auto log = std::make_shared<RecordingLogger>();
    client_->SetLogger(log);
    LoopbackServer server;
    server.SetSessionScript([&](WsSession& s) {
      s.SendBinary(Encode(JoinMsg()));
      c.end(s);
    });
    std::promise<void> closed;
    client_->on_close = [&] { closed.set_value(); };
    MustJoin(server);
    client_->Start();
    closed.get_future().wait();
    const Entry* e = log->Find("error while reading from signal client");
    EXPECT_EQ(e != nullptr, c.logged);
    if (e) {
      EXPECT_EQ(e->level, log::Level::kInfo);
      EXPECT_NE(e->line.find("\"err\"="), std::string::npos) << e->line;
    }
    // A send after the worker ended.
    EXPECT_EQ(client_->SendLeave().message(), "client is not connected");
    // The handler refers to this iteration's promise, which is about to be destroyed, so it is
    // removed before the next case joins.
    client_->on_close = nullptr;
  }
}

TEST_F(SignalClientTest, CloseCodeAppearsInTheLogLine) {
  LoopbackServer server;
  server.SetSessionScript([](WsSession& s) {
    s.SendBinary(Encode(JoinMsg()));
    s.Close(1011);
  });
  std::promise<void> closed;
  client_->on_close = [&] { closed.set_value(); };
  MustJoin(server);
  client_->Start();
  closed.get_future().wait();
  const Entry* e = log_->Find("error while reading from signal client");
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->line.find("1011"), std::string::npos) << e->line;
}

TEST_F(SignalClientTest, SendersWriteOneBinaryRequestEach) {
  LoopbackServer server;
  std::promise<std::vector<tavrin::testing::ServerMessage>> got;
  // Must equal the number of successful sends below, from SendOffer to
  // SendUpdateParticipantMetadata. The server reads exactly this many messages before it hands
  // them over.
  constexpr int kRequests = 9;
  server.SetSessionScript([&](WsSession& s) {
    s.SendBinary(Encode(JoinMsg()));
    std::vector<tavrin::testing::ServerMessage> msgs;
    // If the connection ends early the loop stops and the shorter list is handed over, so the size
    // check fails instead of the test waiting for ever.
    for (int i = 0; i < kRequests; ++i) {
      auto m = s.Read();
      if (!m) break;
      msgs.push_back(*m);
    }
    got.set_value(msgs);
    (void)s.Read();
  });
  EXPECT_EQ(client_->SendLeave().message(), "client is not connected");
  MustJoin(server);
  client_->Start();
  pb::SyncState sync;
  sync.add_track_sids_disabled("TR_x");
  pb::UpdateTrackSettings settings;
  settings.add_track_sids("TR_s");
  pb::UpdateParticipantMetadata meta;
  meta.set_name("n");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the send worked.
  // The order of these calls fixes the indexes of reqs below.
  ASSERT_FALSE(client_->SendOffer({SDPType::kOffer, "o"}));
  ASSERT_FALSE(client_->SendAnswer({SDPType::kAnswer, "a"}));
  ASSERT_FALSE(client_->SendICECandidate({"cand", "0", 0, {}}, pb::SUBSCRIBER));
  ASSERT_FALSE(client_->SendMuteTrack("TR_m", true));
  ASSERT_FALSE(client_->SendSyncState(sync));
  // Sending a leave does not close the connection: three more requests follow on it.
  ASSERT_FALSE(client_->SendLeave());
  ASSERT_FALSE(client_->SendLeaveWithReason(pb::CLIENT_INITIATED));
  ASSERT_FALSE(client_->SendUpdateTrackSettings(settings));
  ASSERT_FALSE(client_->SendUpdateParticipantMetadata(meta));
  pb::SignalRequest bad;
  // The byte 0xFF never occurs in UTF-8 text, so this string field cannot be encoded and the send
  // must return an error.
  bad.mutable_mute()->set_sid(std::string("\xff", 1));
  EXPECT_TRUE(client_->SendRequest(bad));  // encode error, nothing written

  auto msgs = got.get_future().get();
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kRequests));
  std::vector<pb::SignalRequest> reqs(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_FALSE(msgs[i].text);
    ASSERT_TRUE(reqs[i].ParseFromString(msgs[i].data));
  }
  EXPECT_EQ(reqs[0].offer().type(), "offer");
  EXPECT_EQ(reqs[1].answer().sdp(), "a");
  // The whole JSON text is compared, so key order counts. The sdpMLineIndex of 0 is written as a
  // number and not treated as absent, while the missing username fragment becomes null.
  EXPECT_EQ(reqs[2].trickle().candidateinit(),
            R"({"candidate":"cand","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_EQ(reqs[2].trickle().target(), pb::SUBSCRIBER);
  EXPECT_TRUE(reqs[3].mute().muted());
  EXPECT_EQ(reqs[4].sync_state().track_sids_disabled(0), "TR_x");
  EXPECT_TRUE(reqs[5].has_leave());
  // A leave without a reason is an empty submessage of 0 bytes. It must still be present, which is
  // why has_leave is checked separately from the size.
  EXPECT_EQ(reqs[5].leave().ByteSizeLong(), 0u);
  EXPECT_EQ(reqs[6].leave().reason(), pb::CLIENT_INITIATED);
  EXPECT_EQ(reqs[7].track_setting().track_sids(0), "TR_s");
  EXPECT_EQ(reqs[8].update_metadata().name(), "n");
}

// A server that stops reading: a request's write ends at its deadline and closes the
// connection; the leave has a short deadline of its own, also while another request's write is
// stuck and holds the write lock.
TEST(SignalClientStall, WritesToAServerThatStopsReadingEnd) {
  // 1 << 20 is 1,048,576 bytes, so each offer is 1 MiB and a few of them fill the socket buffers.
  const SessionDescriptionInit big_offer{SDPType::kOffer, std::string(1 << 20, 'v')};
  struct Case {
    const char* name;
    std::chrono::milliseconds write_timeout;
    bool leave_beside_a_stuck_offer;
  };
  // The two rows separate the deadlines. In the first the offer has 200 ms and must end by itself.
  // In the second it has an hour, so only the leave's own 200 ms can end anything within the
  // test's 60 s guard.
  const Case cases[] = {
      {"an offer's write", std::chrono::milliseconds(200), false},
      {"the leave", std::chrono::hours(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.SetSessionScript([released](WsSession& s) {
      s.SendBinary(Encode(JoinMsg()));
      // 90 s outlasts the 60 s guard below, so the server does not hang up first and turn a stuck
      // write into a closed connection.
      released.wait_for(std::chrono::seconds(90));  // reads nothing
    });
    SignalNetSettings settings;
    settings.proxy = "";
    settings.write_timeout = c.write_timeout;
    settings.leave_write_timeout = std::chrono::milliseconds(200);
    auto client = SignalClient::NewSignalClient(settings);
    client->SetLogger(std::make_shared<RecordingLogger>());
    // Start is not called in this test: the senders need a joined connection, not a running
    // worker.
    ASSERT_TRUE(client->Join(server.URL("ws"), kToken, {}).ok());

    // Offers until one fails: the server's buffers fill up after a few MiB.
    std::atomic<bool> offers_ended{false};
    auto offers = std::async(std::launch::async, [&]() -> Error {
      // Returned only if all 4096 offers, 4 GiB in total, went out. It matches neither expected
      // error, so the checks below fail in that case.
      Error err = Error("every offer went out");
      for (int i = 0; i < 4096; ++i) {
        if (Error e = client->SendOffer(big_offer)) {
          err = e;
          break;
        }
      }
      offers_ended = true;
      return err;
    });
    auto leaves = std::async(std::launch::async, [&]() -> Error {
      // The first case has no leave running beside the offers. Returning at once gives a future
      // that is ready, so both cases can share the waiting loop below.
      if (!c.leave_beside_a_stuck_offer) return Error();
      // Each leave ends within its short deadline; the first that finds the offer stuck fails.
      while (!offers_ended.load()) {
        if (Error err = client->SendLeave()) return err;
      }
      return Error("the offers ended first");
    });
    // Only a guard against hanging the suite: closing ends every write in any case.
    for (auto* f : {&leaves, &offers}) {
      if (f->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        client->Close();
        ADD_FAILURE() << "a write to a server that stopped reading never ended";
      }
    }
    // The errors show who closed the connection. In the second case the leave timed out and closed
    // it, so the leave reports the time-out and the stuck offer reports a local close. In the
    // first case the offer itself timed out.
    Error offer_err = offers.get();
    Error leave_err = leaves.get();
    if (c.leave_beside_a_stuck_offer) {
      EXPECT_TRUE(leave_err.Is(net::ErrWriteTimeout())) << leave_err.message();
      // The stuck offer ended with the connection the leave closed.
      EXPECT_TRUE(offer_err.Is(net::ErrClosedLocally())) << offer_err.message();
    } else {
      EXPECT_TRUE(offer_err.Is(net::ErrWriteTimeout())) << offer_err.message();
      // The connection is closed: the leave fails at once instead of waiting.
      EXPECT_TRUE(client->SendLeave().Is(net::ErrClosedLocally()));
    }
    // Lets the session script return now, so that it does not sit out the rest of its 90 s.
    release.set_value();
    client->Close();
  }
}

TEST_F(SignalClientTest, StartTwiceAndCloseFromOnClose) {
  LoopbackServer server;
  server.SetSessionScript([](WsSession& s) {
    s.SendBinary(Encode(JoinMsg()));
    (void)s.Read();
  });
  std::atomic<int> closes{0};
  client_->on_close = [&] {
    ++closes;
    // Close normally waits for the worker. Called from the worker itself it must not, or the
    // thread would wait for its own end.
    client_->Close();  // from the worker's own thread, after isStarted went down
  };
  MustJoin(server);
  client_->Start();
  // A second Start while the worker runs must not create another one; a second worker would bring
  // closes to 2.
  client_->Start();
  EXPECT_TRUE(client_->IsStarted());
  client_->Close();
  EXPECT_FALSE(client_->IsStarted());
  // Read directly after Close with no further waiting, so Close must not return before the worker
  // has run on_close.
  EXPECT_EQ(closes.load(), 1);
  client_->Close();
  EXPECT_EQ(closes.load(), 1);
}

// Without a worker nobody gives up the connection reference, so a later send reaches the closed
// connection and returns that connection's error. HowTheReadWorkerEnds shows the other outcome,
// "client is not connected", after a worker has ended.
TEST_F(SignalClientTest, CloseBeforeStartKeepsTheConnectionReference) {
  LoopbackServer server;
  server.SetSessionScript([](WsSession& s) {
    s.SendBinary(Encode(JoinMsg()));
    (void)s.Read();
  });
  MustJoin(server);
  client_->Close();
  Error err = client_->SendLeave();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message(), "client is not connected");
}

TEST_F(SignalClientTest, ANewJoinClosesTheOldConnectionAndWaitsForItsWorker) {
  LoopbackServer first;
  first.SetSessionScript([](WsSession& s) {
    s.SendBinary(Encode(JoinMsg("one")));
    (void)s.Read();
  });
  LoopbackServer second;
  second.SetSessionScript([](WsSession& s) {
    s.SendBinary(Encode(JoinMsg("two")));
    (void)s.Read();
  });
  std::atomic<int> closes{0};
  client_->on_close = [&] { ++closes; };
  MustJoin(first);
  client_->Start();
  // Called while the first worker is blocked in a read. Join has to close the old connection and
  // wait for that worker, so closes is already 1 when it returns. The new connection has no worker
  // until Start is called again.
  auto r = client_->Join(second.URL("ws"), kToken, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->room().name(), "two");
  EXPECT_EQ(closes.load(), 1);
  EXPECT_FALSE(client_->IsStarted());
  // Replacing the connection closes the old one locally, which counts as an ordinary ending, so
  // the old worker logs no read error.
  EXPECT_EQ(log_->Find("error while reading from signal client"), nullptr);
}

}  // namespace
}  // namespace tavrin::roomclient
