// The seam between the layers of the stack.
//
// A PacketTransport carries whole datagrams: the ICE transport at the bottom implements it over
// the selected candidate pair, DTLS implements it over ICE for SCTP, and tests implement it over
// an in-memory pipe. Each layer holds a pointer to the layer below, sends through Send() and
// receives through the one callback it installs with SetReceiver().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/error.h"

namespace tavrin::rtc {

class PacketTransport {
 public:
  // Called on the transport's own thread, once per datagram. The bytes are valid only for the
  // duration of the call; a receiver that keeps them copies them.
  using Receiver = std::function<void(std::span<const uint8_t> packet)>;

  virtual ~PacketTransport() = default;

  // Sends one datagram. Never blocks on the network; a packet that cannot go out now is dropped
  // and reported as an error.
  virtual Error Send(std::span<const uint8_t> packet) = 0;

  // Installs (or, with an empty function, removes) the receiver. After SetReceiver returns, the
  // previous receiver is not called any more.
  virtual void SetReceiver(Receiver receiver) = 0;
};

// What the first byte of a datagram says it is (RFC 7983).
enum class PacketClass { kStun, kZrtp, kDtls, kTurnChannel, kRtpOrRtcp, kUnknown };

inline PacketClass ClassifyPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return PacketClass::kUnknown;
  const uint8_t b = packet[0];
  if (b <= 3) return PacketClass::kStun;
  if (b >= 16 && b <= 19) return PacketClass::kZrtp;
  if (b >= 20 && b <= 63) return PacketClass::kDtls;
  if (b >= 64 && b <= 79) return PacketClass::kTurnChannel;
  if (b >= 128 && b <= 191) return PacketClass::kRtpOrRtcp;
  return PacketClass::kUnknown;
}

// RTCP packet types 192..223 share the first-byte range with RTP (RFC 5761).
inline bool IsRtcp(std::span<const uint8_t> packet) {
  return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

}  // namespace tavrin::rtc
