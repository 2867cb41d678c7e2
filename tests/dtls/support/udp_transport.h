// A PacketTransport over a UDP socket bound to 127.0.0.1, for tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "rtc/base/callback_slot.h"
#include "rtc/base/packet_transport.h"

namespace tavrin::rtc::testing {

// Carries datagrams between two loopback sockets, with one receive thread per end. Pair sets both
// up in a fixed order: bind, so that each port is known, then connect, then start the threads.
// Send writes on the caller's thread, while incoming datagrams reach the receiver on the socket's
// own thread. The atomic stop flag ends that thread's loop and makes later sends fail.
class UdpTransport : public PacketTransport {
 public:
  // Binds an ephemeral port on 127.0.0.1; null on failure.
  static std::shared_ptr<UdpTransport> Bind() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int buf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // The port in addr is still 0, so the kernel picks a free one; getsockname writes it back for
    // the constructor.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::shared_ptr<UdpTransport>(new UdpTransport(fd, ntohs(addr.sin_port)));
  }

  static std::pair<std::shared_ptr<UdpTransport>, std::shared_ptr<UdpTransport>> Pair() {
    auto a = Bind();
    auto b = Bind();
    if (!a || !b) return {};
    a->Connect(b->port());
    b->Connect(a->port());
    a->Start();
    b->Start();
    return {a, b};
  }

  ~UdpTransport() override {
    // Joins the receive thread first, since it still uses the descriptor.
    Close();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }

  Error Send(std::span<const uint8_t> packet) override {
    if (stop_) return Error("udp transport closed");
    // With MSG_DONTWAIT a full send buffer gives an error instead of blocking the caller.
    if (::send(fd_, packet.data(), packet.size(), MSG_DONTWAIT) < 0) {
      return Error("udp send failed");
    }
    return Error();
  }

  void SetReceiver(Receiver receiver) override { receiver_.Set(std::move(receiver)); }

  void Close() {
    // The exchange lets only the first call go on to the join.
    if (stop_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
  }

 private:
  UdpTransport(int fd, uint16_t port) : fd_(fd), port_(port) {}

  void Connect(uint16_t peer_port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(peer_port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }

  void Start() {
    thread_ = std::thread([this] {
      uint8_t buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms timeout bounds how long an idle thread takes to notice stop_, and so how long
        // Close waits.
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) receiver_.Call(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      }
    });
  }

  const int fd_;
  const uint16_t port_;
  std::atomic<bool> stop_{false};
  CallbackSlot<std::span<const uint8_t>> receiver_;
  std::thread thread_;
};

}  // namespace tavrin::rtc::testing
