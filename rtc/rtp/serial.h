// 16-bit serial-number arithmetic (RFC 1982) for RTP sequence numbers.
#pragma once

#include <cstdint>

namespace tavrin::rtc::rtp {

// How far b is ahead of a, modulo 2^16 (0..65535).
constexpr uint16_t SeqDistance(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(b - a);
}

// True when b is newer than a by 1..32767.
constexpr bool SeqIsNewer(uint16_t b, uint16_t a) {
  const uint16_t d = SeqDistance(a, b);
  return d != 0 && d < 0x8000;
}

// Signed difference b - a in the range -32768..32767.
constexpr int32_t SeqDiff(uint16_t a, uint16_t b) {
  const uint16_t d = SeqDistance(a, b);
  return d < 0x8000 ? static_cast<int32_t>(d) : static_cast<int32_t>(d) - 0x10000;
}

// Extends 16-bit sequence numbers to a monotonic 64-bit count, following wrap-arounds.
class SeqUnwrapper {
 public:
  int64_t Unwrap(uint16_t seq) {
    if (!started_) {
      started_ = true;
      last_ = seq;
      return last_;
    }
    last_ += SeqDiff(static_cast<uint16_t>(last_), seq);
    return last_;
  }

 private:
  bool started_ = false;
  int64_t last_ = 0;
};

}  // namespace tavrin::rtc::rtp
