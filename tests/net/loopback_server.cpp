#include "tests/net/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace tavrin::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class Session final : public WsSession {
 public:
  explicit Session(websocket::stream<tcp::socket>& ws) : ws_(ws) {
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
    ws_.ping(websocket::ping_data(payload), ec);
    return !ec;
  }
  int Close(int code) override {
    error_code ec;
    websocket::close_reason reason;
    if (code != 0) reason.code = static_cast<websocket::close_code>(code);
    ws_.close(reason, ec);
    if (ec) return -1;
    return ws_.reason().code == websocket::close_code::none ? 0
                                                            : static_cast<int>(ws_.reason().code);
  }
  void Drop() override {
    error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  std::optional<ServerMessage> Read() override {
    beast::flat_buffer buf;
    error_code ec;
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
    ws_.binary(binary);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  websocket::stream<tcp::socket>& ws_;
  std::mutex mu_;
  std::vector<std::string> pongs_;
};

}  // namespace

LoopbackServer::LoopbackServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string LoopbackServer::URL(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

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

void LoopbackServer::WaitSessionsDone(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return sessions_done_ >= n; });
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void LoopbackServer::Serve(int fd) {
  asio::io_context io;
  tcp::socket sock(io);
  error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  };

  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(sock, buf, req, ec);
  if (ec) {
    forget();
    return;
  }
  ServerRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.authorization = std::string(req[http::field::authorization]);
  r.upgrade = websocket::is_upgrade(req);
  HttpHandler http_handler;
  UpgradePolicy policy;
  SessionScript script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
    http_handler = http_;
    policy = upgrade_;
    script = script_;
  }

  auto reply = [&](const HttpReply& rep) {
    if (rep.cut_body) {
      std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(rep.status))) +
                         "\r\nContent-Length: " + std::to_string(rep.body.size() + 100) +
                         "\r\nConnection: close\r\n\r\n" + rep.body;
      asio::write(sock, asio::buffer(head), ec);
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(rep.status), 11};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = rep.body;
    res.prepare_payload();
    http::write(sock, res, ec);
  };

  if (r.upgrade) {
    std::optional<HttpReply> refusal = policy ? policy(r) : std::nullopt;
    if (refusal) {
      reply(*refusal);
    } else {
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept(req, ec);
      if (!ec) {
        Session session(ws);
        if (script) script(session);
      }
      forget();
      error_code ignored;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      ws.next_layer().close(ignored);
      std::lock_guard<std::mutex> lock(mu_);
      ++sessions_done_;
      cv_.notify_all();
      return;
    }
  } else {
    reply(http_handler ? http_handler(r) : HttpReply{404, "no handler"});
  }
  forget();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace tavrin::testing
