// URL parsing for the network clients and the room client's URL helpers.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::net {

struct URL {
  std::string scheme;  // lower case; empty for a reference without a scheme
  std::string host;    // decoded host name or address, IPv6 without brackets; may be empty
  std::string port;    // as written; empty when absent
  std::string authority_host_port;  // host (IPv6 in brackets) and ":port" when present, as written
  std::string userinfo;             // decoded "user:password" when present (proxy URLs)
  bool has_userinfo = false;
  std::string path;   // encoded, as written
  std::string query;  // encoded, as written, without "?"
  bool has_query = false;

  // The port to connect to: the explicit one, else 443 for https/wss and 80 for http/ws.
  // Zero when neither applies.
  uint16_t EffectivePort() const;
  // Path and query as they go into an HTTP request line ("/" when the path is empty).
  std::string RequestTarget() const;
  bool IsSecure() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute URL or a relative reference (RFC 3986). A reference without a scheme parses
// with an empty scheme and host. Fails with "parse \"<text>\": <reason>".
Result<URL> ParseURL(std::string_view text);

}  // namespace tavrin::net
