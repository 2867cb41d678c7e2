// Waiting for events that other threads report, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tavrin::rtc::testing {

// A condition that test threads signal and the test body waits for. The deadline only bounds a
// hanging test; no test depends on how long anything takes.
class Waiter {
 public:
  template <typename F>
  void Update(F&& f) {
    // Notifies under the lock, so that a waiter that returns and destroys this object cannot
    // race with the notification.
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }

  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tavrin::rtc::testing
