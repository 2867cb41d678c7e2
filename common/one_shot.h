// A one-shot signal: fired once, waited on by any number of threads.
#pragma once

#include <chrono>
#include <mutex>

#include "common/mutex.h"

namespace tavrin {

class OneShot {
 public:
  // Idempotent.
  void Fire() {
    // Notified under the lock: a waiter that returns may destroy the signal right away.
    MutexLock lock(mu_);
    fired_ = true;
    cv_.NotifyAll();
  }
  bool Fired() const {
    MutexLock lock(mu_);
    return fired_;
  }
  void Wait() const {
    MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return fired_; });
  }
  // Waits until the signal fires or the deadline passes; true when fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    MutexLock lock(mu_);
    return cv_.WaitUntil(lock, deadline, [&]() REQUIRES(mu_) { return fired_; });
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace tavrin
