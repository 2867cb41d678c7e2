// Feeds a byte stream, cut into pieces of sizes the input chooses, to the framer of ICE-TCP
// (RFC 4571) and of TURN and STUN over TCP/TLS (the STUN and ChannelData headers), and checks
// what comes out: frames are whole, in order, never longer than the longest legal frame, and
// every STUN frame that parses has the length its header announced.
//
// Input: byte 0 picks the framing (bit 0) and the piece sizes (the rest); the remainder is the
// stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "rtc/ice/links.h"
#include "rtc/ice/stun.h"

using tavrin::rtc::ice::Framing;
using tavrin::rtc::ice::StreamFramer;
namespace stun = tavrin::rtc::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Framing framing = (data[0] & 1) ? Framing::kRfc4571 : Framing::kStunAndChannelData;
  // Piece sizes from 1 byte to whole reads, so that every cut through a header is met.
  static constexpr size_t kPieces[] = {1, 2, 3, 5, 7, 64, 1500, 65536};
  const size_t piece_choice = data[0] >> 1;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  StreamFramer framer(framing);
  size_t consumed = 0;  // bytes of the stream that whole frames (and RFC 4571 heads) account for
  size_t fed = 0;
  bool ok = true;
  for (size_t round = 0; fed < stream.size() && ok; ++round) {
    auto space = framer.Space();
    if (space.empty()) __builtin_trap();  // a legal frame must always fit
    const size_t piece = kPieces[(piece_choice + round) % std::size(kPieces)];
    const size_t n = std::min({piece, space.size(), stream.size() - fed});
    std::memcpy(space.data(), stream.data() + fed, n);
    fed += n;
    ok = framer.Push(n, [&](std::span<uint8_t> frame) {
      if (frame.empty() || frame.size() > stun::kMaxStreamFrame) __builtin_trap();
      if (framing == Framing::kRfc4571) {
        // The frame is the bytes right after its 16-bit length, and zero-length frames are
        // skipped in between.
        while (consumed + 2 <= stream.size() && stream[consumed] == 0 && stream[consumed + 1] == 0)
          consumed += 2;
        const size_t len = (size_t{stream[consumed]} << 8) | stream[consumed + 1];
        if (len != frame.size() ||
            std::memcmp(stream.data() + consumed + 2, frame.data(), frame.size()) != 0)
          __builtin_trap();
        consumed += 2 + len;
      } else {
        if (std::memcmp(stream.data() + consumed, frame.data(), frame.size()) != 0)
          __builtin_trap();
        if (stun::FrameSizeOnStream(frame) != static_cast<long>(frame.size())) __builtin_trap();
        consumed += frame.size();
        auto msg = stun::StunMessage::Parse(frame);
        if (msg.ok()) {
          (void)msg->VerifyFingerprint();
          for (const auto& a : msg->attributes()) {
            if (size_t{a.offset} + a.length > frame.size()) __builtin_trap();
          }
        }
      }
      return true;
    });
  }
  if (consumed > fed) __builtin_trap();
  return 0;
}
