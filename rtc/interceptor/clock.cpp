#include "rtc/interceptor/clock.h"

#include "common/guarded.h"
#include "rtc/base/log.h"

namespace tavrin::rtc::interceptor {

namespace {

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// The thread shares its state with the ticker, so a ticker destroyed from its own tick (after
// stopping itself) leaves the thread nothing dangling to touch on its way out.
class ThreadTicker final : public Ticker {
 public:
  ThreadTicker(std::chrono::nanoseconds interval, std::function<void()> tick)
      : control_(std::make_shared<Control>()) {
    control_->interval = interval;
    control_->tick = std::move(tick);
    thread_ = std::thread([c = control_] { Run(*c); });
  }
  ~ThreadTicker() override {
    Stop();
    if (thread_.joinable()) thread_.detach();  // only when the tick itself stopped the ticker
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(control_->mu);
      control_->stopped = true;
    }
    control_->cv.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Control {
    std::chrono::nanoseconds interval{};
    std::function<void()> tick;
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };

  static void Run(Control& c) {
    auto next = std::chrono::steady_clock::now() + c.interval;
    std::unique_lock<std::mutex> lock(c.mu);
    for (;;) {
      if (c.cv.wait_until(lock, next, [&c] { return c.stopped; })) return;
      lock.unlock();
      // A tick that throws is logged; the next one comes as usual.
      RunGuarded(c.tick, [](const char* what) {
        LoggerFactory::FromEnvironment()->NewLogger("interceptor")->Errorf("ticker: %s", what);
      });
      lock.lock();
      next += c.interval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + c.interval;
    }
  }

  std::shared_ptr<Control> control_;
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
