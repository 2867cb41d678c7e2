/*
 * Opens a listening stream socket on a TCP address or a Unix-domain path, accepts peers on it and
 * reads their bytes. Listen picks the transport by the address prefix; either way the resulting
 * FrameListener owns its descriptor, and Accept wraps the new one in a StreamConnection that owns
 * it in turn. Both Close methods leave -1 in the descriptor, which lets them run twice and makes a
 * later Accept or Read report EBADF.
 */
#include "bridge/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tavrin::bridge {
namespace {

Error SysError(const char* op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err));
}

// Splits "host:port" or "[host]:port".
Error SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  const auto fail = [&addr](const char* why) { return Error("address " + addr + ": " + why); };
  // The last colon starts the port. In "[::1]:80" it is at 5 and ']' at 4, so close + 1 == colon
  // holds; in "[::1]" the last colon is at 2 while close + 1 is 5, the size, so the port is
  // missing.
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
    // An unbracketed IPv6 address such as "::1:80" ends here: its host part "::1" still has a
    // colon.
    if (host->find(':') != std::string::npos) return fail("too many colons in address");
    if (host->find('[') != std::string::npos || host->find(']') != std::string::npos) {
      return fail("unexpected '[' in address");
    }
  }
  *port = addr.substr(colon + 1);
  return Error();
}

}  // namespace

std::string FormatAddress(const void* sa, unsigned len, int fd) {
  char host[INET6_ADDRSTRLEN] = {0};
  const auto* base = static_cast<const sockaddr*>(sa);
  if (base->sa_family == AF_UNIX) {
    // A client of a Unix-domain socket is unnamed: it is known by its process and user.
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0) {
      return "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
    }
    return "a local process";
  }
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

// "unix:80" is therefore a socket file named "80", not port 80 on a host called unix. An address
// shorter than the prefix compares unequal and goes to TCP.
Result<std::unique_ptr<FrameListener>> FrameListener::Listen(const std::string& addr) {
  const std::string_view prefix = kUnixAddressPrefix;
  if (addr.compare(0, prefix.size(), prefix) == 0) return ListenUnix(addr.substr(prefix.size()));
  return ListenTcp(addr);
}

Result<std::unique_ptr<FrameListener>> FrameListener::ListenTcp(const std::string& addr) {
  std::string host, port;
  if (Error err = SplitHostPort(addr, &host, &port)) return err;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    // These codes do not settle whether the host or the port was at fault, so the port text
    // decides: an empty port or one with a non-digit is blamed.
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
    // Saved before the cleanup calls, which may overwrite errno.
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
  // pick points into the found list, so the list must live until bind has read the address.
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
  // The kernel is asked because port 0 in the request becomes a real port at bind, and
  // LocalAddress must show that one.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("getsockname", e);
  }
  return std::unique_ptr<FrameListener>(new FrameListener(fd, FormatAddress(&local, len)));
}

Result<std::unique_ptr<FrameListener>> FrameListener::ListenUnix(const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.empty()) return Error("empty socket path");
  // The calls below that take C strings would stop at the NUL and act on a different path.
  if (path.find('\0') != std::string::npos) return Error("socket path contains a NUL byte");
  // The >= reserves a byte for the terminator: with Linux's 108-byte sun_path the longest path is
  // 107. The copy below writes no terminator and relies on the zeroed structure.
  if (path.size() >= sizeof sun.sun_path) {
    return Error("socket path longer than " + std::to_string(sizeof sun.sun_path - 1) + " bytes");
  }
  path.copy(sun.sun_path, path.size());
  const auto* sa = reinterpret_cast<const sockaddr*>(&sun);
  const socklen_t sa_len = sizeof sun;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  const auto fail = [fd](const char* op, int err) {
    ::close(fd);
    return SysError(op, err);
  };

  // A file already at the path is replaced only when it is a socket that nobody listens on
  // (left behind by a run that was killed). A live socket is another program's; any other file
  // is never ours to remove.
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is refused even when it points to
  // a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(fd);
      return Error("file exists and is not a socket");
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return fail("socket", errno);
    const int rc = ::connect(probe, sa, sa_len);
    const int err = errno;
    ::close(probe);
    if (rc == 0) return fail("bind", EADDRINUSE);
    // ECONNREFUSED is the sign of a socket file without a listener; another failure, such as
    // EACCES, does not prove that and leaves the file alone.
    if (err != ECONNREFUSED) return fail("connect", err);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("unlink", errno);
  } else if (errno != ENOENT) {
    return fail("stat", errno);
  }

  if (::bind(fd, sa, sa_len) != 0) return fail("bind", errno);
  // Only the owner may connect. Nobody can connect before listen(), so setting the mode between
  // bind and listen leaves no window; the file is checked afterwards in case it was swapped.
  const auto remove_and_fail = [&](const char* op, int err) {
    ::unlink(path.c_str());
    return fail(op, err);
  };
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) return remove_and_fail("chmod", errno);
  if (::lstat(path.c_str(), &st) != 0) return remove_and_fail("stat", errno);
  // The file found here may be someone else's, so this exit closes the descriptor but does not
  // unlink. The 07777 mask also catches set-id and sticky bits.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    ::close(fd);
    return Error("socket file was replaced while it was being set up");
  }
  if (::listen(fd, SOMAXCONN) != 0) return remove_and_fail("listen", errno);

  std::unique_ptr<FrameListener> listener(new FrameListener(fd, kUnixAddressPrefix + path));
  // st now holds the result of the second lstat, made after bind; Close compares these numbers
  // before it unlinks.
  listener->unix_file_ =
      UnixFile{path, static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino)};
  return listener;
}

Result<FrameListener::Accepted> FrameListener::Accept() {
  if (fd_ < 0) return SysError("accept", EBADF);
  for (;;) {
    sockaddr_storage remote{};
    socklen_t len = sizeof remote;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&remote), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return SysError("accept", errno);
    }
    // The braced list is evaluated left to right: the connection owns fd before FormatAddress
    // borrows it for the peer credentials.
    return Accepted{std::make_unique<StreamConnection>(fd), FormatAddress(&remote, len, fd)};
  }
}

void FrameListener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (unix_file_) {
    struct stat st {};
    if (::lstat(unix_file_->path.c_str(), &st) == 0 &&
        static_cast<unsigned long>(st.st_dev) == unix_file_->device &&
        static_cast<unsigned long>(st.st_ino) == unix_file_->inode) {
      ::unlink(unix_file_->path.c_str());
    }
    unix_file_.reset();
  }
}

// May return fewer bytes than asked; 0 for a nonzero size means the peer has finished sending. A
// read interrupted by a signal is repeated.
Result<size_t> StreamConnection::Read(uint8_t* dst, size_t size) {
  if (fd_ < 0) return Error(std::strerror(EBADF));
  for (;;) {
    const ssize_t n = ::read(fd_, dst, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Error(std::strerror(errno));
  }
}

void StreamConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tavrin::bridge
