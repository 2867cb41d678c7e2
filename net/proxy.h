// HTTP proxy selection from the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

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

}  // namespace tavrin::net
