/*
 * Reads bytes from a file or standard input through blocking waits that a second descriptor can
 * end. Read fills a buffer by calling ReadSome repeatedly, and ReadSome does the waiting, so both
 * give up on a termination request.
 */
#include "feed/input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::feed {

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path, int wake_fd) {
  if (path == "-") {
    return std::unique_ptr<InputFile>(
        new InputFile(STDIN_FILENO, false, "standard input", wake_fd));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(path + ": " + std::strerror(errno));
  return std::unique_ptr<InputFile>(new InputFile(fd, true, path, wake_fd));
}

InputFile::~InputFile() {
  // Standard input is not owned and stays open for the rest of the process.
  if (owned_) ::close(fd_);
}

Result<size_t> InputFile::ReadSome(std::span<uint8_t> buf) {
  for (;;) {
    // Waiting in poll rather than in read lets a termination request end the wait; a regular
    // file is always ready.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int r = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(name_ + ": poll: " + std::strerror(errno));
    }
    // With no wake descriptor poll sees only one entry, and this revents keeps its initial 0. The
    // check comes before the read, so a request wins over waiting data.
    if (fds[1].revents != 0) return Error(name_ + ": reading stopped by a termination request");
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return Error(name_ + ": " + std::strerror(errno));
  }
}

Result<size_t> InputFile::Read(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = ReadSome(buf.subspan(done));
    if (!n.ok()) return n.error();
    // Zero bytes mean the end of the input, so a short count is returned as a success.
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

}  // namespace tavrin::feed
