// The sockets under the ICE agent. A Link sends datagrams to a transport address and hands what
// it receives to one handler on the agent's io_context thread:
//
//   UdpLink     one bound UDP socket (host candidates, server-reflexive queries, TURN over UDP)
//   StreamLink  one TCP or TLS connection, framed either as RFC 4571 (ICE-TCP) or by the STUN and
//               ChannelData headers themselves (TURN over TCP/TLS)
//
// SendParts may be called from any thread; everything else runs on the io_context thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include "common/mutex.h"

#include "common/error.h"

namespace tavrin::rtc::ice {

using Endpoint = boost::asio::ip::udp::endpoint;
using TcpEndpoint = boost::asio::ip::tcp::endpoint;

inline Endpoint ToUdp(const TcpEndpoint& ep) {
  return Endpoint(ep.address(), ep.port());
}
inline TcpEndpoint ToTcp(const Endpoint& ep) {
  return TcpEndpoint(ep.address(), ep.port());
}

class Link {
 public:
  // The bytes are valid only during the call; the span is mutable so that a handler may unwrap
  // a frame in place.
  using PacketHandler =
      std::function<void(Link* link, const Endpoint& from, std::span<uint8_t> data)>;
  using ClosedHandler = std::function<void(Link* link)>;

  virtual ~Link() = default;

  // Sends the concatenation of `parts` as one datagram (or one frame on a stream). Thread-safe,
  // never blocks, allocates nothing in the steady state. False when the packet was dropped.
  virtual bool SendParts(std::initializer_list<std::span<const uint8_t>> parts,
                         const Endpoint& to) = 0;
  bool SendTo(std::span<const uint8_t> data, const Endpoint& to) { return SendParts({data}, to); }

  // Stops receiving and closes the socket. io_context thread only; idempotent.
  virtual void Close() = 0;
  virtual bool closed() const = 0;
};

class UdpLink final : public Link, public std::enable_shared_from_this<UdpLink> {
 public:
  static Result<std::shared_ptr<UdpLink>> Open(boost::asio::io_context& io, const Endpoint& bind,
                                               PacketHandler handler);
  UdpLink(boost::asio::io_context& io, PacketHandler handler);

  bool SendParts(std::initializer_list<std::span<const uint8_t>> parts,
                 const Endpoint& to) override;
  void Close() override;
  bool closed() const override { return closed_; }
  const Endpoint& local() const { return local_; }

 private:
  void Receive();
  void Drain();
  boost::asio::ip::udp::socket socket_;
  int fd_ = -1;
  Endpoint local_;
  Endpoint from_;
  std::vector<uint8_t> buf_;
  PacketHandler handler_;
  std::atomic<bool> closed_{false};
};

enum class Framing { kRfc4571, kStunAndChannelData };

// Splits what a stream delivers into frames: RFC 4571 (a 16-bit length before each frame;
// ICE-TCP) or by the lengths in the STUN and ChannelData headers themselves (TURN over TCP and
// TLS, RFC 8656 section 12.5; STUN over TLS). Its buffer holds the longest legal frame of either
// kind, so a whole frame always fits.
class StreamFramer {
 public:
  explicit StreamFramer(Framing framing);

  // Where the next bytes from the stream go; never empty when Push returned true.
  std::span<uint8_t> Space() { return {rx_.data() + used_, rx_.size() - used_}; }
  // `n` bytes were written at the start of Space(). Hands each whole frame (without the RFC 4571
  // length) to `on_frame`, in order, until it returns false. Returns false when the stream is
  // not framed as it must be; nothing of it can be used any more.
  bool Push(size_t n, const std::function<bool(std::span<uint8_t> frame)>& on_frame);

 private:
  Framing framing_;
  std::vector<uint8_t> rx_;
  size_t used_ = 0;
};

class StreamLink : public Link {
 public:
  using ConnectedHandler = std::function<void(StreamLink* link, Error err)>;

  // A TCP connection from `bind` (port 0 = any) to `remote`; `tls` wraps it in TLS verified
  // against the default trust store plus `ca_file` (when not empty) and the name `host`.
  static std::shared_ptr<StreamLink> Connect(boost::asio::io_context& io, const Endpoint& bind,
                                             const Endpoint& remote, bool tls,
                                             const std::string& host, const std::string& ca_file,
                                             Framing framing, PacketHandler handler,
                                             ClosedHandler closed, ConnectedHandler connected);
  // An accepted TCP connection.
  static std::shared_ptr<StreamLink> Adopt(boost::asio::ip::tcp::socket socket, Framing framing,
                                           PacketHandler handler, ClosedHandler closed);

  const Endpoint& remote() const { return remote_; }
  bool connected() const { return connected_; }
  bool closed() const override { return closed_; }

 protected:
  StreamLink(Framing framing, PacketHandler handler, ClosedHandler closed)
      : framing_(framing),
        framer_(framing),
        handler_(std::move(handler)),
        closed_handler_(std::move(closed)) {}
  // -1 refused, 0 queued behind a write in flight, 1 queued and the caller starts the write.
  int Append(std::initializer_list<std::span<const uint8_t>> parts);
  void Deliver(size_t n);
  void Fail();

  Framing framing_;
  StreamFramer framer_;
  PacketHandler handler_;
  ClosedHandler closed_handler_;
  Endpoint remote_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  Mutex out_mu_;
  std::vector<uint8_t> pending_ GUARDED_BY(out_mu_);
  // Belongs to the write in flight (while writing_ is set): only Flush, which that write runs,
  // touches it, and async_write reads it without the lock.
  std::vector<uint8_t> inflight_;
  bool writing_ GUARDED_BY(out_mu_) = false;
};

}  // namespace tavrin::rtc::ice
