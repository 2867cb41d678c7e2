// The frames a parent writes to the program's socket: a type byte, the payload's length as 4
// bytes big-endian, then the payload. The program reads them (bridge/frame_reader.h) and the
// ready-made parent writes them (feed/); both take the layout from here only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

namespace tavrin::bridge {

inline constexpr size_t kFrameHeaderSize = 5;
// The largest payload the program accepts (1 MiB); a longer one ends the stream as malformed.
inline constexpr uint32_t kMaxFrameLength = 1048576;
inline constexpr uint8_t kFrameAudio = 1;  // one Opus packet of 20 ms
inline constexpr uint8_t kFrameData = 2;   // one data message for the room

struct FrameHeader {
  uint8_t type = 0;
  uint32_t length = 0;
  bool operator==(const FrameHeader&) const = default;
};

constexpr std::array<uint8_t, kFrameHeaderSize> EncodeHeader(FrameHeader h) {
  std::array<uint8_t, kFrameHeaderSize> out{h.type};
  PutBe32(out.data() + 1, h.length);
  return out;
}

// Reads the kFrameHeaderSize bytes at `h`.
constexpr FrameHeader DecodeHeader(const uint8_t* h) {
  return FrameHeader{h[0], GetBe32(h + 1)};
}

static_assert(EncodeHeader({kFrameData, 0x01020304}) ==
              std::array<uint8_t, kFrameHeaderSize>{2, 1, 2, 3, 4});
static_assert(DecodeHeader(EncodeHeader({kFrameAudio, kMaxFrameLength}).data()) ==
              FrameHeader{kFrameAudio, kMaxFrameLength});

}  // namespace tavrin::bridge
