// A STUN server over TLS on 127.0.0.1 for the stuns: tests: it answers every Binding request
// with a fixed mapped address, as a server behind which the client sits behind a NAT would.
// Runs on a thread of its own until destroyed.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "rtc/ice/stun.h"

namespace tavrin::rtc::ice::testing {

class TlsStunServer {
 public:
  // Port 0 lets the system pick a free port, which the test then reads through port(). The
  // certificate and key are loaded before anything is accepted, and a file that cannot be used
  // throws here.
  TlsStunServer(const std::string& cert_file, const std::string& key_file, stun::Endpoint mapped)
      : ctx_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        mapped_(mapped) {
    ctx_.use_certificate_chain_file(cert_file);
    ctx_.use_private_key_file(key_file, boost::asio::ssl::context::pem);
    // Has to come before the thread starts: the pending accept is the work that keeps run() from
    // returning at once.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsStunServer() {
    // Makes run() return even with connections still open, so the join cannot wait for a client to
    // hang up.
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int answered() const { return answered_; }

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  // Each pending handler holds a shared_ptr to its session. When a handler returns without
  // starting another operation, the last reference goes and the connection closes with it.
  struct Session {
    explicit Session(Stream s) : stream(std::move(s)) {}
    Stream stream;
    std::array<uint8_t, 1024> buf{};
    std::vector<uint8_t> answer;
  };

  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec,
                                  boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<Session>(Stream(std::move(socket), ctx_));
      s->stream.async_handshake(Stream::server, [this, s](const boost::system::error_code& ec2) {
        if (!ec2) ReadHeader(s);
      });
      // The next accept is queued without waiting for the handshake, so a client that stalls does
      // not block others.
      Accept();
    });
  }

  void ReadHeader(const std::shared_ptr<Session>& s) {
    boost::asio::async_read(
        s->stream, boost::asio::buffer(s->buf.data(), stun::kHeaderSize),
        [this, s](const boost::system::error_code& ec, size_t) {
          if (ec) return;
          // The body length is big-endian in bytes 2 and 3. It is checked against the buffer
          // before the second read, which writes directly behind the header.
          const size_t body = (size_t{s->buf[2]} << 8) | s->buf[3];
          if (stun::kHeaderSize + body > s->buf.size()) return;
          boost::asio::async_read(
              s->stream, boost::asio::buffer(s->buf.data() + stun::kHeaderSize, body),
              [this, s, body](const boost::system::error_code& ec2, size_t) {
                if (ec2) return;
                auto req = stun::StunMessage::Parse(
                    std::span<const uint8_t>(s->buf.data(), stun::kHeaderSize + body));
                if (!req.ok() || req->cls() != stun::Class::kRequest) return;
                stun::StunBuilder b(stun::method::kBinding, stun::Class::kSuccess,
                                    req->transaction_id());
                b.AddXorAddress(stun::attr::kXorMappedAddress, mapped_).AddFingerprint();
                // Kept in the session because the write is asynchronous and its buffer must
                // outlive this handler.
                s->answer = b.Take();
                // Counted before the write, so a client that has its answer implies a counter that
                // includes it.
                ++answered_;
                boost::asio::async_write(s->stream, boost::asio::buffer(s->answer),
                                         [this, s](const boost::system::error_code& ec3, size_t) {
                                           if (!ec3) ReadHeader(s);  // until the client closes
                                         });
              });
        });
  }

  boost::asio::ssl::context ctx_;  // outlives the sessions that io_ still holds
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const stun::Endpoint mapped_;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace tavrin::rtc::ice::testing
