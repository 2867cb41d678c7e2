/*
 * Splits URL text into its parts with Boost.URL and derives from them the port to connect to and
 * the target of an HTTP request. ParseURL copies what it needs into a URL that owns its strings,
 * so the input text need not outlive the call.
 */
#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>

#include "common/strings.h"

namespace tavrin::net {

// Zero also stands for an explicit port that is 0, not a number or above 65535: "70000" gives 0,
// not the scheme's default.
uint16_t URL::EffectivePort() const {
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec == std::errc() && p == port.data() + port.size() && value <= 65535) {
      return static_cast<uint16_t>(value);
    }
    return 0;
  }
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

std::string URL::RequestTarget() const {
  std::string target = path.empty() ? "/" : path;
  // Tests the flag rather than the text, so "/a?" keeps its question mark; an empty path with
  // query "x=1" gives "/?x=1".
  if (has_query) target += "?" + query;
  return target;
}

Result<URL> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return Error("parse \"" + std::string(text) + "\": " + parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  URL out;
  if (u.has_scheme()) {
    out.scheme = ToLowerAscii(u.scheme());
  }
  if (u.has_authority()) {
    if (u.host_type() == boost::urls::host_type::ipv6) {
      out.host = std::string(u.encoded_host_address());
    } else {
      out.host = u.host_address();
    }
    if (u.has_port()) {
      out.port = std::string(u.port());
      // An empty port, as in "host:", is let through and means the scheme's default.
      if (!out.port.empty() && out.EffectivePort() == 0) {
        return Error("parse \"" + std::string(text) + "\": invalid port \":" + out.port +
                     "\" after host");
      }
    }
    out.authority_host_port = std::string(u.encoded_host_and_port());
    if (u.has_userinfo()) {
      out.has_userinfo = true;
      out.userinfo = u.userinfo();
    }
  }
  out.path = std::string(u.encoded_path());
  out.has_query = u.has_query();
  out.query = std::string(u.encoded_query());
  return out;
}

}  // namespace tavrin::net
