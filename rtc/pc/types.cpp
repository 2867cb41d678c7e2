/*
 * Converts the session-description types and the connection states to their lower-case wire names,
 * and turns names back into types. Parsing compares against ToString, so both directions share one
 * spelling. The strings are literals, so callers may keep the pointers.
 */
#include "rtc/pc/types.h"

namespace tavrin::rtc {

const char* ToString(SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      return "offer";
    case SdpType::kPranswer:
      return "pranswer";
    case SdpType::kAnswer:
      return "answer";
    case SdpType::kRollback:
      return "rollback";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; the result is never
  // null.
  return "offer";
}

std::optional<SdpType> SdpTypeFromString(std::string_view s) {
  // A type missing from this list would print but not parse. The match is exact: "Offer" yields
  // nullopt.
  for (SdpType t : {SdpType::kOffer, SdpType::kPranswer, SdpType::kAnswer, SdpType::kRollback}) {
    if (s == ToString(t)) return t;
  }
  return std::nullopt;
}

const char* ToString(SignalingState state) {
  switch (state) {
    case SignalingState::kStable:
      return "stable";
    case SignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case SignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::kHaveLocalPranswer:
      return "have-local-pranswer";
    case SignalingState::kHaveRemotePranswer:
      return "have-remote-pranswer";
    case SignalingState::kClosed:
      return "closed";
  }
  return "closed";
}

const char* ToString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "closed";
}

}  // namespace tavrin::rtc
