/*
 * Turns ICE candidate lines into Candidate values and back, and computes candidate priorities.
 * Parsing strips the optional prefixes, splits the line into fields, checks the fixed ones by
 * position and then reads the name/value pairs; the first bad field ends it with an error, so no
 * partly filled candidate gets out. Formatting checks nothing and relies on the fields being valid
 * already. The functions share no mutable state and can be called in any order.
 */
#include "rtc/ice/candidate.h"

#include <charconv>
#include <vector>

#include "common/strings.h"

namespace tavrin::rtc::ice {
namespace {

const Error& Malformed() {
  static const Error e = Error::Sentinel("malformed candidate");
  return e;
}

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  // from_chars takes no leading space or plus sign and reports a value too large for T, so the
  // type of `out` sets the range: 70000 fails for a 16-bit port. Comparing `p` with the end
  // rejects trailing text such as "80x".
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// ice-ufrag = 4*256ice-char (RFC 8839 section 5.4).
bool ValidUfrag(std::string_view s) {
  if (s.size() < 4 || s.size() > 256) return false;
  for (char c : s) {
    if (!IsIceChar(c)) return false;
  }
  return true;
}

// Every field of the attribute, extensions included, is printable ASCII (VCHAR, RFC 5234); the
// fields are separated by single spaces, which the tokenizer removes.
bool AllVisible(std::string_view s) {
  for (char c : s) {
    // Bytes above 0x7F fail whether char is signed or not: they are either negative or greater
    // than 0x7E.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Filters characters and length only. Host names and scoped IPv6 addresses such as "fe80::1%eth0"
// pass, and so does text that is no real address, so a caller must still handle an address that
// does not resolve.
bool ValidAddress(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == ':' || c == '-' || c == '%' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const Error& MdnsCandidateError() {
  static const Error e = Error::Sentinel("mDNS candidate not supported");
  return e;
}

const char* ToString(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kServerReflexive:
      return "srflx";
    case CandidateType::kPeerReflexive:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  return "host";
}

const char* ToString(Protocol protocol) {
  return protocol == Protocol::kTcp ? "tcp" : "udp";
}

const char* ToString(TcpType type) {
  switch (type) {
    case TcpType::kActive:
      return "active";
    case TcpType::kPassive:
      return "passive";
    case TcpType::kSimultaneousOpen:
      return "so";
    case TcpType::kNone:
      break;
  }
  return "";
}

Result<Candidate> ParseCandidate(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (text.substr(0, 2) == "a=") text.remove_prefix(2);
  if (StartsWithIgnoreCase(text, "candidate:")) text.remove_prefix(10);

  // The fields are views into the caller's text, so whatever is kept must be copied into the
  // candidate.
  std::vector<std::string_view> f;
  while (!text.empty()) {
    const size_t sp = text.find(' ');
    const std::string_view tok = text.substr(0, sp);
    if (!AllVisible(tok)) return Malformed();
    // Repeated spaces give empty tokens; dropping them keeps the positions used below stable.
    if (!tok.empty()) f.push_back(tok);
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
    // Bounds the vector however long the line is.
    if (f.size() > 64) return Malformed();
  }
  // The size test comes first because it makes f[0] to f[7] valid to index; empty input ends here
  // too.
  if (f.size() < 8 || f[6] != "typ") return Malformed();

  Candidate c;
  if (f[0].empty() || f[0].size() > 32) return Malformed();
  for (char ch : f[0]) {
    if (!IsIceChar(ch)) return Malformed();
  }
  c.foundation = std::string(f[0]);
  unsigned component = 0;
  // The range 1 to 256 also keeps 256 - component in ComputePriority from wrapping.
  if (!ParseNumber(f[1], component) || component < 1 || component > 256) return Malformed();
  c.component = static_cast<uint16_t>(component);
  if (EqualsIgnoreCase(f[2], "udp")) {
    c.protocol = Protocol::kUdp;
  } else if (EqualsIgnoreCase(f[2], "tcp")) {
    c.protocol = Protocol::kTcp;
  } else {
    return Malformed();
  }
  if (!ParseNumber(f[3], c.priority)) return Malformed();
  if (!ValidAddress(f[4])) return Malformed();
  c.address = std::string(f[4]);
  // A bare ".local" is six characters long and is not taken for an mDNS name. This returns before
  // the port and type are read, so errors in those go unreported for such names.
  if (c.address.size() > 6 && EndsWithIgnoreCase(c.address, ".local")) {
    return MdnsCandidateError();
  }
  if (!ParseNumber(f[5], c.port)) return Malformed();
  if (f[7] == "host") {
    c.type = CandidateType::kHost;
  } else if (f[7] == "srflx") {
    c.type = CandidateType::kServerReflexive;
  } else if (f[7] == "prflx") {
    c.type = CandidateType::kPeerReflexive;
  } else if (f[7] == "relay") {
    c.type = CandidateType::kRelay;
  } else {
    return Malformed();
  }
  // The rest are name/value pairs.
  if ((f.size() - 8) % 2 != 0) return Malformed();
  // When a known name occurs twice, the last value wins.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    const std::string_view name = f[i], value = f[i + 1];
    if (name == "raddr") {
      if (!ValidAddress(value)) return Malformed();
      c.related_address = std::string(value);
    } else if (name == "rport") {
      if (!ParseNumber(value, c.related_port)) return Malformed();
    } else if (name == "tcptype") {
      if (value == "active") {
        c.tcp_type = TcpType::kActive;
      } else if (value == "passive") {
        c.tcp_type = TcpType::kPassive;
      } else if (value == "so") {
        c.tcp_type = TcpType::kSimultaneousOpen;
      } else {
        return Malformed();
      }
    } else if (name == "ufrag") {
      if (!ValidUfrag(value)) return Malformed();
      c.ufrag = std::string(value);
    } else if (name == "generation") {
      if (!ParseNumber(value, c.generation)) return Malformed();
    }
    // Anything else is an extension this agent does not use.
  }
  if (c.protocol == Protocol::kTcp && c.tcp_type == TcpType::kNone) return Malformed();
  // A tcptype on a UDP candidate must still be a known value, but is then dropped. Like the port
  // reset below, this clears what FormatCandidate would not write, so equal candidates compare
  // equal after a round trip.
  if (c.protocol == Protocol::kUdp) c.tcp_type = TcpType::kNone;
  if (c.related_address.empty()) c.related_port = 0;
  return c;
}

std::string FormatCandidate(const Candidate& c) {
  std::string s = "candidate:";
  s += c.foundation;
  s += ' ';
  s += std::to_string(c.component);
  s += ' ';
  s += ToString(c.protocol);
  s += ' ';
  s += std::to_string(c.priority);
  s += ' ';
  s += c.address;
  s += ' ';
  s += std::to_string(c.port);
  s += " typ ";
  s += ToString(c.type);
  if (!c.related_address.empty()) {
    s += " raddr ";
    s += c.related_address;
    s += " rport ";
    s += std::to_string(c.related_port);
  }
  if (c.protocol == Protocol::kTcp && c.tcp_type != TcpType::kNone) {
    s += " tcptype ";
    s += ToString(c.tcp_type);
  }
  if (c.generation != 0) {
    s += " generation ";
    s += std::to_string(c.generation);
  }
  if (!c.ufrag.empty()) {
    s += " ufrag ";
    s += c.ufrag;
  }
  return s;
}

uint32_t ComputePriority(uint32_t type_preference, uint32_t local_preference, uint16_t component) {
  // The mask keeps the local preference out of the type byte. For a UDP host with local preference
  // 65535 and component 1: 2113929216 + 16776960 + 255 = 2130706431.
  return (type_preference << 24) + ((local_preference & 0xFFFF) << 8) + (256u - component);
}

uint32_t TypePreference(CandidateType type, Protocol protocol) {
  uint32_t p = 0;
  switch (type) {
    case CandidateType::kHost:
      p = 126;
      break;
    case CandidateType::kPeerReflexive:
      p = 110;
      break;
    case CandidateType::kServerReflexive:
      p = 100;
      break;
    case CandidateType::kRelay:
      p = 0;
      break;
  }
  // TCP gives host 86, peer-reflexive 70 and server-reflexive 60. Relay stays at 0, since
  // subtracting from an unsigned zero would wrap to a huge preference.
  if (protocol == Protocol::kTcp && p > 0) p -= 40;
  return p;
}

}  // namespace tavrin::rtc::ice
