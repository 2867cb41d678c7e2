#include "rtc/base/event_loop.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/guarded.h"
#include "common/mutex.h"
#include "rtc/base/log.h"

namespace tavrin::rtc {

namespace {

// The io_context, with the shut-down that destroys the handlers never run made reachable.
struct LoopContext : boost::asio::io_context {
  LoopContext() : boost::asio::io_context(1) {}
  using boost::asio::io_context::shutdown;
};

void LogFailure(const std::string& name, const char* what) {
  LoggerFactory::FromEnvironment()->NewLogger("loop")->Errorf("%s: task failed: %s", name.c_str(),
                                                              what);
}

}  // namespace

// Shared by the loop's owner and its thread: the thread keeps it (and the io_context) alive
// until it returns, also when the last owner let go of the loop on the loop's own thread.
struct EventLoop::Core {
  std::string name;
  LoopContext io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      boost::asio::make_work_guard(io)};
  mutable Mutex mu;
  CondVar finished_cv;
  bool stopped GUARDED_BY(mu) = false;
  bool finished GUARDED_BY(mu) = false;  // the thread is done with the loop
  std::thread thread GUARDED_BY(mu);
  std::atomic<std::thread::id> thread_id{};

  static void Run(const std::shared_ptr<Core>& c) {
    c->thread_id.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), c->name.substr(0, 15).c_str());
    // A handler that throws is dropped; run() may be called again and goes on with the rest.
    while (
        !RunGuarded([&] { c->io.run(); }, [&](const char* what) { LogFailure(c->name, what); })) {
    }
    // Stopped: the handlers never run are destroyed here, on the loop's thread, so that what
    // they hold (often their owner, which holds the loop) is released now.
    RunGuarded([&] { c->io.shutdown(); }, [&](const char* what) { LogFailure(c->name, what); });
    {
      MutexLock lock(c->mu);
      c->finished = true;
    }
    c->finished_cv.NotifyAll();
  }
};

std::shared_ptr<EventLoop> EventLoop::Create(std::string name) {
  auto core = std::make_shared<Core>();
  core->name = std::move(name);
  {
    MutexLock lock(core->mu);
    core->thread = std::thread([core] { Core::Run(core); });
  }
  return std::shared_ptr<EventLoop>(new EventLoop(std::move(core)));
}

EventLoop::~EventLoop() {
  Stop();
  // Released on its own thread: that thread ends after the running task, holding the core.
  MutexLock lock(core_->mu);
  if (core_->thread.joinable()) core_->thread.detach();
}

boost::asio::io_context& EventLoop::io_context() {
  return core_->io;
}

bool EventLoop::Post(Task task) {
  MutexLock lock(core_->mu);
  if (core_->stopped) return false;
  // Posted under the lock, so that nothing is queued after Stop() began.
  boost::asio::post(core_->io, [task = std::move(task), core = core_.get()] {
    RunGuarded(task, [core](const char* what) { LogFailure(core->name, what); });
  });
  return true;
}

bool EventLoop::IsCurrent() const {
  return core_->thread_id.load() == std::this_thread::get_id();
}

bool EventLoop::Stopped() const {
  MutexLock lock(core_->mu);
  return core_->stopped;
}

void EventLoop::Stop() {
  std::thread thread;
  {
    MutexLock lock(core_->mu);
    core_->stopped = true;
    core_->work.reset();
    core_->io.stop();
    // On the loop's own thread the thread is left for a later Stop() or the destructor.
    if (IsCurrent()) return;
    thread = std::move(core_->thread);
  }
  if (thread.joinable()) {
    thread.join();
    return;
  }
  // Another Stop() is joining it: wait until the thread is done with the loop.
  MutexLock lock(core_->mu);
  core_->finished_cv.Wait(lock, [this]() REQUIRES(core_->mu) { return core_->finished; });
}

// ---- LoopTimer ------------------------------------------------------------------------------

struct LoopTimer::State {
  explicit State(boost::asio::io_context& io) : timer(io) {}
  Mutex mu;
  uint64_t generation GUARDED_BY(mu) = 0;  // each Arm and Cancel starts a new one
  std::function<void()> fn GUARDED_BY(mu);
  boost::asio::steady_timer timer;  // used on the loop's thread only
};

LoopTimer::LoopTimer(EventLoopPtr loop)
    : loop_(std::move(loop)), state_(std::make_shared<State>(loop_->io_context())) {}

LoopTimer::~LoopTimer() {
  Cancel();
}

void LoopTimer::Arm(std::chrono::steady_clock::duration after, std::function<void()> fn) {
  const auto when = std::chrono::steady_clock::now() + after;
  uint64_t generation = 0;
  {
    MutexLock lock(state_->mu);
    generation = ++state_->generation;
    state_->fn = std::move(fn);
  }
  std::weak_ptr<State> weak = state_;
  loop_->Post([weak, generation, when] {
    auto s = weak.lock();
    if (!s) return;
    {
      MutexLock lock(s->mu);
      if (s->generation != generation) return;
    }
    s->timer.expires_at(when);
    s->timer.async_wait([weak, generation](const boost::system::error_code& ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s) return;
      std::function<void()> fn;
      {
        MutexLock lock(s->mu);
        if (s->generation != generation) return;
        fn = std::move(s->fn);
        s->fn = nullptr;
      }
      if (fn) fn();
    });
  });
}

void LoopTimer::Cancel() {
  std::function<void()> dropped;
  {
    MutexLock lock(state_->mu);
    ++state_->generation;
    dropped = std::move(state_->fn);
    state_->fn = nullptr;
  }
  // A wait already armed would wake for nothing; cancel it on the loop.
  std::weak_ptr<State> weak = state_;
  loop_->Post([weak] {
    if (auto s = weak.lock()) s->timer.cancel();
  });
}

}  // namespace tavrin::rtc
