// The frame socket: a listener on a local TCP address or a Unix-domain socket path, and the one
// connection it accepts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bridge/pump.h"
#include "common/error.h"

namespace tavrin::bridge {

// A connected stream socket (TCP or Unix-domain).
class StreamConnection : public Connection {
 public:
  explicit StreamConnection(int fd) : fd_(fd) {}
  ~StreamConnection() override { Close(); }
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  Result<size_t> Read(uint8_t* dst, size_t size) override;
  void Close() override;

 private:
  int fd_;
};

inline constexpr char kUnixAddressPrefix[] = "unix:";

class FrameListener {
 public:
  // Listens on `addr`:
  // - "host:port" for TCP: an empty host means every interface, "[v6]:port" for IPv6, port 0
  //   lets the system choose;
  // - "unix:/path/to/socket" for a Unix-domain stream socket that only this user can connect
  //   to (mode 0600). A stale socket file at the path (one that nobody listens on) is replaced;
  //   any other file there, or a socket that is in use, is an error.
  // The error text is the system's, or names what is wrong with the address.
  static Result<std::unique_ptr<FrameListener>> Listen(const std::string& addr);

  // Closes the listener; a Unix-domain listener also removes its socket file.
  ~FrameListener() { Close(); }
  FrameListener(const FrameListener&) = delete;
  FrameListener& operator=(const FrameListener&) = delete;

  // The address actually bound: host:port ("[::1]:port" for IPv6), or "unix:" and the path.
  const std::string& LocalAddress() const { return local_; }
  int fd() const { return fd_; }

  struct Accepted {
    std::unique_ptr<StreamConnection> conn;
    std::string remote;  // host:port, or for a Unix-domain peer its process and user ids
  };
  // Waits for and accepts one connection.
  Result<Accepted> Accept();
  // Idempotent. A Unix-domain listener removes its socket file, unless something else has
  // replaced it meanwhile.
  void Close();

 private:
  struct UnixFile {
    std::string path;
    unsigned long device = 0;  // identify the socket file this listener made
    unsigned long inode = 0;
  };
  FrameListener(int fd, std::string local) : fd_(fd), local_(std::move(local)) {}
  static Result<std::unique_ptr<FrameListener>> ListenTcp(const std::string& addr);
  static Result<std::unique_ptr<FrameListener>> ListenUnix(const std::string& path);

  int fd_;
  std::string local_;
  std::optional<UnixFile> unix_file_;
};

// host:port of a socket address, with brackets around an IPv6 host. For a Unix-domain peer,
// whose address is empty, the process and user ids of the peer connected on `fd`.
std::string FormatAddress(const void* sockaddr, unsigned len, int fd = -1);

}  // namespace tavrin::bridge
