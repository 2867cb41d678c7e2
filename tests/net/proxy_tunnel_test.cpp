// WebSocket dials through an HTTP CONNECT proxy taken from the environment.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "net/websocket.h"
#include "tests/net/loopback_server.h"

namespace tavrin::net {
namespace {

using tavrin::testing::LoopbackListener;
using tavrin::testing::LoopbackServer;
using tavrin::testing::WsSession;

// A one-connection CONNECT proxy on loopback that records the request head and either refuses
// with `refuse_status` or tunnels bytes both ways.
class TunnelProxy {
 public:
  // Run uses mu_, head_ and open_, which are declared after thread_, so the thread starts only in
  // the body, when all members exist.
  explicit TunnelProxy(int refuse_status = 0) : refuse_status_(refuse_status) {
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting down the listener ends an Accept() that nobody connected to, and shutting down the
  // descriptors ends blocked reads. The lock is released before the join because Run takes it too.
  ~TunnelProxy() {
    listener_.Shutdown();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::string Head() {
    std::lock_guard<std::mutex> lock(mu_);
    return head_;
  }

 private:
  void Run() {
    int client = listener_.Accept();
    if (client < 0) return;
    std::string head;
    // Reading one byte at a time stops exactly at the blank line, so the first tunnelled bytes
    // stay in the socket for the pump.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
    {
      // Stored before any answer goes out, so a test whose dial has returned can rely on Head().
      std::lock_guard<std::mutex> lock(mu_);
      head_ = head;
      open_.push_back(client);
    }
    if (refuse_status_ != 0) {
      std::string res = "HTTP/1.1 " + std::to_string(refuse_status_) + " Nope\r\n\r\n";
      (void)!::write(client, res.data(), res.size());
      ::close(client);
      return;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    size_t colon = head.find(':');
    // Conversion stops at the first non-digit: "CONNECT localhost:40123 HTTP/1.1" gives 40123. The
    // host is not used, since the target is on loopback, and it must not contain a colon itself.
    int target_port = std::stoi(head.substr(colon + 1));
    int upstream = tavrin::testing::ConnectLoopback(static_cast<uint16_t>(target_port));
    if (upstream < 0) {
      ::close(client);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(upstream);
    }
    // Sent before either pump starts, so no byte from the target can precede the 200.
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok.data(), ok.size());
    // Copies until end of stream or a failed or short write, then closes only the sending side of
    // `to`. The receiver sees the end of the data while the opposite direction can still finish.
    auto pump = [](int from, int to) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(from, buf, sizeof buf)) > 0) {
        if (::write(to, buf, static_cast<size_t>(n)) != n) break;
      }
      ::shutdown(to, SHUT_WR);
    };
    // Each direction blocks on its own read, so one gets a second thread and the other runs here.
    std::thread up([&] { pump(client, upstream); });
    pump(upstream, client);
    up.join();
    // The list is emptied under the lock before the descriptors close, so the destructor cannot
    // shut down a number that has since been reused.
    std::lock_guard<std::mutex> lock(mu_);
    open_.clear();
    ::close(client);
    ::close(upstream);
  }

  int refuse_status_;
  LoopbackListener listener_{4};
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
  std::vector<int> open_;
};

// An environment with one variable set.
EnvLookup ProxyEnv(const std::string& name, const std::string& value) {
  // Name and value are captured by copy because the lookup outlives this call's arguments. The
  // comparison is case-sensitive.
  return [name, value](const char* n) -> std::optional<std::string> {
    if (name == n) return value;
    return std::nullopt;
  };
}

TEST(WebSocketProxy, TunnelsThroughConnectWithCredentials) {
  struct Case {
    const char* scheme;
    const char* proxy_variable;
    const char* host;
    bool tls;
  };
  // The TLS case dials "localhost" because SNI carries host names, not addresses.
  for (Case c : {Case{"ws", "http_proxy", "127.0.0.1", false},
                 Case{"wss", "https_proxy", "localhost", true}}) {
    SCOPED_TRACE(c.scheme);
    const auto& certs = tavrin::testing::SharedLoopbackCerts();
    std::unique_ptr<LoopbackServer> server =
        c.tls ? std::make_unique<LoopbackServer>(certs.good) : std::make_unique<LoopbackServer>();
    server->SetSessionScript([](WsSession& s) { s.SendText("through"); });
    TunnelProxy proxy;
    DialOptions o;
    o.env = ProxyEnv(c.proxy_variable, "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
    o.extra_root_certificates_pem = certs.ca.cert_pem();
    DialResult r = DialWebSocket(Context::Background(), server->URL(c.scheme, c.host) + "/rtc", o);
    ASSERT_FALSE(r.error) << r.error.message();
    auto m = r.conn->Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->data, "through");
    const std::string head = proxy.Head();
    // rfind with position 0 can match only at the start, so this tests that the request line is
    // the prefix of the head.
    EXPECT_EQ(head.rfind(std::string("CONNECT ") + c.host + ":" + std::to_string(server->port()) +
                             " HTTP/1.1\r\n",
                         0),
              0u)
        << head;
    // The credentials are the user:pw part of the proxy URL, which Basic authentication carries in
    // base64.
    EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos) << head;
    // Through the tunnel, TLS names the target, not the proxy.
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(server->Requests()[0].sni, c.tls ? "localhost" : "");
    r.conn->CloseNow();
  }
}

TEST(WebSocketProxy, RefusedTunnelFailsTheDial) {
  LoopbackServer server;
  TunnelProxy proxy(407);
  DialOptions o;
  // No scheme here, unlike the test above, so this also covers a bare host:port value.
  o.env = ProxyEnv("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  DialResult r = DialWebSocket(Context::Background(), server.URL("ws") + "/rtc", o);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.message().find("407"), std::string::npos) << r.error.message();
  // The 407 came from the proxy and not from the server, so it shows in the error text but not as
  // an HTTP status.
  EXPECT_EQ(r.http_status, 0);
  // A refusing proxy returns before connecting upstream, so the server saw nothing.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace tavrin::net
