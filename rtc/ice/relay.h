// The ICE agent's TURN allocations (internal). TurnClient (turn_client.h) speaks the protocol:
// one allocation with its refreshes, permissions, channel bindings and relayed sends. AgentCore
// starts one client per turn:/turns: URL, ticks them and makes relayed candidates of their
// allocations in relay.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/secret.h"
#include "rtc/ice/gathering.h"
#include "rtc/ice/ice_url.h"
#include "rtc/ice/links.h"
#include "rtc/ice/turn_client.h"

namespace tavrin::rtc::ice {

struct TurnUrl {
  IceUrl url;
  std::string username;
  Secret credential;
};

// The client configuration for an allocation on `server` (the address `url` resolved to), sent
// from the first host address of the server's family and loopback-ness, else from the wildcard
// address.
TurnClient::Config TurnConfigFor(const TurnUrl& url, const Endpoint& server,
                                 const std::vector<HostAddress>& addresses,
                                 const std::string& ca_file);

// The local preference of the relayed candidate of the `index`th TURN URL.
uint32_t RelayLocalPreference(IceUrl::Transport transport, size_t index);

}  // namespace tavrin::rtc::ice
