// The cryptographic primitives of SRTP on OpenSSL's libcrypto: the key derivation of RFC 3711
// (AES-CM PRF, key derivation rate 0), AES-128 in counter mode, AES-128-GCM and HMAC-SHA1.
//
// Each object is keyed once. The per-packet calls do not allocate and avoid libcrypto's
// per-call parameter handling, which costs more than the cipher itself on packets of a hundred
// bytes: the AES blocks come from one keyed AES-128-ECB context (AES-NI where the CPU has it),
// the counter blocks are ours, GHASH is libcrypto's GCM128 and HMAC-SHA1 resumes precomputed
// SHA-1 states. An object is not safe for concurrent use: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace tavrin::rtc::srtp {

inline constexpr size_t kAesKeyLength = 16;
inline constexpr size_t kAesBlock = 16;
inline constexpr size_t kGcmIvLength = 12;
inline constexpr size_t kGcmTagLength = 16;
inline constexpr size_t kHmacSha1KeyLength = 20;
inline constexpr size_t kHmacSha1Length = 20;
// The session salt of AES-CM (112 bits) is the longest; GCM's is 96 bits.
inline constexpr size_t kMaxSaltLength = 14;

// Fetches the OpenSSL algorithms once per process (the first call does the work).
Error LoadAlgorithms();
bool AlgorithmsLoaded();

// Key derivation labels (RFC 3711 section 4.3.1 and 4.3.2).
enum class KeyLabel : uint8_t {
  kRtpEncryption = 0x00,
  kRtpAuthentication = 0x01,
  kRtpSalt = 0x02,
  kRtcpEncryption = 0x03,
  kRtcpAuthentication = 0x04,
  kRtcpSalt = 0x05,
};

// Derives `out.size()` bytes for `label` from a 128-bit master key and a master salt of at most
// 112 bits (a shorter salt, such as GCM's 96 bits, is padded with zeros at its end), with the
// key derivation rate 0.
Error DeriveSessionKey(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt,
                       KeyLabel label, std::span<uint8_t> out);

// AES-128 in counter mode: the key stream is XORed over the data in place. The counter is the
// last 32 bits of the block (enough for any packet: SRTP's 16-bit block counter never carries).
class AesCtr {
 public:
  AesCtr();
  ~AesCtr();
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;

  Error Init(std::span<const uint8_t> key);
  // `iv` is the initial 128-bit counter block.
  bool Apply(const uint8_t* iv, uint8_t* data, size_t length);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AES-128-GCM with a 96-bit IV and a 128-bit tag. The additional data may come in two pieces.
class AesGcm {
 public:
  AesGcm();
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // `encrypt` fixes the direction for the lifetime of the object.
  Error Init(std::span<const uint8_t> key, bool encrypt);
  // Encrypts `data` in place and writes the tag.
  bool Seal(const uint8_t* iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
            uint8_t* data, size_t length, uint8_t* tag);
  // Decrypts `data` in place; false when the tag does not match (the data is then garbage).
  bool Open(const uint8_t* iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
            uint8_t* data, size_t length, const uint8_t* tag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA1 over the concatenation of two pieces.
class HmacSha1 {
 public:
  HmacSha1();
  ~HmacSha1();
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  Error Init(std::span<const uint8_t> key);
  bool Compute(std::span<const uint8_t> a, std::span<const uint8_t> b,
               uint8_t (&out)[kHmacSha1Length]);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::rtc::srtp
