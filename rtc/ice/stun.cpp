/*
 * Turns STUN messages into bytes and back, and computes the checksums that protect them. Parse
 * checks the shape of a message, walks its attributes once and records where each value lies; the
 * getters and verifiers then read an owned copy through those offsets and rely on the bounds
 * checked there. The builder grows one buffer and rewrites the header's length after each
 * attribute. Integrity and fingerprint are computed over a header whose length already counts
 * them, so integrity has to be added after all ordinary attributes and the fingerprint last.
 */
#include "rtc/ice/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/byte_order.h"

namespace tavrin::rtc::stun {
namespace {

// Mixed into the CRC both when writing and when checking a fingerprint, so the two sides must use
// the same value.
constexpr uint32_t kFingerprintXor = 0x5354554e;
// The size of an HMAC-SHA1 result.
constexpr size_t kIntegritySize = 20;

// Lists only types below 0x8000, because UnknownRequired skips the optional ones before asking. A
// newly supported required attribute must be added here, or it will be reported as unknown.
bool KnownAttribute(uint16_t t) {
  switch (t) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kChannelNumber:
    case attr::kLifetime:
    case attr::kXorPeerAddress:
    case attr::kData:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kXorRelayedAddress:
    case attr::kRequestedAddressFamily:
    case attr::kRequestedTransport:
    case attr::kXorMappedAddress:
    case attr::kPriority:
    case attr::kUseCandidate:
    case 0x0018:  // EVEN-PORT
    case 0x001A:  // DONT-FRAGMENT
    case 0x0022:  // RESERVATION-TOKEN
      return true;
    default:
      return false;
  }
}

const Error& ParseError() {
  static const Error e = Error::Sentinel("malformed STUN message");
  return e;
}

}  // namespace

// The class bits sit at positions 4 and 8, in the middle of the method bits, which are shifted
// apart to make room. Allocate (0x003) with kError (binary 11) gives 0x003 | 0x010 | 0x100 =
// 0x0113.
uint16_t MessageType(uint16_t m, Class cls) {
  const uint16_t c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                               ((c & 1) << 4) | ((c & 2) << 7));
}

bool LooksLikeStun(std::span<const uint8_t> d) {
  // The size test must come first, as the reads that follow need the full 20-byte header.
  if (d.size() < kHeaderSize || (d[0] & 0xC0) != 0) return false;
  const uint16_t len = GetBe16(d.data() + 2);
  return (len & 3) == 0 && len + kHeaderSize == d.size() && GetBe32(d.data() + 4) == kMagicCookie;
}

// Four bytes are enough because both kinds of frame keep their length at offset 2. A STUN length
// leaves out the 20-byte header, so a length of 8 means a frame of 28 bytes.
long FrameSizeOnStream(std::span<const uint8_t> d) {
  if (d.size() < 4) return 0;
  const size_t len = GetBe16(d.data() + 2);
  if ((d[0] & 0xC0) == 0) {
    if ((len & 3) != 0) return -1;
    return static_cast<long>(kHeaderSize + len);
  }
  // A ChannelData length leaves out both the header and the padding: 5 bytes of payload take 4 + 8
  // = 12 on the stream.
  if ((d[0] & 0xC0) == 0x40) return static_cast<long>(4 + ((len + 3) & ~size_t{3}));
  return -1;
}

Result<StunMessage> StunMessage::Parse(std::span<const uint8_t> d) {
  if (d.size() > kMaxMessageSize || !LooksLikeStun(d)) return ParseError();
  StunMessage m;
  const uint16_t type = GetBe16(d.data());
  // The inverse of MessageType: 0x0113 yields method 0x003 and class 3.
  m.method_ =
      static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  m.cls_ = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.tid_.data(), d.data() + 8, m.tid_.size());
  size_t pos = kHeaderSize;
  bool seen_integrity = false, seen_fingerprint = false;
  while (pos < d.size()) {
    // Comparing what is left, rather than adding to pos, keeps the checks free of overflow; this
    // one also makes the `- 4` below valid.
    if (d.size() - pos < 4) return ParseError();
    const uint16_t t = GetBe16(d.data() + pos);
    const uint16_t len = GetBe16(d.data() + pos + 2);
    // The length on the wire is unpadded, but the next attribute starts on a 4-byte boundary, so a
    // 5-byte value takes up 8.
    const size_t padded = (size_t{len} + 3) & ~size_t{3};
    if (d.size() - pos - 4 < padded) return ParseError();
    if (seen_fingerprint) return ParseError();
    // This also rejects a second MESSAGE-INTEGRITY, so the one that Find returns is the only one.
    if (seen_integrity && t != attr::kFingerprint) return ParseError();
    if (t == attr::kMessageIntegrity) {
      // Fixing the length here, and that of FINGERPRINT below, lets the verifiers read 20 and 4
      // bytes without checking again.
      if (len != kIntegritySize) return ParseError();
      seen_integrity = true;
    }
    if (t == attr::kFingerprint) {
      if (len != 4) return ParseError();
      seen_fingerprint = true;
    }
    m.attrs_.push_back({t, static_cast<uint32_t>(pos + 4), len});
    pos += 4 + padded;
  }
  // Offsets count from the start of the message, so they hold for this copy as well as for the
  // caller's buffer.
  m.bytes_.assign(d.begin(), d.end());
  return m;
}

// With duplicates the first one wins. The pointer goes into attrs_ and is valid only as long as
// the message.
const StunMessage::Attribute* StunMessage::Find(uint16_t type) const {
  for (const auto& a : attrs_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

// The span points into bytes_, so it must not outlive the message. An attribute without a value
// gives an empty span, not nullopt.
std::optional<std::span<const uint8_t>> StunMessage::Get(uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return std::nullopt;
  return std::span<const uint8_t>(bytes_).subspan(a->offset, a->length);
}

std::optional<std::string> StunMessage::GetString(uint16_t type) const {
  auto v = Get(type);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

std::optional<uint32_t> StunMessage::GetU32(uint16_t type) const {
  auto v = Get(type);
  // A value of the wrong size is treated like a missing one.
  if (!v || v->size() != 4) return std::nullopt;
  return GetBe32(v->data());
}

std::optional<uint64_t> StunMessage::GetU64(uint16_t type) const {
  auto v = Get(type);
  if (!v || v->size() != 8) return std::nullopt;
  return (uint64_t{GetBe32(v->data())} << 32) | GetBe32(v->data() + 4);
}

std::optional<Endpoint> StunMessage::GetXorAddress(uint16_t type) const {
  auto v = Get(type);
  if (!v) return std::nullopt;
  return DecodeAddress(*v, &tid_);
}

std::optional<Endpoint> StunMessage::GetAddress(uint16_t type) const {
  auto v = Get(type);
  if (!v) return std::nullopt;
  return DecodeAddress(*v, nullptr);
}

std::optional<int> StunMessage::GetErrorCode() const {
  auto v = Get(attr::kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  // Byte 2 holds the hundreds and byte 3 the rest, so 438 arrives as 4 and 38. Values outside 300
  // to 699 give nullopt even though the attribute is there.
  const int cls = (*v)[2] & 0x7;
  const int num = (*v)[3];
  if (cls < 3 || cls > 6 || num > 99) return std::nullopt;
  return cls * 100 + num;
}

std::vector<uint16_t> StunMessage::UnknownRequired() const {
  std::vector<uint16_t> out;
  for (const auto& a : attrs_) {
    if (a.type < 0x8000 && !KnownAttribute(a.type)) out.push_back(a.type);
  }
  return out;
}

bool StunMessage::VerifyIntegrity(std::span<const uint8_t> key) const {
  const Attribute* a = Find(attr::kMessageIntegrity);
  if (!a) return false;
  // Rebuilds the header as the sender had it when hashing. With 40 bytes of attributes before this
  // one, start is 60 and the length becomes 60 - 20 + 24 = 64, although a FINGERPRINT behind it
  // makes the received length 72.
  const size_t start = size_t{a->offset} - 4;  // the attribute header (Parse: offset >= 24)
  // The length field covers everything up to and including MESSAGE-INTEGRITY.
  std::vector<uint8_t> copy(bytes_.begin(), bytes_.begin() + static_cast<long>(start));
  PutBe16(copy.data() + 2, static_cast<uint16_t>(start - kHeaderSize + 4 + kIntegritySize));
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), copy.data(), copy.size(), mac,
            &mac_len)) {
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a forged value was right.
  return mac_len == kIntegritySize &&
         CRYPTO_memcmp(mac, bytes_.data() + a->offset, kIntegritySize) == 0;
}

bool StunMessage::VerifyFingerprint() const {
  // Parse lets nothing follow FINGERPRINT, so looking at the last attribute is enough.
  if (attrs_.empty() || attrs_.back().type != attr::kFingerprint) return false;
  const Attribute& a = attrs_.back();
  const size_t start = size_t{a.offset} - 4;  // the attribute header (Parse: offset >= 24)
  std::vector<uint8_t> copy(bytes_.begin(), bytes_.begin() + static_cast<long>(start));
  PutBe16(copy.data() + 2, static_cast<uint16_t>(start - kHeaderSize + 8));
  return (Crc32(copy) ^ kFingerprintXor) == GetBe32(bytes_.data() + a.offset);
}

StunBuilder::StunBuilder(uint16_t m, Class cls, const TransactionId& tid) {
  buf_.reserve(256);
  // resize zeroes the header, so the length is already right for a message without attributes.
  buf_.resize(kHeaderSize);
  PutBe16(buf_.data(), MessageType(m, cls));
  PutBe32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, tid.data(), tid.size());
}

void StunBuilder::SetLength(size_t body) {
  PutBe16(buf_.data() + 2, static_cast<uint16_t>(body));
}

// An attribute that does not fit leaves the buffer as it was and clears ok_, which later calls do
// not set again.
StunBuilder& StunBuilder::Add(uint16_t type, std::span<const uint8_t> value) {
  const size_t pos = buf_.size();
  const size_t padded = (value.size() + 3) & ~size_t{3};
  // The value's length and the message's length are 16-bit fields: never let them wrap.
  if (value.size() > 0xFFFF || pos + 4 + padded > kMaxMessageSize) {
    ok_ = false;
    return *this;
  }
  // The zero fill provides the padding; the attribute's own length field below leaves it out.
  buf_.resize(pos + 4 + padded, 0);
  PutBe16(buf_.data() + pos, type);
  PutBe16(buf_.data() + pos + 2, static_cast<uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(buf_.data() + pos + 4, value.data(), value.size());
  SetLength(buf_.size() - kHeaderSize);
  return *this;
}

StunBuilder& StunBuilder::AddString(uint16_t type, std::string_view value) {
  return Add(type, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

StunBuilder& StunBuilder::AddU32(uint16_t type, uint32_t value) {
  uint8_t b[4];
  PutBe32(b, value);
  return Add(type, b);
}

StunBuilder& StunBuilder::AddU64(uint16_t type, uint64_t value) {
  uint8_t b[8];
  PutBe32(b, static_cast<uint32_t>(value >> 32));
  PutBe32(b + 4, static_cast<uint32_t>(value));
  return Add(type, b);
}

StunBuilder& StunBuilder::AddXorAddress(uint16_t type, const Endpoint& ep) {
  // The builder keeps no separate transaction id, so it is read back from the header.
  TransactionId tid;
  std::memcpy(tid.data(), buf_.data() + 8, tid.size());
  return Add(type, EncodeAddress(ep, &tid));
}

StunBuilder& StunBuilder::AddErrorCode(int c, std::string_view reason) {
  // The reason phrase takes at most 763 bytes (RFC 8489 section 14.8).
  reason = reason.substr(0, 763);
  // The first two bytes stay zero; 401 is written as 4 and 1.
  std::vector<uint8_t> v(4 + reason.size());
  v[2] = static_cast<uint8_t>(c / 100);
  v[3] = static_cast<uint8_t>(c % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  return Add(attr::kErrorCode, v);
}

StunBuilder& StunBuilder::AddIntegrity(std::span<const uint8_t> key) {
  const size_t pos = buf_.size();
  // Checked before the length is touched, so a refusal leaves a consistent header.
  if (pos + 4 + kIntegritySize > kMaxMessageSize) {
    ok_ = false;
    return *this;
  }
  // The length must count this attribute before the HMAC runs, or the receiver would hash a
  // different header. Add then arrives at the same length.
  SetLength(pos - kHeaderSize + 4 + kIntegritySize);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), buf_.data(), pos, mac, &mac_len);
  return Add(attr::kMessageIntegrity, std::span<const uint8_t>(mac, kIntegritySize));
}

StunBuilder& StunBuilder::AddFingerprint() {
  const size_t pos = buf_.size();
  if (pos + 8 > kMaxMessageSize) {
    ok_ = false;
    return *this;
  }
  // As in AddIntegrity, the length first takes in the 8 bytes of this attribute, then the CRC
  // covers everything so far.
  SetLength(pos - kHeaderSize + 8);
  return AddU32(attr::kFingerprint, Crc32(buf_) ^ kFingerprintXor);
}

TransactionId NewTransactionId() {
  TransactionId tid;
  RAND_bytes(tid.data(), static_cast<int>(tid.size()));
  return tid;
}

std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm,
                                 std::string_view password) {
  std::string text;
  // Reserving the full size, two colons included, avoids a reallocation that would leave a copy of
  // the password in freed memory.
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> key(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_md5(), nullptr);
  // Cuts the buffer down to the 16 bytes of an MD5 digest.
  key.resize(len);
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

// The table is built on the first call and handles one byte per step. Starting from all ones and
// inverting at the end makes leading zero bytes count; empty input gives 0.
uint32_t Crc32(std::span<const uint8_t> data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> EncodeAddress(const Endpoint& ep, const TransactionId* xor_tid) {
  const auto addr = ep.address();
  std::vector<uint8_t> v(addr.is_v4() ? 8 : 20);
  v[1] = addr.is_v4() ? 0x01 : 0x02;
  uint16_t port = ep.port();
  // Port 3478 (0x0D96) is XORed with 0x2112, the top half of the cookie, and goes out as 0x2C84.
  if (xor_tid) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  PutBe16(v.data() + 2, port);
  // The mask is the cookie followed by the transaction id. IPv4 uses only the first four bytes, so
  // just IPv6 addresses depend on the id.
  uint8_t mask[16];
  PutBe32(mask, kMagicCookie);
  if (xor_tid) {
    std::memcpy(mask + 4, xor_tid->data(), 12);
  }
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) v[4 + i] = xor_tid ? static_cast<uint8_t>(b[i] ^ mask[i]) : b[i];
  } else {
    const auto b = addr.to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) v[4 + i] = xor_tid ? static_cast<uint8_t>(b[i] ^ mask[i]) : b[i];
  }
  return v;
}

std::optional<Endpoint> DecodeAddress(std::span<const uint8_t> v, const TransactionId* xor_tid) {
  if (v.size() < 4) return std::nullopt;
  uint16_t port = GetBe16(v.data() + 2);
  if (xor_tid) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  uint8_t mask[16];
  PutBe32(mask, kMagicCookie);
  if (xor_tid) std::memcpy(mask + 4, xor_tid->data(), 12);
  // Family and size must agree; any other combination ends in nullopt.
  if (v[1] == 0x01 && v.size() == 8) {
    boost::asio::ip::address_v4::bytes_type b;
    for (int i = 0; i < 4; ++i)
      b[i] = xor_tid ? static_cast<uint8_t>(v[4 + i] ^ mask[i]) : v[4 + i];
    return Endpoint(boost::asio::ip::address_v4(b), port);
  }
  if (v[1] == 0x02 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; ++i)
      b[i] = xor_tid ? static_cast<uint8_t>(v[4 + i] ^ mask[i]) : v[4 + i];
    return Endpoint(boost::asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace tavrin::rtc::stun
