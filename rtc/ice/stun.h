// STUN messages (RFC 8489) with the attributes that ICE (RFC 8445) and TURN (RFC 8656) use.
//
// StunMessage is a parsed, read-only view of one message that owns a copy of its bytes. Messages
// are made with StunBuilder, which appends attributes in order and finishes with
// MESSAGE-INTEGRITY and FINGERPRINT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/error.h"

namespace tavrin::rtc::stun {

using Endpoint = boost::asio::ip::udp::endpoint;

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
// The length field counts the attributes in 16 bits and is a multiple of 4 (RFC 8489 section
// 5), so no message is longer than this. Over TCP and TLS a message may come near it.
constexpr size_t kMaxMessageSize = kHeaderSize + 0xFFFC;
// The longest frame on a stream: that message, a ChannelData frame (4 + 65535 bytes, padded to
// 4, RFC 8656 section 12.5) or an RFC 4571 frame (2 + 65535).
constexpr size_t kMaxStreamFrame = kMaxMessageSize;
using TransactionId = std::array<uint8_t, 12>;

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

namespace method {
constexpr uint16_t kBinding = 0x001;
constexpr uint16_t kAllocate = 0x003;
constexpr uint16_t kRefresh = 0x004;
constexpr uint16_t kSend = 0x006;
constexpr uint16_t kData = 0x007;
constexpr uint16_t kCreatePermission = 0x008;
constexpr uint16_t kChannelBind = 0x009;
}  // namespace method

namespace attr {
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kChannelNumber = 0x000C;
constexpr uint16_t kLifetime = 0x000D;
constexpr uint16_t kXorPeerAddress = 0x0012;
constexpr uint16_t kData = 0x0013;
constexpr uint16_t kRealm = 0x0014;
constexpr uint16_t kNonce = 0x0015;
constexpr uint16_t kXorRelayedAddress = 0x0016;
constexpr uint16_t kRequestedAddressFamily = 0x0017;
constexpr uint16_t kRequestedTransport = 0x0019;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPriority = 0x0024;
constexpr uint16_t kUseCandidate = 0x0025;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kIceControlled = 0x8029;
constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

// Error codes used by ICE and TURN.
namespace code {
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kUnknownAttribute = 420;
constexpr int kStaleNonce = 438;
constexpr int kRoleConflict = 487;
}  // namespace code

// Combines method and class into the 14-bit message type (RFC 8489 section 5).
uint16_t MessageType(uint16_t method, Class cls);

// True when the datagram has the shape of a STUN message: top two bits zero, the magic cookie,
// a length that is a multiple of 4 and matches the datagram. Cheap; used to demultiplex.
bool LooksLikeStun(std::span<const uint8_t> data);

// The size of the STUN message or ChannelData frame (padded, as on a stream) at the head of
// `data`, or 0 when the first four bytes are not there yet, or -1 when the head is neither (a
// STUN length that is not a multiple of 4 included).
long FrameSizeOnStream(std::span<const uint8_t> data);

class StunMessage {
 public:
  struct Attribute {
    uint16_t type;
    // Of the value, from the start of the message: past 65535 in a long message, so never held
    // in 16 bits.
    uint32_t offset;
    uint16_t length;  // of the value, without padding
  };

  // Parses one message. Fails on anything malformed: wrong header, bad length, truncated or
  // overlong attributes, attributes after FINGERPRINT, anything but FINGERPRINT after
  // MESSAGE-INTEGRITY.
  static Result<StunMessage> Parse(std::span<const uint8_t> data);

  uint16_t method() const { return method_; }
  Class cls() const { return cls_; }
  const TransactionId& transaction_id() const { return tid_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  bool Has(uint16_t type) const { return Find(type) != nullptr; }
  // The value of the first attribute of `type`, or nullopt.
  std::optional<std::span<const uint8_t>> Get(uint16_t type) const;
  std::optional<std::string> GetString(uint16_t type) const;
  std::optional<uint32_t> GetU32(uint16_t type) const;
  std::optional<uint64_t> GetU64(uint16_t type) const;
  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS.
  std::optional<Endpoint> GetXorAddress(uint16_t type) const;
  std::optional<Endpoint> GetAddress(uint16_t type) const;
  // ERROR-CODE as class*100+number.
  std::optional<int> GetErrorCode() const;
  // Comprehension-required attribute types (below 0x8000) that this code does not know.
  std::vector<uint16_t> UnknownRequired() const;

  // Verifies MESSAGE-INTEGRITY (HMAC-SHA1) with `key`; false when absent or wrong.
  bool VerifyIntegrity(std::span<const uint8_t> key) const;
  // Verifies FINGERPRINT; false when absent or wrong.
  bool VerifyFingerprint() const;

  const std::vector<Attribute>& attributes() const { return attrs_; }

 private:
  const Attribute* Find(uint16_t type) const;
  std::vector<uint8_t> bytes_;
  std::vector<Attribute> attrs_;
  uint16_t method_ = 0;
  Class cls_ = Class::kRequest;
  TransactionId tid_{};
};

class StunBuilder {
 public:
  StunBuilder(uint16_t method, Class cls, const TransactionId& tid);

  StunBuilder& Add(uint16_t type, std::span<const uint8_t> value);
  StunBuilder& AddString(uint16_t type, std::string_view value);
  StunBuilder& AddU32(uint16_t type, uint32_t value);
  StunBuilder& AddU64(uint16_t type, uint64_t value);
  StunBuilder& AddEmpty(uint16_t type) { return Add(type, {}); }
  StunBuilder& AddXorAddress(uint16_t type, const Endpoint& ep);
  StunBuilder& AddErrorCode(int code, std::string_view reason);
  // MESSAGE-INTEGRITY with HMAC-SHA1 over everything before it.
  StunBuilder& AddIntegrity(std::span<const uint8_t> key);
  StunBuilder& AddFingerprint();

  // False once an attribute would have made the message longer than kMaxMessageSize (its
  // value is then left out); such a message must not be sent.
  bool ok() const { return ok_; }

  const std::vector<uint8_t>& bytes() const { return buf_; }
  std::vector<uint8_t> Take() { return std::move(buf_); }

 private:
  void SetLength(size_t body);
  std::vector<uint8_t> buf_;
  bool ok_ = true;
};

// Random transaction ID from the cryptographic random source.
TransactionId NewTransactionId();

// Key of the long-term credential mechanism: MD5(username ":" realm ":" password).
std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm,
                                 std::string_view password);

// CRC-32 (ISO 3309) as FINGERPRINT uses it, before the XOR.
uint32_t Crc32(std::span<const uint8_t> data);

// Encodes/decodes an address attribute value; `xor_tid` is the transaction id for XOR variants
// (nullptr for the plain MAPPED-ADDRESS form).
std::vector<uint8_t> EncodeAddress(const Endpoint& ep, const TransactionId* xor_tid);
std::optional<Endpoint> DecodeAddress(std::span<const uint8_t> value, const TransactionId* xor_tid);

}  // namespace tavrin::rtc::stun
