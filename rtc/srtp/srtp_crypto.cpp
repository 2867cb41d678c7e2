// SHA1_Init and friends are deprecated in OpenSSL 3 in favour of EVP_MAC, whose HMAC copies a
// digest context on the heap for every message. The plain SHA-1 context copies by value, which
// keeps HMAC free of allocations.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "rtc/srtp/srtp_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/modes.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "common/byte_order.h"

namespace tavrin::rtc::srtp {

namespace {

// The fetched cipher, shared by every context of the process. OpenSSL is initialised before it
// is fetched so that OpenSSL's exit handler runs after it is released.
struct Algorithms {
  Algorithms() {
    if (OPENSSL_init_crypto(0, nullptr) != 1) return;
    ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  }
  ~Algorithms() { EVP_CIPHER_free(ecb); }
  Algorithms(const Algorithms&) = delete;
  Algorithms& operator=(const Algorithms&) = delete;

  EVP_CIPHER* ecb = nullptr;
};

std::atomic<bool>& LoadedFlag() {
  static std::atomic<bool> loaded{false};
  return loaded;
}

const Algorithms& Algos() {
  static const Algorithms algos;
  LoadedFlag().store(true, std::memory_order_release);
  return algos;
}

const Error& ErrNoAlgorithms() {
  static const Error e("AES-128 is not available from libcrypto");
  return e;
}

// One keyed AES-128 block cipher. `failed` records a failure inside the callbacks that
// libcrypto's GCM128 makes, which cannot return one.
struct Aes128 {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool failed = false;

  Aes128() = default;
  ~Aes128() { EVP_CIPHER_CTX_free(ctx); }
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;

  Error Init(std::span<const uint8_t> key) {
    const Algorithms& a = Algos();
    if (a.ecb == nullptr) return ErrNoAlgorithms();
    if (ctx == nullptr || key.size() != kAesKeyLength ||
        EVP_EncryptInit_ex2(ctx, a.ecb, key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      return Error("could not key AES-128");
    }
    return Error();
  }

  // Encrypts whole blocks in place.
  bool EncryptBlocks(uint8_t* blocks, size_t n) {
    int out = 0;
    if (EVP_EncryptUpdate(ctx, blocks, &out, blocks, static_cast<int>(n * kAesBlock)) != 1 ||
        static_cast<size_t>(out) != n * kAesBlock) {
      failed = true;
      return false;
    }
    return true;
  }

  // XORs the counter-mode key stream that starts at `iv` over `length` bytes.
  bool CtrXor(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length) {
    constexpr size_t kBatch = 16;
    alignas(16) uint8_t ks[kBatch * kAesBlock];
    uint32_t counter = GetBe32(iv + 12);
    bool ok = true;
    while (length > 0) {
      const size_t n = std::min(length, sizeof ks);
      const size_t blocks = (n + kAesBlock - 1) / kAesBlock;
      for (size_t i = 0; i < blocks; ++i) {
        std::memcpy(ks + i * kAesBlock, iv, 12);
        PutBe32(ks + i * kAesBlock + 12, counter + static_cast<uint32_t>(i));
      }
      if (!EncryptBlocks(ks, blocks)) {
        ok = false;
        break;
      }
      size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        uint64_t d, k;
        std::memcpy(&d, in + i, 8);
        std::memcpy(&k, ks + i, 8);
        d ^= k;
        std::memcpy(out + i, &d, 8);
      }
      for (; i < n; ++i) out[i] = in[i] ^ ks[i];
      in += n;
      out += n;
      length -= n;
      counter += static_cast<uint32_t>(blocks);
    }
    OPENSSL_cleanse(ks, sizeof ks);
    return ok;
  }

  // The callbacks of GCM128; `key` is the Aes128.
  static void Block(const unsigned char in[16], unsigned char out[16], const void* key) {
    auto* self = const_cast<Aes128*>(static_cast<const Aes128*>(key));
    std::memcpy(out, in, kAesBlock);
    if (!self->EncryptBlocks(out, 1)) std::memset(out, 0, kAesBlock);
  }
  static void Ctr32(const unsigned char* in, unsigned char* out, size_t blocks, const void* key,
                    const unsigned char ivec[16]) {
    auto* self = const_cast<Aes128*>(static_cast<const Aes128*>(key));
    self->CtrXor(ivec, in, out, blocks * kAesBlock);
  }
};

}  // namespace

Error LoadAlgorithms() {
  if (Algos().ecb == nullptr) return ErrNoAlgorithms();
  return Error();
}

bool AlgorithmsLoaded() {
  return LoadedFlag().load(std::memory_order_acquire);
}

Error DeriveSessionKey(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt,
                       KeyLabel label, std::span<uint8_t> out) {
  if (master_key.size() != kAesKeyLength || master_salt.size() > kMaxSaltLength) {
    return Error("SRTP master key or salt has the wrong length");
  }
  // x = (label || r) XOR master salt, r = 0 for the rate 0, the label in the eighth octet from
  // the end of the 112-bit value; the PRF is AES-CM with x * 2^16 as the initial counter.
  std::array<uint8_t, kAesBlock> iv{};
  std::memcpy(iv.data(), master_salt.data(), master_salt.size());
  iv[7] ^= static_cast<uint8_t>(label);
  AesCtr prf;
  if (Error err = prf.Init(master_key)) return err;
  std::memset(out.data(), 0, out.size());
  if (!prf.Apply(iv.data(), out.data(), out.size())) return Error("SRTP key derivation failed");
  return Error();
}

// ---- AES-CTR ----

struct AesCtr::Impl {
  Aes128 aes;
};

AesCtr::AesCtr() : impl_(std::make_unique<Impl>()) {}
AesCtr::~AesCtr() = default;

Error AesCtr::Init(std::span<const uint8_t> key) {
  return impl_->aes.Init(key);
}

bool AesCtr::Apply(const uint8_t* iv, uint8_t* data, size_t length) {
  return impl_->aes.CtrXor(iv, data, data, length);
}

// ---- AES-GCM ----

struct AesGcm::Impl {
  Aes128 aes;
  GCM128_CONTEXT* gcm = nullptr;
  bool encrypt = true;
  ~Impl() {
    if (gcm != nullptr) CRYPTO_gcm128_release(gcm);
  }

  bool Start(const uint8_t* iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2) {
    aes.failed = false;
    CRYPTO_gcm128_setiv(gcm, iv, kGcmIvLength);
    return (aad1.empty() || CRYPTO_gcm128_aad(gcm, aad1.data(), aad1.size()) == 0) &&
           (aad2.empty() || CRYPTO_gcm128_aad(gcm, aad2.data(), aad2.size()) == 0);
  }
};

AesGcm::AesGcm() : impl_(std::make_unique<Impl>()) {}
AesGcm::~AesGcm() = default;

Error AesGcm::Init(std::span<const uint8_t> key, bool encrypt) {
  if (impl_->gcm != nullptr) return Error("AES-GCM is already keyed");
  if (Error err = impl_->aes.Init(key)) return err;
  impl_->encrypt = encrypt;
  // Computes the hash key with the block function, which must be keyed by now.
  impl_->gcm = CRYPTO_gcm128_new(&impl_->aes, &Aes128::Block);
  if (impl_->gcm == nullptr || impl_->aes.failed) return Error("could not key AES-GCM");
  return Error();
}

bool AesGcm::Seal(const uint8_t* iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
                  uint8_t* data, size_t length, uint8_t* tag) {
  if (!impl_->encrypt || impl_->gcm == nullptr) return false;
  if (!impl_->Start(iv, aad1, aad2)) return false;
  if (length > 0 &&
      CRYPTO_gcm128_encrypt_ctr32(impl_->gcm, data, data, length, &Aes128::Ctr32) != 0) {
    return false;
  }
  CRYPTO_gcm128_tag(impl_->gcm, tag, kGcmTagLength);
  return !impl_->aes.failed;
}

bool AesGcm::Open(const uint8_t* iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
                  uint8_t* data, size_t length, const uint8_t* tag) {
  if (impl_->encrypt || impl_->gcm == nullptr) return false;
  if (!impl_->Start(iv, aad1, aad2)) return false;
  if (length > 0 &&
      CRYPTO_gcm128_decrypt_ctr32(impl_->gcm, data, data, length, &Aes128::Ctr32) != 0) {
    return false;
  }
  // Compares in constant time.
  return CRYPTO_gcm128_finish(impl_->gcm, tag, kGcmTagLength) == 0 && !impl_->aes.failed;
}

// ---- HMAC-SHA1 (RFC 2104) ----

struct HmacSha1::Impl {
  // The SHA-1 states after the key XOR ipad and after the key XOR opad.
  SHA_CTX inner;
  SHA_CTX outer;
  bool keyed = false;
  ~Impl() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

HmacSha1::HmacSha1() : impl_(std::make_unique<Impl>()) {}
HmacSha1::~HmacSha1() = default;

Error HmacSha1::Init(std::span<const uint8_t> key) {
  constexpr size_t kBlock = 64;
  // SRTP's keys are 160 bits; a key longer than the block would be hashed first.
  if (key.empty() || key.size() > kBlock) return Error("could not key HMAC-SHA1");
  uint8_t pad[kBlock];
  bool ok = true;
  std::memset(pad, 0x36, sizeof pad);
  for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
  ok = ok && SHA1_Init(&impl_->inner) == 1 && SHA1_Update(&impl_->inner, pad, sizeof pad) == 1;
  std::memset(pad, 0x5c, sizeof pad);
  for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
  ok = ok && SHA1_Init(&impl_->outer) == 1 && SHA1_Update(&impl_->outer, pad, sizeof pad) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) return Error("could not key HMAC-SHA1");
  impl_->keyed = true;
  return Error();
}

bool HmacSha1::Compute(std::span<const uint8_t> a, std::span<const uint8_t> b,
                       uint8_t (&out)[kHmacSha1Length]) {
  if (!impl_->keyed) return false;
  SHA_CTX c = impl_->inner;
  uint8_t inner_hash[SHA_DIGEST_LENGTH];
  bool ok = SHA1_Update(&c, a.data(), a.size()) == 1 && SHA1_Update(&c, b.data(), b.size()) == 1 &&
            SHA1_Final(inner_hash, &c) == 1;
  c = impl_->outer;
  ok = ok && SHA1_Update(&c, inner_hash, sizeof inner_hash) == 1 && SHA1_Final(out, &c) == 1;
  OPENSSL_cleanse(&c, sizeof c);
  OPENSSL_cleanse(inner_hash, sizeof inner_hash);
  return ok;
}

}  // namespace tavrin::rtc::srtp
