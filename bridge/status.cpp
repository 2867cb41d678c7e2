#include "bridge/status.h"

#include "common/fdio.h"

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

void StatusLines::EmitStats(std::string_view text) {
  WriteLine("STATS ", text);
}

void StatusLines::WriteLine(std::string_view prefix, std::string_view text) {
  // Texts from outside (a server's error body, an operating-system message) may carry line
  // breaks; the parent reads one line per status. Trailing breaks are dropped and every run of
  // inner ones becomes one space.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  bool in_break = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      if (!in_break) line.push_back(' ');
      in_break = true;
      continue;
    }
    in_break = false;
    line.push_back(c);
  }
  line.push_back('\n');
  MutexLock lock(mu_);
  // A pipe takes a whole line of up to PIPE_BUF bytes in one write; a longer line on a nearly
  // full pipe may take several, and the mutex keeps even that line whole.
  WriteAll(fd_, line);
}

}  // namespace tavrin::bridge
