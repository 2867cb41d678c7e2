// HTTP proxy selection from the process environment, and the pieces of the HTTP CONNECT tunnel
// that the WebSocket and HTTP clients share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/url.h"

namespace tavrin::net {

// Looks up an environment variable; nullopt when unset. The default reads the process
// environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup ProcessEnvironment();

// The proxy URL for reaching `target`: https_proxy/HTTPS_PROXY for https and wss, http_proxy/
// HTTP_PROXY for http and ws (lower case first), unless no_proxy/NO_PROXY names the host. A
// no_proxy entry is "*", a host name (matching itself and its sub-domains; a leading dot is
// allowed), or an address, each optionally with ":port"; comparisons ignore case. A proxy value
// without a scheme is taken as http://. nullopt means a direct connection.
std::optional<std::string> ProxyFromEnvironment(const URL& target, const EnvLookup& env);

// The proxy to use for `target`: `configured` when set (an empty string: none), else the one the
// environment names. Only http:// proxies with a host are supported; anything else fails with
// "unsupported proxy URL". nullopt means a direct connection.
Result<std::optional<URL>> ChooseProxy(const URL& target,
                                       const std::optional<std::string>& configured,
                                       const EnvLookup& env);

// "Basic <base64 of user:password>" for a proxy URL with credentials; empty without.
std::string ProxyAuthorization(const URL& proxy);

// The request head that asks `proxy` for a tunnel to `target`'s host and port (the default port
// of the scheme when the URL has none), with the proxy's credentials when it has any.
std::string ConnectRequestHead(const URL& target, const URL& proxy);

// Checks the head of a proxy's answer to CONNECT (status line and fields up to the empty line):
// a 200 opens the tunnel; any other status fails with "proxy refused the tunnel: <code> <reason>",
// a malformed head with "proxy: malformed reply".
Error CheckConnectReply(std::string_view head);

}  // namespace tavrin::net
