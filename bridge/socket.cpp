#include "bridge/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::bridge {
namespace {

Error SysError(const char* op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err));
}

// Splits "host:port" or "[host]:port".
Error SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  const auto fail = [&addr](const char* why) { return Error("address " + addr + ": " + why); };
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (!addr.empty() && addr[0] == '[') {
    const size_t close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 != colon)
      return fail(close + 1 == addr.size() ? "missing port in address"
                                           : "unexpected ']' in address");
    *host = addr.substr(1, close - 1);
  } else {
    *host = addr.substr(0, colon);
    if (host->find(':') != std::string::npos) return fail("too many colons in address");
    if (host->find('[') != std::string::npos || host->find(']') != std::string::npos) {
      return fail("unexpected '[' in address");
    }
  }
  *port = addr.substr(colon + 1);
  return Error();
}

}  // namespace

std::string FormatAddress(const void* sa, unsigned len) {
  char host[INET6_ADDRSTRLEN] = {0};
  const auto* base = static_cast<const sockaddr*>(sa);
  if (base->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (base->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in4 = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
  }
  return "unknown address";
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& addr) {
  std::string host, port;
  if (Error err = SplitHostPort(addr, &host, &port)) return err;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    if (gai == EAI_SERVICE || gai == EAI_NONAME) {
      if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
        return Error("lookup port " + port + ": invalid port");
      }
    }
    return Error("lookup " + host + ": " + gai_strerror(gai));
  }
  // Prefer IPv4 when a name resolves to both, as "localhost" usually does.
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // With no host, listen on every interface of both families when the system allows it.
  if (host.empty()) {
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        pick = ai;
        break;
      }
    }
  }
  const int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    const int e = errno;
    freeaddrinfo(found);
    return SysError("socket", e);
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    const int e = errno;
    freeaddrinfo(found);
    ::close(fd);
    return SysError("bind", e);
  }
  freeaddrinfo(found);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("listen", e);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("getsockname", e);
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, FormatAddress(&local, len)));
}

Result<TcpListener::Accepted> TcpListener::Accept() {
  if (fd_ < 0) return SysError("accept", EBADF);
  for (;;) {
    sockaddr_storage remote{};
    socklen_t len = sizeof remote;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&remote), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return SysError("accept", errno);
    }
    return Accepted{std::make_unique<TcpConnection>(fd), FormatAddress(&remote, len)};
  }
}

void TcpListener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<size_t> TcpConnection::Read(uint8_t* dst, size_t size) {
  if (fd_ < 0) return Error(std::strerror(EBADF));
  for (;;) {
    const ssize_t n = ::read(fd_, dst, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Error(std::strerror(errno));
  }
}

void TcpConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tavrin::bridge
