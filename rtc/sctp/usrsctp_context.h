// The process-wide SCTP stack, shared by every association of the process.
//
// usrsctp keeps its state in process-wide globals: it is initialised once per process and
// reports outgoing packets through a single callback without a user argument. That forces the
// only mutable globals of this library: a mutex and a pointer to the current context (in
// usrsctp_context.cpp). Everything else lives in the context object, which is
// reference-counted: the first association initialises usrsctp, the last one to let go shuts it
// down again.
//
// usrsctp is started without threads of its own (its timer thread would wake the process a
// hundred times a second, its raw-socket readers are of no use when every packet goes through
// DTLS). The context drives the library's timers from one thread of its own instead: every
// 10 ms while an association has sent or received anything in the last second, every 250 ms
// otherwise. A packet in or out switches back to the fast pace at once, so retransmission and
// delayed-acknowledgement timers keep their precision whenever they matter.
//
// Associations are known to usrsctp by an opaque address token. The context maps tokens to weak
// references, so a callback that races with the close of its association finds nothing instead
// of a dangling pointer. Tokens are never reused within a context.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "common/error.h"
#include "common/mutex.h"

struct socket;  // a usrsctp socket

namespace tavrin::rtc {

// What the context needs of an association.
class SctpEndpoint {
 public:
  virtual ~SctpEndpoint() = default;
  // An outgoing SCTP packet; called on usrsctp's threads or on the thread that called into it.
  virtual void OnSctpOutput(std::span<const uint8_t> packet) = 0;
  // The socket has something to read or room to write; must return quickly.
  virtual void OnSctpUpcall() = 0;
};

class UsrsctpContext {
 public:
  static Result<std::shared_ptr<UsrsctpContext>> Acquire();
  ~UsrsctpContext();
  UsrsctpContext(const UsrsctpContext&) = delete;
  UsrsctpContext& operator=(const UsrsctpContext&) = delete;

  // Registers an endpoint with usrsctp and returns its token.
  void* Register(std::weak_ptr<SctpEndpoint> endpoint);
  // Forgets the token; callbacks for it find nothing from now on.
  void Unregister(void* token);
  std::shared_ptr<SctpEndpoint> Lookup(void* token) const;

  // The upcall to install on a socket: its argument is the token.
  static void Upcall(struct socket* sock, void* token, int flags);

  // An association handed a packet to the library, or the library sent one: the timers run at
  // the fast pace for the next second. Cheap; safe from any thread, usrsctp's callbacks too.
  void NoteActivity();

  static constexpr std::chrono::milliseconds kActiveTick{10};
  static constexpr std::chrono::milliseconds kIdleTick{250};
  static constexpr std::chrono::milliseconds kLinger{1000};

 private:
  UsrsctpContext() = default;
  static int Output(void* token, void* data, size_t length, uint8_t tos, uint8_t set_df);
  void RunTimers();
  static int64_t NowNs();

  mutable Mutex mu_;
  std::map<uintptr_t, std::weak_ptr<SctpEndpoint>> endpoints_ GUARDED_BY(mu_);
  uintptr_t next_token_ GUARDED_BY(mu_) = 1;

  // The timer thread. `timers_mu_` serialises the library's timer handling with its shutdown;
  // `wake_mu_` and `wake_cv_` only pace the thread, so that NoteActivity, which usrsctp may
  // call from inside the timer handling, never waits for `timers_mu_`.
  std::thread timer_;
  Mutex timers_mu_;
  bool finished_ GUARDED_BY(timers_mu_) =
      false;  // usrsctp_finish succeeded: no more timer handling
  Mutex wake_mu_;
  CondVar wake_cv_;
  bool stop_ GUARDED_BY(wake_mu_) = false;
  std::atomic<bool> idle_{false};
  std::atomic<int64_t> last_activity_ns_{0};
};

}  // namespace tavrin::rtc
