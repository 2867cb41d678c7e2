/*
 * Runs HttpGet and the proxy helpers against servers on the loopback interface, checking both what
 * the client returns and the bytes it sent. A ScriptedServer accepts a connection on its own
 * thread, records the request head, then lets a script answer; the test compares the result and
 * afterwards reads the recorded heads. The tests separate a failed call from a response whose body
 * was lost: once a status has arrived, a broken or oversized body is reported in body_error, while
 * a time-out, deadline or cancellation still fails the whole call. ProxyEnvironment changes
 * variables of the whole process, so tests using it cannot overlap with others in the same
 * process.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/proxy.h"
#include "net/url.h"
#include "tests/net/loopback_server.h"

namespace tavrin::net {
namespace {

using tavrin::testing::HttpReply;
using tavrin::testing::LoopbackListener;
using tavrin::testing::LoopbackServer;
using tavrin::testing::SharedLoopbackCerts;

TEST(HttpGet, StatusReasonBodyAndHeaders) {
  struct Case {
    int status;
    const char* body;
    const char* status_text;
  };
  // An HTTP error status is still a successful call: 401, 404 and 503 must come back with r.ok()
  // true, and the caller judges r->status. The 404 case also covers an empty body.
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
  // The body ends early here, yet the 401 must survive. A caller can then still tell a rejected
  // token from a network failure.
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
    // The three blocks stop the same silent request in three ways: by the option's time-out, by
    // Cancel() and by the context's deadline. Each must give its own error, so that callers can
    // tell them apart.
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
    // The join comes before the ASSERT because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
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
  // The CRLF would end the Authorization line and start a second Host header, so a value
  // containing it has to be refused and not written out.
  bad_header.headers = {{"Authorization", "Bearer x\r\nHost: elsewhere"}};
  struct Case {
    std::string url;
    HttpGetOptions options;
  };
  // The first three fail on the URL: a space in the scheme, a scheme that is not HTTP, and no
  // host. The last URL is valid, so only its header can cause the error.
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
  // The bad header must be caught before anything is sent; an error raised after writing the
  // request would leave an entry here.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpGet, TransportFailureIsAnError) {
  const uint16_t port = tavrin::testing::UnusedLoopbackPort();
  auto r = HttpGet(Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/", {});
  ASSERT_FALSE(r.ok());
  // A refused connection must not look like a request that could not be built, since only the
  // latter is the caller's mistake.
  EXPECT_FALSE(r.error().Is(ErrBadRequest()));
}

// A loopback server on 127.0.0.1 or ::1 that reads each request head and hands the connection to a
// script, which writes whatever bytes the test needs. Connections are served one after another.
// Destruction shuts every socket down and joins the thread.
class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedServer&, int fd, const std::string& head)>;

  // Throws std::runtime_error if it cannot listen, for example on a machine without ::1; the IPv6
  // test relies on this to skip itself.
  explicit ScriptedServer(Script script, bool ipv6 = false) : script_(std::move(script)) {
    listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then writes
    // the chosen port back into the same storage.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // The destructor does not run when a constructor throws, so the socket has to be closed
      // here.
      if (listen_fd_ >= 0) ::close(listen_fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // Started last, because Run() uses listen_fd_ at once and may hand this object to a script
    // that reads the other members.
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting down the listener makes the blocked accept4 fail, and shutting down the open
  // connections wakes a script waiting in read or poll. Only after the join is the listener
  // closed, so the thread never calls accept4 on a descriptor number that has been released.
  ~ScriptedServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, as the server thread may be appending meanwhile.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }
  // Lets the destructor unblock a script that waits on another socket of its own.
  void Track(int fd) {
    // The descriptor then belongs to the list: Run() closes it once the script returns, so a
    // script must not close it itself.
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(fd);
  }

  // Loops because send may accept only part of the bytes. MSG_NOSIGNAL turns writing to a closed
  // peer into an error return, where SIGPIPE would kill the test process. Errors end the sending
  // silently, since some clients are expected to hang up early.
  static void Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Waits until the peer closes or the server shuts down.
  static void Hold(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  // Scripts: answer with `bytes`, then close or hold the connection open.
  static Script Reply(std::string bytes, bool hold = false) {
    // Captures by value because the script outlives this call. Without `hold` the script returns
    // at once and Run() closes the connection, which the client sees as the end of the stream.
    // With `hold` the client must find the end of the response from its framing, or it would wait
    // for a close that does not come.
    return [bytes, hold](ScriptedServer&, int fd, const std::string&) {
      Send(fd, bytes);
      if (hold) Hold(fd);
    };
  }

 private:
  // Serves one connection at a time: accept, record the head, run the script, close. A script that
  // holds its connection delays the next one until the client closes.
  void Run() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a connection aborted before it was accepted is no reason to stop.
        // Other errors, including the one caused by the destructor's shutdown, end the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Track(fd);
      std::string head;
      // Reads byte by byte so that nothing after the blank line is consumed: what follows stays in
      // the socket for the script, as Tunnel() needs. If the client closes early, the partial head
      // is still recorded.
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
      {
        // Recorded before the script answers, so a test that has received its response is sure to
        // find the head in Heads().
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      // Runs without the lock: scripts call Track(), which takes the same non-recursive mutex, and
      // the destructor needs it to interrupt them.
      script_(*this, fd, head);
      // Closing and clearing under one lock keeps the destructor from shutting down a descriptor
      // number that has already been closed and perhaps reused.
      std::lock_guard<std::mutex> lock(mu_);
      for (int open : open_) ::close(open);
      open_.clear();
    }
  }

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // Guards heads_ and open_, which the server thread shares with the test's thread.
  std::mutex mu_;
  // One entry per accepted connection, in order, so its size also shows whether the client
  // connected more than once.
  std::vector<std::string> heads_;
  // The accepted connection plus any sockets its script tracked; emptied after each script.
  std::vector<int> open_;
};

// A CONNECT proxy script: refuses with `refuse_status`, or tunnels to the requested loopback port.
ScriptedServer::Script Tunnel(int refuse_status = 0) {
  return [refuse_status](ScriptedServer& server, int client, const std::string& head) {
    if (refuse_status != 0 || head.rfind("CONNECT ", 0) != 0) {
      ScriptedServer::Send(client, "HTTP/1.1 " + std::to_string(refuse_status) + " Nope\r\n\r\n");
      return;
    }
    // Takes the port after the first colon of the target and ignores the host. For "CONNECT
    // localhost:4433 HTTP/1.1" the search starts at index 8, finds the colon at 17, and stoi reads
    // 4433 and stops at the space. The host must therefore contain no colon of its own.
    const size_t colon = head.find(':', head.find(' ') + 1);
    const int upstream =
        tavrin::testing::ConnectLoopback(static_cast<uint16_t>(std::stoi(head.substr(colon + 1))));
    if (upstream < 0) return;
    // Tracked so that Run() closes it afterwards and the destructor can end the poll below, which
    // has no time-out.
    server.Track(upstream);
    ScriptedServer::Send(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[4096];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Any event leads to the read, including a hang-up or error without POLLIN. The read then
        // returns 0 or less, and the tunnel ends for both directions.
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        // With two entries, 1 - i is the other side: bytes from the client (0) go to upstream (1)
        // and the reverse.
        ScriptedServer::Send(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  };
}

// Sets proxy variables for one test and restores the process environment afterwards.
class ProxyEnvironment {
 public:
  // Clears all six names first, so settings of the machine running the tests cannot change the
  // route. `vars` should use only these names, as others would not be undone.
  explicit ProxyEnvironment(const std::map<std::string, std::string>& vars) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      // Copies the value into a std::string before unsetenv, which may invalidate the pointer from
      // getenv. A variable that was set but empty is saved too.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Unsets before restoring; otherwise a variable that the test set but that did not exist before
  // would stay behind.
  ~ProxyEnvironment() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ProxyTunnel, ConnectRequestAndReply) {
  struct RequestCase {
    const char* target;
    const char* proxy;
    const char* head;
  };
  // The path is dropped and the port is always written out, 443 being the default for https and
  // wss. IPv6 hosts keep their brackets. The user name is percent-decoded before encoding: u%40x
  // becomes u@x, and Base64 of "u@x:p" is dUB4OnA=.
  const RequestCase requests[] = {
      {"https://media.example.test/x", "http://127.0.0.1:3128",
       "CONNECT media.example.test:443 HTTP/1.1\r\nHost: media.example.test:443\r\n\r\n"},
      {"wss://[::1]/rtc", "http://u%40x:p@127.0.0.1:3128",
       "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
       "Proxy-Authorization: Basic dUB4OnA=\r\n\r\n"},
      {"ws://[::1]:7880/rtc", "http://127.0.0.1:3128",
       "CONNECT [::1]:7880 HTTP/1.1\r\nHost: [::1]:7880\r\n\r\n"},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.target);
    auto target = ParseURL(c.target);
    auto proxy = ParseURL(c.proxy);
    ASSERT_TRUE(target.ok() && proxy.ok());
    EXPECT_EQ(ConnectRequestHead(*target, *proxy), c.head);
  }

  struct ReplyCase {
    const char* reply;
    const char* error;  // empty: the tunnel is open
  };
  // A missing reason phrase is accepted, but the version must be HTTP/1.x and the status exactly
  // three digits, so 20 and 2000 are both malformed. The error for a bare 502 ends in a space
  // because the empty reason is still appended.
  const ReplyCase replies[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "proxy refused the tunnel: 407 Proxy Authentication Required"},
      {"HTTP/1.1 502\r\n\r\n", "proxy refused the tunnel: 502 "},
      {"HTTP/1.1 20 OK\r\n\r\n", "proxy: malformed reply"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "proxy: malformed reply"},
      {"HTTP/2 200\r\n\r\n", "proxy: malformed reply"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "proxy: malformed reply"},
      {"", "proxy: malformed reply"},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(CheckConnectReply(c.reply).message(), c.error);
  }
}

TEST(HttpGet, ResponseFramingAndStatusLines) {
  struct Case {
    const char* name;
    std::string reply;
    bool hold;  // keep the connection open after the reply
    int status;
    const char* status_text;
    const char* body;
    const char* body_error;  // nullptr: none; else a text it contains
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // `hold` is true where the client must stop by itself: at the announced length, at the last
  // chunk, at once after 204, or on an oversized announcement. The cap is 64 MiB = 67108864 bytes;
  // 67108865 and the hexadecimal chunk size 4000001 are both one byte more. As the server sends
  // only a byte or two and then waits, the refusal must come from the announced size alone.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 200, "200 OK", "hello",
       nullptr},
      {"delimited by close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", false, 200,
       "200 OK", "hello world", nullptr},
      {"HTTP/1.0 delimited by close", "HTTP/1.0 200 OK\r\n\r\nold", false, 200, "200 OK", "old",
       nullptr},
      {"chunked", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, 200, "200 OK",
       "hello world", nullptr},
      {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 3\r\n\r\nnah", true, 404,
       "404 Not Found", "nah", nullptr},
      {"empty reason phrase", "HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n", true, 503,
       "503 Service Unavailable", "", nullptr},
      {"own reason phrase", "HTTP/1.1 401 Token Expired\r\nContent-Length: 0\r\n\r\n", true, 401,
       "401 Token Expired", "", nullptr},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", true,
       201, "201 Created", "ok", nullptr},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, "204 No Content", "", nullptr},
      {"chunked body broken off", chunked + "5\r\nhel", false, 200, "200 OK", "hel",
       "reading body"},
      {"announced length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nx",
       true, 200, "200 OK", "", "too large"},
      {"chunk over the cap", chunked + "4000001\r\nxx", true, 200, "200 OK", "", "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(ScriptedServer::Reply(c.reply, c.hold));
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    HttpGetOptions o;
    o.headers = {{"Authorization", "Bearer t0k"}};
    auto r = HttpGet(Context::Background(), "http://" + authority + "/settings?x=1", o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text, c.status_text);
    if (c.body_error == nullptr) {
      EXPECT_FALSE(r->body_error) << r->body_error.message();
      EXPECT_EQ(r->body, c.body);
    } else {
      EXPECT_TRUE(Contains(r->body_error.message(), c.body_error)) << r->body_error.message();
      // What was received must be a prefix of the expected text. For "hel" both "h" and "hel"
      // pass, because the amount delivered before the failure is not fixed; where "" is expected,
      // the body must be empty.
      EXPECT_TRUE(std::string(c.body).rfind(r->body, 0) == 0) << r->body;
    }
    auto heads = server.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("GET /settings?x=1 HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_TRUE(Contains(heads[0], "\r\nHost: " + authority + "\r\n")) << heads[0];
    EXPECT_TRUE(Contains(heads[0], "\r\nUser-Agent: tavrin-publisher\r\n")) << heads[0];
    EXPECT_TRUE(Contains(heads[0], "\r\nAuthorization: Bearer t0k\r\n")) << heads[0];
  }
}

TEST(HttpGet, BodyDelimitedByCloseStopsAtTheCap) {
  constexpr size_t kCap = 64u << 20;
  // With neither a length nor chunks there is no announcement to refuse, so the client has to
  // count what it receives. The loop runs for `sent` from 0 to 64 MiB inclusive, which makes 65
  // blocks of 1 MiB, one more than the cap. Once the client hangs up, the remaining sends simply
  // fail.
  ScriptedServer server([](ScriptedServer&, int fd, const std::string&) {
    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\n\r\n");
    const std::string block(1 << 20, 'b');
    for (size_t sent = 0; sent <= kCap; sent += block.size()) ScriptedServer::Send(fd, block);
  });
  auto r = HttpGet(Context::Background(), "http://127.0.0.1:" + std::to_string(server.port()), {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(Contains(r->body_error.message(), "too large")) << r->body_error.message();
  EXPECT_LE(r->body.size(), kCap);
}

TEST(HttpGet, FailuresBeforeTheStatusAreErrors) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // In each case the connection closes before a valid head is complete, or the head cannot be
  // parsed. There is no status to report, so the call itself fails, with a message naming the
  // method and URL.
  const Case cases[] = {
      {"nothing", ""},
      {"not HTTP", "hello there\r\n\r\n"},
      {"bad status code", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"head broken off", "HTTP/1.1 200 OK\r\nContent-Le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(ScriptedServer::Reply(c.reply));
    auto r = HttpGet(Context::Background(),
                     "http://127.0.0.1:" + std::to_string(server.port()) + "/p", {});
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().Is(ErrBadRequest())) << r.error().message();
    EXPECT_TRUE(Contains(r.error().message(), "http: GET http://127.0.0.1:"))
        << r.error().message();
  }
}

// Headers and part of the body arrive, then the server stalls: the time-out, the context's deadline
// and Cancel() each end the request with their own error, not with a response.
TEST(HttpGet, StallInTheBodyEndsWithTheRequest) {
  // The promise is passed by pointer, so it must outlive the server's thread: each block declares
  // `sent` before `server`, and the server is destroyed first. set_value may be called only once,
  // so such a server can take a single request.
  auto stall = [](std::promise<void>* sent) {
    return [sent](ScriptedServer&, int fd, const std::string&) {
      ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      sent->set_value();
      ScriptedServer::Hold(fd);
    };
  };
  {
    std::promise<void> sent;
    ScriptedServer server(stall(&sent));
    HttpGetOptions o;
    o.timeout = std::chrono::milliseconds(100);
    auto r = HttpGet(Context::Background(), "http://127.0.0.1:" + std::to_string(server.port()), o);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrHttpTimeout())) << r.error().message();
  }
  {
    std::promise<void> sent;
    ScriptedServer server(stall(&sent));
    auto r = HttpGet(Context::WithTimeout(std::chrono::milliseconds(100)),
                     "http://127.0.0.1:" + std::to_string(server.port()), {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().message();
  }
  {
    std::promise<void> sent;
    auto sent_future = sent.get_future();
    ScriptedServer server(stall(&sent));
    auto ctx = Context::Background();
    std::thread canceller([ctx, &sent_future] {
      // Waits for the server to have sent the head and partial body, so the cancellation does not
      // depend on a guessed delay.
      sent_future.wait();
      ctx->Cancel();
    });
    auto r = HttpGet(ctx, "http://127.0.0.1:" + std::to_string(server.port()), {});
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().message();
  }
}

// A listener whose accept queue is full drops new connection requests, so the connect hangs.
TEST(HttpGet, CancelWhileConnecting) {
  // On Linux a backlog of 0 still leaves room for one pending connection. `queued` takes that
  // place, so the request's own connect gets no answer.
  LoopbackListener full(0);
  const int queued = tavrin::testing::ConnectLoopback(full.port());
  ASSERT_GE(queued, 0);
  auto ctx = Context::Background();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  auto r = HttpGet(ctx, full.URL("http", "/x"), {});
  canceller.join();
  ::close(queued);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().message();
}

TEST(HttpGet, PlainHttpProxyFromTheEnvironment) {
  // The two servers differ only in their bodies, so r->body shows which route was taken. Both hold
  // their connections and serve one at a time, so the client must close after each request for the
  // next case to be served.
  ScriptedServer origin(
      ScriptedServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect", true));
  ScriptedServer proxy(
      ScriptedServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied", true));
  const std::string proxy_url = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
  const std::string origin_authority = "127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool proxied;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy_url}}, true},
      {"upper-case HTTP_PROXY is ignored", {{"HTTP_PROXY", proxy_url}}, false},
      {"https_proxy is for https", {{"https_proxy", proxy_url}}, false},
      {"no_proxy names the host",
       {{"http_proxy", proxy_url}, {"no_proxy", "example.test,127.0.0.1"}},
       false},
      {"NO_PROXY with another host",
       {{"http_proxy", proxy_url}, {"NO_PROXY", "example.test"}},
       true},
  };
  // The proxy's heads pile up over the cases, so the expected count grows only in proxied ones: 1
  // after the first case and 2 after the last.
  size_t proxy_requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment env(c.vars);
    auto r = HttpGet(Context::Background(), "http://" + origin_authority + "/rtc/validate?t=1", {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, c.proxied ? "proxied" : "direct");
    if (!c.proxied) continue;
    auto heads = proxy.Heads();
    ASSERT_EQ(heads.size(), ++proxy_requests);
    const std::string& head = heads.back();
    // A plain HTTP proxy gets the whole URL in the request line, whereas a direct request carries
    // only the path and query.
    EXPECT_EQ(head.rfind("GET http://" + origin_authority + "/rtc/validate?t=1 HTTP/1.1\r\n", 0),
              0u)
        << head;
    EXPECT_TRUE(Contains(head, "\r\nHost: " + origin_authority + "\r\n")) << head;
    EXPECT_TRUE(Contains(head, "\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n")) << head;
  }
}

TEST(HttpGet, HttpsThroughAConnectTunnel) {
  const auto& certs = SharedLoopbackCerts();
  LoopbackServer origin(certs.good);
  origin.SetHttpHandler([](const auto&) { return HttpReply{200, "tunnelled"}; });
  ScriptedServer proxy(Tunnel());
  ProxyEnvironment env(
      {{"HTTPS_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port())}});
  HttpGetOptions o;
  o.headers = {{"Authorization", "Bearer t0k"}};
  // Lets the client verify the origin's certificate, which is signed by the test's own authority.
  o.extra_root_certificates_pem = certs.ca.cert_pem();
  auto r =
      HttpGet(Context::Background(), origin.URL("https", "localhost") + "/settings/regions", o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "tunnelled");
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string authority = "localhost:" + std::to_string(origin.port());
  EXPECT_EQ(heads[0].rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_TRUE(Contains(heads[0], "\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n")) << heads[0];
  // The token travels only inside the tunnel.
  EXPECT_FALSE(Contains(heads[0], "t0k"));
  auto reqs = origin.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/settings/regions");
  // The name and token seen by the origin show that the TLS session runs from the client to the
  // origin, with the proxy only relaying bytes.
  EXPECT_EQ(reqs[0].sni, "localhost");
  EXPECT_EQ(reqs[0].authorization, "Bearer t0k");
}

// Through a refusing proxy nothing resolves the target, so these URLs never leave the machine.
TEST(HttpGet, DefaultPortsAndRefusedTunnel) {
  // The same 502 has two meanings. For plain HTTP the proxy's answer is the response, so the call
  // succeeds with that status; for https no tunnel exists and the target never answered, so the
  // call fails.
  ScriptedServer proxy([](ScriptedServer& server, int fd, const std::string& head) {
    if (head.rfind("CONNECT ", 0) == 0) return Tunnel(502)(server, fd, head);
    ScriptedServer::Send(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.port());
  ProxyEnvironment env({{"http_proxy", proxy_url}, {"https_proxy", proxy_url}});
  {
    auto r = HttpGet(Context::Background(), "http://media.example.test/rtc/validate", {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status_text, "502 Bad Gateway");
  }
  {
    auto r = HttpGet(Context::Background(), "https://media.example.test/settings/regions", {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Contains(r.error().message(), "proxy refused the tunnel: 502"))
        << r.error().message();
  }
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("GET http://media.example.test/rtc/validate HTTP/1.1\r\n", 0), 0u)
      << heads[0];
  // Port 80 is left out of Host for http, while CONNECT must name its port even when it is the
  // default 443.
  EXPECT_TRUE(Contains(heads[0], "\r\nHost: media.example.test\r\n")) << heads[0];
  EXPECT_EQ(heads[1].rfind("CONNECT media.example.test:443 HTTP/1.1\r\n", 0), 0u) << heads[1];
}

TEST(HttpGet, Ipv6Literal) {
  // A pointer, so that construction can be tried inside the block while the server lives on after
  // it.
  std::unique_ptr<ScriptedServer> server;
  try {
    server = std::make_unique<ScriptedServer>(
        ScriptedServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6", true), true);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  // The brackets separate the address's colons from the one before the port, and the Host header
  // must keep them.
  const std::string authority = "[::1]:" + std::to_string(server->port());
  auto r = HttpGet(Context::Background(), "http://" + authority + "/x", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "v6");
  auto heads = server->Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(Contains(heads[0], "\r\nHost: " + authority + "\r\n")) << heads[0];
}

}  // namespace
}  // namespace tavrin::net
