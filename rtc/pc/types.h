// The values the peer connection takes and reports: session descriptions and candidates as the
// application exchanges them, the states, the per-connection configuration and the stack
// settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/base/log.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/ice/ice_agent.h"

namespace tavrin::rtc {

enum class SdpType { kOffer, kPranswer, kAnswer, kRollback };
const char* ToString(SdpType type);  // "offer", "pranswer", "answer", "rollback"
std::optional<SdpType> SdpTypeFromString(std::string_view s);

// A session description as it travels through signalling.
struct SessionDescriptionInit {
  SdpType type = SdpType::kOffer;
  std::string sdp;
  bool operator==(const SessionDescriptionInit&) const = default;
};

// A trickled candidate. An empty `candidate` marks the end of the remote candidates.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." (a leading "a=" is accepted)
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  bool operator==(const IceCandidateInit&) const = default;
};

enum class SignalingState {
  kStable,
  kHaveLocalOffer,
  kHaveRemoteOffer,
  kHaveLocalPranswer,
  kHaveRemotePranswer,
  kClosed
};
const char* ToString(SignalingState state);  // "stable", "have-local-offer", ...

using IceGatheringState = ice::GatheringState;    // ToString: "new", "gathering", "complete"
using IceConnectionState = ice::ConnectionState;  // ToString: "new", "checking", ...

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
const char* ToString(PeerConnectionState state);  // "new", "connecting", ...

enum class IceTransportPolicy { kAll, kRelay };
enum class BundlePolicy { kBalanced };
enum class RtcpMuxPolicy { kRequire };

// What the application sets per connection.
struct Configuration {
  // URLs, user name and password credential (a Secret: never logged).
  std::vector<ice::IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::kAll;
  BundlePolicy bundle_policy = BundlePolicy::kBalanced;
  RtcpMuxPolicy rtcp_mux_policy = RtcpMuxPolicy::kRequire;
  // At most one; an ECDSA P-256 certificate is generated when empty.
  std::vector<std::shared_ptr<const DtlsCertificate>> certificates;
};

struct OfferOptions {
  bool ice_restart = false;
};

// How the stack itself behaves, the same for every connection of a program.
struct Settings {
  // SRTP protection profiles offered in the DTLS use_srtp extension, in this order.
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::kAeadAes128Gcm,
                                            SrtpProfile::kAes128CmHmacSha1_80};
  std::chrono::milliseconds dtls_retransmit_interval{100};
  std::chrono::milliseconds ice_disconnected_timeout{10000};
  std::chrono::milliseconds ice_failed_timeout{5000};
  std::chrono::milliseconds ice_keepalive_interval{2000};
  // Gather loopback addresses and pair remote loopback candidates.
  bool include_loopback = false;
  // Which local interfaces and addresses to gather from; all when empty.
  std::function<bool(const std::string& interface_name, const std::string& address)>
      interface_filter;
  bool ice_tcp = true;  // active ICE-TCP candidates
  // The largest message this end accepts, announced as a=max-message-size.
  size_t sctp_max_message_size = 262144;
  // Test hooks for loss: return false to drop an RTP packet, on the way out after the
  // interceptors (before SRTP), on the way in before SRTP (so that a retransmission of the
  // packet is no replay).
  std::function<bool(std::span<const uint8_t> rtp)> rtp_send_filter;
  std::function<bool(std::span<const uint8_t> rtp)> rtp_receive_filter;
  std::shared_ptr<const ice::Clock> clock;  // steady clock when null
  LoggerFactoryPtr logger_factory;          // LoggerFactory::FromEnvironment() when null
};

}  // namespace tavrin::rtc
