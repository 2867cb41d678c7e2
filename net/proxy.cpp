#include "net/proxy.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace tavrin::net {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> FirstSet(const EnvLookup& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    auto v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

bool Excluded(const URL& target, const std::string& no_proxy) {
  const std::string host = Lower(target.host);
  const std::string port = std::to_string(target.EffectivePort());
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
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
    if (!entry_port.empty() && entry_port != port) continue;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() &&
        host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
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
  std::string value = Trim(*proxy);
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

}  // namespace tavrin::net
