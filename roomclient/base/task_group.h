// A group of short-lived threads that one owner stops and joins together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/mutex.h"
#include "common/owned_thread.h"

namespace tavrin::roomclient {

// Runs `fn` on this thread; an exception out of it is logged (through the default logger, with
// "task" = `what`) and goes no further. Every thread the room client starts runs its work so.
void RunCatching(std::string_view what, const std::function<void()>& fn);

// Threads started for short background work: RTCP readers, the wait for a publication,
// re-enable timers, renegotiation and reconnection tasks. Stop wakes every SleepFor and joins every
// thread; the owner calls it at shut-down, after the peer connections (whose receivers and senders
// end the RTCP readers) are closed. A thread of the group that stops the group is detached instead
// of joined, since it is already finishing.
class TaskGroup {
 public:
  // `what` names the group's tasks in the log line of an exception that ends one.
  explicit TaskGroup(std::string what = "task") : what_(std::move(what)) {}
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a thread of its own; returns false (and runs nothing) once stopped.
  bool Run(std::function<void()> fn);
  // Waits for `d` or until Stop; false when the group is stopping.
  bool SleepFor(std::chrono::nanoseconds d);
  bool Stopped() const;
  // Tasks started and not yet finished.
  size_t Running() const;
  // Joins every task started so far (the calling task itself is detached, see above) without
  // stopping the group: tasks may be started again afterwards.
  void JoinAll();
  // Idempotent.
  void Stop();

 private:
  struct Task {
    OwnedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const std::string what_;
  mutable Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace tavrin::roomclient
