// The frame socket: a TCP listener on a local address and the one connection it accepts.
#pragma once

#include <memory>
#include <string>

#include "bridge/pump.h"
#include "common/error.h"

namespace tavrin::bridge {

class TcpConnection : public Connection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {}
  ~TcpConnection() override { Close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  Result<size_t> Read(uint8_t* dst, size_t size) override;
  void Close() override;

 private:
  int fd_;
};

class TcpListener {
 public:
  // Listens on `addr` ("host:port"; an empty host means every interface, "[v6]:port" for IPv6,
  // port 0 lets the system choose). The error text is the system's.
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& addr);

  ~TcpListener() { Close(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The address actually bound, host:port ("[::1]:port" for IPv6).
  const std::string& LocalAddress() const { return local_; }
  int fd() const { return fd_; }

  struct Accepted {
    std::unique_ptr<TcpConnection> conn;
    std::string remote;
  };
  // Waits for and accepts one connection.
  Result<Accepted> Accept();
  void Close();

 private:
  TcpListener(int fd, std::string local) : fd_(fd), local_(std::move(local)) {}
  int fd_;
  std::string local_;
};

// host:port of a socket address, with brackets around an IPv6 host.
std::string FormatAddress(const void* sockaddr, unsigned len);

}  // namespace tavrin::bridge
