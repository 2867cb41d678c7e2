/*
 * Turns a log entry into a single line of text and writes it to a file descriptor. Floating-point
 * numbers and durations become text when a Value is built, through FormatDouble and
 * FormatDuration; Render later only quotes strings and passes raw text through. FormatEntry joins
 * the pairs, and LineLogger::Log puts the timestamp in front and a line feed behind. Quote escapes
 * line breaks in keys and strings, so a message cannot split its entry in two.
 */
#include "roomclient/base/logger.h"

#include "common/fdio.h"

#include <cmath>
#include <cstdio>

namespace tavrin::log {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid UTF-8.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 B5 starts with 0x02 and gives 0x02 << 6 | 0x35 =
    // 0xB5.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Reject overlong forms, surrogates and values beyond the Unicode range.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  return n;
}

void AppendHexByte(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string TrimFloat(std::string s) {
  // Without a point the trailing zeros are significant: "100" must not become "1".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        AppendHexByte(out, c);
        // Skips one byte only, so a valid character right after a broken lead byte survives: C3 41
        // gives \xc3A.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string Value::Render() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return Quote(*s);
  return std::get<Raw>(v_).text;
}

std::string Value::FormatDouble(double d) {
  // NaN equals nothing, itself included, so the round-trip test below could never accept it.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Prefer the shortest text that reads back as the same number.
  for (int prec = 1; prec <= 17; ++prec) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "%.*g", prec, d);
    // 0.1 already matches at one digit; 100.0 does too, and so comes out as 1e+02.
    if (std::strtod(tmp, nullptr) == d) return tmp;
  }
  return buf;
}

std::string Value::FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign;
  // Work on the magnitude as unsigned so that the most negative value does not overflow.
  uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  char buf[64];
  if (u < 1000) {
    std::snprintf(buf, sizeof buf, "%lluns", static_cast<unsigned long long>(u));
    return sign + buf;
  }
  if (u < 1000000) {
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(u) / 1e3);
    return sign + TrimFloat(buf) + "\xC2\xB5s";
  }
  if (u < 1000000000) {
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(u) / 1e6);
    return sign + TrimFloat(buf) + "ms";
  }
  // 3723500000000 ns splits into 1 hour, 2 minutes and 3.5 seconds, giving 1h2m3.5s.
  const uint64_t hours = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  const uint64_t minutes = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are kept after hours, as in 1h0m5s.
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // The fraction is padded to nine digits; unpadded, 5 ns would read as .5 of a second.
  std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(u / 1000000000ULL),
                static_cast<unsigned long long>(u % 1000000000ULL));
  return out + TrimFloat(buf) + "s";
}

std::string FormatEntry(Level level, std::string_view msg, const tavrin::Error* err,
                        const Fields& fields) {
  std::string line;
  line.reserve(64 + msg.size() + fields.size() * 24);
  auto pair = [&line](std::string_view key, const std::string& rendered) {
    if (!line.empty()) line += ' ';
    line += Quote(key);
    line += '=';
    line += rendered;
  };
  // Error entries have no level key; debug, info and warn entries show 0, and a warning also ends
  // with its error, after the fields.
  if (level == Level::kError) {
    pair("msg", Quote(msg));
    // A null err still yields the key, rendered from a default Error.
    pair("error", Value(err ? *err : tavrin::Error()).Render());
  } else {
    pair("level", "0");
    pair("msg", Quote(msg));
  }
  for (const auto& f : fields) pair(f.key, f.value.Render());
  if (level == Level::kWarn) pair("error", Value(err ? *err : tavrin::Error()).Render());
  return line;
}

void LineLogger::Log(Level level, std::string_view msg, const tavrin::Error* err,
                     const Fields& fields) {
  // Tested before the timestamp and formatting, so a dropped entry costs neither.
  if (level == Level::kDebug && !with_debug_) return;
  std::string line = LocalTimestamp();
  line += FormatEntry(level, msg, err, fields);
  line += '\n';
  // One write per line keeps lines whole when several threads log at once.
  WriteAll(fd_, line);
}

LoggerPtr DefaultLogger() {
  // Built once, on the first call, even when several threads race to it; later calls share the
  // same object.
  static const LoggerPtr logger = std::make_shared<LineLogger>(STDERR_FILENO);
  return logger;
}

}  // namespace tavrin::log
