// Status lines on standard output.
//
// Everything the parent learns comes back as whole lines: "READY <addr>", "STATE <text>",
// "LOG <text>" and, when asked for, "STATS <key=value ...>". Each line is written with one write(2)
// of the complete line under the object's mutex, with no buffering in between, so that lines
// written by the room client's threads (the reconnection callbacks) never interleave with the
// pump's lines.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "common/mutex.h"
namespace tavrin::bridge {

class StatusLines {
 public:
  explicit StatusLines(int fd) : fd_(fd) {}

  // Writes the text followed by a line feed. Line breaks at the end of the text are dropped and
  // a run of line breaks inside it becomes one space, so that every call makes one line.
  void Emit(std::string_view text);
  // "STATE " + text.
  void EmitState(std::string_view text);
  // "LOG " + text.
  void EmitLog(std::string_view text);
  // "STATS " + text (space-separated key=value pairs).
  void EmitStats(std::string_view text);

 private:
  void WriteLine(std::string_view prefix, std::string_view text);

  const int fd_;
  Mutex mu_;  // a leaf lock: nothing else is called while it is held
};

using StatusLinesPtr = std::shared_ptr<StatusLines>;

// Whether a line read from the program's standard output is one of its status lines. A reader
// skips every other line: the WebRTC stack's diagnostics share the stream.
inline bool IsStatusLine(std::string_view line) {
  return line.starts_with("READY ") || line.starts_with("STATE ") || line.starts_with("LOG ") ||
         line.starts_with("STATS ");
}

}  // namespace tavrin::bridge
