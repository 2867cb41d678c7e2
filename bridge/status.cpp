#include "bridge/status.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrin::bridge {

void StatusLines::Emit(std::string_view text) {
  WriteLine({}, text);
}
void StatusLines::EmitState(std::string_view text) {
  WriteLine("STATE ", text);
}
void StatusLines::EmitLog(std::string_view text) {
  WriteLine("LOG ", text);
}

void StatusLines::WriteLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  // A pipe takes a whole line of up to PIPE_BUF bytes in one write; the loop only matters for a
  // longer line on a pipe that is nearly full, and the mutex keeps even that line whole.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader is gone; there is nobody left to tell
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tavrin::bridge
