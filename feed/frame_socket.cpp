/*
 * Opens a stream connection, over TCP or a Unix-domain socket, and writes encoded frames to it.
 * Connect hands "unix:" addresses to ConnectUnix and parses the rest itself; either way the
 * resulting object owns a non-blocking descriptor. Send depends on that: it writes until the
 * kernel has no more room, then waits in poll so that the stall time-out and the wake descriptor
 * can end the wait. Close sets fd_ to -1, and Send then fails before it touches a descriptor.
 */
#include "feed/frame_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::feed {
namespace {

Error SysError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

// poll takes its time-out as an int, so a longer duration is capped at 2^30 ms (about 12 days)
// instead of overflowing in the cast.
int PollMs(std::chrono::milliseconds t) {
  return static_cast<int>(std::min<int64_t>(t.count(), 1 << 30));
}

}  // namespace

Result<std::unique_ptr<FrameSocket>> FrameSocket::ConnectUnix(const std::string& address,
                                                              std::chrono::milliseconds timeout) {
  const std::string what = "connect to " + address;
  // Drops the five characters of "unix:"; Connect has checked that they are there.
  const std::string path = address.substr(5);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty()) return Error(what + ": no socket path");
  // An equal size is refused too, which keeps a terminating zero in the zeroed array: with Linux's
  // 108 bytes, the longest path is 107.
  if (path.size() >= sizeof sa.sun_path) {
    return Error(what + ": socket path longer than " + std::to_string(sizeof sa.sun_path - 1) +
                 " bytes");
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError(what, errno);
  // From here on sock owns fd, so each early return below closes it.
  std::unique_ptr<FrameSocket> sock(new FrameSocket(fd));
  // A Unix-domain connect completes at once, or waits while the listener's queue is full; the
  // send time-out bounds that wait (Linux applies SO_SNDTIMEO to it). Then the socket becomes
  // non-blocking like a TCP one.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  while ((r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa)) != 0 &&
         errno == EINTR) {
  }
  if (r != 0) {
    // This is how an expired send time-out shows up in connect, so it gets its own text.
    if (errno == EAGAIN || errno == EINPROGRESS) return Error(what + ": timed out");
    return SysError(what, errno);
  }
  // A zero time means no time-out: the connect limit must not outlive the connect.
  const timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return sock;
}

Result<std::unique_ptr<FrameSocket>> FrameSocket::Connect(const std::string& address,
                                                          std::chrono::milliseconds timeout) {
  if (address.rfind("unix:", 0) == 0) return ConnectUnix(address, timeout);
  const std::string what = "connect to " + address;
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:5000"
  // gives "[::1]" and "5000". The brackets come off below, since getaddrinfo expects a bare "::1".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return Error(what + ": not a host:port address");
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* info = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &info); rc != 0) {
    return Error(what + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(info, &::freeaddrinfo);

  const int fd = ::socket(info->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError(what, errno);
  std::unique_ptr<FrameSocket> sock(new FrameSocket(fd));
  if (::connect(fd, info->ai_addr, info->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return SysError(what, errno);
    // The socket becomes writable when the attempt ends, whether it succeeded or not; only
    // SO_ERROR, read below, tells which.
    pollfd p{fd, POLLOUT, 0};
    int r;
    while ((r = ::poll(&p, 1, PollMs(timeout))) < 0 && errno == EINTR) {
    }
    if (r == 0) return Error(what + ": timed out");
    if (r < 0) return SysError(what, errno);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return SysError(what, err);
  }
  // Frames are small and paced: each should leave at once.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

Error FrameSocket::Send(uint8_t type, std::span<const uint8_t> payload) {
  if (fd_ < 0) return Error("write frame: socket closed");
  const std::vector<uint8_t> frame = EncodeFrame(type, payload);
  size_t done = 0;
  // send may take only part of the frame, so done marks where the next attempt continues. The
  // stall time-out starts anew at each wait: a slow reader that keeps making room does not trip
  // it.
  while (done < frame.size()) {
    const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write frame", errno);
    // poll skips negative descriptors and reports no events for them, so a wake_fd_ of -1 needs no
    // special case.
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    const int r = ::poll(p, 2, PollMs(stall_timeout_));
    if (r == 0)
      return Error("write frame: the program has not read for " +
                   std::to_string(stall_timeout_.count()) + " ms");
    if (r < 0 && errno != EINTR) return SysError("write frame", errno);
    // A termination request wins even when the socket has room again. The frame may then be partly
    // written.
    if (r > 0 && p[1].revents != 0) return Error("write frame: stopped by a termination request");
  }
  return Error();
}

void FrameSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tavrin::feed
