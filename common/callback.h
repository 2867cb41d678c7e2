// A holder of one callback that any thread may replace while others call it.
//
// A call takes the current function and runs it without holding the holder's lock; an absent
// function is not called (a void callback then reports false, one with a result gives R{}).
// There are two ways to replace the function:
//  - assignment (or Replace) installs the new one and returns at once; a call that took the old
//    one may still be running it;
//  - Set installs the new one and then waits until the calls that run on other threads have
//    returned, so once Set returns the old function is not running and will not run again. A
//    call on the thread that runs Set (a callback replacing itself) is not waited for.
// The holder may be destroyed by the callback it is running: a call touches only state that it
// shares with the holder once the function has returned.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/mutex.h"

namespace tavrin {

template <typename Signature>
class Callback;

template <typename R, typename... Args>
class Callback<R(Args...)> {
 public:
  using Fn = std::function<R(Args...)>;
  // What a call gives back: whether a function ran (void callbacks), or its result.
  using CallResult = std::conditional_t<std::is_void_v<R>, bool, R>;

  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  Callback& operator=(Fn fn) {
    Replace(std::move(fn));
    return *this;
  }

  void Replace(Fn fn) {
    auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    MutexLock lock(state_->mu);
    state_->fn.swap(next);
    // The old function goes after the lock is released (with `next`), unless a call holds it.
  }

  void Set(Fn fn) {
    auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    MutexLock lock(state_->mu);
    state_->fn.swap(next);
    const auto self = std::this_thread::get_id();
    state_->cv.Wait(lock, [&]() REQUIRES(state_->mu) {
      return std::all_of(state_->active.begin(), state_->active.end(),
                         [&](auto id) { return id == self; });
    });
  }

  // The current function (empty when none).
  Fn Get() const {
    MutexLock lock(state_->mu);
    return state_->fn ? *state_->fn : Fn();
  }
  bool empty() const {
    MutexLock lock(state_->mu);
    return state_->fn == nullptr;
  }
  explicit operator bool() const { return !empty(); }

  template <typename... CallArgs>
  CallResult Call(CallArgs&&... args) const {
    std::shared_ptr<const Fn> fn;
    std::shared_ptr<State> state = state_;
    {
      MutexLock lock(state->mu);
      fn = state->fn;
      if (!fn) return CallResult{};
      state->active.push_back(std::this_thread::get_id());
    }
    // Leaves the call's mark (and wakes a waiting Set) however the function ends.
    struct Leave {
      State& s;
      ~Leave() {
        {
          MutexLock lock(s.mu);
          s.active.erase(std::find(s.active.begin(), s.active.end(), std::this_thread::get_id()));
        }
        s.cv.NotifyAll();
      }
    } leave{*state};
    if constexpr (std::is_void_v<R>) {
      (*fn)(std::forward<CallArgs>(args)...);
      return true;
    } else {
      return (*fn)(std::forward<CallArgs>(args)...);
    }
  }
  CallResult operator()(Args... args) const { return Call(std::forward<Args>(args)...); }

 private:
  struct State {
    Mutex mu;
    CondVar cv;
    std::shared_ptr<const Fn> fn GUARDED_BY(mu);
    std::vector<std::thread::id> active GUARDED_BY(mu);  // the threads in a call, once per call
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavrin
