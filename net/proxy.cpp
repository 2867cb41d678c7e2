/*
 * Decides whether a connection to a target goes through an HTTP proxy, and builds and checks the
 * text of the CONNECT exchange. ChooseProxy takes the configured value or falls back to
 * ProxyFromEnvironment, which reads variables through the given lookup and applies the exclusion
 * list. The resulting proxy URL feeds ConnectRequestHead, and the head of the proxy's answer goes
 * to CheckConnectReply. No state is kept between calls and no network I/O happens here.
 */
#include "net/proxy.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strings.h"

namespace tavrin::net {
namespace {

// An empty value counts as unset, so an empty lower-case variable does not hide a filled
// upper-case one.
std::optional<std::string> FirstSet(const EnvLookup& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    auto v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// Tries the comma-separated entries in turn and stops at the first match. An entry that is empty
// or names another port is skipped without ending the search.
bool Excluded(const URL& target, const std::string& no_proxy) {
  const std::string host = ToLowerAscii(target.host);
  const std::string port = std::to_string(target.EffectivePort());
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = ToLowerAscii(TrimWhitespace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    // "[v6]:port", "host:port"; a bare IPv6 address has more than one colon.
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (size_t colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // The comparison uses the effective port, so "example.com:443" also excludes an https target
    // whose URL names no port.
    if (!entry_port.empty() && entry_port != port) continue;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    // A sub-domain needs a dot right before the suffix: entry "b.com" matches "a.b.com", where
    // host[7 - 5 - 1] is '.', but not "ab.com", where host[0] is 'a'. The size test comes first
    // because it keeps these subtractions from wrapping.
    if (host.size() > entry.size() &&
        host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or above would otherwise
    // extend its sign over the neighbouring bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over, and '=' pads the group to four characters: "Ma" gives "TWE=",
  // a lone "M" gives "TQ==".
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> ProxyFromEnvironment(const URL& target, const EnvLookup& env) {
  std::optional<std::string> proxy;
  if (target.scheme == "https" || target.scheme == "wss") {
    proxy = FirstSet(env, "https_proxy", "HTTPS_PROXY");
  } else if (target.scheme == "http" || target.scheme == "ws") {
    proxy = FirstSet(env, "http_proxy", "HTTP_PROXY");
  }
  if (!proxy) return std::nullopt;
  if (auto no_proxy = FirstSet(env, "no_proxy", "NO_PROXY");
      no_proxy && Excluded(target, *no_proxy)) {
    return std::nullopt;
  }
  std::string value(TrimWhitespace(*proxy));
  // A bare "host:3128" has to get its scheme before parsing, or "host" would be read as the
  // scheme.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

Result<std::optional<URL>> ChooseProxy(const URL& target,
                                       const std::optional<std::string>& configured,
                                       const EnvLookup& env) {
  std::optional<std::string> proxy = configured ? (configured->empty() ? std::nullopt : configured)
                                                : ProxyFromEnvironment(target, env);
  if (!proxy) return std::optional<URL>();
  auto p = ParseURL(*proxy);
  // Port 0 is what EffectivePort returns for a port that cannot be used.
  if (!p.ok() || p->scheme != "http" || p->host.empty() || p->EffectivePort() == 0) {
    return Error("unsupported proxy URL");
  }
  return std::optional<URL>(std::move(p).value());
}

std::string ProxyAuthorization(const URL& proxy) {
  if (!proxy.has_userinfo) return {};
  return "Basic " + Base64(proxy.userinfo);
}

std::string ConnectRequestHead(const URL& target, const URL& proxy) {
  // The colon alone does not prove a port, since an IPv6 host has colons too: "[::1]" with scheme
  // wss has an empty port and becomes "[::1]:443".
  const std::string authority =
      target.authority_host_port.find(':') != std::string::npos && !target.port.empty()
          ? target.authority_host_port
          : target.authority_host_port + ":" + std::to_string(target.EffectivePort());
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (std::string auth = ProxyAuthorization(proxy); !auth.empty()) {
    head += "Proxy-Authorization: " + auth + "\r\n";
  }
  return head + "\r\n";
}

Error CheckConnectReply(std::string_view head) {
  // "HTTP/1.x SP 3DIGIT [SP reason] CRLF"
  const size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The length test guards the fixed offsets used below. In "HTTP/1.1 407 Denied" the space is at
  // 8, the code at 9 to 11 and the reason starts at 13.
  if (eol == std::string_view::npos || line.size() < 12 || line.substr(0, 7) != "HTTP/1." ||
      line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
    return Error("proxy: malformed reply");
  }
  int code = 0;
  auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, code);
  // from_chars accepts a minus sign and leading zeros, so the lower bound is what turns away "-12"
  // and "099".
  if (ec != std::errc() || end != line.data() + 12 || code < 100) {
    return Error("proxy: malformed reply");
  }
  if (code == 200) return Error();
  std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
  return Error("proxy refused the tunnel: " + std::to_string(code) + " " + std::string(reason));
}

}  // namespace tavrin::net
