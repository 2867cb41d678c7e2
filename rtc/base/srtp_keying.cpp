/*
 * Maps each SRTP profile to the name OpenSSL knows it by and to its key and salt sizes in bytes.
 */
#include "rtc/base/srtp_keying.h"

namespace tavrin::rtc {

const char* SrtpProfileName(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::kAes128CmHmacSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
  }
  return "";
}

// Both profiles use AES-128, so the argument makes no difference.
size_t SrtpKeyLength(SrtpProfile) {
  return 16;
}

size_t SrtpSaltLength(SrtpProfile profile) {
  return profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14;
}

}  // namespace tavrin::rtc
