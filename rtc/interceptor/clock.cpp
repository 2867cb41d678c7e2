#include "rtc/interceptor/clock.h"

#include "common/guarded.h"
#include "rtc/base/event_loop.h"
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

// The timer's callback holds the control block only weakly: a ticker destroyed from its own
// tick (after stopping itself) leaves nothing behind, and a stopped one nothing on the loop.
class LoopTicker final : public Ticker {
 public:
  LoopTicker(EventLoopPtr loop, std::chrono::nanoseconds interval, std::function<void()> tick)
      : control_(std::make_shared<Control>(std::move(loop))) {
    control_->interval = interval;
    control_->tick = std::move(tick);
    control_->next = std::chrono::steady_clock::now() + interval;
    Arm(control_);
  }
  ~LoopTicker() override { Stop(); }

  void Stop() override {
    std::unique_lock lock(control_->mu);
    if (!control_->stopped) {
      control_->stopped = true;
      control_->timer.Cancel();
    }
    // On the loop's thread the running tick, if any, is the caller itself.
    if (control_->timer.loop()->IsCurrent()) return;
    control_->cv.wait(lock, [this] { return !control_->running; });
  }

 private:
  struct Control {
    explicit Control(EventLoopPtr loop) : timer(std::move(loop)) {}
    std::chrono::nanoseconds interval{};
    std::function<void()> tick;
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool running = false;
    std::chrono::steady_clock::time_point next;
    LoopTimer timer;
  };

  // Under the control's lock, or before anyone else sees it.
  static void Arm(const std::shared_ptr<Control>& c) {
    std::weak_ptr<Control> weak = c;
    c->timer.Arm(c->next - std::chrono::steady_clock::now(), [weak] {
      if (auto c = weak.lock()) Fire(c);
    });
  }

  static void Fire(const std::shared_ptr<Control>& c) {
    {
      std::lock_guard lock(c->mu);
      if (c->stopped) return;
      c->running = true;
    }
    // A tick that throws is logged; the next one comes as usual.
    RunGuarded(c->tick, [](const char* what) {
      LoggerFactory::FromEnvironment()->NewLogger("interceptor")->Errorf("ticker: %s", what);
    });
    std::lock_guard lock(c->mu);
    c->running = false;
    c->cv.notify_all();
    if (c->stopped) return;
    c->next += c->interval;
    const auto now = std::chrono::steady_clock::now();
    if (c->next < now) c->next = now + c->interval;
    Arm(c);
  }

  std::shared_ptr<Control> control_;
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

TickerFactory LoopTickerFactory(EventLoopPtr loop) {
  return [loop = std::move(loop)](std::chrono::nanoseconds interval, std::function<void()> tick) {
    return std::unique_ptr<Ticker>(new LoopTicker(loop, interval, std::move(tick)));
  };
}

TickerFactory ManualTickerFactory() {
  return [](std::chrono::nanoseconds, std::function<void()>) {
    return std::unique_ptr<Ticker>(new ManualTicker());
  };
}

}  // namespace tavrin::rtc::interceptor
