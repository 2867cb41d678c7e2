/*
 * Turns a comma-separated level specification into a LoggerFactory, whose loggers write one
 * timestamped line per entry to a file descriptor. Parse() reduces the text to a default level and
 * a map of per-scope overrides. NewLogger() resolves a scope against them once, so a logger keeps
 * the level it was made with. The printf-style methods format into a stack buffer and join the
 * plain ones in Write(), which filters by level and builds the line.
 */
#include "rtc/base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/fdio.h"
#include "common/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tavrin::rtc {
namespace {

const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARNING";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
    case LogLevel::kDisabled:
      break;
  }
  return "";
}

// Matching is exact and case-sensitive, so "WARN" gives nullopt. Callers take that as "leave the
// level alone", which differs from the valid result kDisabled.
std::optional<LogLevel> ParseLevel(std::string_view word) {
  if (word == "disabled" || word == "off") return LogLevel::kDisabled;
  if (word == "error") return LogLevel::kError;
  if (word == "warn" || word == "warning") return LogLevel::kWarn;
  if (word == "info") return LogLevel::kInfo;
  if (word == "debug") return LogLevel::kDebug;
  if (word == "trace") return LogLevel::kTrace;
  return std::nullopt;
}

}  // namespace

namespace {
// Local date and time with milliseconds: the stack's events are milliseconds apart.
std::string TimestampWithMillis() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // Appends at the terminator strftime left. "2026/12/16 06:35:56" is 19 characters and ".042 "
  // adds 5, well inside the 40 bytes. The trailing blank separates the stamp from the text.
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d ", static_cast<int>(ms));
  return stamp;
}
}  // namespace

void ScopedLogger::Write(LogLevel level, std::string_view text) const {
  if (!Enabled(level)) return;
  // One entry, one line: a text that carries a peer's bytes (an error body, a name from the
  // wire) must not be able to start a line of its own, least of all one that reads as a status
  // line of the program.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line;
  // The 40 covers everything besides scope and text: at most 7 for the level word, 24 for the
  // stamp and 4 for separators and newline.
  line.reserve(scope_.size() + text.size() + 40);
  line += scope_;
  line += ' ';
  line += LevelWord(level);
  line += ": ";
  line += TimestampWithMillis();
  AppendEscapedControls(line, text);
  line += '\n';
  WriteAll(fd_, line);
}

// Expands to a whole function body: it needs a last named parameter called fmt, and its locals
// allow one use per function. The level test comes first so a disabled call formats nothing. Text
// beyond 1023 characters is cut.
#define TAVRIN_RTC_LOGF(LEVEL)              \
  if (!Enabled(LEVEL)) return;              \
  char buf[1024];                           \
  va_list ap;                               \
  va_start(ap, fmt);                        \
  std::vsnprintf(buf, sizeof buf, fmt, ap); \
  va_end(ap);                               \
  Write(LEVEL, buf)

void ScopedLogger::Errorf(const char* fmt, ...) const {
  TAVRIN_RTC_LOGF(LogLevel::kError);
}
void ScopedLogger::Warnf(const char* fmt, ...) const {
  TAVRIN_RTC_LOGF(LogLevel::kWarn);
}
void ScopedLogger::Infof(const char* fmt, ...) const {
  TAVRIN_RTC_LOGF(LogLevel::kInfo);
}
void ScopedLogger::Debugf(const char* fmt, ...) const {
  TAVRIN_RTC_LOGF(LogLevel::kDebug);
}
void ScopedLogger::Tracef(const char* fmt, ...) const {
  TAVRIN_RTC_LOGF(LogLevel::kTrace);
}

#undef TAVRIN_RTC_LOGF

LoggerFactory LoggerFactory::Parse(std::string_view spec, int fd) {
  LogLevel def = LogLevel::kError;
  std::map<std::string, LogLevel> scopes;
  // Later entries win over earlier ones. "warn,ice=debug" sets the default to kWarn and maps ice
  // to kDebug; "ice=loud" changes nothing, since the level is unknown.
  for (const std::string_view item : SplitCommaList(spec)) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = ParseLevel(item)) def = *level;
      continue;
    }
    const std::string_view scope = TrimBlanks(item.substr(0, eq));
    if (auto level = ParseLevel(TrimBlanks(item.substr(eq + 1))); level && !scope.empty()) {
      scopes[std::string(scope)] = *level;
    }
  }
  return LoggerFactory(def, std::move(scopes), fd);
}

std::shared_ptr<const LoggerFactory> LoggerFactory::FromEnvironment() {
  // getenv returns null for an unset variable, and a string_view must not be built from a null
  // pointer.
  const char* spec = std::getenv("TAVRIN_RTC_LOG");
  return std::make_shared<const LoggerFactory>(Parse(spec ? spec : ""));
}

// Scope names match whole, with no prefix rule: an entry for "ice" does not affect "ice2".
LogLevel LoggerFactory::LevelFor(const std::string& scope) const {
  const auto it = scope_levels_.find(scope);
  return it == scope_levels_.end() ? default_level_ : it->second;
}

ScopedLoggerPtr LoggerFactory::NewLogger(const std::string& scope) const {
  return std::make_shared<const ScopedLogger>(scope, LevelFor(scope), fd_);
}

}  // namespace tavrin::rtc
