// Time sources for the stages: an injectable wall clock and periodic tickers, so tests drive
// time by hand instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrin::rtc {
class EventLoop;  // rtc/base/event_loop.h
}  // namespace tavrin::rtc

namespace tavrin::rtc::interceptor {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

using ClockPtr = std::shared_ptr<const Clock>;

// The system wall clock.
ClockPtr SystemClock();

// A clock that moves only when told to; thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 56)))
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch())
                .count()) {}
  TimePoint Now() const override {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns_.load())));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_;
};

// A periodic task. Stop() is idempotent and waits for a running tick to finish (unless called
// from the tick itself).
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Stop() = 0;
};

// Starts a ticker that calls `tick` every `interval`.
using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::nanoseconds interval,
                                                            std::function<void()> tick)>;

// Tickers on a thread of their own, joined on Stop; for stages used without a connection.
TickerFactory ThreadTickerFactory();

// Tickers on `loop`: one timer each, no thread; ticks run on the loop's thread (a tick must not
// block). Stop() from another thread waits for a running tick; on the loop's thread no tick of
// another ticker can be running, so it only cancels. Each ticker holds the loop.
TickerFactory LoopTickerFactory(std::shared_ptr<EventLoop> loop);

// Tickers that never fire by themselves: tests call the interceptor's tick entry directly.
TickerFactory ManualTickerFactory();

}  // namespace tavrin::rtc::interceptor
