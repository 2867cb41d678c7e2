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
  std::lock_guard<std::mutex> running(run_mu_);
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_.load()) {
      uint64_t id = next_id_++;
      hooks_.emplace(id, std::move(hook));
      return id;
    }
  }
  hook();
  return 0;
}

void Context::RemoveHook(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hooks_.erase(id);
  }
  std::lock_guard<std::mutex> running(run_mu_);
}

}  // namespace tavrin::net
