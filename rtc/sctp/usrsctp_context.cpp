#include "rtc/sctp/usrsctp_context.h"

#include "common/guarded.h"
#include "common/mutex.h"

#include <pthread.h>
#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin::rtc {
namespace {

// Forced by usrsctp's process-wide design (see the header): the context that usrsctp's output
// callback reaches, and the lock that guards it and the library's initialisation.
Mutex g_mu;
std::weak_ptr<UsrsctpContext> g_context GUARDED_BY(g_mu);
std::atomic<UsrsctpContext*> g_current{nullptr};

}  // namespace

Result<std::shared_ptr<UsrsctpContext>> UsrsctpContext::Acquire() {
  MutexLock lock(g_mu);
  if (auto ctx = g_context.lock()) return ctx;
  std::shared_ptr<UsrsctpContext> ctx(new UsrsctpContext());
  // Port 0: no UDP encapsulation; packets leave only through Output(). No threads: RunTimers
  // drives the timers.
  usrsctp_init_nothreads(0, &UsrsctpContext::Output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  g_context = ctx;
  g_current.store(ctx.get());
  ctx->last_activity_ns_.store(NowNs());
  UsrsctpContext* raw = ctx.get();  // the thread is joined in the destructor
  ctx->timer_ = std::thread([raw] {
    pthread_setname_np(pthread_self(), "sctp-timers");
    raw->RunTimers();
  });
  return ctx;
}

UsrsctpContext::~UsrsctpContext() {
  MutexLock lock(g_mu);
  // Sockets are freed by the library's timers some time after their close; wait for the last
  // of them while the timer thread still runs.
  for (int i = 0; i < 500; ++i) {
    NoteActivity();  // at the fast pace
    {
      MutexLock timers(timers_mu_);
      if (usrsctp_finish() == 0) {
        finished_ = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    MutexLock wake(wake_mu_);
    stop_ = true;
  }
  wake_cv_.NotifyAll();
  if (timer_.joinable()) timer_.join();
  g_current.store(nullptr);
}

int64_t UsrsctpContext::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void UsrsctpContext::NoteActivity() {
  // Sequentially consistent, paired with RunTimers: either this sees idle_ set, or the timer
  // thread sees this activity before it goes idle.
  last_activity_ns_.store(NowNs());
  if (idle_.load()) {
    {
      MutexLock wake(wake_mu_);
      idle_.store(false);
    }
    wake_cv_.NotifyOne();
  }
}

void UsrsctpContext::RunTimers() {
  using std::chrono::milliseconds;
  auto last = std::chrono::steady_clock::now();
  MutexLock wake(wake_mu_);
  const int64_t linger_ns = std::chrono::nanoseconds(kLinger).count();
  while (!stop_) {
    bool idle = NowNs() - last_activity_ns_.load() >= linger_ns;
    idle_.store(idle);
    if (idle && NowNs() - last_activity_ns_.load() < linger_ns) {
      idle = false;  // activity came in between and did not see idle_ yet
      idle_.store(false);
    }
    const auto pace = idle ? kIdleTick : kActiveTick;
    // While idle, activity clears idle_ and wakes the thread early.
    wake_cv_.WaitUntil(wake, last + pace,
                       [&]() REQUIRES(wake_mu_) { return stop_ || (idle && !idle_.load()); });
    if (stop_) break;
    wake.Unlock();
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now - last);
    if (elapsed.count() > 0) {
      last += elapsed;
      MutexLock timers(timers_mu_);
      if (!finished_) usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
    }
    wake.Lock();
  }
}

void* UsrsctpContext::Register(std::weak_ptr<SctpEndpoint> endpoint) {
  uintptr_t token;
  {
    MutexLock lock(mu_);
    token = next_token_++;
    endpoints_[token] = std::move(endpoint);
  }
  void* addr = reinterpret_cast<void*>(token);
  usrsctp_register_address(addr);
  return addr;
}

void UsrsctpContext::Unregister(void* token) {
  usrsctp_deregister_address(token);
  MutexLock lock(mu_);
  endpoints_.erase(reinterpret_cast<uintptr_t>(token));
}

std::shared_ptr<SctpEndpoint> UsrsctpContext::Lookup(void* token) const {
  MutexLock lock(mu_);
  auto it = endpoints_.find(reinterpret_cast<uintptr_t>(token));
  return it == endpoints_.end() ? nullptr : it->second.lock();
}

int UsrsctpContext::Output(void* token, void* data, size_t length, uint8_t, uint8_t) {
  // usrsctp calls this only between init and finish, while the context exists; g_current is
  // written only under g_mu around those two calls.
  UsrsctpContext* ctx = g_current.load();
  if (ctx == nullptr) return 0;
  ctx->NoteActivity();
  // No exception may unwind through the library's C frames: a packet that cannot go out is
  // lost, and SCTP retransmits it.
  RunGuarded(
      [&] {
        if (auto ep = ctx->Lookup(token)) {
          ep->OnSctpOutput(std::span<const uint8_t>(static_cast<const uint8_t*>(data), length));
        }
      },
      [](const char*) {});
  return 0;
}

void UsrsctpContext::Upcall(struct socket*, void* token, int) {
  UsrsctpContext* ctx = g_current.load();
  if (ctx == nullptr) return;
  RunGuarded(
      [&] {
        if (auto ep = ctx->Lookup(token)) ep->OnSctpUpcall();
      },
      [](const char*) {});
}

}  // namespace tavrin::rtc
