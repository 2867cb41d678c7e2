// A mutex whose lock can give up at a deadline.
#pragma once

#include <chrono>
#include <mutex>

#include "common/mutex.h"

namespace tavrin {

// Meets the TimedLockable requirements (std::unique_lock's try_lock_until works with it). Built
// on a plain mutex and a condition variable rather than std::timed_mutex, whose timed lock the
// thread sanitizer's runtime does not follow: it then reports every unlock as one of an unlocked
// mutex.
class DeadlineMutex {
 public:
  void lock() {
    MutexLock guard(mu_);
    cv_.Wait(guard, [&]() REQUIRES(mu_) { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    MutexLock guard(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    MutexLock guard(mu_);
    if (!cv_.WaitUntil(guard, deadline, [&]() REQUIRES(mu_) { return !held_; })) return false;
    held_ = true;
    return true;
  }

  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    return try_lock_until(std::chrono::steady_clock::now() + timeout);
  }

  void unlock() {
    {
      MutexLock guard(mu_);
      held_ = false;
    }
    cv_.NotifyOne();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace tavrin
