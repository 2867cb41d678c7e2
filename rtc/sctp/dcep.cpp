/*
 * Converts data channel OPEN and ACK messages between raw bytes and the structs of the header.
 * ParseDcep picks the message by its first byte, then checks the fixed header, the channel type
 * and the total length before it copies the label and protocol out of the input. The serialisers
 * write the same layout in the same field order, and no state is kept between calls.
 */
#include "rtc/sctp/dcep.h"

#include "common/byte_order.h"

namespace tavrin::rtc {
namespace {

constexpr uint8_t kOpen = 0x03;
constexpr uint8_t kAck = 0x02;
constexpr size_t kOpenHeader = 12;

bool KnownChannelType(uint8_t t) {
  switch (t) {
    case 0x00:
    case 0x80:
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x82:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<DcepMessage> ParseDcep(std::span<const uint8_t> data) {
  if (data.empty()) return Error("empty DCEP message");
  // The ACK is the type byte alone; some peers pad it to four bytes, which are ignored.
  if (data[0] == kAck) return DcepMessage(DcepAck{});
  if (data[0] != kOpen) return Error("unknown DCEP message type");
  if (data.size() < kOpenHeader) return Error("truncated DATA_CHANNEL_OPEN");
  if (!KnownChannelType(data[1])) return Error("unknown data channel type");
  DcepOpen open;
  open.channel_type = static_cast<DcepChannelType>(data[1]);
  open.priority = GetBe16(&data[2]);
  open.reliability_parameter = GetBe32(&data[4]);
  const size_t label_len = GetBe16(&data[8]);
  const size_t protocol_len = GetBe16(&data[10]);
  // The length must match exactly, so trailing bytes are refused as well as truncation: a 4-byte
  // label with no protocol needs 12 + 4 + 0 = 16 bytes. The copies below rely on this check.
  if (data.size() != kOpenHeader + label_len + protocol_len) {
    return Error("DATA_CHANNEL_OPEN length does not match its label and protocol");
  }
  const char* text = reinterpret_cast<const char*>(data.data() + kOpenHeader);
  open.label.assign(text, label_len);
  open.protocol.assign(text + label_len, protocol_len);
  return DcepMessage(std::move(open));
}

Result<std::vector<uint8_t>> SerializeDcepOpen(const DcepOpen& open) {
  // Both lengths travel in 16-bit fields, and this limit keeps the casts below from cutting them.
  if (open.label.size() > 0xffff || open.protocol.size() > 0xffff) {
    return Error("data channel label or protocol too long");
  }
  std::vector<uint8_t> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kOpen);
  out.push_back(static_cast<uint8_t>(open.channel_type));
  AppendBe16(out, open.priority);
  AppendBe32(out, open.reliability_parameter);
  AppendBe16(out, static_cast<uint16_t>(open.label.size()));
  AppendBe16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<uint8_t> SerializeDcepAck() {
  return {kAck};
}

}  // namespace tavrin::rtc
