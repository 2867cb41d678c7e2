// STUN and TURN server URLs: stun:host[:port], stuns:host[:port] (RFC 7064) and
// turn:host[:port][?transport=udp|tcp], turns:host[:port][?transport=tcp] (RFC 7065).
// IPv6 literals are written in brackets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::rtc::ice {

struct IceUrl {
  enum class Scheme { kStun, kStuns, kTurn, kTurns };
  enum class Transport { kUdp, kTcp, kTls };
  Scheme scheme = Scheme::kStun;
  std::string host;  // without brackets
  uint16_t port = 0;
  Transport transport = Transport::kUdp;

  bool is_turn() const { return scheme == Scheme::kTurn || scheme == Scheme::kTurns; }
};

// Fails with "invalid ICE server URL", also for a host with characters that no host name or
// address has.
Result<IceUrl> ParseIceUrl(std::string_view url);

}  // namespace tavrin::rtc::ice
