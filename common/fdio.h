// Whole writes to a file descriptor, and the timestamp that log lines start with.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

namespace tavrin {

// Writes all of `data` to `fd`, retrying after interruptions and short writes. Gives up silently
// when the descriptor fails: the reader is gone and there is nobody left to tell.
inline void WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The local date and time to the second followed by a blank: "2026/12/16 06:35:56 ".
inline std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  return stamp;
}

}  // namespace tavrin
