// A logger for the signalling tests that keeps every entry, debug ones included, with the line the
// default logger would write for it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "roomclient/base/logger.h"

namespace tavrin::testing {

struct Entry {
  log::Level level;
  std::string msg;
  std::string err;
  std::string line;
};

class RecordingLogger : public log::Logger {
 public:
  void Log(log::Level level, std::string_view msg, const tavrin::Error* err,
           const log::Fields& fields) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(Entry{level, std::string(msg), err ? err->message() : "",
                             log::FormatEntry(level, msg, err, fields)});
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return {entries_.begin(), entries_.end()};
  }
  // The first entry with this message, or nullptr.
  const Entry* Find(const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e.msg == msg) return &e;
    }
    return nullptr;
  }
  // Whether any line contains `text`.
  bool AnyLineContains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e.line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::deque<Entry> entries_;  // appended to only, so pointers from Find stay valid
};

}  // namespace tavrin::testing
