// Arbitrary bytes as protected SRTP and SRTCP packets for both profiles, and as plain packets to
// protect: what protects must unprotect on the mirrored session to the same bytes.
//
// The first byte chooses: bit 0 the profile, bits 1-2 the operation (unprotect RTP, unprotect
// RTCP, protect and unprotect RTP, the same for RTCP). The rest is the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/srtp/srtp_session.h"

namespace {

using tavrin::rtc::SrtpKeyingMaterial;
using tavrin::rtc::SrtpProfile;
using tavrin::rtc::SrtpSession;

std::vector<uint8_t> Fill(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

SrtpKeyingMaterial Keys(SrtpProfile profile, bool mirrored) {
  const size_t k = tavrin::rtc::SrtpKeyLength(profile), s = tavrin::rtc::SrtpSaltLength(profile);
  auto k1 = Fill(k, 1), s1 = Fill(s, 2), k2 = Fill(k, 3), s2 = Fill(s, 4);
  return mirrored ? SrtpKeyingMaterial{profile, k2, s2, k1, s1}
                  : SrtpKeyingMaterial{profile, k1, s1, k2, s2};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const SrtpProfile profile =
      (data[0] & 1) != 0 ? SrtpProfile::kAes128CmHmacSha1_80 : SrtpProfile::kAeadAes128Gcm;
  const int op = (data[0] >> 1) & 3;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  auto a = SrtpSession::Create(Keys(profile, false));
  auto b = SrtpSession::Create(Keys(profile, true));
  if (!a.ok() || !b.ok()) std::abort();

  std::vector<uint8_t> buf(n + SrtpSession::kMaxTrailer);
  if (n > 0) std::memcpy(buf.data(), body, n);
  const bool rtcp = op == 1 || op == 3;
  if (op < 2) {
    std::span<uint8_t> packet(buf.data(), n);
    auto r = rtcp ? (*b)->UnprotectRtcp(packet) : (*b)->UnprotectRtp(packet);
    if (r.ok() && *r > n) std::abort();
    return 0;
  }
  auto protected_len = rtcp ? (*a)->ProtectRtcp(buf, n) : (*a)->ProtectRtp(buf, n);
  if (!protected_len.ok()) return 0;
  if (*protected_len <= n || *protected_len > n + SrtpSession::kMaxTrailer) std::abort();
  std::span<uint8_t> wire(buf.data(), *protected_len);
  auto plain = rtcp ? (*b)->UnprotectRtcp(wire) : (*b)->UnprotectRtp(wire);
  if (!plain.ok() || *plain != n || (n > 0 && std::memcmp(buf.data(), body, n) != 0)) {
    std::abort();
  }
  // The same packet again is a replay for the receiver.
  std::memcpy(buf.data(), body, n);
  auto again = rtcp ? (*a)->ProtectRtcp(buf, n) : (*a)->ProtectRtp(buf, n);
  if (!rtcp && again.ok()) {
    auto replay = (*b)->UnprotectRtp(std::span<uint8_t>(buf.data(), *again));
    if (!replay.error().Is(SrtpSession::ErrReplay())) std::abort();
  }
  return 0;
}
