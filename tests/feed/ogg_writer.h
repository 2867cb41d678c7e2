// Ogg Opus streams built page by page for the tests: every header field and every segment as
// the test chooses (multi-packet pages, packets continued across pages, gaps, damage), with the
// CRC from libogg.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::feed::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kContinued = 1;
inline constexpr uint8_t kBeginning = 2;
inline constexpr uint8_t kEnd = 4;

// The part of a packet that one page carries; `ends` is false when the packet goes on in the
// next page (its size must then be a multiple of 255).
struct Piece {
  Bytes bytes;
  bool ends = true;
};

inline Bytes OggPage(uint32_t serial, uint32_t sequence, int64_t granule, uint8_t flags,
                     const std::vector<Piece>& pieces) {
  Bytes header = {'O', 'g', 'g', 'S', 0, flags};
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<uint8_t>(granule >> (8 * i)));
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(serial >> (8 * i)));
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
  for (int i = 0; i < 4; ++i) header.push_back(0);  // CRC, set below
  Bytes lacing, body;
  for (const Piece& p : pieces) {
    size_t n = p.bytes.size();
    for (; n >= 255; n -= 255) lacing.push_back(255);
    if (p.ends) lacing.push_back(static_cast<uint8_t>(n));
    body.insert(body.end(), p.bytes.begin(), p.bytes.end());
  }
  header.push_back(static_cast<uint8_t>(lacing.size()));
  header.insert(header.end(), lacing.begin(), lacing.end());
  ogg_page page{header.data(), static_cast<long>(header.size()), body.data(),
                static_cast<long>(body.size())};
  ogg_page_checksum_set(&page);
  header.insert(header.end(), body.begin(), body.end());
  return header;
}

// An identification header; `table` is family 1's stream count, coupled count and mapping.
inline Bytes OpusHeadPacket(uint8_t channels = 2, uint8_t family = 0, const Bytes& table = {},
                            uint8_t version = 1) {
  Bytes b = {'O',   'p',  'u',     's',      'H',  'e',
             'a',   'd',  version, channels, 0x38, 0x01,  // pre-skip 312
             0x80,  0xBB, 0x00,    0x00,                  // 48000 Hz
             0x00,  0x00,                                 // gain
             family};
  b.insert(b.end(), table.begin(), table.end());
  return b;
}

inline Bytes OpusTagsPacket() {
  const std::string vendor = "tavrin tests";
  Bytes b = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', static_cast<uint8_t>(vendor.size()), 0, 0, 0};
  b.insert(b.end(), vendor.begin(), vendor.end());
  for (int i = 0; i < 4; ++i) b.push_back(0);  // no comments
  return b;
}

// A single-frame CELT packet of 20 ms (TOC config 31, stereo, code 0) with `size` bytes in all,
// the payload numbered from `seed` so that packets differ.
inline Bytes OpusPacket20ms(uint8_t seed, size_t size = 40) {
  Bytes b = {0xFC};
  for (size_t i = 1; i < size; ++i) b.push_back(static_cast<uint8_t>(seed + i));
  return b;
}

// A whole stream as an encoder writes it: the headers on pages of their own, then `per_page`
// audio packets a page, the last page marked as the end.
inline Bytes OggOpusStream(const std::vector<Bytes>& packets, uint32_t serial = 0x7A5,
                           size_t per_page = 3, const Bytes& head = OpusHeadPacket()) {
  Bytes out = OggPage(serial, 0, 0, kBeginning, {{head}});
  const Bytes tags = OggPage(serial, 1, 0, 0, {{OpusTagsPacket()}});
  out.insert(out.end(), tags.begin(), tags.end());
  uint32_t sequence = 2;
  int64_t granule = 0;
  for (size_t i = 0; i < packets.size(); i += per_page) {
    std::vector<Piece> pieces;
    for (size_t j = i; j < packets.size() && j < i + per_page; ++j) {
      pieces.push_back({packets[j]});
      granule += 960;
    }
    const bool last = i + per_page >= packets.size();
    const Bytes page = OggPage(serial, sequence++, granule, last ? kEnd : 0, pieces);
    out.insert(out.end(), page.begin(), page.end());
  }
  return out;
}

}  // namespace tavrin::feed::testing
