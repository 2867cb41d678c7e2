// The room client's structured logging facade.
//
// Every entry carries a message and a flat list of key/value pairs, kept in call order:
//
//   log->Info("joined room", "room", name, "participants", count);
//   log->Warn("could not republish track", err, "track", sid);
//   log->Error(err, "signal read failed", "url", url);
//
// Warn and Error carry an error value. Objects that log keep a LoggerSlot and offer SetLogger;
// DefaultLogger() is the process-wide default, which writes one line per entry to standard error:
//
//   2026/12/16 06:35:56 "level"=0 "msg"="joined room" "room"="demo" "participants"=2
//   2026/12/16 06:35:56 "msg"="signal read failed" "error"="EOF" "url"="wss://..."
//
// Debug entries are dropped by the default logger. Secrets (tokens, passwords) travel as
// tavrin::Secret, which renders as [REDACTED]; there is no overload that prints their text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/secret.h"

namespace tavrin::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// A value of a key/value pair, already reduced to one of a few renderable shapes.
class Value {
 public:
  // Rendered verbatim (numbers, bools, durations, pre-rendered messages).
  struct Raw {
    std::string text;
  };

  Value(const char* s) : v_(std::string(s ? s : "")) {}         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}             // NOLINT
  Value(bool b) : v_(Raw{b ? "true" : "false"}) {}              // NOLINT
  Value(const Secret&) : v_(std::string(Secret::kRedacted)) {}  // NOLINT
  // An absent error renders as null.
  Value(const Error& e) : v_(e ? V(e.message()) : V(Raw{"null"})) {}  // NOLINT
  Value(Raw r) : v_(std::move(r)) {}                                  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
      : v_(Raw{std::to_string(n)}) {}  // NOLINT
  template <std::floating_point T>
  Value(T d) : v_(Raw{FormatDouble(static_cast<double>(d))}) {}  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(Raw{FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())}) {}

  bool is_string() const { return v_.index() == 0; }
  // The value as it appears after "=": strings quoted and escaped, everything else verbatim.
  std::string Render() const;

  // Durations in the compact unit form: "1.5s", "20ms", "300µs", "0s".
  static std::string FormatDuration(int64_t nanoseconds);
  static std::string FormatDouble(double d);

 private:
  using V = std::variant<std::string, Raw>;
  V v_;
};

struct Field {
  std::string key;
  Value value;
};

using Fields = std::vector<Field>;

// Quotes and escapes a string the way log lines show keys and string values.
std::string Quote(std::string_view s);

class Logger {
 public:
  virtual ~Logger() = default;

  // The one entry point that implementations provide. `err` is set for warn and error entries.
  virtual void Log(Level level, std::string_view msg, const tavrin::Error* err,
                   const Fields& fields) = 0;

  template <typename... KV>
  void Debug(std::string_view msg, KV&&... kv) {
    Log(Level::kDebug, msg, nullptr, MakeFields(std::forward<KV>(kv)...));
  }
  template <typename... KV>
  void Info(std::string_view msg, KV&&... kv) {
    Log(Level::kInfo, msg, nullptr, MakeFields(std::forward<KV>(kv)...));
  }
  template <typename... KV>
  void Warn(std::string_view msg, const tavrin::Error& err, KV&&... kv) {
    Log(Level::kWarn, msg, &err, MakeFields(std::forward<KV>(kv)...));
  }
  template <typename... KV>
  void Error(const tavrin::Error& err, std::string_view msg, KV&&... kv) {
    Log(Level::kError, msg, &err, MakeFields(std::forward<KV>(kv)...));
  }

  template <typename... KV>
  static Fields MakeFields(KV&&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "log fields come in key/value pairs");
    Fields out;
    out.reserve(sizeof...(KV) / 2);
    AppendPairs(out, std::forward<KV>(kv)...);
    return out;
  }

 private:
  static void AppendPairs(Fields&) {}
  template <typename K, typename V, typename... Rest>
  static void AppendPairs(Fields& out, K&& k, V&& v, Rest&&... rest) {
    out.push_back(Field{std::string(std::forward<K>(k)), Value(std::forward<V>(v))});
    AppendPairs(out, std::forward<Rest>(rest)...);
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Renders one entry as the default logger writes it, without the date prefix and line feed.
std::string FormatEntry(Level level, std::string_view msg, const tavrin::Error* err,
                        const Fields& fields);

// Writes entries to a file descriptor, one write(2) per line, prefixed by the local date and time.
// Safe to use from any thread.
class LineLogger : public Logger {
 public:
  explicit LineLogger(int fd, bool with_debug = false) : fd_(fd), with_debug_(with_debug) {}
  void Log(Level level, std::string_view msg, const tavrin::Error* err,
           const Fields& fields) override;

 private:
  int fd_;
  bool with_debug_;
};

// A logger that drops everything.
class DiscardLogger : public Logger {
 public:
  void Log(Level, std::string_view, const tavrin::Error*, const Fields&) override {}
};

// The process-wide default: a LineLogger on standard error that drops debug entries.
LoggerPtr DefaultLogger();

// An object's logger, replaceable while other threads log through it. Its lock is a leaf.
class LoggerSlot {
 public:
  // Null stands for the default logger.
  void Set(LoggerPtr logger) {
    MutexLock lock(mu_);
    logger_ = logger ? std::move(logger) : DefaultLogger();
  }
  LoggerPtr Get() const {
    MutexLock lock(mu_);
    return logger_;
  }

 private:
  mutable Mutex mu_;
  LoggerPtr logger_ GUARDED_BY(mu_) = DefaultLogger();
};

}  // namespace tavrin::log
