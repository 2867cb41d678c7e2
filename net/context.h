// A cancellation context with an optional deadline.
//
// Blocking network operations take a ContextPtr. Cancel() wakes every operation that waits under
// the context; a deadline ends them when it passes. Operations read the deadline themselves and
// register a hook to hear of Cancel().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/mutex.h"

namespace tavrin::net {

using Clock = std::chrono::steady_clock;

// "context canceled": the context was cancelled by Cancel().
const Error& ErrCanceled();
// "context deadline exceeded": the context's deadline passed.
const Error& ErrDeadlineExceeded();

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  // A context that is never cancelled unless Cancel() is called; no deadline.
  static ContextPtr Background();
  static ContextPtr WithDeadline(Clock::time_point deadline);
  static ContextPtr WithTimeout(Clock::duration timeout);

  // Cancels the context and runs every registered hook once (outside the context's lock).
  // Idempotent.
  void Cancel();

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  bool Cancelled() const { return cancelled_.load(); }
  // ErrCanceled() after Cancel(), ErrDeadlineExceeded() once the deadline has passed, else no
  // error.
  Error Err() const;

  // Registers `hook` to run when Cancel() is called; runs it at once (on this thread) when the
  // context is already cancelled. Returns an id for RemoveHook.
  uint64_t AddHook(std::function<void()> hook);
  // Removes a hook. When Cancel() is running hooks at that moment, waits until they are done, so
  // nothing a hook refers to is used after this returns. A hook must not call RemoveHook.
  void RemoveHook(uint64_t id);

 private:
  explicit Context(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  const std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  Mutex mu_;
  // Held while Cancel() runs the hooks, so that RemoveHook can wait for a hook in progress.
  Mutex run_mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> hooks_ GUARDED_BY(mu_);
};

// Removes a hook on scope exit.
class ScopedHook {
 public:
  ScopedHook(ContextPtr ctx, std::function<void()> hook)
      : ctx_(std::move(ctx)), id_(ctx_ ? ctx_->AddHook(std::move(hook)) : 0) {}
  ~ScopedHook() {
    if (ctx_) ctx_->RemoveHook(id_);
  }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_;
};

}  // namespace tavrin::net
