// Replay protection for SRTP and SRTCP (RFC 3711 section 3.3.2): a sliding window of the most
// recent packet indices, and the estimation of the SRTP packet index from a sequence number
// (RFC 3711 appendix A).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin::rtc::srtp {

// Remembers which of the last `kSize` indices up to the highest one seen have been accepted.
template <size_t kSize>
class ReplayWindow {
  static_assert(kSize % 64 == 0 && kSize > 0);

 public:
  bool empty() const { return empty_; }
  uint64_t highest() const { return highest_; }

  // True when `index` may be accepted: above the highest so far, or inside the window and not
  // seen yet.
  bool Check(uint64_t index) const {
    if (empty_ || index > highest_) return true;
    const uint64_t age = highest_ - index;
    if (age >= kSize) return false;
    return (bits_[age / 64] & (uint64_t{1} << (age % 64))) == 0;
  }

  // Records `index`, which Check() allowed.
  void Accept(uint64_t index) {
    if (empty_) {
      empty_ = false;
      highest_ = index;
      bits_.fill(0);
    } else if (index > highest_) {
      Shift(index - highest_);
      highest_ = index;
    }
    const uint64_t age = highest_ - index;
    if (age < kSize) bits_[age / 64] |= uint64_t{1} << (age % 64);
  }

 private:
  static constexpr size_t kWords = kSize / 64;

  // Ages every entry by `by`: bit i moves to bit i + by.
  void Shift(uint64_t by) {
    if (by >= kSize) {
      bits_.fill(0);
      return;
    }
    const size_t words = static_cast<size_t>(by / 64);
    const unsigned bits = static_cast<unsigned>(by % 64);
    for (size_t i = kWords; i-- > 0;) {
      uint64_t v = 0;
      if (i >= words) {
        v = bits_[i - words] << bits;
        if (bits != 0 && i >= words + 1) v |= bits_[i - words - 1] >> (64 - bits);
      }
      bits_[i] = v;
    }
  }

  bool empty_ = true;
  uint64_t highest_ = 0;
  // Bit `age` set: the index highest_ - age was accepted.
  std::array<uint64_t, kWords> bits_{};
};

// The 48-bit SRTP index (ROC * 2^16 + SEQ) of a packet with sequence number `seq`, given the
// highest index seen so far (`have_highest` false before the first packet). The rollover counter
// is guessed as in RFC 3711 appendix A; while the highest index is below 2^15 the guess never
// goes below ROC 0.
inline uint64_t EstimateIndex(bool have_highest, uint64_t highest, uint16_t seq) {
  constexpr uint64_t kHalf = 1u << 15;
  if (!have_highest || highest <= kHalf) return seq;
  const uint64_t roc = highest >> 16;
  const uint32_t s_l = static_cast<uint32_t>(highest & 0xffff);
  uint64_t v = roc;
  if (s_l < kHalf) {
    if (seq > s_l + kHalf) v = roc - 1;
  } else if (s_l - kHalf > seq) {
    v = roc + 1;
  }
  return ((v << 16) | seq) & 0xffffffffffffULL;
}

}  // namespace tavrin::rtc::srtp
