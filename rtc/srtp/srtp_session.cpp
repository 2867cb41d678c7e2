/*
 * Encrypts and authenticates outgoing RTP and RTCP packets in place, and verifies and decrypts
 * incoming ones, with AES-GCM or AES-CM plus HMAC-SHA1. A session owns one context for sending and
 * one for receiving, each with its own session keys, per-SSRC state and mutex. A packet is
 * measured, given an index from its stream's state, turned into an IV from that index and the
 * salt, and then run through the cipher. Stream state is created or advanced only after the
 * cryptography succeeds, so a rejected packet leaves the indices and replay windows as they were.
 */
#include "rtc/srtp/srtp_session.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/byte_order.h"
#include "common/mutex.h"
#include "rtc/srtp/srtp_crypto.h"
#include "rtc/srtp/srtp_replay.h"

namespace tavrin::rtc {

namespace {

using srtp::KeyLabel;

constexpr size_t kRtpHeader = 12;
// These first 8 bytes stay in clear and are only authenticated; the receiver needs the SSRC at
// offset 4 to choose the stream and build the IV.
constexpr size_t kRtcpHeader = 8;
constexpr size_t kHmacTag = 10;  // HMAC-SHA1 truncated to 80 bits
constexpr size_t kRtcpIndexWord = 4;
// The index has 31 bits because it shares its word with the E flag; the same value serves as the
// mask that removes the flag.
constexpr uint32_t kMaxRtcpIndex = 0x7fffffff;
constexpr uint32_t kEncryptedFlag = 0x80000000;

// The longest trailer is that of SRTCP with GCM, 16 + 4 = 20 bytes; SRTCP with HMAC adds 4 + 10 =
// 14. One room check against kMaxTrailer therefore covers both protect calls in both modes.
static_assert(SrtpSession::kMaxTrailer >= srtp::kGcmTagLength + kRtcpIndexWord);

// The length of the RTP header with its CSRCs and header extension; false when the packet is
// shorter than that.
bool RtpHeaderLength(const uint8_t* p, size_t length, size_t* header) {
  // The fixed header must be present before its fields are read; the callers rely on this for the
  // sequence number and the SSRC.
  if (length < kRtpHeader) return false;
  // The low four bits of the first byte count the CSRCs, 4 bytes each. With a first byte of 0x92
  // the count is 2 and h = 12 + 8 = 20; bit 0x10 is also set, so an extension whose length field
  // says 3 adds 4 + 12, giving 36.
  size_t h = kRtpHeader + 4 * size_t{static_cast<uint8_t>(p[0] & 0x0f)};
  if ((p[0] & 0x10) != 0) {
    if (length < h + 4) return false;
    // The extension's length field counts 32-bit words without its own 4-byte head, hence the
    // extra 4. The check above keeps this read inside the packet.
    h += 4 + 4 * size_t{GetBe16(p + h + 2)};
  }
  // A header that fills the packet exactly is accepted, which leaves an empty payload.
  if (h > length) return false;
  *header = h;
  return true;
}

// The table is indexed by protocol, then by direction, with unprotect at 0.
const Error& ErrTooShort(bool rtcp, bool protect) {
  static const Error kErrors[2][2] = {
      {Error("SRTP unprotect: packet too short"), Error("SRTP protect: packet too short")},
      {Error("SRTCP unprotect: packet too short"), Error("SRTCP protect: packet too short")},
  };
  return kErrors[rtcp ? 1 : 0][protect ? 1 : 0];
}

const Error& ErrCipher(bool rtcp, bool protect) {
  static const Error kErrors[2][2] = {
      {Error("SRTP unprotect failed"), Error("SRTP protect failed")},
      {Error("SRTCP unprotect failed"), Error("SRTCP protect failed")},
  };
  return kErrors[rtcp ? 1 : 0][protect ? 1 : 0];
}

const Error& ErrRtcpIndexExhausted() {
  static const Error e("SRTCP index exhausted: the session must be rekeyed");
  return e;
}

// The keys of SRTP or of SRTCP in one direction.
struct Keys {
  bool gcm = false;
  srtp::AesGcm aead;
  srtp::AesCtr ctr;
  srtp::HmacSha1 mac;
  std::array<uint8_t, srtp::kMaxSaltLength> salt{};

  // The salt outlives Init because each IV needs it, so it is wiped here; the derived keys are
  // wiped at the end of Init.
  ~Keys() { OPENSSL_cleanse(salt.data(), salt.size()); }

  // Derives the session keys from the master key and salt, one label per key, and keys the
  // primitives of the chosen mode. Each step is skipped once err is set instead of returning
  // early, so that both temporary keys are wiped on failure too.
  Error Init(bool use_gcm, bool encrypt, std::span<const uint8_t> master_key,
             std::span<const uint8_t> master_salt, KeyLabel enc_label, KeyLabel auth_label,
             KeyLabel salt_label) {
    gcm = use_gcm;
    std::array<uint8_t, srtp::kAesKeyLength> enc_key{};
    std::array<uint8_t, srtp::kHmacSha1KeyLength> auth_key{};
    // GCM fills only the first 12 bytes of the salt; the last two keep their initial zeros and
    // GcmIv does not read them.
    const size_t salt_len = gcm ? srtp::kGcmIvLength : srtp::kMaxSaltLength;
    Error err = srtp::DeriveSessionKey(master_key, master_salt, enc_label, enc_key);
    if (!err) {
      err = srtp::DeriveSessionKey(master_key, master_salt, salt_label,
                                   std::span<uint8_t>(salt.data(), salt_len));
    }
    // Only GCM needs the direction: counter mode XORs the same key stream to encrypt and to
    // decrypt.
    if (!err) err = gcm ? aead.Init(enc_key, encrypt) : ctr.Init(enc_key);
    // GCM makes its own tag, so the authentication key is derived only for HMAC.
    if (!err && !gcm) err = srtp::DeriveSessionKey(master_key, master_salt, auth_label, auth_key);
    if (!err && !gcm) err = mac.Init(auth_key);
    OPENSSL_cleanse(enc_key.data(), enc_key.size());
    OPENSSL_cleanse(auth_key.data(), auth_key.size());
    return err;
  }

  // The 96-bit GCM IV: the salt XOR (0 || 0 || SSRC || a || b) with a, b 32 and 16 bits for
  // SRTP (ROC, SEQ) and 16 and 32 bits for SRTCP (0, index) (RFC 7714 sections 8.1 and 9.1),
  // both written here as the 48 bits after the SSRC.
  void GcmIv(uint32_t ssrc, uint64_t index48, uint8_t (&iv)[srtp::kGcmIvLength]) const {
    uint8_t block[srtp::kGcmIvLength] = {};
    PutBe32(block + 2, ssrc);
    // Writes the index big-endian into bytes 6 to 11. ROC 1 and SEQ 5 give index 0x10005 and the
    // bytes 00 00 00 01 00 05; SRTCP index 1 gives 00 00 00 00 00 01.
    for (int i = 0; i < 6; ++i) block[6 + i] = static_cast<uint8_t>(index48 >> (40 - 8 * i));
    for (size_t i = 0; i < sizeof iv; ++i) iv[i] = block[i] ^ salt[i];
  }

  // The AES-CM IV: (salt * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16) (RFC 3711 section 4.1.1).
  void CtrIv(uint32_t ssrc, uint64_t index48, uint8_t (&iv)[srtp::kAesBlock]) const {
    std::memset(iv, 0, sizeof iv);
    // The 14 salt bytes leave the last two bytes of the IV at zero. These are the block counter,
    // which leaves 65536 blocks, or 1 MiB, for a packet before the count would carry into the
    // index.
    std::memcpy(iv, salt.data(), srtp::kMaxSaltLength);
    uint8_t s[4];
    PutBe32(s, ssrc);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= s[i];
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index48 >> (40 - 8 * i));
  }
};

struct RtpStream {
  // The highest index seen and, when receiving, which of the ones before it arrived.
  srtp::ReplayWindow<SrtpSession::kReplayWindow> window;
};

struct RtcpStream {
  srtp::ReplayWindow<SrtpSession::kReplayWindow> window;  // receiving
  uint32_t last_sent = 0;                                 // sending: the first index is 1
};

}  // namespace

// The state of one direction. Since sending and receiving have separate contexts, they do not wait
// for each other's lock.
struct SrtpSession::Context {
  // AEAD (AES-GCM) or AES-CM with HMAC-SHA1; set at creation, before the context is shared.
  bool gcm = false;
  // Held across the cryptography as well as the stream lookup, because the keyed primitives must
  // not be used concurrently.
  Mutex mu;
  Keys rtp GUARDED_BY(mu);
  Keys rtcp GUARDED_BY(mu);
  std::unordered_map<uint32_t, RtpStream> rtp_streams GUARDED_BY(mu);
  std::unordered_map<uint32_t, RtcpStream> rtcp_streams GUARDED_BY(mu);
  // The stream of the last RTP packet: most packets belong to the same SSRC as the one before,
  // and this spares the hash lookup (streams are never removed, so the pointer stays valid).
  uint32_t last_ssrc GUARDED_BY(mu) = 0;
  // Growth of the map does not invalidate this either: a rehash of an unordered_map leaves its
  // elements where they are.
  RtpStream* last_stream GUARDED_BY(mu) = nullptr;

  // A miss returns null and inserts nothing. The callers add the stream after the packet has
  // succeeded, so packets that fail authentication do not fill the map.
  RtpStream* FindRtp(uint32_t ssrc) REQUIRES(mu) {
    if (last_stream != nullptr && last_ssrc == ssrc) return last_stream;
    auto it = rtp_streams.find(ssrc);
    if (it == rtp_streams.end()) return nullptr;
    last_ssrc = ssrc;
    last_stream = &it->second;
    return last_stream;
  }
  // The cached SSRC and pointer must change together, or FindRtp would return another SSRC's
  // stream.
  RtpStream* AddRtp(uint32_t ssrc) REQUIRES(mu) {
    last_ssrc = ssrc;
    last_stream = &rtp_streams.try_emplace(ssrc).first->second;
    return last_stream;
  }
};

Error SrtpSession::Prepare() {
  return srtp::LoadAlgorithms();
}

// True once the fetch has run, whatever its outcome; Prepare() reports the outcome.
bool SrtpSession::Prepared() {
  return srtp::AlgorithmsLoaded();
}

// Returned when sending too, for a packet whose index has fallen out of the window.
const Error& SrtpSession::ErrReplay() {
  static const Error e = Error::Sentinel("SRTP packet is a replay");
  return e;
}
const Error& SrtpSession::ErrAuthentication() {
  static const Error e = Error::Sentinel("SRTP packet failed authentication");
  return e;
}
const Error& SrtpSession::ErrNoRoom() {
  static const Error e = Error::Sentinel("no room for the SRTP trailer in the buffer");
  return e;
}

namespace {

// Builds the context of one direction. SRTP and SRTCP start from the same master key and salt and
// get different session keys through their labels.
Result<std::unique_ptr<SrtpSession::Context>> MakeContext(SrtpProfile profile,
                                                          const std::vector<uint8_t>& key,
                                                          const std::vector<uint8_t>& salt,
                                                          bool outbound) {
  // The lengths must match the profile and also fit the primitives, which handle 16-byte keys and
  // salts of at most 14 bytes.
  if (key.size() != SrtpKeyLength(profile) || salt.size() != SrtpSaltLength(profile) ||
      key.size() != srtp::kAesKeyLength || salt.size() > srtp::kMaxSaltLength) {
    return Error("SRTP key or salt has the wrong length");
  }
  const bool gcm = profile == SrtpProfile::kAeadAes128Gcm;
  auto ctx = std::make_unique<SrtpSession::Context>();
  ctx->gcm = gcm;
  // Declared after ctx, so on an error return the mutex is released before the context that holds
  // it is destroyed.
  MutexLock lock(ctx->mu);  // not shared yet; the keys are guarded like every later use
  if (Error err = ctx->rtp.Init(gcm, outbound, key, salt, KeyLabel::kRtpEncryption,
                                KeyLabel::kRtpAuthentication, KeyLabel::kRtpSalt)) {
    return err;
  }
  if (Error err = ctx->rtcp.Init(gcm, outbound, key, salt, KeyLabel::kRtcpEncryption,
                                 KeyLabel::kRtcpAuthentication, KeyLabel::kRtcpSalt)) {
    return err;
  }
  return ctx;
}

}  // namespace

// The local key and salt protect what is sent, the remote ones open what is received; the peer
// must hold the same pairs the other way round.
Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(const SrtpKeyingMaterial& keys) {
  if (Error err = Prepare()) return err;
  auto tx = MakeContext(keys.profile, keys.local_key, keys.local_salt, true);
  if (!tx) return tx.error();
  auto rx = MakeContext(keys.profile, keys.remote_key, keys.remote_salt, false);
  if (!rx) return rx.error();
  return std::unique_ptr<SrtpSession>(
      new SrtpSession(keys.profile, std::move(*tx), std::move(*rx)));
}

SrtpSession::SrtpSession(SrtpProfile profile, std::unique_ptr<Context> tx,
                         std::unique_ptr<Context> rx)
    : profile_(profile), tx_(std::move(tx)), rx_(std::move(rx)) {}

// Defaulted here because the unique_ptr members need the complete Context to delete it.
SrtpSession::~SrtpSession() = default;

Result<size_t> SrtpSession::ProtectRtp(std::span<uint8_t> buffer, size_t length) {
  // The first test keeps the subtraction from wrapping. The room required is the same in both
  // modes, even where the actual trailer is shorter.
  if (length > buffer.size() || buffer.size() - length < kMaxTrailer) return ErrNoRoom();
  uint8_t* p = buffer.data();
  size_t header = 0;
  if (!RtpHeaderLength(p, length, &header)) return ErrTooShort(false, true);
  const uint16_t seq = GetBe16(p + 2);
  const uint32_t ssrc = GetBe32(p + 8);

  Context& c = *tx_;
  MutexLock lock(c.mu);
  RtpStream* stream = c.FindRtp(ssrc);
  const bool known = stream != nullptr && !stream->window.empty();
  const uint64_t highest = known ? stream->window.highest() : 0;
  // The sequence number alone does not show a wrap, so the ROC is inferred. With the highest index
  // at 0x1fffe (ROC 1, SEQ 65534), sequence number 3 gives ROC 2 and index 0x20003.
  const uint64_t index = srtp::EstimateIndex(known, highest, seq);
  // The same index may be sent again; one that has left the window may not.
  if (known && index < highest && highest - index >= kReplayWindow) return ErrReplay();
  const uint32_t roc = static_cast<uint32_t>(index >> 16);

  size_t out = 0;
  bool ok = false;
  if (c.rtp.gcm) {
    uint8_t iv[srtp::kGcmIvLength];
    c.rtp.GcmIv(ssrc, index, iv);
    // The header is authenticated but not encrypted. The ROC is not sent, but it is part of the
    // IV, so a receiver with a different ROC fails the tag check.
    ok = c.rtp.aead.Seal(iv, std::span<const uint8_t>(p, header), {}, p + header, length - header,
                         p + length);
    out = length + srtp::kGcmTagLength;
  } else {
    uint8_t iv[srtp::kAesBlock];
    c.rtp.CtrIv(ssrc, index, iv);
    uint8_t roc_bytes[4];
    PutBe32(roc_bytes, roc);
    uint8_t tag[srtp::kHmacSha1Length];
    // Encryption comes first because the MAC covers the ciphertext. The ROC is appended to the MAC
    // input only and is not written to the packet.
    ok = c.rtp.ctr.Apply(iv, p + header, length - header) &&
         c.rtp.mac.Compute(std::span<const uint8_t>(p, length), roc_bytes, tag);
    std::memcpy(p + length, tag, kHmacTag);
    out = length + kHmacTag;
  }
  if (!ok) return ErrCipher(false, true);
  if (stream == nullptr) stream = c.AddRtp(ssrc);
  // An older index leaves the highest one alone, so a retransmission does not disturb the ROC
  // estimate.
  stream->window.Accept(index);
  return out;
}

Result<size_t> SrtpSession::UnprotectRtp(std::span<uint8_t> packet) {
  uint8_t* p = packet.data();
  const size_t length = packet.size();
  Context& c = *rx_;
  // Read without the lock: gcm does not change after the context is created.
  const size_t tag_length = c.gcm ? srtp::kGcmTagLength : kHmacTag;
  size_t header = 0;
  // The header never exceeds the length once the first test passes, so the subtraction cannot
  // wrap.
  if (!RtpHeaderLength(p, length, &header) || length - header < tag_length) {
    return ErrTooShort(false, false);
  }
  const size_t payload = length - header - tag_length;
  const uint16_t seq = GetBe16(p + 2);
  const uint32_t ssrc = GetBe32(p + 8);

  MutexLock lock(c.mu);
  RtpStream* stream = c.FindRtp(ssrc);
  const bool known = stream != nullptr && !stream->window.empty();
  const uint64_t index = srtp::EstimateIndex(known, known ? stream->window.highest() : 0, seq);
  // Refuses replays before spending time on cryptography. The sequence number is still
  // unauthenticated here, so the window is only read; it is updated at the end.
  if (known && !stream->window.Check(index)) return ErrReplay();
  const uint32_t roc = static_cast<uint32_t>(index >> 16);

  if (c.rtp.gcm) {
    uint8_t iv[srtp::kGcmIvLength];
    c.rtp.GcmIv(ssrc, index, iv);
    // The tag directly follows the payload. Decryption happens in place before the tag is
    // compared, so the payload is overwritten even when this fails.
    if (!c.rtp.aead.Open(iv, std::span<const uint8_t>(p, header), {}, p + header, payload,
                         p + header + payload)) {
      return ErrAuthentication();
    }
  } else {
    uint8_t roc_bytes[4];
    PutBe32(roc_bytes, roc);
    uint8_t tag[srtp::kHmacSha1Length];
    if (!c.rtp.mac.Compute(std::span<const uint8_t>(p, header + payload), roc_bytes, tag)) {
      return ErrCipher(false, false);
    }
    // Only the first 10 of the 20 bytes are sent and compared, in constant time. The comparison
    // precedes decryption, so a packet refused here is left unmodified.
    if (CRYPTO_memcmp(tag, p + header + payload, kHmacTag) != 0) return ErrAuthentication();
    uint8_t iv[srtp::kAesBlock];
    c.rtp.CtrIv(ssrc, index, iv);
    if (!c.rtp.ctr.Apply(iv, p + header, payload)) return ErrCipher(false, false);
  }
  if (stream == nullptr) stream = c.AddRtp(ssrc);
  stream->window.Accept(index);
  return header + payload;
}

Result<size_t> SrtpSession::ProtectRtcp(std::span<uint8_t> buffer, size_t length) {
  if (length > buffer.size() || buffer.size() - length < kMaxTrailer) return ErrNoRoom();
  if (length < kRtcpHeader) return ErrTooShort(true, true);
  uint8_t* p = buffer.data();
  const uint32_t ssrc = GetBe32(p + 4);

  Context& c = *tx_;
  MutexLock lock(c.mu);
  auto it = c.rtcp_streams.find(ssrc);
  RtcpStream* stream = it == c.rtcp_streams.end() ? nullptr : &it->second;
  const uint32_t last = stream != nullptr ? stream->last_sent : 0;
  // One more step would carry into the E flag and start repeating indices, and with them IVs,
  // under the same key.
  if (last >= kMaxRtcpIndex) return ErrRtcpIndexExhausted();
  const uint32_t index = last + 1;
  uint8_t word[kRtcpIndexWord];
  // SRTCP sends its index explicitly, so the receiver has nothing to estimate. Index 5 goes out as
  // 0x80000005.
  PutBe32(word, kEncryptedFlag | index);

  size_t out = 0;
  bool ok = false;
  if (c.rtcp.gcm) {
    // Payload, tag, then E and the index (RFC 7714 section 9.1).
    uint8_t iv[srtp::kGcmIvLength];
    c.rtcp.GcmIv(ssrc, index, iv);
    // The index word is the second piece of additional data, so the tag covers the E flag and the
    // index although they lie behind the tag.
    ok = c.rtcp.aead.Seal(iv, std::span<const uint8_t>(p, kRtcpHeader), word, p + kRtcpHeader,
                          length - kRtcpHeader, p + length);
    std::memcpy(p + length + srtp::kGcmTagLength, word, sizeof word);
    out = length + srtp::kGcmTagLength + kRtcpIndexWord;
  } else {
    // Payload, E and the index, then the tag over all of it (RFC 3711 section 3.4).
    uint8_t iv[srtp::kAesBlock];
    c.rtcp.CtrIv(ssrc, index, iv);
    ok = c.rtcp.ctr.Apply(iv, p + kRtcpHeader, length - kRtcpHeader);
    // The word must be in the buffer before the MAC runs, since the MAC reads the packet and the
    // word as one range.
    std::memcpy(p + length, word, sizeof word);
    uint8_t tag[srtp::kHmacSha1Length];
    ok = ok && c.rtcp.mac.Compute(std::span<const uint8_t>(p, length + kRtcpIndexWord), {}, tag);
    std::memcpy(p + length + kRtcpIndexWord, tag, kHmacTag);
    out = length + kRtcpIndexWord + kHmacTag;
  }
  if (!ok) return ErrCipher(true, true);
  if (stream == nullptr) stream = &c.rtcp_streams.try_emplace(ssrc).first->second;
  // The index is used up only on success; a failed call leaves the next one to use it.
  stream->last_sent = index;
  return out;
}

Result<size_t> SrtpSession::UnprotectRtcp(std::span<uint8_t> packet) {
  uint8_t* p = packet.data();
  const size_t length = packet.size();
  Context& c = *rx_;
  const size_t tag_length = c.gcm ? srtp::kGcmTagLength : kHmacTag;
  // The minimum is 8 + 16 + 4 = 28 bytes with GCM and 8 + 10 + 4 = 22 with HMAC, which keeps the
  // lengths and offsets below from wrapping.
  if (length < kRtcpHeader + tag_length + kRtcpIndexWord) return ErrTooShort(true, false);
  const size_t plain = length - tag_length - kRtcpIndexWord;  // the RTCP packet's length
  // The two modes order the trailer differently. In a 100-byte GCM packet plain is 80, the tag
  // starts at 80 and the word at 96; with HMAC plain is 86, the word starts at 86 and the tag at
  // 90.
  const uint8_t* word = c.gcm ? p + length - kRtcpIndexWord : p + plain;
  const uint8_t* received_tag = c.gcm ? p + plain : p + length - kHmacTag;
  const uint32_t w = GetBe32(word);
  const bool encrypted = (w & kEncryptedFlag) != 0;
  const uint32_t index = w & kMaxRtcpIndex;
  const uint32_t ssrc = GetBe32(p + 4);

  MutexLock lock(c.mu);
  auto it = c.rtcp_streams.find(ssrc);
  RtcpStream* stream = it == c.rtcp_streams.end() ? nullptr : &it->second;
  // The index comes straight from the packet and is not yet authenticated, so this only reads the
  // window.
  if (stream != nullptr && !stream->window.Check(index)) return ErrReplay();

  if (c.rtcp.gcm) {
    uint8_t iv[srtp::kGcmIvLength];
    c.rtcp.GcmIv(ssrc, index, iv);
    // Unencrypted, the whole packet is additional data (RFC 7714 section 9.3).
    const bool opened = encrypted
                            ? c.rtcp.aead.Open(iv, std::span<const uint8_t>(p, kRtcpHeader),
                                               std::span<const uint8_t>(word, kRtcpIndexWord),
                                               p + kRtcpHeader, plain - kRtcpHeader, received_tag)
                            : c.rtcp.aead.Open(iv, std::span<const uint8_t>(p, plain),
                                               std::span<const uint8_t>(word, kRtcpIndexWord),
                                               nullptr, 0, received_tag);
    if (!opened) return ErrAuthentication();
  } else {
    uint8_t tag[srtp::kHmacSha1Length];
    // The range includes the index word, so a changed E flag or index fails the comparison.
    if (!c.rtcp.mac.Compute(std::span<const uint8_t>(p, plain + kRtcpIndexWord), {}, tag)) {
      return ErrCipher(true, false);
    }
    if (CRYPTO_memcmp(tag, received_tag, kHmacTag) != 0) return ErrAuthentication();
    // Without the E flag the payload is already plain, and decrypting it would garble it; it has
    // still been authenticated above.
    if (encrypted) {
      uint8_t iv[srtp::kAesBlock];
      c.rtcp.CtrIv(ssrc, index, iv);
      if (!c.rtcp.ctr.Apply(iv, p + kRtcpHeader, plain - kRtcpHeader)) {
        return ErrCipher(true, false);
      }
    }
  }
  if (stream == nullptr) stream = &c.rtcp_streams.try_emplace(ssrc).first->second;
  stream->window.Accept(index);
  // The caller gets the length without the trailer, whose bytes remain in the buffer behind the
  // packet.
  return plain;
}

}  // namespace tavrin::rtc
