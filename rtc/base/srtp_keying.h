// What DTLS-SRTP hands from the handshake to SRTP: the negotiated protection profile and the
// keys exported for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::rtc {

// SRTP protection profiles of the use_srtp extension (RFC 5764, RFC 7714).
enum class SrtpProfile { kAeadAes128Gcm, kAes128CmHmacSha1_80 };
const char* SrtpProfileName(SrtpProfile profile);
size_t SrtpKeyLength(SrtpProfile profile);
size_t SrtpSaltLength(SrtpProfile profile);

// The keying material exported after the handshake (RFC 5764 4.2), already split by direction:
// "local" protects what this endpoint sends, "remote" what it receives.
struct SrtpKeyingMaterial {
  SrtpProfile profile = SrtpProfile::kAes128CmHmacSha1_80;
  std::vector<uint8_t> local_key, local_salt, remote_key, remote_salt;
};

}  // namespace tavrin::rtc
