// NTP timestamps (RFC 5905 64-bit format) as used by RTCP.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin::rtc::rtp {

// Seconds between 1900-01-01 (NTP era 0) and 1970-01-01.
inline constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ULL;

inline uint64_t ToNtpTime(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t unsigned_ns = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  const uint64_t secs = unsigned_ns / 1000000000ULL + kNtpUnixOffsetSeconds;
  const uint64_t frac = ((unsigned_ns % 1000000000ULL) << 32) / 1000000000ULL;
  return (secs << 32) | frac;
}

inline std::chrono::system_clock::time_point FromNtpTime(uint64_t ntp) {
  const uint64_t secs = (ntp >> 32) - kNtpUnixOffsetSeconds;
  const uint64_t ns = ((ntp & 0xFFFFFFFFULL) * 1000000000ULL) >> 32;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)));
}

// The middle 32 bits of a 64-bit NTP timestamp (the "compact" form used by LSR and LRR).
constexpr uint32_t NtpMiddle32(uint64_t ntp) {
  return static_cast<uint32_t>(ntp >> 16);
}

// Round-trip time in whole milliseconds, rounded up, from the compact NTP time of now and the
// last-report and delay fields of a reception report or DLRR sub-block. Absent when no report
// has been echoed (last == 0) or when the result lies in the future.
struct RoundTrip {
  bool valid = false;
  uint32_t ms = 0;
};
constexpr RoundTrip RoundTripFromCompactNtp(uint32_t now_middle, uint32_t last, uint32_t delay) {
  if (last == 0) return {};
  const uint32_t r = now_middle - last - delay;
  if (r > 0x80000000U) return {};
  return {true, static_cast<uint32_t>((static_cast<uint64_t>(r) * 1000 + 65535) / 65536)};
}

}  // namespace tavrin::rtc::rtp
