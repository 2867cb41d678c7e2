// Diagnostics of the WebRTC stack.
//
// Each layer of the stack (ice, stun, turn, dtls, sctp, srtp, pc, ...) logs through a
// ScopedLogger made by a LoggerFactory. Lines go to standard output in the form
//
//   <scope> ERROR: 2026/12/16 06:35:56 <text>
//
// By default only error lines are written. The environment variable TAVRIN_RTC_LOG switches on
// more: a comma-separated list of LEVEL (for every scope) or SCOPE=LEVEL entries, where LEVEL is
// one of disabled, error, warn, info, debug, trace. Example: TAVRIN_RTC_LOG=warn,ice=debug.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::rtc {

enum class LogLevel { kDisabled = 0, kError, kWarn, kInfo, kDebug, kTrace };

class ScopedLogger {
 public:
  ScopedLogger(std::string scope, LogLevel level, int fd)
      : scope_(std::move(scope)), level_(level), fd_(fd) {}

  bool Enabled(LogLevel level) const { return level != LogLevel::kDisabled && level <= level_; }

  void Error(std::string_view text) const { Write(LogLevel::kError, text); }
  void Warn(std::string_view text) const { Write(LogLevel::kWarn, text); }
  void Info(std::string_view text) const { Write(LogLevel::kInfo, text); }
  void Debug(std::string_view text) const { Write(LogLevel::kDebug, text); }
  void Trace(std::string_view text) const { Write(LogLevel::kTrace, text); }

  // printf-style variants; the text is only formatted when the level is enabled.
  void Errorf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Warnf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Infof(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Debugf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Tracef(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  const std::string& scope() const { return scope_; }

 private:
  void Write(LogLevel level, std::string_view text) const;
  std::string scope_;
  LogLevel level_;
  int fd_;
};

using ScopedLoggerPtr = std::shared_ptr<const ScopedLogger>;

class LoggerFactory {
 public:
  // Error level for every scope, written to standard output.
  LoggerFactory() = default;
  LoggerFactory(LogLevel default_level, std::map<std::string, LogLevel> scope_levels, int fd = 1)
      : default_level_(default_level), scope_levels_(std::move(scope_levels)), fd_(fd) {}

  // Reads TAVRIN_RTC_LOG; unknown words are ignored.
  static std::shared_ptr<const LoggerFactory> FromEnvironment();
  // Parses the value of TAVRIN_RTC_LOG.
  static LoggerFactory Parse(std::string_view spec, int fd = 1);

  ScopedLoggerPtr NewLogger(const std::string& scope) const;

  LogLevel LevelFor(const std::string& scope) const;

 private:
  LogLevel default_level_ = LogLevel::kError;
  std::map<std::string, LogLevel> scope_levels_;
  int fd_ = 1;
};

using LoggerFactoryPtr = std::shared_ptr<const LoggerFactory>;

}  // namespace tavrin::rtc
