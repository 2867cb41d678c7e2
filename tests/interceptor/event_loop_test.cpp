// The event loop that carries a connection's timers and short tasks (rtc/base/event_loop.h),
// its one-shot timer, and the interceptors' tickers on it.
#include "rtc/base/event_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

namespace tavrin::rtc {
namespace {

using namespace std::chrono_literals;

// Waits (without a deadline of its own: the harness's time-out catches a hang) until `n` events
// were counted.
class Counter {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(EventLoop, RunsTasksInOrderOnItsNamedThread) {
  auto loop = EventLoop::Create("test-loop");
  EXPECT_FALSE(loop->IsCurrent());
  std::vector<int> order;
  std::vector<bool> current;
  std::string name;
  Counter done;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(loop->Post([&, i] {
      order.push_back(i);
      current.push_back(loop->IsCurrent());
      if (i == 0) {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
      }
      done.Add();
    }));
  }
  done.WaitFor(50);
  loop->Stop();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (bool c : current) EXPECT_TRUE(c);
  EXPECT_EQ(name, "test-loop");
}

// Stop joins: the running task finishes first, the ones behind it are dropped (their captures
// released), and nothing is accepted afterwards.
TEST(EventLoop, StopFinishesTheRunningTaskAndDropsTheRest) {
  auto loop = EventLoop::Create();
  std::atomic<bool> finished{false}, later_ran{false};
  std::promise<void> entered;
  loop->Post([&] {
    entered.set_value();
    while (!loop->Stopped()) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);  // Stop() is waiting meanwhile
    finished = true;
  });
  auto token = std::make_shared<int>(0);
  loop->Post([&, token] { later_ran = true; });
  entered.get_future().wait();
  loop->Stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(later_ran);
  EXPECT_EQ(token.use_count(), 1);  // the dropped task is gone
  EXPECT_TRUE(loop->Stopped());
  EXPECT_FALSE(loop->Post([&] { later_ran = true; }));
  loop->Stop();  // idempotent
}

TEST(EventLoop, ATaskThatThrowsIsDroppedAndTheLoopGoesOn) {
  auto loop = EventLoop::Create();
  Counter ran;
  loop->Post([] { throw std::runtime_error("task failed"); });
  loop->Post([&] { ran.Add(); });
  // A handler on the io_context itself (not a posted task) that throws.
  boost::asio::post(loop->io_context(), [] { throw 7; });
  loop->Post([&] { ran.Add(); });
  ran.WaitFor(2);
  loop->Stop();
}

// The last owner may let go of the loop, or stop it, on the loop's own thread.
TEST(EventLoop, StoppedOrReleasedOnItsOwnThread) {
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "stopped");
    auto loop = EventLoop::Create();
    std::promise<void> done;
    auto holder = std::make_shared<EventLoopPtr>(loop);
    loop->Post([holder, &done, release] {
      if (release) {
        holder->reset();
      } else {
        (*holder)->Stop();  // only asks to end
      }
      done.set_value();
    });
    if (release) loop.reset();
    done.get_future().wait();
    if (loop) {
      EXPECT_TRUE(loop->Stopped());
      loop->Stop();
    }
  }
}

TEST(LoopTimer, FiresOnceCanBeReplacedOrCancelled) {
  auto loop = EventLoop::Create();
  Counter fired;
  std::atomic<int> which{0};
  std::atomic<bool> on_loop{false};
  {
    LoopTimer timer(loop);
    timer.Arm(5ms, [&] {
      which = 1;
      fired.Add();
    });
    timer.Arm(10ms, [&] {  // replaces the first
      which = 2;
      on_loop = loop->IsCurrent();
      fired.Add();
    });
    fired.WaitFor(1);
    EXPECT_EQ(which, 2);
    EXPECT_TRUE(on_loop);

    timer.Arm(1ms, [&] { which = 3; });
    timer.Cancel();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(which, 2);

    timer.Arm(5ms, [&] { which = 4; });
  }  // destroyed before it came due: never fires
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(which, 2);
  EXPECT_EQ(fired.value(), 1);
  loop->Stop();
}

}  // namespace
}  // namespace tavrin::rtc
