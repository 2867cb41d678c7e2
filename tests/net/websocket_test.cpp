/*
 * These tests run the WebSocket client against a scripted server on loopback. A test usually
 * installs a session script on the server, dials through MustDial, and then drives the returned
 * connection while the script plays the other end. Promises and futures carry results between the
 * script and the test body, and blocking client calls go on a thread of their own when the test
 * must act meanwhile. Dials that are meant to fail call DialWebSocket directly and inspect the
 * error and HTTP status. One test leaves sockets aside and checks how RunCatching treats
 * exceptions thrown by posted handlers.
 */
#include "net/websocket.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/io_loop.h"
#include "tests/net/loopback_server.h"

namespace tavrin::net {
namespace {

using tavrin::testing::HttpReply;
using tavrin::testing::LoopbackListener;
using tavrin::testing::LoopbackServer;
using tavrin::testing::WsSession;

DialOptions Direct() {
  DialOptions o;
  o.proxy = "";
  return o;
}

// A failed dial is recorded but does not stop the test, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The result may therefore be null, and callers assert on
// it before use.
std::shared_ptr<WebSocketConn> MustDial(LoopbackServer& server, DialOptions options = Direct()) {
  DialResult r = DialWebSocket(Context::Background(), server.URL("ws") + "/rtc?x=1", options);
  EXPECT_FALSE(r.error) << r.error.message();
  return r.conn;
}

TEST(WebSocket, DialsWithHeadersAndReadsMessagesWithTheirType) {
  LoopbackServer server;
  server.SetSessionScript([](WsSession& s) {
    // The length is given explicitly because the data starts with a NUL byte; without it the
    // string would be built as a C string and come out empty.
    s.SendBinary(std::string("\x00\x01\x02", 3));
    s.SendText("{\"a\":1}");
    // This read waits for the client's "hi", so the echo can only be sent after the client has
    // taken both earlier messages and written its own.
    auto m = s.Read();
    if (m) s.SendText("echo:" + m->data);
  });
  DialOptions options = Direct();
  options.headers = {{"Authorization", "Bearer tok"}};
  auto conn = MustDial(server, options);
  ASSERT_TRUE(conn);

  auto m1 = conn->Read();
  ASSERT_TRUE(m1.ok());
  EXPECT_EQ(m1->type, MessageType::kBinary);
  EXPECT_EQ(m1->data, std::string("\x00\x01\x02", 3));
  auto m2 = conn->Read();
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->type, MessageType::kText);
  EXPECT_EQ(m2->data, "{\"a\":1}");
  // Write returns an Error that converts to true on failure, so EXPECT_FALSE here means that the
  // write succeeded.
  EXPECT_FALSE(conn->Write(MessageType::kBinary, "hi"));
  auto m3 = conn->Read();
  ASSERT_TRUE(m3.ok());
  EXPECT_EQ(m3->data, "echo:hi");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/rtc?x=1");
  EXPECT_EQ(reqs[0].authorization, "Bearer tok");
}

TEST(WebSocket, RefusedUpgradeReportsTheStatus) {
  LoopbackServer server;
  server.SetUpgradePolicy([](const auto&) { return HttpReply{401, "no"}; });
  DialResult r = DialWebSocket(Context::Background(), server.URL("ws") + "/rtc", Direct());
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.conn);
  EXPECT_EQ(r.http_status, 401);
}

TEST(WebSocket, CloseFramesCarryTheirCodeAndAreEchoed) {
  struct Case {
    int code;
    bool normal;  // one of the sentinel codes
  };
  // Code 0 stands for a close frame without a status. The client reports that as 1005, the code
  // the WebSocket protocol reserves for "no status received", so the error text must contain
  // "close 1005"; for 1011 it must contain "close 1011".
  for (Case c : {Case{1000, true}, Case{1001, true}, Case{0, true}, Case{1011, false}}) {
    SCOPED_TRACE(c.code);
    LoopbackServer server;
    std::promise<int> echoed;
    // The script hands over what its Close call returned, and the test body waits for it on the
    // future after its own Read has reported the close.
    server.SetSessionScript([&](WsSession& s) { echoed.set_value(s.Close(c.code)); });
    auto conn = MustDial(server);
    ASSERT_TRUE(conn);
    auto r = conn->Read();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrCloseReceived())) << r.error().message();
    int want = c.code == 0 ? 1005 : c.code;
    EXPECT_NE(r.error().message().find("close " + std::to_string(want)), std::string::npos)
        << r.error().message();
    EXPECT_EQ(r.error().Is(ErrCloseCode(want)) && want != 1011, c.normal);
    // A close without a status has no code to repeat; the answer may carry 1000 instead.
    int got = echoed.get_future().get();
    if (c.code == 0) {
      EXPECT_TRUE(got == 0 || got == 1000) << got;
    } else {
      EXPECT_EQ(got, c.code);
    }
  }
}

TEST(WebSocket, PingIsAnsweredWithTheSamePayload) {
  LoopbackServer server;
  std::promise<std::vector<std::string>> pongs;
  server.SetSessionScript([&](WsSession& s) {
    s.Ping("p-1");
    // The pong is processed while reading; the client keeps sending until it has come.
    while (s.Pongs().empty() && s.Read()) {
    }
    // The pongs are handed over before "seen" goes out, so once the client has read "seen" the
    // future is already filled. The loop after it keeps taking leftover ticks until the connection
    // ends.
    pongs.set_value(s.Pongs());
    s.SendText("seen");
    while (s.Read()) {
    }
  });
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  // The read needs its own thread because it stays pending while this thread writes. Each 10 ms
  // wait that runs out sends one more tick, which lets the server's Read return and look for the
  // pong again.
  auto seen = std::async(std::launch::async, [&] { return conn->Read(); });
  while (seen.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    ASSERT_FALSE(conn->Write(MessageType::kText, "tick"));
  }
  auto got = pongs.get_future().get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "p-1");
  auto m = seen.get();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, "seen");
  conn->CloseNow();
}

TEST(WebSocket, DroppedConnectionEndsTheReadWithEOFOrReset) {
  LoopbackServer server;
  server.SetSessionScript([](WsSession& s) { s.Drop(); });
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  auto r = conn->Read();
  ASSERT_FALSE(r.ok());
  // Which of the two errors appears depends on how the TCP connection goes down, so both are
  // accepted.
  EXPECT_TRUE(r.error().Is(ErrEOF()) || r.error().Is(ErrConnectionReset())) << r.error().message();
}

TEST(WebSocket, CloseNowEndsABlockedReadAndLaterWrites) {
  LoopbackServer server;
  std::promise<void> release;
  auto released = release.get_future().share();
  server.SetSessionScript([released](WsSession& s) { (void)s.Read(); });
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  auto pending = std::async(std::launch::async, [&] { return conn->Read(); });
  // The other thread may or may not have entered Read by now. Both orders must give the same
  // result: a read that is cut off and a read that starts on a closed connection each report
  // ErrClosedLocally.
  conn->CloseNow();
  conn->CloseNow();  // idempotent
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrClosedLocally())) << r.error().message();
  EXPECT_TRUE(conn->Write(MessageType::kBinary, "x").Is(ErrClosedLocally()));
  release.set_value();
}

TEST(WebSocket, ReadDeadlineClosesTheConnection) {
  LoopbackServer server;
  server.SetSessionScript([](WsSession& s) { (void)s.Read(); });
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  auto r = conn->Read(Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrReadTimeout()));
  // The time-out is reported once, by the read that hit it. Later calls see a connection that this
  // side has closed, hence a different error.
  EXPECT_TRUE(conn->Write(MessageType::kBinary, "x").Is(ErrClosedLocally()));
}

// A peer that stops reading: once the socket buffers are full a write waits, and it ends at the
// connection's write time-out or at its own deadline, closing the connection.
TEST(WebSocket, WriteToAPeerThatStopsReadingEndsAtItsDeadline) {
  // One message is 1 MiB, and up to 4096 of them make 4 GiB, far more than socket buffers hold, so
  // some write has to wait.
  const std::string big(1 << 20, 'w');
  struct Case {
    const char* name;
    Clock::duration write_timeout;
    std::optional<Clock::duration> own_deadline;
  };
  // Each case leaves a single limit that can fire in time. In the second the connection's time-out
  // is an hour, so a time-out within the 60 second guard must come from the write's own 200 ms
  // deadline.
  const Case cases[] = {
      {"the connection's write time-out", std::chrono::milliseconds(200), std::nullopt},
      {"the write's own deadline", std::chrono::hours(1), std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The session stays open for longer than the 60 second guard below, so the peer going away
    // does not end the write first. If an assertion leaves the test early, destroying the promise
    // also makes this future ready and frees the script.
    server.SetSessionScript([released](WsSession&) {
      released.wait_for(std::chrono::seconds(90));  // reads nothing
    });
    DialOptions o = Direct();
    o.write_timeout = c.write_timeout;
    auto conn = MustDial(server, o);
    ASSERT_TRUE(conn);
    auto writes = std::async(std::launch::async, [&]() -> Error {
      for (int i = 0; i < 4096; ++i) {
        std::optional<Clock::time_point> deadline;
        // The deadline is computed afresh for each write, so the 200 ms bound one blocked write
        // and not the whole loop.
        if (c.own_deadline) deadline = Clock::now() + *c.own_deadline;
        if (Error err = conn->Write(MessageType::kBinary, big, deadline)) return err;
      }
      return Error("every write went out");
    });
    // Only a guard against hanging the suite: closing ends the write in any case.
    if (writes.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Without this close, the get() below would wait for as long as the write does.
      conn->CloseNow();
      ADD_FAILURE() << "the write never ended";
    }
    Error err = writes.get();
    EXPECT_TRUE(err.Is(ErrWriteTimeout())) << err.message();
    EXPECT_TRUE(conn->Write(MessageType::kBinary, "x").Is(ErrClosedLocally()));
    auto r = conn->Read();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrClosedLocally())) << r.error().message();
    release.set_value();
  }
}

// An exception that escapes a handler on an I/O thread is reported, and the loop goes on to run
// the handlers after it; the thread (and the process) lives.
TEST(IoLoop, ExceptionsFromHandlersAreReportedAndTheLoopGoesOn) {
  boost::asio::io_context io;
  std::vector<std::string> reported;
  int ran = 0;
  // The four handlers are queued before the loop starts and run in order on one thread. The first
  // throws a std::exception, whose what() text is reported; the third throws an int, which has no
  // text and is reported under a fixed message. The two between and after them bring `ran` to 2.
  boost::asio::post(io, [] { throw std::runtime_error("handler failed"); });
  boost::asio::post(io, [&] { ++ran; });
  boost::asio::post(io, [] { throw 7; });
  boost::asio::post(io, [&] { ++ran; });
  std::thread t(
      [&] { RunCatching(io, [&](const std::string& what) { reported.push_back(what); }); });
  // The loop returns by itself once no handlers are left. Joining first also makes it correct to
  // read `reported` and `ran` here without a lock.
  t.join();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(reported, (std::vector<std::string>{"handler failed", "an exception of unknown type"}));
}

TEST(WebSocket, DialIsBoundedByTimeoutDeadlineAndCancel) {
  LoopbackListener silent;  // never accepts: connections hang after the TCP handshake
  {
    DialOptions o = Direct();
    o.handshake_timeout = std::chrono::milliseconds(100);
    DialResult r = DialWebSocket(Context::Background(), silent.URL("ws", "/rtc"), o);
    EXPECT_TRUE(r.error.Is(ErrHandshakeTimeout())) << r.error.message();
  }
  {
    // Here the limit comes from the context and not from the options, and the error tells them
    // apart: ErrDeadlineExceeded instead of ErrHandshakeTimeout. With wss the dial is stuck in the
    // TLS handshake, which the silent peer never answers.
    auto ctx = Context::WithTimeout(std::chrono::milliseconds(100));
    DialResult r = DialWebSocket(ctx, silent.URL("wss", "/rtc"), Direct());
    EXPECT_TRUE(r.error.Is(ErrDeadlineExceeded())) << r.error.message();
  }
  {
    auto ctx = Context::Background();
    // Cancels from another thread about 50 ms in, while the dial is waiting for an answer.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ctx->Cancel();
    });
    DialResult r = DialWebSocket(ctx, silent.URL("ws", "/rtc"), Direct());
    canceller.join();
    EXPECT_TRUE(r.error.Is(ErrCanceled())) << r.error.message();
  }
  {
    auto ctx = Context::Background();
    // A context cancelled before the dial starts must give the same error as one cancelled
    // halfway.
    ctx->Cancel();
    DialResult r = DialWebSocket(ctx, silent.URL("ws", "/rtc"), Direct());
    EXPECT_TRUE(r.error.Is(ErrCanceled()));
  }
}

TEST(WebSocket, RejectsHeadersThatWouldSplitTheRequest) {
  LoopbackServer server;
  DialOptions o = Direct();
  // Sent as it stands, the CR LF would end the Authorization line and turn the rest of the value
  // into a header of its own.
  o.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  DialResult r = DialWebSocket(Context::Background(), server.URL("ws") + "/rtc", o);
  EXPECT_TRUE(r.error.Is(ErrInvalidHeader()));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(WebSocket, TlsRefusesAnUntrustedServer) {
  // A plain HTTP server cannot complete a TLS handshake; the dial must fail, not fall back.
  LoopbackServer server;
  DialResult r = DialWebSocket(Context::Background(), server.URL("wss") + "/rtc", Direct());
  EXPECT_TRUE(r.error);
  // A status of 0 shows that no HTTP answer was taken, unlike the refused upgrade above, which
  // reports 401.
  EXPECT_EQ(r.http_status, 0);
}

// One writer and one reader at once while the server pings between messages: control frames
// must never land inside a message being written.
TEST(WebSocket, ConcurrentWriterAndReaderWithPings) {
  constexpr int kMessages = 200;
  LoopbackServer server;
  std::promise<int> received;
  server.SetSessionScript([&](WsSession& s) {
    int n = 0;
    while (n < kMessages) {
      s.Ping(std::to_string(n));
      auto m = s.Read();
      // Message n is 1000 copies of one letter, 'a' for 0, 'z' for 25 and 'a' again for 26. A
      // stray control frame, a lost message or a swapped pair breaks the match, and the count then
      // stays below kMessages.
      if (!m || m->data != std::string(1000, static_cast<char>('a' + n % 26))) break;
      ++n;
    }
    s.SendText("done");
    received.set_value(n);
    while (s.Read()) {  // until the client closes, so that nothing unread resets the connection
    }
  });
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  // This single Read stays pending through all the pings, since only the final "done" completes
  // it; it runs beside the writes below.
  std::thread reader([&] {
    auto m = conn->Read();
    EXPECT_TRUE(m.ok());
    if (m.ok()) {
      EXPECT_EQ(m->data, "done");
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(
        conn->Write(MessageType::kBinary, std::string(1000, static_cast<char>('a' + i % 26))));
  }
  // The order matters: the server's count comes first, then the reader gets its "done", and only
  // then is the connection closed. Closing earlier could end the reader's Read with an error.
  EXPECT_EQ(received.get_future().get(), kMessages);
  reader.join();
  conn->CloseNow();
}

}  // namespace
}  // namespace tavrin::net
