#include "rtc/rtp/rtcp.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "rtc/rtp/bytes.h"

namespace tavrin::rtc::rtcp {

using rtp::Get16;
using rtp::Get24;
using rtp::Get32;
using rtp::Get64;
using rtp::Put16;
using rtp::Put24;
using rtp::Put32;
using rtp::Put64;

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
constexpr uint32_t kRembIdentifier = 0x52454D42;  // "REMB"

void WriteHeader(uint8_t* p, bool padding, uint8_t count, uint8_t type, size_t size) {
  p[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  p[1] = type;
  Put16(p + 2, static_cast<uint16_t>(size / 4 - 1));
}

// ---- reception reports -------------------------------------------------------------------

void PutReport(uint8_t* p, const ReceptionReport& r) {
  Put32(p, r.ssrc);
  p[4] = r.fraction_lost;
  int32_t lost = std::clamp<int32_t>(r.total_lost, -(1 << 23), (1 << 23) - 1);
  Put24(p + 5, static_cast<uint32_t>(lost) & 0xFFFFFF);
  Put32(p + 8, r.last_sequence_number);
  Put32(p + 12, r.jitter);
  Put32(p + 16, r.last_sender_report);
  Put32(p + 20, r.delay);
}

ReceptionReport GetReport(const uint8_t* p) {
  ReceptionReport r;
  r.ssrc = Get32(p);
  r.fraction_lost = p[4];
  uint32_t lost = Get24(p + 5);
  if (lost & 0x800000) lost |= 0xFF000000;  // sign-extend
  r.total_lost = static_cast<int32_t>(lost);
  r.last_sequence_number = Get32(p + 8);
  r.jitter = Get32(p + 12);
  r.last_sender_report = Get32(p + 16);
  r.delay = Get32(p + 20);
  return r;
}

Result<Packet> ParseReports(uint8_t type, uint8_t count, std::span<const uint8_t> pkt) {
  const size_t fixed = type == kTypeSenderReport ? 28 : 8;
  if (pkt.size() < fixed + count * kReportSize) return ErrPacketTooShort();
  const uint8_t* p = pkt.data();
  std::vector<ReceptionReport> reports;
  reports.reserve(count);
  for (size_t i = 0; i < count; ++i) reports.push_back(GetReport(p + fixed + i * kReportSize));
  std::vector<uint8_t> ext(p + fixed + count * kReportSize, p + pkt.size());
  if (type == kTypeSenderReport) {
    SenderReport sr;
    sr.ssrc = Get32(p + 4);
    sr.ntp_time = Get64(p + 8);
    sr.rtp_time = Get32(p + 16);
    sr.packet_count = Get32(p + 20);
    sr.octet_count = Get32(p + 24);
    sr.reports = std::move(reports);
    sr.profile_extensions = std::move(ext);
    return Packet(std::move(sr));
  }
  ReceiverReport rr;
  rr.ssrc = Get32(p + 4);
  rr.reports = std::move(reports);
  rr.profile_extensions = std::move(ext);
  return Packet(std::move(rr));
}

// ---- SDES and BYE ------------------------------------------------------------------------

Result<Packet> ParseSdes(uint8_t count, std::span<const uint8_t> pkt) {
  SourceDescription sdes;
  size_t off = kHeader;
  const size_t end = pkt.size();
  for (size_t c = 0; c < count; ++c) {
    if (off + 4 > end) return ErrPacketTooShort();
    SdesChunk chunk;
    chunk.source = Get32(pkt.data() + off);
    off += 4;
    for (;;) {
      if (off >= end) return ErrPacketTooShort();
      const uint8_t t = pkt[off];
      if (t == kSdesEnd) {
        off = (off + 4) / 4 * 4;  // the null octet(s) pad the chunk to 32 bits
        break;
      }
      if (off + 2 > end) return ErrPacketTooShort();
      const size_t len = pkt[off + 1];
      if (off + 2 + len > end) return ErrPacketTooShort();
      chunk.items.push_back(
          SdesItem{t, std::string(reinterpret_cast<const char*>(pkt.data() + off + 2), len)});
      off += 2 + len;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return Packet(std::move(sdes));
}

size_t SdesChunkSize(const SdesChunk& c) {
  size_t n = 4;
  for (const auto& item : c.items) n += 2 + item.text.size();
  return (n + 1 + 3) / 4 * 4;  // at least one null octet
}

Result<Packet> ParseBye(uint8_t count, std::span<const uint8_t> pkt) {
  if (pkt.size() < kHeader + count * 4u) return ErrPacketTooShort();
  Goodbye bye;
  for (size_t i = 0; i < count; ++i) bye.sources.push_back(Get32(pkt.data() + kHeader + i * 4));
  size_t off = kHeader + count * 4u;
  if (off < pkt.size()) {
    const size_t len = pkt[off];
    if (off + 1 + len > pkt.size()) return ErrPacketTooShort();
    bye.reason.assign(reinterpret_cast<const char*>(pkt.data() + off + 1), len);
  }
  return Packet(std::move(bye));
}

// ---- transport-wide congestion control ---------------------------------------------------

size_t SymbolsPerVector(bool two_bit) {
  return two_bit ? 7 : 14;
}

Result<Packet> ParseTransportCC(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20) return ErrPacketTooShort();
  const uint8_t* p = pkt.data();
  TransportLayerCC cc;
  cc.sender_ssrc = Get32(p + 4);
  cc.media_ssrc = Get32(p + 8);
  cc.base_sequence_number = Get16(p + 12);
  cc.packet_status_count = Get16(p + 14);
  uint32_t ref = Get24(p + 16);
  if (ref & 0x800000) ref |= 0xFF000000;
  cc.reference_time = static_cast<int32_t>(ref);
  cc.fb_pkt_count = p[19];
  size_t off = 20;
  std::vector<StatusSymbol> statuses;
  statuses.reserve(cc.packet_status_count);
  while (statuses.size() < cc.packet_status_count) {
    if (off + 2 > pkt.size()) return ErrPacketTooShort();
    const uint16_t chunk = Get16(p + off);
    off += 2;
    if ((chunk & 0x8000) == 0) {
      RunLengthChunk run;
      run.symbol = static_cast<StatusSymbol>((chunk >> 13) & 0x3);
      run.run_length = chunk & 0x1FFF;
      for (size_t i = 0; i < run.run_length && statuses.size() < cc.packet_status_count; ++i) {
        statuses.push_back(run.symbol);
      }
      cc.packet_chunks.emplace_back(run);
    } else {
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
  }
  for (StatusSymbol s : statuses) {
    if (s == StatusSymbol::kSmallDelta) {
      if (off + 1 > pkt.size()) return ErrPacketTooShort();
      cc.recv_deltas.push_back(RecvDelta{s, static_cast<int64_t>(p[off]) * 250});
      off += 1;
    } else if (s == StatusSymbol::kLargeDelta) {
      if (off + 2 > pkt.size()) return ErrPacketTooShort();
      cc.recv_deltas.push_back(
          RecvDelta{s, static_cast<int64_t>(static_cast<int16_t>(Get16(p + off))) * 250});
      off += 2;
    }
  }
  return Packet(std::move(cc));
}

Result<size_t> TransportCCUnpaddedSize(const TransportLayerCC& cc) {
  size_t n = 20 + cc.packet_chunks.size() * 2;
  for (const auto& d : cc.recv_deltas) {
    if (d.type == StatusSymbol::kSmallDelta) {
      n += 1;
    } else if (d.type == StatusSymbol::kLargeDelta) {
      n += 2;
    } else {
      return ErrBadFormat();
    }
  }
  return n;
}

Error WriteTransportCC(const TransportLayerCC& cc, uint8_t* p, size_t size, size_t unpadded) {
  WriteHeader(p, size != unpadded, kFormatTransportCC, kTypeTransportSpecificFeedback, size);
  Put32(p + 4, cc.sender_ssrc);
  Put32(p + 8, cc.media_ssrc);
  Put16(p + 12, cc.base_sequence_number);
  Put16(p + 14, cc.packet_status_count);
  Put24(p + 16, static_cast<uint32_t>(cc.reference_time) & 0xFFFFFF);
  p[19] = cc.fb_pkt_count;
  size_t off = 20;
  for (const auto& chunk : cc.packet_chunks) {
    uint16_t v = 0;
    if (const auto* run = std::get_if<RunLengthChunk>(&chunk)) {
      if (run->run_length > 0x1FFF) return ErrBadFormat();
      v = static_cast<uint16_t>((static_cast<uint16_t>(run->symbol) << 13) | run->run_length);
    } else {
      const auto& vec = std::get<StatusVectorChunk>(chunk);
      const size_t n = SymbolsPerVector(vec.two_bit);
      if (vec.symbols.size() > n) return ErrBadFormat();
      v = vec.two_bit ? 0xC000 : 0x8000;
      for (size_t i = 0; i < vec.symbols.size(); ++i) {
        const auto s = static_cast<uint16_t>(vec.symbols[i]);
        if (vec.two_bit) {
          v |= static_cast<uint16_t>((s & 0x3) << (12 - 2 * i));
        } else {
          if (s > 1) return ErrBadFormat();
          v |= static_cast<uint16_t>(s << (13 - i));
        }
      }
    }
    Put16(p + off, v);
    off += 2;
  }
  for (const auto& d : cc.recv_deltas) {
    const int64_t units = d.delta_us / 250;
    if (d.type == StatusSymbol::kSmallDelta) {
      if (units < 0 || units > 255) return ErrBadFormat();
      p[off++] = static_cast<uint8_t>(units);
    } else {
      if (units < std::numeric_limits<int16_t>::min() ||
          units > std::numeric_limits<int16_t>::max()) {
        return ErrBadFormat();
      }
      Put16(p + off, static_cast<uint16_t>(static_cast<int16_t>(units)));
      off += 2;
    }
  }
  if (size != unpadded) {
    std::memset(p + off, 0, size - off);
    p[size - 1] = static_cast<uint8_t>(size - unpadded);
  }
  return Error();
}

// ---- extended reports --------------------------------------------------------------------

Result<Packet> ParseXr(std::span<const uint8_t> pkt) {
  if (pkt.size() < 8) return ErrPacketTooShort();
  ExtendedReport xr;
  xr.sender_ssrc = Get32(pkt.data() + 4);
  size_t off = 8;
  while (off < pkt.size()) {
    if (off + 4 > pkt.size()) return ErrPacketTooShort();
    const uint8_t bt = pkt[off];
    const uint8_t ts = pkt[off + 1];
    const size_t len = static_cast<size_t>(Get16(pkt.data() + off + 2)) * 4;
    off += 4;
    if (off + len > pkt.size()) return ErrPacketTooShort();
    const uint8_t* b = pkt.data() + off;
    if (bt == kBlockReceiverReferenceTime && len == 8) {
      xr.reports.emplace_back(ReceiverReferenceTimeBlock{Get64(b)});
    } else if (bt == kBlockDlrr && len % 12 == 0) {
      DlrrBlock dlrr;
      for (size_t i = 0; i < len; i += 12) {
        dlrr.reports.push_back(DlrrReport{Get32(b + i), Get32(b + i + 4), Get32(b + i + 8)});
      }
      xr.reports.emplace_back(std::move(dlrr));
    } else {
      xr.reports.emplace_back(UnknownReportBlock{bt, ts, std::vector<uint8_t>(b, b + len)});
    }
    off += len;
  }
  return Packet(std::move(xr));
}

size_t XrBlockSize(const ReportBlock& b) {
  if (std::holds_alternative<ReceiverReferenceTimeBlock>(b)) return 12;
  if (const auto* d = std::get_if<DlrrBlock>(&b)) return 4 + 12 * d->reports.size();
  return 4 + std::get<UnknownReportBlock>(b).body.size();
}

// ---- dispatch ----------------------------------------------------------------------------

Result<Packet> ParseOne(uint8_t count, uint8_t type, std::span<const uint8_t> pkt,
                        std::span<const uint8_t> raw) {
  switch (type) {
    case kTypeSenderReport:
    case kTypeReceiverReport:
      return ParseReports(type, count, pkt);
    case kTypeSourceDescription:
      return ParseSdes(count, pkt);
    case kTypeGoodbye:
      return ParseBye(count, pkt);
    case kTypeTransportSpecificFeedback:
      if (count == kFormatGenericNack) {
        if (pkt.size() < 12) return ErrPacketTooShort();
        TransportLayerNack nack;
        nack.sender_ssrc = Get32(pkt.data() + 4);
        nack.media_ssrc = Get32(pkt.data() + 8);
        for (size_t off = 12; off + 4 <= pkt.size(); off += 4) {
          nack.nacks.push_back(NackPair{Get16(pkt.data() + off), Get16(pkt.data() + off + 2)});
        }
        return Packet(std::move(nack));
      }
      if (count == kFormatTransportCC) return ParseTransportCC(pkt);
      break;
    case kTypePayloadSpecificFeedback:
      if (count == kFormatPLI) {
        if (pkt.size() < 12) return ErrPacketTooShort();
        return Packet(PictureLossIndication{Get32(pkt.data() + 4), Get32(pkt.data() + 8)});
      }
      if (count == kFormatFIR) {
        if (pkt.size() < 12) return ErrPacketTooShort();
        FullIntraRequest fir;
        fir.sender_ssrc = Get32(pkt.data() + 4);
        fir.media_ssrc = Get32(pkt.data() + 8);
        for (size_t off = 12; off + 8 <= pkt.size(); off += 8) {
          fir.fir.push_back(FirEntry{Get32(pkt.data() + off), pkt[off + 4]});
        }
        return Packet(std::move(fir));
      }
      if (count == kFormatAFB && pkt.size() >= 20 && Get32(pkt.data() + 12) == kRembIdentifier) {
        ReceiverEstimatedMaximumBitrate remb;
        remb.sender_ssrc = Get32(pkt.data() + 4);
        const size_t num = pkt[16];
        const unsigned exp = pkt[17] >> 2;
        const uint64_t mantissa = Get24(pkt.data() + 17) & 0x3FFFF;
        if (mantissa != 0 && exp > 46) {
          remb.bitrate = std::numeric_limits<uint64_t>::max();
        } else {
          remb.bitrate = mantissa << exp;
        }
        if (pkt.size() < 20 + num * 4) return ErrPacketTooShort();
        for (size_t i = 0; i < num; ++i) remb.ssrcs.push_back(Get32(pkt.data() + 20 + i * 4));
        return Packet(std::move(remb));
      }
      break;
    case kTypeExtendedReport:
      return ParseXr(pkt);
    default:
      break;
  }
  return Packet(RawPacket{std::vector<uint8_t>(raw.begin(), raw.end())});
}

}  // namespace

Error UnmarshalInto(std::span<const uint8_t> buf, std::vector<Packet>& out) {
  out.clear();
  if (buf.empty()) return ErrEmptyCompound();
  size_t off = 0;
  while (off < buf.size()) {
    if (buf.size() - off < kHeader) return ErrPacketTooShort();
    const uint8_t* p = buf.data() + off;
    if ((p[0] >> 6) != 2) return ErrBadVersion();
    const bool padding = (p[0] & 0x20) != 0;
    const uint8_t count = p[0] & 0x1F;
    const uint8_t type = p[1];
    const size_t len = (static_cast<size_t>(Get16(p + 2)) + 1) * 4;
    if (len > buf.size() - off) return ErrBadLength();
    std::span<const uint8_t> raw = buf.subspan(off, len);
    std::span<const uint8_t> pkt = raw;
    if (padding) {
      const uint8_t pad = raw[len - 1];
      if (pad == 0 || pad > len - kHeader) return ErrBadPadding();
      pkt = raw.first(len - pad);
    }
    auto parsed = ParseOne(count, type, pkt, raw);
    if (!parsed.ok()) return parsed.error();
    out.push_back(std::move(parsed).value());
    off += len;
  }
  return Error();
}

Result<std::vector<Packet>> Unmarshal(std::span<const uint8_t> buf) {
  std::vector<Packet> out;
  if (Error err = UnmarshalInto(buf, out)) return err;
  return out;
}

Result<size_t> MarshalSize(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> Result<size_t> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport> || std::is_same_v<T, ReceiverReport>) {
          if (p.reports.size() > 31) return ErrTooManyItems();
          if (p.profile_extensions.size() % 4 != 0) return ErrBadFormat();
          const size_t fixed = std::is_same_v<T, SenderReport> ? 28 : 8;
          return fixed + p.reports.size() * kReportSize + p.profile_extensions.size();
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          if (p.chunks.size() > 31) return ErrTooManyItems();
          size_t n = kHeader;
          for (const auto& c : p.chunks) {
            for (const auto& item : c.items) {
              if (item.text.size() > 255 || item.type == kSdesEnd) return ErrBadFormat();
            }
            n += SdesChunkSize(c);
          }
          return n;
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          if (p.sources.size() > 31) return ErrTooManyItems();
          if (p.reason.size() > 255) return ErrBadFormat();
          size_t n = kHeader + p.sources.size() * 4;
          if (!p.reason.empty()) n += (1 + p.reason.size() + 3) / 4 * 4;
          return n;
        } else if constexpr (std::is_same_v<T, TransportLayerNack>) {
          return 12 + p.nacks.size() * 4;
        } else if constexpr (std::is_same_v<T, PictureLossIndication>) {
          return size_t{12};
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          return 12 + p.fir.size() * 8;
        } else if constexpr (std::is_same_v<T, ReceiverEstimatedMaximumBitrate>) {
          if (p.ssrcs.size() > 255) return ErrTooManyItems();
          return 20 + p.ssrcs.size() * 4;
        } else if constexpr (std::is_same_v<T, TransportLayerCC>) {
          auto n = TransportCCUnpaddedSize(p);
          if (!n.ok()) return n;
          return (*n + 3) / 4 * 4;
        } else if constexpr (std::is_same_v<T, ExtendedReport>) {
          size_t n = 8;
          for (const auto& b : p.reports) {
            if (const auto* u = std::get_if<UnknownReportBlock>(&b)) {
              if (u->body.size() % 4 != 0) return ErrBadFormat();
            }
            const size_t bs = XrBlockSize(b);
            if ((bs - 4) / 4 > 0xFFFF) return ErrBadFormat();
            n += bs;
          }
          return n;
        } else {
          if (p.bytes.size() < kHeader || p.bytes.size() % 4 != 0) return ErrBadLength();
          return p.bytes.size();
        }
      },
      packet);
}

Result<size_t> MarshalTo(const Packet& packet, std::span<uint8_t> buf) {
  auto size_or = MarshalSize(packet);
  if (!size_or.ok()) return size_or;
  const size_t size = *size_or;
  if (size / 4 - 1 > 0xFFFF) return ErrBadLength();
  if (buf.size() < size) return ErrPacketTooShort();
  uint8_t* out = buf.data();
  Error err = std::visit(
      [&](const auto& p) -> Error {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          WriteHeader(out, false, static_cast<uint8_t>(p.reports.size()), kTypeSenderReport, size);
          Put32(out + 4, p.ssrc);
          Put64(out + 8, p.ntp_time);
          Put32(out + 16, p.rtp_time);
          Put32(out + 20, p.packet_count);
          Put32(out + 24, p.octet_count);
          size_t off = 28;
          for (const auto& r : p.reports) {
            PutReport(out + off, r);
            off += kReportSize;
          }
          if (!p.profile_extensions.empty()) {
            std::memcpy(out + off, p.profile_extensions.data(), p.profile_extensions.size());
          }
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          WriteHeader(out, false, static_cast<uint8_t>(p.reports.size()), kTypeReceiverReport,
                      size);
          Put32(out + 4, p.ssrc);
          size_t off = 8;
          for (const auto& r : p.reports) {
            PutReport(out + off, r);
            off += kReportSize;
          }
          if (!p.profile_extensions.empty()) {
            std::memcpy(out + off, p.profile_extensions.data(), p.profile_extensions.size());
          }
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          WriteHeader(out, false, static_cast<uint8_t>(p.chunks.size()), kTypeSourceDescription,
                      size);
          size_t off = kHeader;
          for (const auto& c : p.chunks) {
            const size_t start = off;
            Put32(out + off, c.source);
            off += 4;
            for (const auto& item : c.items) {
              out[off] = item.type;
              out[off + 1] = static_cast<uint8_t>(item.text.size());
              std::memcpy(out + off + 2, item.text.data(), item.text.size());
              off += 2 + item.text.size();
            }
            const size_t end = start + SdesChunkSize(c);
            std::memset(out + off, 0, end - off);
            off = end;
          }
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          WriteHeader(out, false, static_cast<uint8_t>(p.sources.size()), kTypeGoodbye, size);
          size_t off = kHeader;
          for (uint32_t s : p.sources) {
            Put32(out + off, s);
            off += 4;
          }
          if (!p.reason.empty()) {
            std::memset(out + off, 0, size - off);
            out[off] = static_cast<uint8_t>(p.reason.size());
            std::memcpy(out + off + 1, p.reason.data(), p.reason.size());
          }
        } else if constexpr (std::is_same_v<T, TransportLayerNack>) {
          WriteHeader(out, false, kFormatGenericNack, kTypeTransportSpecificFeedback, size);
          Put32(out + 4, p.sender_ssrc);
          Put32(out + 8, p.media_ssrc);
          size_t off = 12;
          for (const auto& n : p.nacks) {
            Put16(out + off, n.packet_id);
            Put16(out + off + 2, n.lost_packets);
            off += 4;
          }
        } else if constexpr (std::is_same_v<T, PictureLossIndication>) {
          WriteHeader(out, false, kFormatPLI, kTypePayloadSpecificFeedback, size);
          Put32(out + 4, p.sender_ssrc);
          Put32(out + 8, p.media_ssrc);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          WriteHeader(out, false, kFormatFIR, kTypePayloadSpecificFeedback, size);
          Put32(out + 4, p.sender_ssrc);
          Put32(out + 8, p.media_ssrc);
          size_t off = 12;
          for (const auto& e : p.fir) {
            Put32(out + off, e.ssrc);
            out[off + 4] = e.sequence_number;
            out[off + 5] = out[off + 6] = out[off + 7] = 0;
            off += 8;
          }
        } else if constexpr (std::is_same_v<T, ReceiverEstimatedMaximumBitrate>) {
          WriteHeader(out, false, kFormatAFB, kTypePayloadSpecificFeedback, size);
          Put32(out + 4, p.sender_ssrc);
          Put32(out + 8, 0);
          Put32(out + 12, kRembIdentifier);
          uint64_t mantissa = p.bitrate;
          unsigned exp = 0;
          while (mantissa > 0x3FFFF) {
            mantissa >>= 1;
            ++exp;
          }
          out[16] = static_cast<uint8_t>(p.ssrcs.size());
          Put24(out + 17, static_cast<uint32_t>((exp << 18) | mantissa));
          size_t off = 20;
          for (uint32_t s : p.ssrcs) {
            Put32(out + off, s);
            off += 4;
          }
        } else if constexpr (std::is_same_v<T, TransportLayerCC>) {
          return WriteTransportCC(p, out, size, TransportCCUnpaddedSize(p).value());
        } else if constexpr (std::is_same_v<T, ExtendedReport>) {
          WriteHeader(out, false, 0, kTypeExtendedReport, size);
          Put32(out + 4, p.sender_ssrc);
          size_t off = 8;
          for (const auto& b : p.reports) {
            const size_t bs = XrBlockSize(b);
            Put16(out + off + 2, static_cast<uint16_t>((bs - 4) / 4));
            if (const auto* rrt = std::get_if<ReceiverReferenceTimeBlock>(&b)) {
              out[off] = kBlockReceiverReferenceTime;
              out[off + 1] = 0;
              Put64(out + off + 4, rrt->ntp_timestamp);
            } else if (const auto* d = std::get_if<DlrrBlock>(&b)) {
              out[off] = kBlockDlrr;
              out[off + 1] = 0;
              size_t o = off + 4;
              for (const auto& r : d->reports) {
                Put32(out + o, r.ssrc);
                Put32(out + o + 4, r.last_rr);
                Put32(out + o + 8, r.dlrr);
                o += 12;
              }
            } else {
              const auto& u = std::get<UnknownReportBlock>(b);
              out[off] = u.block_type;
              out[off + 1] = u.type_specific;
              if (!u.body.empty()) std::memcpy(out + off + 4, u.body.data(), u.body.size());
            }
            off += bs;
          }
        } else {
          std::memcpy(out, p.bytes.data(), p.bytes.size());
          Put16(out + 2, static_cast<uint16_t>(size / 4 - 1));
        }
        return Error();
      },
      packet);
  if (err) return err;
  return size;
}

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
            if (const auto* d = std::get_if<DlrrBlock>(&b)) {
              for (const auto& r : d->reports) out.push_back(r.ssrc);
            }
          }
        }
        return out;
      },
      packet);
}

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
