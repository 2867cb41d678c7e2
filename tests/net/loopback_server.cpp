/*
 * Runs scripted HTTP and WebSocket exchanges over blocking sockets, with one accepting thread and
 * one worker per connection. AcceptLoop hands each descriptor to Serve, which does the TLS
 * handshake if a context exists and passes the stream to ServeStream. That reads a single request,
 * records it, and either runs the session script over a WebSocket or writes one HTTP reply. The
 * handlers, request log, worker list, descriptor list and session count are shared between threads
 * under mu_. On destruction the descriptors still listed are shut down to unblock their workers,
 * which are then joined.
 */
#include "tests/net/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>

namespace tavrin::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Shutdown fails if the peer has already gone, so both calls take the error overload and neither
// throws.
void CloseTcp(tcp::socket& sock) {
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

template <typename Stream>
class Session final : public WsSession {
 public:
  // Beast runs this callback from inside a read on the stream, so a pong is stored only while a
  // read is in progress. The payload view lasts only for the call, hence the copy. The callback
  // holds `this`, so ws must not be read after the session is destroyed.
  explicit Session(websocket::stream<Stream>& ws) : ws_(ws) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        std::lock_guard<std::mutex> lock(mu_);
        pongs_.emplace_back(payload.data(), payload.size());
      }
    });
  }
  bool SendBinary(const std::string& data) override { return Send(true, data); }
  bool SendText(const std::string& data) override { return Send(false, data); }
  bool Ping(const std::string& payload) override {
    error_code ec;
    // ping_data holds at most 125 bytes, the protocol's limit for control frames; a longer payload
    // throws instead of returning false.
    ws_.ping(websocket::ping_data(payload), ec);
    return !ec;
  }
  int Close(int code) override {
    error_code ec;
    websocket::close_reason reason;
    if (code != 0) reason.code = static_cast<websocket::close_code>(code);
    ws_.close(reason, ec);
    if (ec) return -1;
    // reason() holds what the peer sent, so the result is the client's code and not the argument.
    return ws_.reason().code == websocket::close_code::none ? 0
                                                            : static_cast<int>(ws_.reason().code);
  }
  // Goes below the WebSocket and TLS layers, so the client sees TCP end with neither a close frame
  // nor a TLS close_notify.
  void Drop() override { CloseTcp(beast::get_lowest_layer(ws_)); }
  std::optional<ServerMessage> Read() override {
    beast::flat_buffer buf;
    error_code ec;
    // Joins all fragments of one message in buf; got_text() below then describes that same
    // message.
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return ServerMessage{ws_.got_text(), beast::buffers_to_string(buf.data())};
  }
  std::vector<std::string> Pongs() override {
    std::lock_guard<std::mutex> lock(mu_);
    return pongs_;
  }

 private:
  bool Send(bool binary, const std::string& data) {
    error_code ec;
    // The message type is a setting of the stream that lasts until changed, so it is set before
    // every write.
    ws_.binary(binary);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  websocket::stream<Stream>& ws_;
  std::mutex mu_;
  std::vector<std::string> pongs_;
};

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr = LoopbackAddress(0);
  // The destructor does not run when a constructor throws, so the descriptor has to be closed
  // here.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, backlog) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  ::close(fd_);
}

std::string LoopbackListener::URL(const std::string& scheme, const std::string& path,
                                  const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + path;
}

int LoopbackListener::Accept() {
  for (;;) {
    // A signal or a client that gave up while queued does not end accepting; any other error is
    // returned as -1.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
  }
}

// The descriptor stays open until the destructor, so its number cannot be reused while another
// thread is still inside accept4.
void LoopbackListener::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

// The port is read before the listener closes on return. Connections to it are refused only as
// long as nothing else binds it.
uint16_t UnusedLoopbackPort() {
  LoopbackListener bound;
  return bound.port();
}

// The caller owns the returned descriptor and must close it.
int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct LoopbackServer::Tls {
  ssl::context context{ssl::context::tls_server};
};

LoopbackServer::LoopbackServer() {
  // Started in the body because mu_ and the lists are declared after acceptor_; from the
  // initializer list the loop could use them before they exist.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::LoopbackServer(const ServerIdentity& identity) : tls_(std::make_unique<Tls>()) {
  // Loading comes before the thread starts: bad PEM throws while there is nothing to join, and
  // workers later use the context without a lock.
  tls_->context.use_certificate_chain(asio::buffer(identity.cert_pem));
  tls_->context.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the wake-up, so a connection accepted at this moment is closed by AcceptLoop.
  // Joining the acceptor next means no worker can be added after the list is taken.
  stopping_ = true;
  listener_.Shutdown();
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only shut down, not closed: this ends the worker's blocking read or write, and the worker
    // still closes its own socket.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, because workers need it in Forget and SessionDone. A script that waits on
  // something other than its socket holds up this join.
  for (auto& t : workers) t.join();
}

std::string LoopbackServer::URL(const std::string& scheme, const std::string& host) const {
  return listener_.URL(scheme, "", host);
}

// ServeStream copies the handlers once per request, so a change made through these setters affects
// only requests read afterwards.
void LoopbackServer::SetHttpHandler(HttpHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  http_ = std::move(h);
}
void LoopbackServer::SetUpgradePolicy(UpgradePolicy p) {
  std::lock_guard<std::mutex> lock(mu_);
  upgrade_ = std::move(p);
}
void LoopbackServer::SetSessionScript(SessionScript s) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(s);
}

std::vector<ServerRequest> LoopbackServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// The count runs from construction and never resets, so a second session needs n = 2. It includes
// upgrades whose handshake failed, but not refused ones.
void LoopbackServer::WaitSessionsDone(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return sessions_done_ >= n; });
}

void LoopbackServer::SessionDone() {
  std::lock_guard<std::mutex> lock(mu_);
  ++sessions_done_;
  cv_.notify_all();
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    int fd = listener_.Accept();
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The descriptor is listed before its worker starts and under the same lock, so Forget cannot
    // run before there is an entry to remove.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void LoopbackServer::Serve(int fd) {
  // Every operation is synchronous, so the context is never run. It is declared first because it
  // must outlive the sockets made from it.
  asio::io_context io;
  tcp::socket sock(io);
  error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (!tls_) {
    ServeStream(std::move(sock), fd, std::string());
  } else {
    ssl::stream<tcp::socket> stream(std::move(sock), tls_->context);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
      Forget(fd);
      CloseTcp(stream.next_layer());
    } else {
      // Null when the client sent no name. The text belongs to the SSL object, so ServeStream gets
      // a copy.
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      ServeStream(std::move(stream), fd, sni ? std::string(sni) : std::string());
    }
  }
}

// Called before the descriptor is closed, so that the destructor never shuts down a number that
// the system has handed out again.
void LoopbackServer::Forget(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

template <typename Stream>
void LoopbackServer::ServeStream(Stream stream, int fd, std::string sni) {
  error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(stream, buf, req, ec);
  if (ec) {
    Forget(fd);
    CloseTcp(beast::get_lowest_layer(stream));
    return;
  }
  ServerRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.authorization = std::string(req[http::field::authorization]);
  r.upgrade = websocket::is_upgrade(req);
  r.sni = std::move(sni);
  HttpHandler http_handler;
  UpgradePolicy policy;
  SessionScript script;
  {
    // The request is logged before any reply, so a client that has its answer will find it in
    // Requests(). The handlers are copied out and run without mu_, which lets them call the
    // server's own methods.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
    http_handler = http_;
    policy = upgrade_;
    script = script_;
  }

  auto reply = [&](const HttpReply& rep) {
    if (rep.cut_body) {
      // Written by hand because prepare_payload() would announce the true length. A body of "abc"
      // is announced as 103 bytes, and the connection closes after 3.
      std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(rep.status))) +
                         "\r\nContent-Length: " + std::to_string(rep.body.size() + 100) +
                         "\r\nConnection: close\r\n\r\n" + rep.body;
      asio::write(stream, asio::buffer(head), ec);
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(rep.status), 11};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = rep.body;
    // Derives Content-Length from the body, so it must follow the assignment.
    res.prepare_payload();
    http::write(stream, res, ec);
  };

  std::optional<HttpReply> refusal;
  // Without a policy, every upgrade is accepted.
  if (r.upgrade) refusal = policy ? policy(r) : std::nullopt;
  if (r.upgrade && !refusal) {
    // From here `stream` is moved from, so this branch closes through ws and returns before the
    // shared ending below.
    websocket::stream<Stream> ws(std::move(stream));
    ws.accept(req, ec);
    if (!ec) {
      Session<Stream> session(ws);
      if (script) script(session);
    }
    Forget(fd);
    CloseTcp(beast::get_lowest_layer(ws));
    // Comes last, so a test woken by WaitSessionsDone finds the connection already closed.
    SessionDone();
    return;
  }
  if (refusal) {
    reply(*refusal);
  } else {
    reply(http_handler ? http_handler(r) : HttpReply{404, "no handler"});
  }
  Forget(fd);
  CloseTcp(beast::get_lowest_layer(stream));
}

}  // namespace tavrin::testing
