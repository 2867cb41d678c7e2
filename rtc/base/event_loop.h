// One thread that runs an Asio io_context: the place where a connection's timers and short
// tasks run (ICE sockets and checks, DTLS retransmissions, the RTCP tickers), instead of a
// thread each.
//
// Rules:
// - Tasks and timers run one at a time, in order, on the loop's thread (named after the loop,
//   e.g. "rtc-loop"). They must not block: no waiting for another thread, no join, no blocking
//   I/O. An exception out of a task or handler is logged and drops that task; the loop goes on
//   and the process lives (RunGuarded at the thread's root).
// - Whoever posts to the loop holds it by shared_ptr as long as it has tasks, timers or I/O
//   objects on it, and lets its own tasks capture a weak_ptr to itself (or keep itself alive
//   only while one runs), so that the last owner of an object may let go of it at any time.
// - Stop() is idempotent. From another thread it ends the loop and joins its thread (also when
//   the loop was stopped on its own thread before); on the loop's own thread it only asks the
//   loop to end (the thread ends after the running task and is joined by a later Stop() from
//   another thread, or detached by the destructor when the last owner lets go on the loop's
//   thread). Tasks and handlers not yet run are dropped (destroyed on the loop's thread), not
//   run. Posting after Stop() fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace tavrin::rtc {

class EventLoop {
 public:
  using Task = std::function<void()>;

  // Starts the loop's thread, named `name` (at most 15 characters are kept).
  static std::shared_ptr<EventLoop> Create(std::string name = "rtc-loop");
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The io_context the loop runs; I/O objects and handlers of the loop's users live on it.
  boost::asio::io_context& io_context();

  // Runs `task` on the loop's thread. Returns false (and drops the task) once Stop() was called.
  bool Post(Task task);
  // True on the loop's thread, where a task may not wait for the loop.
  bool IsCurrent() const;
  // True once Stop() was called.
  bool Stopped() const;
  void Stop();

 private:
  struct Core;
  explicit EventLoop(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  const std::shared_ptr<Core> core_;
};

using EventLoopPtr = std::shared_ptr<EventLoop>;

// A restartable one-shot timer on a loop. Arm() and Cancel() may be called from any thread; the
// callback runs on the loop's thread, at most once per Arm(), and never after Cancel() or after
// a later Arm() (which replaces the pending one). The timer holds its loop.
class LoopTimer {
 public:
  explicit LoopTimer(EventLoopPtr loop);
  ~LoopTimer();  // cancels
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void Arm(std::chrono::steady_clock::duration after, std::function<void()> fn);
  void Cancel();
  const EventLoopPtr& loop() const { return loop_; }

 private:
  struct State;
  const EventLoopPtr loop_;
  const std::shared_ptr<State> state_;
};

}  // namespace tavrin::rtc
