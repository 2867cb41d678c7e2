// Feeds arbitrary datagrams to the STUN parser and to everything the agent does with a parsed
// message: attribute getters, integrity and fingerprint checks, the stream framer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/ice/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::rtc::stun;
  const std::span<const uint8_t> in(data, size);
  (void)FrameSizeOnStream(in);
  (void)LooksLikeStun(in);
  auto msg = StunMessage::Parse(in);
  if (!msg.ok()) return 0;
  static const uint8_t kKey[] = {'k', 'e', 'y'};
  (void)msg->VerifyIntegrity(kKey);
  (void)msg->VerifyFingerprint();
  (void)msg->GetErrorCode();
  (void)msg->UnknownRequired();
  for (uint16_t t : {attr::kXorMappedAddress, attr::kXorPeerAddress, attr::kXorRelayedAddress}) {
    (void)msg->GetXorAddress(t);
  }
  (void)msg->GetAddress(attr::kMappedAddress);
  (void)msg->GetString(attr::kUsername);
  (void)msg->GetU32(attr::kPriority);
  (void)msg->GetU64(attr::kIceControlling);
  // Re-encoding the attributes must give a message that parses again.
  StunBuilder b(msg->method(), msg->cls(), msg->transaction_id());
  for (const auto& a : msg->attributes()) {
    if (a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint) continue;
    b.Add(a.type, msg->bytes().subspan(a.offset, a.length));
  }
  b.AddFingerprint();
  // A message that had no FINGERPRINT may have no room for one; the builder refuses it whole.
  if (b.ok()) {
    auto again = StunMessage::Parse(b.bytes());
    if (!again.ok() || !again->VerifyFingerprint()) __builtin_trap();
  }
  return 0;
}
