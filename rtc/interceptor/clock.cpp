#include "rtc/interceptor/clock.h"

#include "common/guarded.h"
#include "common/mutex.h"
#include "common/owned_thread.h"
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
    thread_ = OwnedThread([c = control_] { Run(*c); });
  }
  // Destroyed by the tick itself (after stopping the ticker), the thread is let go and ends.
  ~ThreadTicker() override { Stop(); }

  void Stop() override {
    {
      MutexLock lock(control_->mu);
      control_->stopped = true;
    }
    control_->cv.NotifyAll();
    if (!thread_.IsCurrent()) thread_.JoinOrDetach();
  }

 private:
  struct Control {
    std::chrono::nanoseconds interval{};
    std::function<void()> tick;
    Mutex mu;
    CondVar cv;
    bool stopped GUARDED_BY(mu) = false;
  };

  static void Run(Control& c) {
    auto next = std::chrono::steady_clock::now() + c.interval;
    MutexLock lock(c.mu);
    for (;;) {
      if (c.cv.WaitUntil(lock, next, [&c]() REQUIRES(c.mu) { return c.stopped; })) return;
      lock.Unlock();
      // A tick that throws is logged; the next one comes as usual.
      RunGuarded(c.tick, [](const char* what) {
        LoggerFactory::FromEnvironment()->NewLogger("interceptor")->Errorf("ticker: %s", what);
      });
      lock.Lock();
      next += c.interval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + c.interval;
    }
  }

  std::shared_ptr<Control> control_;
  OwnedThread thread_;
};

// The timer's callback holds the control block only weakly: a ticker destroyed from its own
// tick (after stopping itself) leaves nothing behind, and a stopped one nothing on the loop.
class LoopTicker final : public Ticker {
 public:
  LoopTicker(EventLoopPtr loop, std::chrono::nanoseconds interval, std::function<void()> tick)
      : control_(std::make_shared<Control>(std::move(loop))) {
    control_->interval = interval;
    control_->tick = std::move(tick);
    MutexLock lock(control_->mu);  // uncontended: nobody else sees the control block yet
    control_->next = std::chrono::steady_clock::now() + interval;
    Arm(control_);
  }
  ~LoopTicker() override { Stop(); }

  void Stop() override {
    MutexLock lock(control_->mu);
    if (!control_->stopped) {
      control_->stopped = true;
      control_->timer.Cancel();
    }
    // On the loop's thread the running tick, if any, is the caller itself.
    if (control_->timer.loop()->IsCurrent()) return;
    control_->cv.Wait(lock, [this]() REQUIRES(control_->mu) { return !control_->running; });
  }

 private:
  struct Control {
    explicit Control(EventLoopPtr loop) : timer(std::move(loop)) {}
    std::chrono::nanoseconds interval{};
    std::function<void()> tick;
    Mutex mu;
    CondVar cv;
    bool stopped GUARDED_BY(mu) = false;
    bool running GUARDED_BY(mu) = false;
    std::chrono::steady_clock::time_point next GUARDED_BY(mu);
    LoopTimer timer GUARDED_BY(mu);
  };

  // Under the control's lock.
  static void Arm(const std::shared_ptr<Control>& c) REQUIRES(c->mu) {
    std::weak_ptr<Control> weak = c;
    c->timer.Arm(c->next - std::chrono::steady_clock::now(), [weak] {
      if (auto c = weak.lock()) Fire(c);
    });
  }

  static void Fire(const std::shared_ptr<Control>& c) {
    {
      MutexLock lock(c->mu);
      if (c->stopped) return;
      c->running = true;
    }
    // A tick that throws is logged; the next one comes as usual.
    RunGuarded(c->tick, [](const char* what) {
      LoggerFactory::FromEnvironment()->NewLogger("interceptor")->Errorf("ticker: %s", what);
    });
    MutexLock lock(c->mu);
    c->running = false;
    c->cv.NotifyAll();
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
