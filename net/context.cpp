/*
 * Holds a cancelled flag and a map of hooks under `mu_`, and runs the hooks under `run_mu_` alone.
 */
#include "net/context.h"

#include <vector>

namespace tavrin::net {

const Error& ErrCanceled() {
  static const Error kErr = Error::Sentinel("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr = Error::Sentinel("context deadline exceeded");
  return kErr;
}

ContextPtr Context::Background() {
  return ContextPtr(new Context(std::nullopt));
}

ContextPtr Context::WithDeadline(Clock::time_point deadline) {
  return ContextPtr(new Context(deadline));
}

ContextPtr Context::WithTimeout(Clock::duration timeout) {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() {
  // Taken before `mu_`, so a RemoveHook() whose hook has already been moved out waits here until
  // the loop below ends.
  MutexLock running(run_mu_);
  std::vector<std::function<void()>> run;
  {
    MutexLock lock(mu_);
    // Set under `mu_`, so a concurrent AddHook() either gets into the map in time or sees the flag
    // and runs its hook itself.
    if (cancelled_.exchange(true)) return;
    for (auto& [id, hook] : hooks_) run.push_back(std::move(hook));
    hooks_.clear();
  }
  for (auto& hook : run) hook();
}

Error Context::Err() const {
  if (cancelled_.load()) return ErrCanceled();
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return Error();
}

uint64_t Context::AddHook(std::function<void()> hook) {
  {
    MutexLock lock(mu_);
    if (!cancelled_.load()) {
      uint64_t id = next_id_++;
      hooks_.emplace(id, std::move(hook));
      return id;
    }
  }
  hook();
  // Ids start at 1, so RemoveHook(0) erases nothing.
  return 0;
}

void Context::RemoveHook(uint64_t id) {
  {
    MutexLock lock(mu_);
    hooks_.erase(id);
  }
  MutexLock running(run_mu_);
}

}  // namespace tavrin::net
