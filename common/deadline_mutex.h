// A mutex whose lock can give up at a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin {

// Meets the TimedLockable requirements (std::unique_lock's try_lock_until works with it). Built
// on a plain mutex and a condition variable rather than std::timed_mutex, whose timed lock the
// thread sanitizer's runtime does not follow: it then reports every unlock as one of an unlocked
// mutex.
class DeadlineMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mu_);
    cv_.wait(guard, [&] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard<std::mutex> guard(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> guard(mu_);
    if (!cv_.wait_until(guard, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    return try_lock_until(std::chrono::steady_clock::now() + timeout);
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace tavrin
