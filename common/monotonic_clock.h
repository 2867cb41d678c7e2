// The monotonic time source that timers and schedules read, so that tests can drive time by hand
// instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tavrin {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point Now() const = 0;
};

// The system's monotonic clock (std::chrono::steady_clock).
class SystemMonotonicClock final : public MonotonicClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to; it starts at the system clock's time of its creation.
// Thread-safe.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  time_point Now() const override { return start_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }

 private:
  const time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ns_{0};
};

}  // namespace tavrin
