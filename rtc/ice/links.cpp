/*
 * Carries packets over UDP sockets and over TCP or TLS streams behind one interface. A UDP link
 * sends straight from the calling thread, while a stream link queues bytes under a mutex and lets
 * a single chain of asynchronous writes empty the queue. Stream input runs from the read loop
 * through the framer to the packet handler, one whole frame at a time. Pending operations hold a
 * shared pointer to their link, so it outlives them, and closed_ tells late completions to stop. A
 * stream accepts sends only after Begin, which follows a successful connect and, for TLS, the
 * handshake.
 */
#include "rtc/ice/links.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#include "common/byte_order.h"
#include "rtc/ice/stun.h"

namespace tavrin::rtc::ice {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Larger than any UDP payload over IPv4 (65507 bytes), so such a datagram is not cut short on
// receipt.
constexpr size_t kMaxDatagram = 65536;
// Limits what waits in pending_ on one stream; bytes already moved to inflight_ are not counted.
constexpr size_t kMaxPendingBytes = 1 << 20;
}  // namespace

// ---------------------------------------------------------------------------------------------
// UdpLink

UdpLink::UdpLink(asio::io_context& io, PacketHandler handler)
    : socket_(io), buf_(kMaxDatagram), handler_(std::move(handler)) {}

// Each step runs only if the ones before it succeeded, so ec keeps the first error. Receive uses
// shared_from_this and so has to be called here, once the shared pointer exists, and not in the
// constructor.
Result<std::shared_ptr<UdpLink>> UdpLink::Open(asio::io_context& io, const Endpoint& bind,
                                               PacketHandler handler) {
  auto link = std::make_shared<UdpLink>(io, std::move(handler));
  error_code ec;
  link->socket_.open(bind.protocol(), ec);
  // Has to come before bind. It keeps IPv4 traffic off the IPv6 socket, so an IPv4 socket can hold
  // the same port beside it.
  if (!ec && bind.address().is_v6()) link->socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) link->socket_.bind(bind, ec);
  // Read back because a bind to port 0 lets the kernel choose the port.
  if (!ec) link->local_ = link->socket_.local_endpoint(ec);
  if (!ec) link->socket_.non_blocking(true, ec);
  if (ec) return Error("could not open UDP socket: " + ec.message());
  link->fd_ = link->socket_.native_handle();
  link->Receive();
  return link;
}

// Waits for readability, then drains what is queued with non-blocking reads: under load one
// wake-up serves many datagrams.
void UdpLink::Receive() {
  // The waiting lambda owns a reference to the link, so an open link keeps itself alive until
  // Close cancels the wait.
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) {
                       if (self->closed_ || ec == asio::error::operation_aborted) return;
                       if (!ec) self->Drain();
                       if (!self->closed_) self->Receive();
                     });
}

void UdpLink::Drain() {
  // The limit of 256 reads lets other work on the loop run during a flood; what is left keeps the
  // socket readable, so the next wait completes at once. closed_ is tested on each round because
  // the handler may close the link.
  for (int i = 0; i < 256 && !closed_; ++i) {
    // recvfrom takes the room available in len and returns the real address size there, so len
    // must be set anew for each read.
    socklen_t len = static_cast<socklen_t>(from_.capacity());
    const ssize_t n = ::recvfrom(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT, from_.data(), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // drained (or a reported ICMP error, which is consumed by the read)
    }
    from_.resize(len);
    // An empty datagram is skipped without ending the drain. The next read overwrites buf_, so the
    // handler must copy what it wants to keep.
    if (n > 0) handler_(this, from_, std::span<uint8_t>(buf_.data(), static_cast<size_t>(n)));
  }
}

// Gathers up to four parts into one datagram without copying them together; a fifth part makes it
// return false before anything is sent.
bool UdpLink::SendParts(std::initializer_list<std::span<const uint8_t>> parts, const Endpoint& to) {
  if (closed_) return false;
  iovec iov[4];
  size_t n = 0;
  for (const auto& p : parts) {
    if (n == 4) return false;
    iov[n].iov_base = const_cast<uint8_t*>(p.data());
    iov[n].iov_len = p.size();
    ++n;
  }
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  // With MSG_DONTWAIT a full socket buffer drops the packet and gives false. True means only that
  // the kernel took it.
  return ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

void UdpLink::Close() {
  if (closed_.exchange(true)) return;
  error_code ec;
  socket_.close(ec);
}

// ---------------------------------------------------------------------------------------------
// StreamLink

int StreamLink::Append(std::initializer_list<std::span<const uint8_t>> parts) {
  // A frame is queued whole or refused whole, since a partial one would leave the peer unable to
  // find the next frame.
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  // The length prefix has 16 bits: 65535 still fits, but 65536 would be written as 0.
  if (framing_ == Framing::kRfc4571 && total > 0xFFFF) return -1;
  MutexLock lock(out_mu_);
  // The 2 bytes for a prefix are counted in either framing, which keeps the test simple.
  if (closed_ || !connected_ || pending_.size() + total + 2 > kMaxPendingBytes) return -1;
  if (framing_ == Framing::kRfc4571) {
    // Prefix and parts go in under one lock, so frames from different threads can't mix. A total
    // of 300 is written as 01 2C.
    AppendBe16(pending_, static_cast<uint16_t>(total));
  }
  for (const auto& p : parts) pending_.insert(pending_.end(), p.begin(), p.end());
  // The running write chain will find these bytes when it next calls Flush. Starting a second
  // write would let two async_write operations interleave on the stream.
  if (writing_) return 0;
  writing_ = true;
  return 1;  // the caller starts the write
}

StreamFramer::StreamFramer(Framing framing) : framing_(framing), rx_(stun::kMaxStreamFrame) {}

// Walks the buffer with pos, handing out views into it, and moves the unfinished tail to the front
// only after the loop. With 00 03 a b c 00 buffered, the frame "abc" is delivered, pos becomes 5,
// and the last byte stays as the first half of the next length.
bool StreamFramer::Push(size_t n, const std::function<bool(std::span<uint8_t>)>& on_frame) {
  used_ += std::min(n, rx_.size() - used_);
  size_t pos = 0;
  bool ok = true;
  for (;;) {
    std::span<uint8_t> avail(rx_.data() + pos, used_ - pos);
    size_t frame = 0, skip = 0;
    if (framing_ == Framing::kRfc4571) {
      if (avail.size() < 2) break;
      frame = GetBe16(avail.data());
      skip = 2;
    } else {
      // A negative size means the bytes can't be a frame and ends the stream; zero means the
      // header isn't complete yet.
      const long size = stun::FrameSizeOnStream(avail);
      if (size < 0) {
        ok = false;
        break;
      }
      if (size == 0) break;
      frame = static_cast<size_t>(size);
    }
    if (avail.size() < skip + frame) break;
    // Advanced before the callback, so a frame counts as consumed even if on_frame returns false.
    // An empty RFC 4571 frame is passed over without a call.
    pos += skip + frame;
    if (frame > 0 && !on_frame(avail.subspan(skip, frame))) break;
  }
  if (!ok) {
    // Frames ahead of the bad one have already been delivered; only the rest is thrown away.
    used_ = 0;
    return false;
  }
  if (pos > 0) {
    std::memmove(rx_.data(), rx_.data() + pos, used_ - pos);
    used_ -= pos;
  }
  return true;
}

// Stops handing out frames once the handler has closed the link, even if more whole frames are
// buffered. Only a framing error leads to Fail.
void StreamLink::Deliver(size_t n) {
  const bool framed = framer_.Push(n, [this](std::span<uint8_t> frame) {
    handler_(this, remote_, frame);
    return !closed_;
  });
  if (!framed) Fail();
}

// Closes first, so the handler already sees closed() as true and a further Fail does nothing. A
// plain Close by the owner doesn't call the handler.
void StreamLink::Fail() {
  if (closed_) return;
  Close();
  if (closed_handler_) closed_handler_(this);
}

namespace {

// One implementation serves both stream types, because a TCP socket and an SSL stream offer the
// same read and write calls and lowest_layer() reaches the TCP socket in either.
template <typename Stream>
class StreamLinkImpl final : public StreamLink,
                             public std::enable_shared_from_this<StreamLinkImpl<Stream>> {
 public:
  template <typename... Args>
  StreamLinkImpl(Framing framing, PacketHandler handler, ClosedHandler closed,
                 std::shared_ptr<asio::ssl::context> ctx, Args&&... args)
      : StreamLink(framing, std::move(handler), std::move(closed)),
        ctx_(std::move(ctx)),
        stream_(std::forward<Args>(args)...) {}

  auto& Socket() { return stream_.lowest_layer(); }
  Stream& stream() { return stream_; }

  void Begin(const Endpoint& remote) {
    remote_ = remote;
    // Set after remote_, because from here on Append accepts packets from other threads.
    connected_ = true;
    Read();
  }

  bool SendParts(std::initializer_list<std::span<const uint8_t>> parts, const Endpoint&) override {
    const int r = Append(parts);
    if (r < 0) return false;
    if (r == 0) return true;
    // The write is started on the stream's executor, not on the calling thread, because reads use
    // the same stream object there. True means queued, not sent.
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Flush(); });
    return true;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    error_code ec;
    // Works on the TCP socket directly, so pending reads and writes end with an error and no TLS
    // shutdown exchange is awaited.
    Socket().cancel(ec);
    Socket().close(ec);
  }

 private:
  void Flush() {
    {
      MutexLock lock(out_mu_);
      if (closed_ || pending_.empty()) {
        // Cleared under the same lock as the emptiness test. Otherwise a sender could queue bytes
        // in between, see writing_ still set, and leave them with no write to carry them.
        writing_ = false;
        return;
      }
      // The two buffers trade places and keep their capacity, so steady traffic needs no new
      // allocation. Frames queued during a write leave together in the next one.
      inflight_.clear();
      std::swap(inflight_, pending_);
    }
    asio::async_write(stream_, asio::buffer(inflight_),
                      [self = this->shared_from_this()](const error_code& ec, size_t) {
                        if (ec) {
                          {
                            // The lock is released before Fail, whose closed handler may call
                            // SendParts and so need the same mutex.
                            MutexLock lock(self->out_mu_);
                            self->writing_ = false;
                          }
                          self->Fail();
                          return;
                        }
                        self->Flush();
                      });
  }

  void Read() {
    const std::span<uint8_t> space = framer_.Space();
    // A read into an empty buffer would complete with zero bytes and make the loop spin without
    // progress.
    if (space.empty()) {
      Fail();
      return;
    }
    stream_.async_read_some(asio::buffer(space.data(), space.size()),
                            [self = this->shared_from_this()](const error_code& ec, size_t n) {
                              if (self->closed_) return;
                              // The peer's orderly end of stream also arrives here as an error, so
                              // it too reaches the closed handler.
                              if (ec) {
                                self->Fail();
                                return;
                              }
                              self->Deliver(n);
                              if (!self->closed_) self->Read();
                            });
  }

  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream that uses it
  Stream stream_;
};

using TcpImpl = StreamLinkImpl<asio::ip::tcp::socket>;
using TlsImpl = StreamLinkImpl<asio::ssl::stream<asio::ip::tcp::socket>>;

// Opens the socket, binds it if asked, and connects, reporting through `then` in each case.
template <typename Impl>
void OpenAndConnect(const std::shared_ptr<Impl>& link, const Endpoint& bind, const Endpoint& remote,
                    std::function<void(const std::shared_ptr<Impl>&, error_code)> then) {
  auto& s = link->Socket();
  error_code ec;
  const TcpEndpoint local = ToTcp(bind);
  s.open(local.protocol(), ec);
  // With no port and no address given, the kernel picks both at connect time.
  if (!ec && (bind.port() != 0 || !bind.address().is_unspecified())) s.bind(local, ec);
  if (ec) {
    // Posted, not called directly, so that `then` can't run before Connect has returned the link
    // to its caller.
    asio::post(s.get_executor(), [link, then, ec] { then(link, ec); });
    return;
  }
  s.async_connect(ToTcp(remote), [link, then](const error_code& ec2) { then(link, ec2); });
}

}  // namespace

// Returns the link at once, before it is connected; sends are refused until then. `connected` is
// called once with the outcome, or not at all if the link was closed in the meantime.
std::shared_ptr<StreamLink> StreamLink::Connect(asio::io_context& io, const Endpoint& bind,
                                                const Endpoint& remote, bool tls,
                                                const std::string& host, const std::string& ca_file,
                                                Framing framing, PacketHandler handler,
                                                ClosedHandler closed, ConnectedHandler connected) {
  if (!tls) {
    auto link =
        std::make_shared<TcpImpl>(framing, std::move(handler), std::move(closed), nullptr, io);
    OpenAndConnect<TcpImpl>(link, bind, remote,
                            [remote, connected](const std::shared_ptr<TcpImpl>& l, error_code ec) {
                              if (l->closed()) return;
                              if (ec) {
                                // Close and not Fail, so a failed connect is reported through
                                // `connected` alone and not through the closed handler as well.
                                l->Close();
                                connected(l.get(), Error("TCP connect failed: " + ec.message()));
                                return;
                              }
                              error_code ignored;
                              // Turns off Nagle's algorithm, which could hold small packets back;
                              // a failure here is harmless to the connection and ignored.
                              l->Socket().set_option(asio::ip::tcp::no_delay(true), ignored);
                              // Begin comes before the callback so that `connected` can already
                              // send.
                              l->Begin(remote);
                              connected(l.get(), Error());
                            });
    return link;
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!ca_file.empty()) ctx->load_verify_file(ca_file, ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // verify_peer checks the certificate chain, and this callback adds the match against host. Both
  // are set before the stream is made, because a new SSL object takes its verification settings
  // from the context.
  ctx->set_verify_callback(asio::ssl::host_name_verification(host));
  auto& ctx_ref = *ctx;
  auto link =
      std::make_shared<TlsImpl>(framing, std::move(handler), std::move(closed), ctx, io, ctx_ref);
  // Server name indication only for names, not for address literals.
  error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  if (addr_ec) SSL_set_tlsext_host_name(link->stream().native_handle(), host.c_str());
  OpenAndConnect<TlsImpl>(
      link, bind, remote, [remote, connected](const std::shared_ptr<TlsImpl>& l, error_code ec2) {
        if (l->closed()) return;
        if (ec2) {
          l->Close();
          connected(l.get(), Error("TCP connect failed: " + ec2.message()));
          return;
        }
        error_code ignored;
        l->Socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        // Begin waits for the handshake, so connected_ stays false and no packet can be queued
        // before encryption is up. A rejected certificate ends here as a handshake error.
        l->stream().async_handshake(
            asio::ssl::stream_base::client, [l, remote, connected](const error_code& ec3) {
              if (l->closed()) return;
              if (ec3) {
                l->Close();
                connected(l.get(), Error("TLS handshake failed: " + ec3.message()));
                return;
              }
              l->Begin(remote);
              connected(l.get(), Error());
            });
      });
  return link;
}

std::shared_ptr<StreamLink> StreamLink::Adopt(asio::ip::tcp::socket socket, Framing framing,
                                              PacketHandler handler, ClosedHandler closed) {
  error_code ec;
  // Has to be read before the socket is moved into the link. It fails if the peer has already
  // gone.
  const TcpEndpoint remote = socket.remote_endpoint(ec);
  auto link = std::make_shared<TcpImpl>(framing, std::move(handler), std::move(closed), nullptr,
                                        std::move(socket));
  if (ec) {
    // The caller gets a closed link, not null, and no handler is called, so it must check
    // closed().
    link->Close();
    return link;
  }
  error_code ignored;
  link->Socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  link->Begin(ToUdp(remote));
  return link;
}

}  // namespace tavrin::rtc::ice
