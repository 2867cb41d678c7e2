// A slot for one callback that other threads may replace while it is being called.
//
// Call() copies the current function and runs it without holding the slot's lock. Set() installs
// a new function and then waits until calls of the old one that run on other threads have
// returned, so once Set() returns the old function is not running and will not run again. A call
// on the thread that runs Set() (a callback replacing itself) is not waited for.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::rtc {

template <typename... Args>
class CallbackSlot {
 public:
  using Fn = std::function<void(Args...)>;

  void Set(Fn fn) {
    std::unique_lock lock(mu_);
    fn_ = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    const auto self = std::this_thread::get_id();
    cv_.wait(lock, [&] {
      return std::all_of(active_.begin(), active_.end(), [&](auto id) { return id == self; });
    });
  }

  bool empty() const {
    std::lock_guard lock(mu_);
    return fn_ == nullptr;
  }

  // Returns false when no function was installed.
  template <typename... CallArgs>
  bool Call(CallArgs&&... args) {
    std::shared_ptr<const Fn> fn;
    {
      std::lock_guard lock(mu_);
      if (!fn_) return false;
      fn = fn_;
      active_.push_back(std::this_thread::get_id());
    }
    (*fn)(std::forward<CallArgs>(args)...);
    {
      std::lock_guard lock(mu_);
      active_.erase(std::find(active_.begin(), active_.end(), std::this_thread::get_id()));
    }
    cv_.notify_all();
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const Fn> fn_;
  std::vector<std::thread::id> active_;
};

}  // namespace tavrin::rtc
