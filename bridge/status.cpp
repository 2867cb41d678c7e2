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

void StatusLines::WriteLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  // A pipe takes a whole line of up to PIPE_BUF bytes in one write; a longer line on a nearly
  // full pipe may take several, and the mutex keeps even that line whole.
  WriteAll(fd_, line);
}

}  // namespace tavrin::bridge
