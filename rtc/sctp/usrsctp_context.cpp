#include "rtc/sctp/usrsctp_context.h"

#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin::rtc {
namespace {

// Forced by usrsctp's process-wide design (see the header): the context that usrsctp's output
// callback reaches, and the lock that guards it and the library's initialisation.
std::mutex g_mu;
std::weak_ptr<UsrsctpContext> g_context;
std::atomic<UsrsctpContext*> g_current{nullptr};

}  // namespace

Result<std::shared_ptr<UsrsctpContext>> UsrsctpContext::Acquire() {
  std::lock_guard lock(g_mu);
  if (auto ctx = g_context.lock()) return ctx;
  std::shared_ptr<UsrsctpContext> ctx(new UsrsctpContext());
  // Port 0: no UDP encapsulation; packets leave only through Output().
  usrsctp_init(0, &UsrsctpContext::Output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  g_context = ctx;
  g_current.store(ctx.get());
  return ctx;
}

UsrsctpContext::~UsrsctpContext() {
  std::lock_guard lock(g_mu);
  // Sockets are freed asynchronously after close; wait for the last of them.
  for (int i = 0; i < 500 && usrsctp_finish() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_current.store(nullptr);
}

void* UsrsctpContext::Register(std::weak_ptr<SctpEndpoint> endpoint) {
  uintptr_t token;
  {
    std::lock_guard lock(mu_);
    token = next_token_++;
    endpoints_[token] = std::move(endpoint);
  }
  void* addr = reinterpret_cast<void*>(token);
  usrsctp_register_address(addr);
  return addr;
}

void UsrsctpContext::Unregister(void* token) {
  usrsctp_deregister_address(token);
  std::lock_guard lock(mu_);
  endpoints_.erase(reinterpret_cast<uintptr_t>(token));
}

std::shared_ptr<SctpEndpoint> UsrsctpContext::Lookup(void* token) const {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(reinterpret_cast<uintptr_t>(token));
  return it == endpoints_.end() ? nullptr : it->second.lock();
}

int UsrsctpContext::Output(void* token, void* data, size_t length, uint8_t, uint8_t) {
  // usrsctp calls this only between init and finish, while the context exists; g_current is
  // written only under g_mu around those two calls.
  UsrsctpContext* ctx = g_current.load();
  if (ctx == nullptr) return 0;
  if (auto ep = ctx->Lookup(token)) {
    ep->OnSctpOutput(std::span<const uint8_t>(static_cast<const uint8_t*>(data), length));
  }
  return 0;
}

void UsrsctpContext::Upcall(struct socket*, void* token, int) {
  UsrsctpContext* ctx = g_current.load();
  if (ctx == nullptr) return;
  if (auto ep = ctx->Lookup(token)) ep->OnSctpUpcall();
}

}  // namespace tavrin::rtc
