// The stages under real threads: tickers, concurrent writers, RTT updates and readers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "roomclient/interceptor/nack_generator.h"
#include "roomclient/interceptor/xr_rtt_interceptor.h"
#include "rtc/base/event_loop.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/report.h"
#include "tests/interceptor/fakes.h"

namespace tavrin::rtc::interceptor {
namespace {

using namespace std::chrono_literals;
using testing::MakeRTP;

// Counts writes and lets a test wait for a number of them (no deadline: the test harness
// time-out catches a ticker that never runs).
class CountingRTCPWriter final : public RTCPWriter {
 public:
  // Counts calls, not packets, and always reports success, so one tick that writes a compound
  // packet adds one.
  Result<size_t> Write(std::span<const rtcp::Packet> pkts, Attributes&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
    }
    cv_.notify_all();
    return pkts.size();
  }
  // Waits for at least n, because the ticker may have written more by the time this thread wakes.
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(Threads, ReportTickersRunBesideWritersAndStopOnClose) {
  ReportOptions opts{1ms, SystemClock(), ThreadTickerFactory()};
  auto sr = std::make_shared<SenderReportInterceptor>(opts);
  auto out = std::make_shared<CountingRTCPWriter>();
  sr->BindRTCPWriter(out);
  StreamInfo info;
  info.ssrc = 5;
  info.clock_rate = 48000;
  auto sink = std::make_shared<testing::RecordingRTPWriter>();
  auto writer = sr->BindLocalStream(info, sink);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    uint16_t seq = 0;
    // The sender must already be running when the test waits below: a stream that has sent nothing
    // gets no sender report, and the count would stay at zero.
    while (!stop.load()) {
      ++seq;
      auto p = MakeRTP(5, seq, seq * 960u);
      Attributes a;
      writer->Write(p.header, p.payload, a);
      if (seq % 64 == 0) std::this_thread::yield();
    }
  });
  // Three reports written while the other thread keeps sending show that ticks and writes really
  // overlap.
  out->WaitFor(3);
  stop = true;
  t.join();
  EXPECT_FALSE(sr->Close());
  // A second Close must succeed too, with no ticker left to stop.
  EXPECT_FALSE(sr->Close());
}

// Both kinds of real tickers: a thread each, and a timer each on an event loop. The loop's
// tickers must also run their ticks on the loop's thread.
struct RealTickers {
  // Declared before `kinds`, whose initializer passes the loop to LoopTickerFactory; members are
  // initialized in declaration order.
  EventLoopPtr loop = EventLoop::Create("ticker-loop");
  struct Kind {
    const char* name;
    TickerFactory factory;
    bool on_loop;
  };
  std::vector<Kind> kinds{{"thread", ThreadTickerFactory(), false},
                          {"loop", LoopTickerFactory(loop), true}};
  ~RealTickers() { loop->Stop(); }
};

TEST(Threads, TickerStopsFromOutsideAndFromItsOwnTick) {
  RealTickers real;
  for (const auto& kind : real.kinds) {
    SCOPED_TRACE(kind.name);
    std::mutex mu;
    std::condition_variable cv;
    int ticks = 0;
    bool wrong_thread = false;
    std::unique_ptr<Ticker> holder;
    Ticker* self = nullptr;
    {
      // The tick takes the same mutex, so an early tick blocks until `self` is set and cannot call
      // Stop through a null pointer.
      std::lock_guard<std::mutex> lock(mu);
      holder = kind.factory(1ms, [&] {
        std::unique_lock<std::mutex> lock(mu);
        if (real.loop->IsCurrent() != kind.on_loop) wrong_thread = true;
        if (++ticks == 3) self->Stop();  // must not wait for itself
        cv.notify_all();
      });
      self = holder.get();
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return ticks >= 3; });
    }
    holder->Stop();  // waits for a running tick; no tick after this
    // Read without the lock, which is sound only because Stop has returned and no tick can still
    // be writing.
    const int after = ticks;
    holder->Stop();
    holder.reset();
    // Several intervals long, so a ticker that had not really stopped would get the chance to tick
    // again.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ticks, after);
    EXPECT_EQ(after, 3);
    EXPECT_FALSE(wrong_thread);
  }
}

// Stop() from outside returns only once a running tick has finished.
TEST(Threads, TickerStopWaitsForTheRunningTick) {
  RealTickers real;
  for (const auto& kind : real.kinds) {
    SCOPED_TRACE(kind.name);
    std::promise<void> entered;
    std::atomic<bool> in_tick{false}, first{true};
    auto ticker = kind.factory(1ms, [&] {
      // Only the first tick takes the slow path; a second set_value on the same promise would
      // throw.
      if (!first.exchange(false)) return;
      in_tick = true;
      entered.set_value();
      std::this_thread::sleep_for(20ms);
      in_tick = false;
    });
    entered.get_future().wait();
    // Called while the first tick is in its 20 ms sleep, so a Stop that did not wait would return
    // with in_tick still true.
    ticker->Stop();
    EXPECT_FALSE(in_tick);
  }
}

// A tick that throws neither ends the process nor the ticker: the next tick comes.
TEST(Threads, TickerSurvivesATickThatThrows) {
  RealTickers real;
  for (const auto& kind : real.kinds) {
    SCOPED_TRACE(kind.name);
    std::mutex mu;
    std::condition_variable cv;
    int ticks = 0;
    auto ticker = kind.factory(1ms, [&] {
      int now = 0;
      {
        // The lock ends before the throw below, and the count is raised first, so the failing tick
        // still counts as one of the three.
        std::lock_guard<std::mutex> lock(mu);
        now = ++ticks;
      }
      cv.notify_all();
      if (now == 1) throw std::runtime_error("tick failed");
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ticks >= 3; });
    // Stop waits for a running tick, and that tick may be waiting for this mutex, so holding the
    // lock across Stop could deadlock.
    lock.unlock();
    ticker->Stop();
  }
}

TEST(Threads, TickerDestroyedFromItsOwnTick) {
  RealTickers real;
  for (const auto& kind : real.kinds) {
    SCOPED_TRACE(kind.name);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The tick holds its own share of the holder, so the pointer it resets stays valid throughout.
    // The ticker's callback and the holder refer to each other until that reset breaks the cycle.
    auto holder = std::make_shared<std::unique_ptr<Ticker>>();
    {
      // Keeps the first tick from looking into the holder before the new ticker has been stored
      // there.
      std::lock_guard<std::mutex> lock(mu);
      *holder = kind.factory(1ms, [&, holder] {
        std::lock_guard<std::mutex> lock(mu);
        if (done) return;
        (*holder)->Stop();
        holder->reset();  // the ticker goes away while its tick runs
        // Reached through the lambda's captures after the ticker is gone, so a ticker has to keep
        // its callback alive until the running tick returns.
        done = true;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(*holder, nullptr);
  }
}

TEST(Threads, RttUpdatesRaceWithReadsAndNacks) {
  auto gen_factory = std::make_shared<roomclient::interceptor::NackGeneratorInterceptorFactory>();
  auto gen = *gen_factory->NewInterceptor("pc");
  gen->BindRTCPWriter(std::make_shared<testing::RecordingRTCPWriter>());
  StreamInfo info;
  info.ssrc = 9;
  info.rtcp_feedback = {{"nack", ""}};
  uint16_t next = 0;
  auto reader = gen->BindRemoteStream(
      info, MakeRTPReader([&](std::span<uint8_t> buf, Attributes&) -> Result<size_t> {
        // Two numbers are skipped after every multiple of 7: 5, 6, 7, 10, 11. The steady loss
        // keeps the generator's missing list busy while the RTT changes. Only the reading thread
        // touches `next`.
        next = static_cast<uint16_t>(next + (next % 7 == 0 ? 3 : 1));  // regular gaps
        auto bytes = *MakeRTP(9, next).Marshal();
        std::copy(bytes.begin(), bytes.end(), buf.begin());
        return bytes.size();
      }));
  std::atomic<bool> stop{false};
  std::thread rtt([&] {
    uint32_t v = 0;
    while (!stop.load()) gen_factory->SetRTT(v++ % 300);
  });
  std::vector<uint8_t> buf(1500);
  for (int i = 0; i < 20000; ++i) {
    Attributes a;
    ASSERT_TRUE(reader->Read(buf, a).ok());
  }
  stop = true;
  rtt.join();
}

TEST(Threads, XrTickerStartsWithFirstRemoteStreamAndStops) {
  std::atomic<int> rtts{0};
  roomclient::interceptor::XRRTTInterceptorFactory factory([&](uint32_t) { ++rtts; });
  auto xr = *factory.NewInterceptor("pc");
  auto out = std::make_shared<CountingRTCPWriter>();
  xr->BindRTCPWriter(out);
  StreamInfo info;
  info.ssrc = 3;
  // The null reader is never read from; the bind matters only because a remote stream is what
  // starts the ticker.
  xr->BindRemoteStream(info, nullptr);
  // Binding and unbinding from another thread while the ticker may run.
  std::thread t([&] {
    // SSRCs 100 to 1099 stay clear of remote stream 3, which remains bound all the while.
    for (uint32_t i = 0; i < 1000; ++i) {
      StreamInfo s;
      s.ssrc = 100 + i;
      xr->BindLocalStream(s, nullptr);
      xr->UnbindLocalStream(s);
    }
  });
  t.join();
  EXPECT_FALSE(xr->Close());
  // No RTCP reader was bound, so no reply can come in and the RTT callback must never have run.
  EXPECT_EQ(rtts.load(), 0);
}

}  // namespace
}  // namespace tavrin::rtc::interceptor
