// RTCP packets (RFC 3550, RFC 4585, RFC 5104, RFC 3611, REMB and transport-wide congestion
// control feedback) and compound packets.
//
// A compound packet parses into a list of Packet values; packet types and feedback formats that
// are not modelled are kept as RawPacket with their bytes, so they can be passed on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace tavrin::rtc::rtcp {

enum PacketType : uint8_t {
  kTypeSenderReport = 200,
  kTypeReceiverReport = 201,
  kTypeSourceDescription = 202,
  kTypeGoodbye = 203,
  kTypeApplicationDefined = 204,
  kTypeTransportSpecificFeedback = 205,
  kTypePayloadSpecificFeedback = 206,
  kTypeExtendedReport = 207,
};

// Feedback message types (FMT).
inline constexpr uint8_t kFormatGenericNack = 1;
inline constexpr uint8_t kFormatTransportCC = 15;
inline constexpr uint8_t kFormatPLI = 1;
inline constexpr uint8_t kFormatFIR = 4;
inline constexpr uint8_t kFormatAFB = 15;

const Error& ErrPacketTooShort();
const Error& ErrBadVersion();
const Error& ErrBadLength();
const Error& ErrBadPadding();
const Error& ErrTooManyItems();
const Error& ErrBadFormat();
const Error& ErrEmptyCompound();

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t total_lost = 0;             // signed 24-bit on the wire
  uint32_t last_sequence_number = 0;  // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t last_sender_report = 0;
  uint32_t delay = 0;  // since last sender report, 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;
  bool operator==(const ReceiverReport&) const = default;
};

enum SdesType : uint8_t {
  kSdesEnd = 0,
  kSdesCname = 1,
  kSdesName = 2,
  kSdesEmail = 3,
  kSdesPhone = 4,
  kSdesLocation = 5,
  kSdesTool = 6,
  kSdesNote = 7,
  kSdesPrivate = 8,
};

struct SdesItem {
  uint8_t type = kSdesCname;
  std::string text;
  bool operator==(const SdesItem&) const = default;
};

struct SdesChunk {
  uint32_t source = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<uint32_t> sources;
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

struct NackPair {
  uint16_t packet_id = 0;
  uint16_t lost_packets = 0;  // bitmask of the 16 following packets
  bool operator==(const NackPair&) const = default;
};

// Generic NACK (RFC 4585 6.2.1).
struct TransportLayerNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<NackPair> nacks;
  bool operator==(const TransportLayerNack&) const = default;
};

// Picture loss indication (RFC 4585 6.3.1).
struct PictureLossIndication {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence_number = 0;
  bool operator==(const FirEntry&) const = default;
};

// Full intra request (RFC 5104 4.3.1).
struct FullIntraRequest {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<FirEntry> fir;
  bool operator==(const FullIntraRequest&) const = default;
};

// Receiver estimated maximum bitrate (application layer feedback "REMB").
struct ReceiverEstimatedMaximumBitrate {
  uint32_t sender_ssrc = 0;
  uint64_t bitrate = 0;  // bits per second; marshalled as 6-bit exponent and 18-bit mantissa
  std::vector<uint32_t> ssrcs;
  bool operator==(const ReceiverEstimatedMaximumBitrate&) const = default;
};

// Transport-wide congestion control feedback.
enum class StatusSymbol : uint8_t {
  kNotReceived = 0,
  kSmallDelta = 1,
  kLargeDelta = 2,
  kReserved = 3
};

struct RunLengthChunk {
  StatusSymbol symbol = StatusSymbol::kNotReceived;
  uint16_t run_length = 0;  // 13 bits
  bool operator==(const RunLengthChunk&) const = default;
};

struct StatusVectorChunk {
  bool two_bit = false;               // 7 two-bit symbols, else 14 one-bit symbols
  std::vector<StatusSymbol> symbols;  // 14 or 7 entries
  bool operator==(const StatusVectorChunk&) const = default;
};

using PacketStatusChunk = std::variant<RunLengthChunk, StatusVectorChunk>;

struct RecvDelta {
  StatusSymbol type = StatusSymbol::kSmallDelta;
  int64_t delta_us = 0;  // multiples of 250 us
  bool operator==(const RecvDelta&) const = default;
};

struct TransportLayerCC {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence_number = 0;
  uint16_t packet_status_count = 0;
  int32_t reference_time = 0;  // signed 24 bits, multiples of 64 ms
  uint8_t fb_pkt_count = 0;
  std::vector<PacketStatusChunk> packet_chunks;
  std::vector<RecvDelta> recv_deltas;
  bool operator==(const TransportLayerCC&) const = default;
};

// Extended reports (RFC 3611).
struct ReceiverReferenceTimeBlock {
  uint64_t ntp_timestamp = 0;
  bool operator==(const ReceiverReferenceTimeBlock&) const = default;
};

struct DlrrReport {
  uint32_t ssrc = 0;
  uint32_t last_rr = 0;
  uint32_t dlrr = 0;
  bool operator==(const DlrrReport&) const = default;
};

struct DlrrBlock {
  std::vector<DlrrReport> reports;
  bool operator==(const DlrrBlock&) const = default;
};

struct UnknownReportBlock {
  uint8_t block_type = 0;
  uint8_t type_specific = 0;
  std::vector<uint8_t> body;  // multiple of 4 bytes
  bool operator==(const UnknownReportBlock&) const = default;
};

inline constexpr uint8_t kBlockReceiverReferenceTime = 4;
inline constexpr uint8_t kBlockDlrr = 5;

using ReportBlock = std::variant<ReceiverReferenceTimeBlock, DlrrBlock, UnknownReportBlock>;

struct ExtendedReport {
  uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ExtendedReport&) const = default;
};

// Any packet not modelled above: the whole packet as received, header and padding included.
struct RawPacket {
  std::vector<uint8_t> bytes;
  bool operator==(const RawPacket&) const = default;
};

using Packet =
    std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, TransportLayerNack,
                 PictureLossIndication, FullIntraRequest, ReceiverEstimatedMaximumBitrate,
                 TransportLayerCC, ExtendedReport, RawPacket>;

// Parses a compound packet. Every packet must be complete and well-formed.
Result<std::vector<Packet>> Unmarshal(std::span<const uint8_t> buf);
// Parses and appends to `out` (which is cleared first), reusing its capacity.
Error UnmarshalInto(std::span<const uint8_t> buf, std::vector<Packet>& out);

Result<size_t> MarshalSize(const Packet& p);
// Writes one packet into `buf`; returns the bytes written.
Result<size_t> MarshalTo(const Packet& p, std::span<uint8_t> buf);
// Marshals packets back to back as one compound packet.
Result<std::vector<uint8_t>> Marshal(std::span<const Packet> packets);

// SSRCs of the media sources a packet is about (report blocks, feedback targets).
std::vector<uint32_t> DestinationSsrcs(const Packet& p);

// TWCC helpers: the arrival statuses described by the chunks, in order, up to
// packet_status_count entries.
std::vector<StatusSymbol> ExpandStatuses(const TransportLayerCC& cc);

}  // namespace tavrin::rtc::rtcp
