/*
 * Cuts one encoded media frame into the byte vectors that become RTP payloads, by a different
 * scheme for each codec. Audio is copied whole or cut at fixed byte steps, while the video schemes
 * add the bytes a receiver needs to put the frame together again. H.264 carries parameter sets
 * from one call to the next, and VP8 and VP9 carry a picture ID. The frames of one stream must
 * therefore pass through the same object, one at a time and in sending order.
 */
#include "rtc/rtp/payloader.h"

#include <algorithm>

#include "common/byte_order.h"

namespace tavrin::rtc::rtp {

namespace {

// The last piece takes what is left: 400 bytes at an mtu of 160 give 160, 160 and 80. With a zero
// mtu the offset would never advance, hence the early return.
std::vector<std::vector<uint8_t>> Split(size_t mtu, std::span<const uint8_t> frame) {
  std::vector<std::vector<uint8_t>> out;
  if (mtu == 0) return out;
  for (size_t off = 0; off < frame.size(); off += mtu) {
    const size_t n = std::min(mtu, frame.size() - off);
    out.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(off),
                     frame.begin() + static_cast<std::ptrdiff_t>(off + n));
  }
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> OpusPayloader::Payload(size_t mtu,
                                                         std::span<const uint8_t> frame) {
  std::vector<std::vector<uint8_t>> out;
  PayloadInto(mtu, frame, out);
  return out;
}

// Appends to out and keeps what it already holds. The base version is built on Payload, which here
// is built on this method, so without this override the two would call each other without end.
void OpusPayloader::PayloadInto(size_t mtu, std::span<const uint8_t> frame,
                                std::vector<std::vector<uint8_t>>& out) {
  if (frame.empty() || mtu == 0) return;
  out.emplace_back(frame.begin(), frame.end());
}

std::vector<std::vector<uint8_t>> G711Payloader::Payload(size_t mtu,
                                                         std::span<const uint8_t> frame) {
  return Split(mtu, frame);
}

std::vector<std::vector<uint8_t>> G722Payloader::Payload(size_t mtu,
                                                         std::span<const uint8_t> frame) {
  return Split(mtu, frame);
}

// ---- H.264 -------------------------------------------------------------------------------

namespace {

constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAud = 9;
constexpr uint8_t kNalFiller = 12;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

// Calls fn for each NAL unit of an Annex B stream. Input without start codes is one NAL unit.
template <typename Fn>
void ForEachNalu(std::span<const uint8_t> s, Fn fn) {
  // Returns the position of the next start code at or after from, or s.size() with code_len 0 if
  // there is none. The four-byte form is matched at its first zero, so that zero does not end up
  // in the previous NAL unit.
  auto find_start = [&](size_t from, size_t& code_len) -> size_t {
    for (size_t i = from; i + 3 <= s.size(); ++i) {
      if (s[i] == 0 && s[i + 1] == 0) {
        if (s[i + 2] == 1) {
          code_len = 3;
          return i;
        }
        if (i + 4 <= s.size() && s[i + 2] == 0 && s[i + 3] == 1) {
          code_len = 4;
          return i;
        }
      }
    }
    code_len = 0;
    return s.size();
  };
  size_t code_len = 0;
  size_t start = find_start(0, code_len);
  if (start == s.size()) {
    if (!s.empty()) fn(s);
    return;
  }
  while (start < s.size()) {
    const size_t begin = start + code_len;
    size_t next_len = 0;
    const size_t next = find_start(begin, next_len);
    // Adjacent start codes enclose nothing and are skipped, so fn can rely on a first byte being
    // there.
    if (next > begin) fn(s.subspan(begin, next - begin));
    start = next;
    code_len = next_len;
  }
}

}  // namespace

// With an mtu of 1200, a 3000-byte unit has 2999 bytes after its header, and steps of 1198 give
// payloads of 1200, 1200 and 605 bytes. An mtu of 2 or less leaves no room for fragment data, so
// an oversized unit then yields nothing.
void H264Payloader::Emit(size_t mtu, std::span<const uint8_t> nalu,
                         std::vector<std::vector<uint8_t>>& out) {
  if (nalu.size() <= mtu) {
    out.emplace_back(nalu.begin(), nalu.end());
    return;
  }
  // FU-A: indicator (F, NRI, type 28), header (S, E, R, original type), fragment.
  if (mtu <= 2) return;
  // The original header byte travels in two parts, its top three bits in the indicator and its
  // type in the FU header. For 0x65 the indicator is 0x7C and the FU headers are 0x85 first, 0x05
  // in the middle and 0x45 last.
  const uint8_t header = nalu[0];
  const size_t room = mtu - 2;
  std::span<const uint8_t> body = nalu.subspan(1);
  for (size_t off = 0; off < body.size(); off += room) {
    const size_t n = std::min(room, body.size() - off);
    std::vector<uint8_t> frag;
    frag.reserve(n + 2);
    frag.push_back(static_cast<uint8_t>((header & 0xE0) | kFuA));
    uint8_t fu = header & kNalTypeMask;
    if (off == 0) fu |= 0x80;
    // S and E never meet in one fragment: a unit that gets here has at least mtu body bytes, and a
    // fragment takes at most mtu - 2.
    if (off + n == body.size()) fu |= 0x40;
    frag.push_back(fu);
    frag.insert(frag.end(), body.begin() + static_cast<std::ptrdiff_t>(off),
                body.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(frag));
  }
}

std::vector<std::vector<uint8_t>> H264Payloader::Payload(size_t mtu,
                                                         std::span<const uint8_t> frame) {
  std::vector<std::vector<uint8_t>> out;
  if (frame.empty() || mtu == 0) return out;
  ForEachNalu(frame, [&](std::span<const uint8_t> nalu) {
    const uint8_t type = nalu[0] & kNalTypeMask;
    if (type == kNalAud || type == kNalFiller) return;
    if (type == kNalSps) {
      // A newer SPS replaces the held one, and a set stays held across calls until its partner has
      // arrived too.
      sps_.assign(nalu.begin(), nalu.end());
      return;
    }
    if (type == kNalPps) {
      pps_.assign(nalu.begin(), nalu.end());
      return;
    }
    if (!sps_.empty() && !pps_.empty()) {
      // A 10-byte SPS and a 4-byte PPS need 1 + 2 + 10 + 2 + 4 = 19 bytes. If the pair does not
      // fit the mtu, each is emitted by itself, still ahead of the current NAL unit.
      const size_t stap_size = 1 + 2 + sps_.size() + 2 + pps_.size();
      if (stap_size <= mtu && sps_.size() <= 0xFFFF && pps_.size() <= 0xFFFF) {
        std::vector<uint8_t> stap;
        stap.reserve(stap_size);
        const uint8_t nri = std::max(sps_[0] & 0x60, pps_[0] & 0x60);
        const uint8_t f = (sps_[0] | pps_[0]) & 0x80;
        stap.push_back(static_cast<uint8_t>(f | nri | kStapA));
        for (const auto* unit : {&sps_, &pps_}) {
          AppendBe16(stap, static_cast<uint16_t>(unit->size()));
          stap.insert(stap.end(), unit->begin(), unit->end());
        }
        out.push_back(std::move(stap));
      } else {
        Emit(mtu, sps_, out);
        Emit(mtu, pps_, out);
      }
      sps_.clear();
      pps_.clear();
    }
    Emit(mtu, nalu, out);
  });
  return out;
}

// ---- VP8 ---------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> VP8Payloader::Payload(size_t mtu,
                                                        std::span<const uint8_t> frame) {
  std::vector<std::vector<uint8_t>> out;
  // The ID width is settled before the room is computed, since all payloads of a frame share one
  // ID. ID 300 (0x012C) is written as 0x81 0x2C, the top bit marking the long form.
  const size_t desc = picture_id_ < 128 ? 3 : 4;  // X byte, I flag, 7- or 15-bit picture ID
  if (frame.empty() || mtu <= desc) return out;
  const size_t room = mtu - desc;
  for (size_t off = 0; off < frame.size(); off += room) {
    const size_t n = std::min(room, frame.size() - off);
    std::vector<uint8_t> p;
    p.reserve(desc + n);
    p.push_back(static_cast<uint8_t>(0x80 | (off == 0 ? 0x10 : 0)));  // X, S
    p.push_back(0x80);                                                // I
    if (desc == 3) {
      p.push_back(static_cast<uint8_t>(picture_id_));
    } else {
      p.push_back(static_cast<uint8_t>(0x80 | (picture_id_ >> 8)));
      p.push_back(static_cast<uint8_t>(picture_id_));
    }
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(off),
             frame.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(p));
  }
  // A rejected frame returns earlier and uses up no ID. After 32767 comes 0, which goes back to
  // the short form.
  picture_id_ = (picture_id_ + 1) & 0x7FFF;
  return out;
}

// ---- VP9 ---------------------------------------------------------------------------------

namespace {

// True when the frame's uncompressed header says it is not a key frame.
bool IsVP9InterFrame(std::span<const uint8_t> frame) {
  if (frame.empty()) return false;
  const uint8_t b = frame[0];
  if ((b >> 6) != 2) return false;  // frame marker
  // The profile's low bit comes first in the stream. 0x82 is profile 0 with show_existing and
  // frame_type both 0, a key frame; 0x86 also has bit 2 set and is an inter frame.
  const int profile = ((b >> 5) & 1) | (((b >> 4) & 1) << 1);
  int bit = 3;              // next bit index from the top of the byte
  if (profile == 3) --bit;  // reserved zero bit
  const bool show_existing = (b >> bit) & 1;
  if (show_existing) return true;
  --bit;
  if (bit < 0) return frame.size() > 1 && (frame[1] >> 7) & 1;
  return (b >> bit) & 1;  // frame_type: 0 = key frame
}

}  // namespace

std::vector<std::vector<uint8_t>> VP9Payloader::Payload(size_t mtu,
                                                        std::span<const uint8_t> frame) {
  std::vector<std::vector<uint8_t>> out;
  constexpr size_t kDesc = 3;  // flags, 15-bit picture ID
  if (frame.empty() || mtu <= kDesc) return out;
  const bool inter = IsVP9InterFrame(frame);
  const size_t room = mtu - kDesc;
  for (size_t off = 0; off < frame.size(); off += room) {
    const size_t n = std::min(room, frame.size() - off);
    std::vector<uint8_t> p;
    p.reserve(kDesc + n);
    uint8_t flags = 0x80;                        // I
    if (inter) flags |= 0x40;                    // P
    // A key frame that fits one payload gets 0x8C, with B and E together; a middle fragment of an
    // inter frame gets 0xC0.
    if (off == 0) flags |= 0x08;                 // B
    if (off + n == frame.size()) flags |= 0x04;  // E
    p.push_back(flags);
    p.push_back(static_cast<uint8_t>(0x80 | (picture_id_ >> 8)));
    p.push_back(static_cast<uint8_t>(picture_id_));
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(off),
             frame.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(p));
  }
  picture_id_ = (picture_id_ + 1) & 0x7FFF;
  return out;
}

}  // namespace tavrin::rtc::rtp
