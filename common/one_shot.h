// A one-shot signal: fired once, waited on by any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin {

class OneShot {
 public:
  // Idempotent.
  void Fire() {
    // Notified under the lock: a waiter that returns may destroy the signal right away.
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // Waits until the signal fires or the deadline passes; true when fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace tavrin
