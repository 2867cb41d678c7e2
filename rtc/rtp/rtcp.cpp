/*
 * Translates between the wire form of RTCP compound packets and the typed values of the Packet
 * variant. Reading goes from UnmarshalInto through ReadHeader, which cuts off one packet and its
 * padding, to ParsePacket, which picks the parser by type and format. Writing takes two steps:
 * PacketSize checks a value and gives its length, then WritePacket fills a buffer of exactly that
 * length, relying on those checks. MarshalTo keeps the two in order. Apart from the shared error
 * values, nothing is kept between calls.
 */
#include "rtc/rtp/rtcp.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/byte_order.h"

namespace tavrin::rtc::rtcp {

// A local static is built on first use, so these errors can be returned even while globals
// elsewhere are still being constructed, and each function hands out the same object every time.
const Error& ErrPacketTooShort() {
  static const Error e = Error::Sentinel("rtcp: packet too short");
  return e;
}
const Error& ErrBadVersion() {
  static const Error e = Error::Sentinel("rtcp: unsupported version");
  return e;
}
const Error& ErrBadLength() {
  static const Error e = Error::Sentinel("rtcp: invalid packet length");
  return e;
}
const Error& ErrBadPadding() {
  static const Error e = Error::Sentinel("rtcp: invalid padding");
  return e;
}
const Error& ErrTooManyItems() {
  static const Error e = Error::Sentinel("rtcp: too many items for the count field");
  return e;
}
const Error& ErrBadFormat() {
  static const Error e = Error::Sentinel("rtcp: malformed packet body");
  return e;
}
const Error& ErrEmptyCompound() {
  static const Error e = Error::Sentinel("rtcp: empty compound packet");
  return e;
}

namespace {

constexpr size_t kHeader = 4;
constexpr size_t kReportSize = 24;
constexpr size_t kSenderReportFixed = 28;   // header, SSRC and sender info
constexpr size_t kReceiverReportFixed = 8;  // header and SSRC
constexpr size_t kFeedbackFixed = 12;       // header, sender SSRC and media SSRC
constexpr size_t kTransportCCFixed = 20;    // feedback header, sequence, count, reference time
constexpr size_t kRembFixed = 20;           // feedback header, "REMB", count, exponent, mantissa
constexpr size_t kMaxCount = 31;            // the 5-bit count field
constexpr uint32_t kRembIdentifier = 0x52454D42;  // "REMB"

// ---- the common header ----------------------------------------------------------------------
//
// Every packet starts with one word: version 2, the padding bit, a 5-bit count (the feedback
// format in feedback packets), the packet type and the length in 32-bit words minus one.

// Writes the header of a packet that fills all of `out` (a multiple of 4 bytes).
void WriteHeader(std::span<uint8_t> out, uint8_t count, uint8_t type, bool padding = false) {
  // The count is masked so that it cannot spill into the version and padding bits. The length
  // field holds words minus one, so 28 bytes give 28 / 4 - 1 = 6.
  out[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  out[1] = type;
  PutBe16(out.data() + 2, static_cast<uint16_t>(out.size() / 4 - 1));
}

// One packet of a compound packet, as its header describes it.
struct Header {
  uint8_t count = 0;  // item count, or the feedback format
  uint8_t type = 0;
  // Both spans point into the caller's buffer and are valid only as long as it is. The read
  // position advances by raw, while the parsers of modelled types see packet.
  std::span<const uint8_t> raw;     // the whole packet, header and padding included
  std::span<const uint8_t> packet;  // the header and body, padding removed
};

// Reads the header of the packet at the start of `buf` and checks its length and padding.
Result<Header> ReadHeader(std::span<const uint8_t> buf) {
  if (buf.size() < kHeader) return ErrPacketTooShort();
  const uint8_t* p = buf.data();
  if ((p[0] >> 6) != 2) return ErrBadVersion();
  const bool padding = (p[0] & 0x20) != 0;
  // A length field of 6 means 28 bytes, and a field of 0 is a packet of the header alone. What
  // lies beyond len belongs to the next packet of the compound.
  const size_t len = (static_cast<size_t>(GetBe16(p + 2)) + 1) * 4;
  if (len > buf.size()) return ErrBadLength();
  Header h;
  h.count = p[0] & 0x1F;
  h.type = p[1];
  h.raw = buf.first(len);
  h.packet = h.raw;
  if (padding) {
    // The last octet counts the padding, itself included; it never reaches into the header.
    const uint8_t pad = h.raw[len - 1];
    // A header-only packet with the padding bit set always fails here, as no pad value fits into 0
    // bytes. The pad need not be a multiple of 4, so parsers cannot assume that they get whole
    // words.
    if (pad == 0 || pad > len - kHeader) return ErrBadPadding();
    h.packet = h.raw.first(len - pad);
  }
  return h;
}

// Rounds up to a whole number of 32-bit words.
size_t WordAligned(size_t n) {
  // 7 gives 10 / 4 * 4 = 8, and 8 stays 8.
  return (n + 3) / 4 * 4;
}

// Every type below has three functions: PacketSize (the marshalled size, header included, after
// checking that the value can be written), WritePacket (into a buffer of exactly that size) and
// Parse<Type> (from the packet's bytes, header included and padding removed). The parsers read
// at offsets from the start of the packet, as the RFCs draw the layouts.

// ---- sender and receiver reports (RFC 3550 6.4) ---------------------------------------------

void PutReport(uint8_t* p, const ReceptionReport& r) {
  PutBe32(p, r.ssrc);
  p[4] = r.fraction_lost;
  // The wire field is a signed 24-bit number, so the loss is limited to -8388608..8388607 rather
  // than left to wrap. A loss of -1 is written as 0xFFFFFF.
  int32_t lost = std::clamp<int32_t>(r.total_lost, -(1 << 23), (1 << 23) - 1);
  PutBe24(p + 5, static_cast<uint32_t>(lost) & 0xFFFFFF);
  PutBe32(p + 8, r.last_sequence_number);
  PutBe32(p + 12, r.jitter);
  PutBe32(p + 16, r.last_sender_report);
  PutBe32(p + 20, r.delay);
}

ReceptionReport GetReport(const uint8_t* p) {
  ReceptionReport r;
  r.ssrc = GetBe32(p);
  r.fraction_lost = p[4];
  uint32_t lost = GetBe24(p + 5);
  // 0xFFFFFF has bit 23 set and becomes 0xFFFFFFFF, which is -1; without this step it would read
  // as 16777215.
  if (lost & 0x800000) lost |= 0xFF000000;  // sign-extend
  r.total_lost = static_cast<int32_t>(lost);
  r.last_sequence_number = GetBe32(p + 8);
  r.jitter = GetBe32(p + 12);
  r.last_sender_report = GetBe32(p + 16);
  r.delay = GetBe32(p + 20);
  return r;
}

// The report blocks and profile extensions that follow the `fixed` part of an SR or RR.
Result<size_t> ReportsSize(size_t fixed, const std::vector<ReceptionReport>& reports,
                           const std::vector<uint8_t>& extensions) {
  // The count field ends at 31, and the length field cannot express extensions that are not whole
  // words. Two blocks in a sender report without extensions give 28 + 2 * 24 = 76 bytes.
  if (reports.size() > kMaxCount) return ErrTooManyItems();
  if (extensions.size() % 4 != 0) return ErrBadFormat();
  return fixed + reports.size() * kReportSize + extensions.size();
}

void WriteReports(std::span<uint8_t> out, size_t fixed, const std::vector<ReceptionReport>& reports,
                  const std::vector<uint8_t>& extensions) {
  size_t off = fixed;
  for (const auto& r : reports) {
    PutReport(out.data() + off, r);
    off += kReportSize;
  }
  // The test keeps memcpy from being handed the null pointer that an empty vector may have.
  if (!extensions.empty()) std::memcpy(out.data() + off, extensions.data(), extensions.size());
}

// Reads `count` report blocks after `fixed` and keeps the rest as profile extensions.
Error ParseReports(uint8_t count, std::span<const uint8_t> pkt, size_t fixed,
                   std::vector<ReceptionReport>& reports, std::vector<uint8_t>& extensions) {
  // This check covers the `fixed` bytes too, so the SR and RR parsers may read their own fields
  // only after this call has succeeded.
  if (pkt.size() < fixed + count * kReportSize) return ErrPacketTooShort();
  const uint8_t* p = pkt.data();
  reports.reserve(count);
  for (size_t i = 0; i < count; ++i) reports.push_back(GetReport(p + fixed + i * kReportSize));
  // Whatever follows the counted blocks is kept byte for byte; if nothing follows, the extensions
  // are empty.
  extensions.assign(p + fixed + count * kReportSize, p + pkt.size());
  return Error();
}

Result<size_t> PacketSize(const SenderReport& sr) {
  return ReportsSize(kSenderReportFixed, sr.reports, sr.profile_extensions);
}

Error WritePacket(const SenderReport& sr, std::span<uint8_t> out) {
  WriteHeader(out, static_cast<uint8_t>(sr.reports.size()), kTypeSenderReport);
  uint8_t* p = out.data();
  PutBe32(p + 4, sr.ssrc);
  PutBe64(p + 8, sr.ntp_time);
  PutBe32(p + 16, sr.rtp_time);
  PutBe32(p + 20, sr.packet_count);
  PutBe32(p + 24, sr.octet_count);
  WriteReports(out, kSenderReportFixed, sr.reports, sr.profile_extensions);
  return Error();
}

Result<Packet> ParseSenderReport(uint8_t count, std::span<const uint8_t> pkt) {
  SenderReport sr;
  if (Error err = ParseReports(count, pkt, kSenderReportFixed, sr.reports, sr.profile_extensions)) {
    return err;
  }
  const uint8_t* p = pkt.data();
  sr.ssrc = GetBe32(p + 4);
  sr.ntp_time = GetBe64(p + 8);
  sr.rtp_time = GetBe32(p + 16);
  sr.packet_count = GetBe32(p + 20);
  sr.octet_count = GetBe32(p + 24);
  return Packet(std::move(sr));
}

Result<size_t> PacketSize(const ReceiverReport& rr) {
  return ReportsSize(kReceiverReportFixed, rr.reports, rr.profile_extensions);
}

Error WritePacket(const ReceiverReport& rr, std::span<uint8_t> out) {
  WriteHeader(out, static_cast<uint8_t>(rr.reports.size()), kTypeReceiverReport);
  PutBe32(out.data() + 4, rr.ssrc);
  WriteReports(out, kReceiverReportFixed, rr.reports, rr.profile_extensions);
  return Error();
}

Result<Packet> ParseReceiverReport(uint8_t count, std::span<const uint8_t> pkt) {
  ReceiverReport rr;
  if (Error err =
          ParseReports(count, pkt, kReceiverReportFixed, rr.reports, rr.profile_extensions)) {
    return err;
  }
  rr.ssrc = GetBe32(pkt.data() + 4);
  return Packet(std::move(rr));
}

// ---- source description (RFC 3550 6.5) ------------------------------------------------------

size_t SdesChunkSize(const SdesChunk& c) {
  // The source, then a type byte, a length byte and the text for each item. One 5-byte text gives
  // 4 + 7 + 1 = 12, already aligned; a 6-byte text gives 13, rounded up to 16, so four nulls end
  // that chunk.
  size_t n = 4;
  for (const auto& item : c.items) n += 2 + item.text.size();
  return WordAligned(n + 1);  // at least one null octet
}

Result<size_t> PacketSize(const SourceDescription& sdes) {
  if (sdes.chunks.size() > kMaxCount) return ErrTooManyItems();
  size_t n = kHeader;
  for (const auto& c : sdes.chunks) {
    for (const auto& item : c.items) {
      // The text length has a single byte, and an item of the end type would make a reader close
      // the chunk early.
      if (item.text.size() > 255 || item.type == kSdesEnd) return ErrBadFormat();
    }
    n += SdesChunkSize(c);
  }
  return n;
}

Error WritePacket(const SourceDescription& sdes, std::span<uint8_t> out) {
  WriteHeader(out, static_cast<uint8_t>(sdes.chunks.size()), kTypeSourceDescription);
  uint8_t* p = out.data();
  size_t off = kHeader;
  for (const auto& c : sdes.chunks) {
    const size_t end = off + SdesChunkSize(c);
    PutBe32(p + off, c.source);
    off += 4;
    for (const auto& item : c.items) {
      p[off] = item.type;
      p[off + 1] = static_cast<uint8_t>(item.text.size());
      std::memcpy(p + off + 2, item.text.data(), item.text.size());
      off += 2 + item.text.size();
    }
    // This clears one to four bytes, so a chunk has its end item even when the text stops just
    // before a word boundary or there are no items.
    std::memset(p + off, 0, end - off);  // the end item and the padding to a word
    off = end;
  }
  return Error();
}

// Reads one chunk at `off` and moves `off` past it.
Result<SdesChunk> ParseSdesChunk(std::span<const uint8_t> pkt, size_t& off) {
  // On success `off` stands on a word boundary, where the next chunk begins. A chunk that runs out
  // of bytes before its end item is an error, not a shorter chunk.
  const size_t end = pkt.size();
  if (off + 4 > end) return ErrPacketTooShort();
  SdesChunk chunk;
  chunk.source = GetBe32(pkt.data() + off);
  off += 4;
  for (;;) {
    if (off >= end) return ErrPacketTooShort();
    const uint8_t t = pkt[off];
    if (t == kSdesEnd) {
      // Word boundaries are counted from the start of the packet: a null at offset 8, 9, 10 or 11
      // leads to 12, and one at 12 leads to 16. The result can lie past the end when the closing
      // nulls are cut short, which the length check of a following chunk catches.
      off = (off + 4) / 4 * 4;  // the null octet(s) pad the chunk to 32 bits
      return chunk;
    }
    if (off + 2 > end) return ErrPacketTooShort();
    const size_t len = pkt[off + 1];
    if (off + 2 + len > end) return ErrPacketTooShort();
    chunk.items.push_back(
        SdesItem{t, std::string(reinterpret_cast<const char*>(pkt.data() + off + 2), len)});
    off += 2 + len;
  }
}

Result<Packet> ParseSourceDescription(uint8_t count, std::span<const uint8_t> pkt) {
  SourceDescription sdes;
  size_t off = kHeader;
  // The count alone decides how many chunks are read; bytes after the last one are ignored.
  for (size_t c = 0; c < count; ++c) {
    auto chunk = ParseSdesChunk(pkt, off);
    if (!chunk.ok()) return chunk.error();
    sdes.chunks.push_back(std::move(chunk).value());
  }
  return Packet(std::move(sdes));
}

// ---- goodbye (RFC 3550 6.6) -----------------------------------------------------------------

Result<size_t> PacketSize(const Goodbye& bye) {
  if (bye.sources.size() > kMaxCount) return ErrTooManyItems();
  if (bye.reason.size() > 255) return ErrBadFormat();
  size_t n = kHeader + bye.sources.size() * 4;
  // An empty reason takes no bytes at all. Two sources and a 5-byte reason give 4 + 8 + 8 = 20,
  // since the length byte and the text round up from 6 to 8.
  if (!bye.reason.empty()) n += WordAligned(1 + bye.reason.size());
  return n;
}

Error WritePacket(const Goodbye& bye, std::span<uint8_t> out) {
  WriteHeader(out, static_cast<uint8_t>(bye.sources.size()), kTypeGoodbye);
  uint8_t* p = out.data();
  size_t off = kHeader;
  for (uint32_t s : bye.sources) {
    PutBe32(p + off, s);
    off += 4;
  }
  if (!bye.reason.empty()) {
    // The tail is cleared first because the text may stop short of the word boundary and the
    // caller's buffer may hold old bytes.
    std::memset(p + off, 0, out.size() - off);
    p[off] = static_cast<uint8_t>(bye.reason.size());
    std::memcpy(p + off + 1, bye.reason.data(), bye.reason.size());
  }
  return Error();
}

Result<Packet> ParseGoodbye(uint8_t count, std::span<const uint8_t> pkt) {
  if (pkt.size() < kHeader + count * 4u) return ErrPacketTooShort();
  Goodbye bye;
  for (size_t i = 0; i < count; ++i) bye.sources.push_back(GetBe32(pkt.data() + kHeader + i * 4));
  // If bytes remain after the sources, the first is the length of the reason. Nulls after the text
  // are ignored, and with no bytes left the reason stays empty.
  const size_t off = kHeader + count * 4u;
  if (off < pkt.size()) {
    const size_t len = pkt[off];
    if (off + 1 + len > pkt.size()) return ErrPacketTooShort();
    bye.reason.assign(reinterpret_cast<const char*>(pkt.data() + off + 1), len);
  }
  return Packet(std::move(bye));
}

// ---- feedback (RFC 4585 6.1): generic NACK, PLI, FIR, REMB ----------------------------------

// Writes the header, sender SSRC and media SSRC that every feedback packet starts with.
void WriteFeedbackHeader(std::span<uint8_t> out, uint8_t format, uint8_t type, uint32_t sender_ssrc,
                         uint32_t media_ssrc, bool padding = false) {
  WriteHeader(out, format, type, padding);
  PutBe32(out.data() + 4, sender_ssrc);
  PutBe32(out.data() + 8, media_ssrc);
}

Result<size_t> PacketSize(const TransportLayerNack& nack) {
  // The count bits hold the feedback format, so the number of pairs follows from the packet length
  // and the limit of 31 does not apply. The bound is the length check in MarshalTo.
  return kFeedbackFixed + nack.nacks.size() * 4;
}

Error WritePacket(const TransportLayerNack& nack, std::span<uint8_t> out) {
  WriteFeedbackHeader(out, kFormatGenericNack, kTypeTransportSpecificFeedback, nack.sender_ssrc,
                      nack.media_ssrc);
  size_t off = kFeedbackFixed;
  for (const auto& n : nack.nacks) {
    PutBe16(out.data() + off, n.packet_id);
    PutBe16(out.data() + off + 2, n.lost_packets);
    off += 4;
  }
  return Error();
}

Result<Packet> ParseNack(std::span<const uint8_t> pkt) {
  if (pkt.size() < kFeedbackFixed) return ErrPacketTooShort();
  TransportLayerNack nack;
  nack.sender_ssrc = GetBe32(pkt.data() + 4);
  nack.media_ssrc = GetBe32(pkt.data() + 8);
  // Takes whole pairs while at least 4 bytes remain. A shorter rest, possible when the padding was
  // not a multiple of 4, is ignored, and a packet without pairs is accepted.
  for (size_t off = kFeedbackFixed; off + 4 <= pkt.size(); off += 4) {
    nack.nacks.push_back(NackPair{GetBe16(pkt.data() + off), GetBe16(pkt.data() + off + 2)});
  }
  return Packet(std::move(nack));
}

Result<size_t> PacketSize(const PictureLossIndication&) {
  return kFeedbackFixed;
}

Error WritePacket(const PictureLossIndication& pli, std::span<uint8_t> out) {
  WriteFeedbackHeader(out, kFormatPLI, kTypePayloadSpecificFeedback, pli.sender_ssrc,
                      pli.media_ssrc);
  return Error();
}

Result<Packet> ParsePli(std::span<const uint8_t> pkt) {
  // The two SSRCs are the whole content, so bytes beyond the first 12 are ignored.
  if (pkt.size() < kFeedbackFixed) return ErrPacketTooShort();
  return Packet(PictureLossIndication{GetBe32(pkt.data() + 4), GetBe32(pkt.data() + 8)});
}

Result<size_t> PacketSize(const FullIntraRequest& fir) {
  return kFeedbackFixed + fir.fir.size() * 8;
}

Error WritePacket(const FullIntraRequest& fir, std::span<uint8_t> out) {
  WriteFeedbackHeader(out, kFormatFIR, kTypePayloadSpecificFeedback, fir.sender_ssrc,
                      fir.media_ssrc);
  uint8_t* p = out.data();
  size_t off = kFeedbackFixed;
  for (const auto& e : fir.fir) {
    PutBe32(p + off, e.ssrc);
    p[off + 4] = e.sequence_number;
    // These are set explicitly because the buffer belongs to the caller and need not be zeroed.
    p[off + 5] = p[off + 6] = p[off + 7] = 0;  // reserved
    off += 8;
  }
  return Error();
}

Result<Packet> ParseFir(std::span<const uint8_t> pkt) {
  if (pkt.size() < kFeedbackFixed) return ErrPacketTooShort();
  FullIntraRequest fir;
  fir.sender_ssrc = GetBe32(pkt.data() + 4);
  fir.media_ssrc = GetBe32(pkt.data() + 8);
  // An entry is 8 bytes long, of which the last three are not looked at. A rest of fewer than 8
  // bytes is ignored.
  for (size_t off = kFeedbackFixed; off + 8 <= pkt.size(); off += 8) {
    fir.fir.push_back(FirEntry{GetBe32(pkt.data() + off), pkt[off + 4]});
  }
  return Packet(std::move(fir));
}

// An application layer feedback packet is a REMB when it carries the "REMB" identifier.
bool IsRemb(std::span<const uint8_t> pkt) {
  // The size test must come first so that the identifier is read only when it is there. It also
  // guarantees the 20 fixed bytes that ParseRemb reads before any check of its own.
  return pkt.size() >= kRembFixed && GetBe32(pkt.data() + 12) == kRembIdentifier;
}

Result<size_t> PacketSize(const ReceiverEstimatedMaximumBitrate& remb) {
  // The number of SSRCs has its own byte at offset 16, hence a limit of 255 and not 31.
  if (remb.ssrcs.size() > 255) return ErrTooManyItems();
  return kRembFixed + remb.ssrcs.size() * 4;
}

Error WritePacket(const ReceiverEstimatedMaximumBitrate& remb, std::span<uint8_t> out) {
  // The media SSRC is unused: the SSRCs the estimate applies to follow the bitrate.
  WriteFeedbackHeader(out, kFormatAFB, kTypePayloadSpecificFeedback, remb.sender_ssrc, 0);
  uint8_t* p = out.data();
  PutBe32(p + 12, kRembIdentifier);
  uint64_t mantissa = remb.bitrate;
  unsigned exp = 0;
  // Halves the rate until it fits 18 bits: 1000000 becomes 250000 with exponent 2, and bytes 17 to
  // 19 are 0B D0 90. Bits shifted out are lost, so the rate is rounded down and 262145 reads back
  // as 262144. Even a full 64-bit rate needs only exponent 46, which fits the 6 bits left for it.
  while (mantissa > 0x3FFFF) {
    mantissa >>= 1;
    ++exp;
  }
  p[16] = static_cast<uint8_t>(remb.ssrcs.size());
  PutBe24(p + 17, static_cast<uint32_t>((exp << 18) | mantissa));
  size_t off = kRembFixed;
  for (uint32_t s : remb.ssrcs) {
    PutBe32(p + off, s);
    off += 4;
  }
  return Error();
}

// Only called when IsRemb(pkt).
Result<Packet> ParseRemb(std::span<const uint8_t> pkt) {
  ReceiverEstimatedMaximumBitrate remb;
  remb.sender_ssrc = GetBe32(pkt.data() + 4);
  const size_t num = pkt[16];
  const unsigned exp = pkt[17] >> 2;
  const uint64_t mantissa = GetBe24(pkt.data() + 17) & 0x3FFFF;
  // 46 is the largest shift at which every 18-bit mantissa stays within 64 bits. Above it a
  // nonzero mantissa is reported as the maximum, while a zero mantissa stays 0; the 6-bit exponent
  // is at most 63, so that shift is defined.
  if (mantissa != 0 && exp > 46) {
    remb.bitrate = std::numeric_limits<uint64_t>::max();  // more than 64 bits: saturate
  } else {
    remb.bitrate = mantissa << exp;
  }
  if (pkt.size() < kRembFixed + num * 4) return ErrPacketTooShort();
  for (size_t i = 0; i < num; ++i) remb.ssrcs.push_back(GetBe32(pkt.data() + kRembFixed + i * 4));
  return Packet(std::move(remb));
}

// ---- transport-wide congestion control feedback ---------------------------------------------

size_t SymbolsPerVector(bool two_bit) {
  // Two of the 16 bits are flags, which leaves 14 for the symbols.
  return two_bit ? 7 : 14;
}

// The size without padding: the fixed part, two bytes per chunk, one or two per receive delta.
Result<size_t> TransportCCUnpaddedSize(const TransportLayerCC& cc) {
  size_t n = kTransportCCFixed + cc.packet_chunks.size() * 2;
  for (const auto& d : cc.recv_deltas) {
    if (d.type == StatusSymbol::kSmallDelta) {
      n += 1;
    } else if (d.type == StatusSymbol::kLargeDelta) {
      n += 2;
    } else {
      // Only small and large deltas have a width on the wire, so a delta of another type cannot be
      // sized.
      return ErrBadFormat();
    }
  }
  return n;
}

Result<size_t> PacketSize(const TransportLayerCC& cc) {
  auto n = TransportCCUnpaddedSize(cc);
  if (!n.ok()) return n;
  // The chunks have only been counted so far. One with an oversized run or symbol passes here and
  // is refused when WritePacket encodes it.
  return WordAligned(*n);
}

// The 16 bits of a packet status chunk. A symbol that does not fit its field is refused rather
// than masked (a run symbol above 3 would otherwise turn the chunk into a status vector).
Result<uint16_t> EncodeChunk(const PacketStatusChunk& chunk) {
  if (const auto* run = std::get_if<RunLengthChunk>(&chunk)) {
    if (run->run_length > 0x1FFF || run->symbol > StatusSymbol::kReserved) return ErrBadFormat();
    // Symbol 1 with a run of 100 gives 0x2000 | 100 = 0x2064. The top bit stays 0, which marks a
    // run.
    return static_cast<uint16_t>((static_cast<uint16_t>(run->symbol) << 13) | run->run_length);
  }
  const auto& vec = std::get<StatusVectorChunk>(chunk);
  if (vec.symbols.size() > SymbolsPerVector(vec.two_bit)) return ErrBadFormat();
  uint16_t v = vec.two_bit ? 0xC000 : 0x8000;
  for (size_t i = 0; i < vec.symbols.size(); ++i) {
    const auto s = static_cast<uint16_t>(vec.symbols[i]);
    if (s > (vec.two_bit ? 3 : 1)) return ErrBadFormat();
    // The first symbol takes the highest free bits: two-bit symbols 1 and 2 give 0xC000 | 0x1000 |
    // 0x0800 = 0xD800. Places beyond the given symbols stay 0, so a short vector reads back filled
    // up to 7 or 14 symbols.
    v |= static_cast<uint16_t>(vec.two_bit ? s << (12 - 2 * i) : s << (13 - i));
  }
  return v;
}

// Writes one receive delta at `off` (250 us units: unsigned 8 bits small, signed 16 bits large)
// and moves `off` past it.
Error WriteRecvDelta(const RecvDelta& d, uint8_t* p, size_t& off) {
  // The division drops the remainder toward zero: 999 us is sent as 3 units and reads back as 750.
  // The top of the small range, 255 units, stands for 63750 us.
  const int64_t units = d.delta_us / 250;
  if (d.type == StatusSymbol::kSmallDelta) {
    if (units < 0 || units > 255) return ErrBadFormat();
    p[off++] = static_cast<uint8_t>(units);
    return Error();
  }
  if (units < std::numeric_limits<int16_t>::min() || units > std::numeric_limits<int16_t>::max()) {
    return ErrBadFormat();
  }
  PutBe16(p + off, static_cast<uint16_t>(static_cast<int16_t>(units)));
  off += 2;
  return Error();
}

Error WritePacket(const TransportLayerCC& cc, std::span<uint8_t> out) {
  // value() relies on PacketSize having accepted the same packet. A different out.size() means
  // that alignment added bytes: one chunk and one small delta take 23 of 24 bytes, so the padding
  // bit is set and the last byte is 1.
  const size_t unpadded = TransportCCUnpaddedSize(cc).value();
  const bool padding = out.size() != unpadded;
  WriteFeedbackHeader(out, kFormatTransportCC, kTypeTransportSpecificFeedback, cc.sender_ssrc,
                      cc.media_ssrc, padding);
  uint8_t* p = out.data();
  PutBe16(p + 12, cc.base_sequence_number);
  PutBe16(p + 14, cc.packet_status_count);
  // The mask keeps the low 24 bits of the two's complement form, which the parser sign-extends
  // again.
  PutBe24(p + 16, static_cast<uint32_t>(cc.reference_time) & 0xFFFFFF);
  p[19] = cc.fb_pkt_count;
  size_t off = kTransportCCFixed;
  for (const auto& chunk : cc.packet_chunks) {
    auto v = EncodeChunk(chunk);
    // An error from here on leaves the header and the earlier chunks in the buffer, so its content
    // counts only if the call succeeds.
    if (!v.ok()) return v.error();
    PutBe16(p + off, *v);
    off += 2;
  }
  for (const auto& d : cc.recv_deltas) {
    if (Error err = WriteRecvDelta(d, p, off)) return err;
  }
  if (padding) {
    std::memset(p + off, 0, out.size() - off);
    p[out.size() - 1] = static_cast<uint8_t>(out.size() - unpadded);
  }
  return Error();
}

// Decodes one packet status chunk into `cc`, and appends its statuses to `statuses` until that
// holds packet_status_count entries (the last chunk may describe more).
void DecodeChunk(uint16_t chunk, TransportLayerCC& cc, std::vector<StatusSymbol>& statuses) {
  if ((chunk & 0x8000) == 0) {
    RunLengthChunk run;
    run.symbol = static_cast<StatusSymbol>((chunk >> 13) & 0x3);
    run.run_length = chunk & 0x1FFF;
    // Only `statuses` is cut at the packet count. The chunk goes into cc with its full run length,
    // so writing the packet again gives the same 16 bits.
    for (size_t i = 0; i < run.run_length && statuses.size() < cc.packet_status_count; ++i) {
      statuses.push_back(run.symbol);
    }
    cc.packet_chunks.emplace_back(run);
    return;
  }
  StatusVectorChunk vec;
  vec.two_bit = (chunk & 0x4000) != 0;
  const size_t n = SymbolsPerVector(vec.two_bit);
  for (size_t i = 0; i < n; ++i) {
    StatusSymbol s = vec.two_bit ? static_cast<StatusSymbol>((chunk >> (12 - 2 * i)) & 0x3)
                                 : static_cast<StatusSymbol>((chunk >> (13 - i)) & 0x1);
    vec.symbols.push_back(s);
    if (statuses.size() < cc.packet_status_count) statuses.push_back(s);
  }
  cc.packet_chunks.emplace_back(std::move(vec));
}

Result<Packet> ParseTransportCC(std::span<const uint8_t> pkt) {
  if (pkt.size() < kTransportCCFixed) return ErrPacketTooShort();
  const uint8_t* p = pkt.data();
  TransportLayerCC cc;
  cc.sender_ssrc = GetBe32(p + 4);
  cc.media_ssrc = GetBe32(p + 8);
  cc.base_sequence_number = GetBe16(p + 12);
  cc.packet_status_count = GetBe16(p + 14);
  uint32_t ref = GetBe24(p + 16);
  if (ref & 0x800000) ref |= 0xFF000000;
  cc.reference_time = static_cast<int32_t>(ref);
  cc.fb_pkt_count = p[19];
  size_t off = kTransportCCFixed;
  std::vector<StatusSymbol> statuses;
  statuses.reserve(cc.packet_status_count);
  // Nothing on the wire says how many chunks there are; the deltas begin once enough statuses are
  // known. A count of 10 in two-bit vectors takes two chunks, and 4 of their 14 symbols are
  // dropped. Each pass uses up two bytes, so even runs of length 0 end at the length check.
  while (statuses.size() < cc.packet_status_count) {
    if (off + 2 > pkt.size()) return ErrPacketTooShort();
    DecodeChunk(GetBe16(p + off), cc, statuses);
    off += 2;
  }
  // A receive delta for every packet received, in the order of the statuses.
  for (StatusSymbol s : statuses) {
    // A small delta takes one byte, a large one two, and the other symbols none. This is why
    // surplus symbols of the last chunk must be dropped beforehand: they would claim deltas that
    // were not sent. Bytes left after the last delta are ignored.
    if (s == StatusSymbol::kSmallDelta) {
      if (off + 1 > pkt.size()) return ErrPacketTooShort();
      cc.recv_deltas.push_back(RecvDelta{s, static_cast<int64_t>(p[off]) * 250});
      off += 1;
    } else if (s == StatusSymbol::kLargeDelta) {
      if (off + 2 > pkt.size()) return ErrPacketTooShort();
      cc.recv_deltas.push_back(
          RecvDelta{s, static_cast<int64_t>(static_cast<int16_t>(GetBe16(p + off))) * 250});
      off += 2;
    }
  }
  return Packet(std::move(cc));
}

// ---- extended reports (RFC 3611) ------------------------------------------------------------
//
// A report block: block type, type-specific octet, length of the body in 32-bit words, body.

size_t XrBlockSize(const ReportBlock& b) {
  if (std::holds_alternative<ReceiverReferenceTimeBlock>(b)) return 12;
  // The 4 bytes are the block's own header, so two DLRR entries give 4 + 24 = 28.
  if (const auto* d = std::get_if<DlrrBlock>(&b)) return 4 + 12 * d->reports.size();
  return 4 + std::get<UnknownReportBlock>(b).body.size();
}

Result<size_t> PacketSize(const ExtendedReport& xr) {
  size_t n = 8;
  for (const auto& b : xr.reports) {
    if (const auto* u = std::get_if<UnknownReportBlock>(&b)) {
      // Only a body kept as plain bytes can have a broken length; the sizes of the other two kinds
      // are multiples of 4 by construction.
      if (u->body.size() % 4 != 0) return ErrBadFormat();
    }
    const size_t bs = XrBlockSize(b);
    // Each block has a 16-bit length field of its own, apart from the one in the packet header
    // that MarshalTo checks.
    if ((bs - 4) / 4 > 0xFFFF) return ErrBadFormat();
    n += bs;
  }
  return n;
}

// Writes one block, whose size is XrBlockSize(b), at `p`.
void WriteXrBlock(const ReportBlock& b, uint8_t* p) {
  // The block's header word is left out of the count, so a 12-byte reference time block gets a
  // length of 2.
  PutBe16(p + 2, static_cast<uint16_t>((XrBlockSize(b) - 4) / 4));
  if (const auto* rrt = std::get_if<ReceiverReferenceTimeBlock>(&b)) {
    p[0] = kBlockReceiverReferenceTime;
    p[1] = 0;
    PutBe64(p + 4, rrt->ntp_timestamp);
  } else if (const auto* d = std::get_if<DlrrBlock>(&b)) {
    p[0] = kBlockDlrr;
    p[1] = 0;
    size_t o = 4;
    for (const auto& r : d->reports) {
      PutBe32(p + o, r.ssrc);
      PutBe32(p + o + 4, r.last_rr);
      PutBe32(p + o + 8, r.dlrr);
      o += 12;
    }
  } else {
    const auto& u = std::get<UnknownReportBlock>(b);
    p[0] = u.block_type;
    p[1] = u.type_specific;
    if (!u.body.empty()) std::memcpy(p + 4, u.body.data(), u.body.size());
  }
}

Error WritePacket(const ExtendedReport& xr, std::span<uint8_t> out) {
  WriteHeader(out, 0, kTypeExtendedReport);
  PutBe32(out.data() + 4, xr.sender_ssrc);
  size_t off = 8;
  for (const auto& b : xr.reports) {
    WriteXrBlock(b, out.data() + off);
    off += XrBlockSize(b);
  }
  return Error();
}

// A block of a known type whose length does not fit its layout is kept as an unknown block.
ReportBlock ParseXrBlock(uint8_t block_type, uint8_t type_specific, std::span<const uint8_t> body) {
  const uint8_t* b = body.data();
  const size_t len = body.size();
  if (block_type == kBlockReceiverReferenceTime && len == 8) {
    return ReceiverReferenceTimeBlock{GetBe64(b)};
  }
  // A body of length 0 passes as well and gives a block without entries. For both known kinds the
  // type-specific octet is not kept, and it is written back as 0.
  if (block_type == kBlockDlrr && len % 12 == 0) {
    DlrrBlock dlrr;
    for (size_t i = 0; i < len; i += 12) {
      dlrr.reports.push_back(DlrrReport{GetBe32(b + i), GetBe32(b + i + 4), GetBe32(b + i + 8)});
    }
    return dlrr;
  }
  return UnknownReportBlock{block_type, type_specific,
                            std::vector<uint8_t>(body.begin(), body.end())};
}

Result<Packet> ParseExtendedReport(std::span<const uint8_t> pkt) {
  if (pkt.size() < 8) return ErrPacketTooShort();
  ExtendedReport xr;
  xr.sender_ssrc = GetBe32(pkt.data() + 4);
  size_t off = 8;
  while (off < pkt.size()) {
    // The block header and then the body are checked before they are read, and a block that is cut
    // short fails the whole packet instead of being skipped.
    if (off + 4 > pkt.size()) return ErrPacketTooShort();
    const uint8_t block_type = pkt[off];
    const uint8_t type_specific = pkt[off + 1];
    const size_t len = static_cast<size_t>(GetBe16(pkt.data() + off + 2)) * 4;
    off += 4;
    if (off + len > pkt.size()) return ErrPacketTooShort();
    xr.reports.push_back(ParseXrBlock(block_type, type_specific, pkt.subspan(off, len)));
    off += len;
  }
  return Packet(std::move(xr));
}

// ---- packets that are not modelled ----------------------------------------------------------

Result<size_t> PacketSize(const RawPacket& raw) {
  // The length field can express whole words only, and WritePacket sets bytes 2 and 3, so at least
  // the header word must be there.
  if (raw.bytes.size() < kHeader || raw.bytes.size() % 4 != 0) return ErrBadLength();
  return raw.bytes.size();
}

// Written as kept, with the length field set to the size.
Error WritePacket(const RawPacket& raw, std::span<uint8_t> out) {
  std::memcpy(out.data(), raw.bytes.data(), raw.bytes.size());
  PutBe16(out.data() + 2, static_cast<uint16_t>(out.size() / 4 - 1));
  return Error();
}

// ---- dispatch -------------------------------------------------------------------------------

// Parses one packet by its type and feedback format; what is not modelled is kept raw.
Result<Packet> ParsePacket(const Header& h) {
  const std::span<const uint8_t> pkt = h.packet;
  switch (h.type) {
    case kTypeSenderReport:
      return ParseSenderReport(h.count, pkt);
    case kTypeReceiverReport:
      return ParseReceiverReport(h.count, pkt);
    case kTypeSourceDescription:
      return ParseSourceDescription(h.count, pkt);
    case kTypeGoodbye:
      return ParseGoodbye(h.count, pkt);
    case kTypeTransportSpecificFeedback:
      if (h.count == kFormatGenericNack) return ParseNack(pkt);
      if (h.count == kFormatTransportCC) return ParseTransportCC(pkt);
      break;
    case kTypePayloadSpecificFeedback:
      if (h.count == kFormatPLI) return ParsePli(pkt);
      if (h.count == kFormatFIR) return ParseFir(pkt);
      // Feedback of this format without the REMB identifier is no error; it leaves the switch and
      // is kept raw.
      if (h.count == kFormatAFB && IsRemb(pkt)) return ParseRemb(pkt);
      break;
    case kTypeExtendedReport:
      return ParseExtendedReport(pkt);
    default:
      break;
  }
  // This copies raw rather than packet: the first byte may have the padding bit set, and the
  // padding must then still be there when the packet is written again.
  return Packet(RawPacket{std::vector<uint8_t>(h.raw.begin(), h.raw.end())});
}

}  // namespace

// Decodes packet after packet until the buffer is used up. One malformed packet ends the call with
// its error, and out then still holds the packets decoded before it.
Error UnmarshalInto(std::span<const uint8_t> buf, std::vector<Packet>& out) {
  out.clear();
  if (buf.empty()) return ErrEmptyCompound();
  size_t off = 0;
  while (off < buf.size()) {
    auto header = ReadHeader(buf.subspan(off));
    if (!header.ok()) return header.error();
    auto parsed = ParsePacket(*header);
    if (!parsed.ok()) return parsed.error();
    out.push_back(std::move(parsed).value());
    // The step includes the padding and is at least 4 bytes, so the loop always moves on.
    off += header->raw.size();
  }
  return Error();
}

Result<std::vector<Packet>> Unmarshal(std::span<const uint8_t> buf) {
  std::vector<Packet> out;
  // The partly filled vector is dropped here, so the caller gets either all packets or just the
  // error.
  if (Error err = UnmarshalInto(buf, out)) return err;
  return out;
}

Result<size_t> MarshalSize(const Packet& packet) {
  // Overload resolution picks the function for the type held. A new alternative of Packet thus
  // needs its own PacketSize and WritePacket, and a case in ParsePacket to be read as that type.
  return std::visit([](const auto& p) { return PacketSize(p); }, packet);
}

Result<size_t> MarshalTo(const Packet& packet, std::span<uint8_t> buf) {
  auto size_or = MarshalSize(packet);
  if (!size_or.ok()) return size_or;
  const size_t size = *size_or;
  // One packet can be at most 65536 words, or 262144 bytes. No PacketSize gives less than 4, so
  // the subtraction cannot wrap.
  if (size / 4 - 1 > 0xFFFF) return ErrBadLength();
  if (buf.size() < size) return ErrPacketTooShort();
  // The writers derive the length field, and for transport feedback the padding, from out.size().
  // They must get exactly the packet's bytes, not all of a larger buffer.
  const std::span<uint8_t> out = buf.first(size);
  if (Error err = std::visit([&](const auto& p) { return WritePacket(p, out); }, packet)) {
    return err;
  }
  return size;
}

// Sizes every packet first so that one allocation suffices, then writes them back to back. A
// single failure discards the whole result. An empty list gives an empty buffer, which Unmarshal
// refuses.
Result<std::vector<uint8_t>> Marshal(std::span<const Packet> packets) {
  size_t total = 0;
  for (const auto& p : packets) {
    auto n = MarshalSize(p);
    if (!n.ok()) return n.error();
    total += *n;
  }
  std::vector<uint8_t> out(total);
  size_t off = 0;
  for (const auto& p : packets) {
    auto n = MarshalTo(p, std::span<uint8_t>(out).subspan(off));
    if (!n.ok()) return n.error();
    off += *n;
  }
  return out;
}

// Collects the SSRCs a packet refers to, in packet order and with duplicates kept. The reporter's
// own SSRC in reports and feedback is left out, and a RawPacket gives an empty list.
std::vector<uint32_t> DestinationSsrcs(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> std::vector<uint32_t> {
        using T = std::decay_t<decltype(p)>;
        std::vector<uint32_t> out;
        if constexpr (std::is_same_v<T, SenderReport> || std::is_same_v<T, ReceiverReport>) {
          for (const auto& r : p.reports) out.push_back(r.ssrc);
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          for (const auto& c : p.chunks) out.push_back(c.source);
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          out = p.sources;
        } else if constexpr (std::is_same_v<T, TransportLayerNack> ||
                             std::is_same_v<T, PictureLossIndication> ||
                             std::is_same_v<T, TransportLayerCC>) {
          out.push_back(p.media_ssrc);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          for (const auto& e : p.fir) out.push_back(e.ssrc);
        } else if constexpr (std::is_same_v<T, ReceiverEstimatedMaximumBitrate>) {
          out = p.ssrcs;
        } else if constexpr (std::is_same_v<T, ExtendedReport>) {
          for (const auto& b : p.reports) {
            // The other block kinds add nothing: a reference time block names no SSRC, and the
            // body of an unknown block is not interpreted.
            if (const auto* d = std::get_if<DlrrBlock>(&b)) {
              for (const auto& r : d->reports) out.push_back(r.ssrc);
            }
          }
        }
        return out;
      },
      packet);
}

// Unfolds the chunks into one status per packet and cuts the surplus as DecodeChunk does: a count
// of 10 over a run of 8 and a vector of 7 takes 8 and then 2. Chunks that cover less than the
// count give a shorter list, so callers should go by its size.
std::vector<StatusSymbol> ExpandStatuses(const TransportLayerCC& cc) {
  std::vector<StatusSymbol> out;
  out.reserve(cc.packet_status_count);
  for (const auto& chunk : cc.packet_chunks) {
    if (out.size() >= cc.packet_status_count) break;
    if (const auto* run = std::get_if<RunLengthChunk>(&chunk)) {
      for (size_t i = 0; i < run->run_length && out.size() < cc.packet_status_count; ++i) {
        out.push_back(run->symbol);
      }
    } else {
      for (StatusSymbol s : std::get<StatusVectorChunk>(chunk).symbols) {
        if (out.size() < cc.packet_status_count) out.push_back(s);
      }
    }
  }
  return out;
}

}  // namespace tavrin::rtc::rtcp
