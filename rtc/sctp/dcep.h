// The data channel establishment protocol (RFC 8832): the DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK messages, and the SCTP payload protocol identifiers of data channels
// (RFC 8831 8).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace tavrin::rtc {

enum class Ppid : uint32_t {
  kDcep = 50,
  kString = 51,
  kBinaryPartial = 52,  // deprecated; treated as binary
  kBinary = 53,
  kStringPartial = 54,  // deprecated; treated as string
  kStringEmpty = 56,
  kBinaryEmpty = 57,
};

// Channel types of DATA_CHANNEL_OPEN.
enum class DcepChannelType : uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialReliableRexmit = 0x01,
  kPartialReliableRexmitUnordered = 0x81,
  kPartialReliableTimed = 0x02,
  kPartialReliableTimedUnordered = 0x82,
};

struct DcepOpen {
  DcepChannelType channel_type = DcepChannelType::kReliable;
  uint16_t priority = 0;
  // Retransmissions or milliseconds, as the channel type says; 0 for reliable channels.
  uint32_t reliability_parameter = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (static_cast<uint8_t>(channel_type) & 0x80) == 0; }
  friend bool operator==(const DcepOpen&, const DcepOpen&) = default;
};

struct DcepAck {
  friend bool operator==(const DcepAck&, const DcepAck&) = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Parses one DCEP message (the payload of an SCTP message with PPID 50). Unknown message or
// channel types and truncated or over-long messages are errors.
Result<DcepMessage> ParseDcep(std::span<const uint8_t> data);

// Serialises a DATA_CHANNEL_OPEN; label and protocol longer than 65,535 bytes are an error.
Result<std::vector<uint8_t>> SerializeDcepOpen(const DcepOpen& open);
std::vector<uint8_t> SerializeDcepAck();

}  // namespace tavrin::rtc
