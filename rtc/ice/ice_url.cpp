/*
 * Cuts a STUN or TURN server URL into scheme, query, host and port as views of the input, and
 * copies the host only after its characters have been checked. The scheme sets the default port
 * and transport, which an explicit port and a transport query may then change. The first problem
 * found ends the parse with one common error, so a caller gets either a complete result or none.
 */
#include "rtc/ice/ice_url.h"

#include <charconv>

namespace tavrin::rtc::ice {
namespace {

// A host is a DNS name or an IPv4 address (letters, digits, '-', '.', '_'), or inside brackets an
// IPv6 address (hex digits, ':' and '.' for an embedded IPv4 tail). The host reaches the
// resolver, TLS name checks and log lines, so nothing else from the server gets through.
bool ValidHost(std::string_view host, bool bracketed) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // The brackets choose the alphabet: ':' passes only inside them, and '%' in neither case, so a
    // zone suffix as in [fe80::1%eth0] is refused.
    const bool ok = bracketed ? (hex || c == ':' || c == '.')
                              : ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<IceUrl> ParseIceUrl(std::string_view url) {
  const Error bad("invalid ICE server URL");
  IceUrl u;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return bad;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme == "stun") {
    u.scheme = IceUrl::Scheme::kStun;
  } else if (scheme == "stuns") {
    u.scheme = IceUrl::Scheme::kStuns;
  } else if (scheme == "turn") {
    u.scheme = IceUrl::Scheme::kTurn;
  } else if (scheme == "turns") {
    u.scheme = IceUrl::Scheme::kTurns;
  } else {
    return bad;
  }
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  // The query goes first so that it can't end up in the port: "h:80?transport=tcp" leaves "h:80".
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host, port;
  const bool bracketed = !rest.empty() && rest.front() == '[';
  if (bracketed) {
    // The port is looked for only after the ']', so the address's own colons don't count:
    // "[::1]:3479" gives host "::1" and port "3479".
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad;
      port = rest.substr(1);
    }
  } else {
    // Without a colon, c is npos and substr takes all of rest as the host.
    const size_t c = rest.rfind(':');
    host = rest.substr(0, c);
    if (c != std::string_view::npos) port = rest.substr(c + 1);
    if (host.find(':') != std::string_view::npos) return bad;
  }
  if (!ValidHost(host, bracketed)) return bad;
  u.host = std::string(host);
  const bool secure = u.scheme == IceUrl::Scheme::kStuns || u.scheme == IceUrl::Scheme::kTurns;
  u.port = secure ? 5349 : 3478;
  // The second test catches a colon with nothing after it: "host:" must fail, not fall back to the
  // default port.
  if (!port.empty() || rest.find(':') != std::string_view::npos) {
    unsigned p = 0;
    // from_chars takes no sign or space for an unsigned value and stops at the first non-digit, so
    // the end check refuses "80x"; 70000 parses but fails the range check.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 ||
        p > 65535) {
      return bad;
    }
    u.port = static_cast<uint16_t>(p);
  }
  u.transport = secure ? IceUrl::Transport::kTls : IceUrl::Transport::kUdp;
  if (!query.empty()) {
    if (!u.is_turn()) return bad;
    if (query == "transport=udp") {
      // Transport has no value for TLS over UDP, so turns with udp is refused.
      if (secure) return bad;
      u.transport = IceUrl::Transport::kUdp;
    } else if (query == "transport=tcp") {
      u.transport = secure ? IceUrl::Transport::kTls : IceUrl::Transport::kTcp;
    } else {
      return bad;
    }
  }
  return u;
}

}  // namespace tavrin::rtc::ice
