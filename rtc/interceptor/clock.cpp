#include "rtc/interceptor/clock.h"

namespace tavrin::rtc::interceptor {

namespace {

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

class ThreadTicker final : public Ticker {
 public:
  ThreadTicker(std::chrono::nanoseconds interval, std::function<void()> tick)
      : interval_(interval), tick_(std::move(tick)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ThreadTicker() override {
    Stop();
    if (thread_.joinable()) thread_.detach();  // only when the tick itself stopped the ticker
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now() + interval_;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (cv_.wait_until(lock, next, [this] { return stopped_; })) return;
      lock.unlock();
      tick_();
      lock.lock();
      next += interval_;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + interval_;
    }
  }

  std::chrono::nanoseconds interval_;
  std::function<void()> tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

class ManualTicker final : public Ticker {
 public:
  void Stop() override {}
};

}  // namespace

ClockPtr SystemClock() {
  static const ClockPtr clock = std::make_shared<SystemClockImpl>();
  return clock;
}

TickerFactory ThreadTickerFactory() {
  return [](std::chrono::nanoseconds interval, std::function<void()> tick) {
    return std::unique_ptr<Ticker>(new ThreadTicker(interval, std::move(tick)));
  };
}

TickerFactory ManualTickerFactory() {
  return [](std::chrono::nanoseconds, std::function<void()>) {
    return std::unique_ptr<Ticker>(new ManualTicker());
  };
}

}  // namespace tavrin::rtc::interceptor
