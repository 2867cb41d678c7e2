// The process-wide SCTP stack, shared by every association of the process.
//
// usrsctp keeps its state in process-wide globals: it is initialised once per process, runs its
// own timer threads, and reports outgoing packets through a single callback without a user
// argument. That forces the only mutable globals of this library: a mutex and a pointer to the
// current context (in usrsctp_context.cpp). Everything else lives in the context object, which
// is reference-counted: the first association initialises usrsctp, the last one to let go shuts
// it down again.
//
// Associations are known to usrsctp by an opaque address token. The context maps tokens to weak
// references, so a callback that races with the close of its association finds nothing instead
// of a dangling pointer. Tokens are never reused within a context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "common/error.h"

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

 private:
  UsrsctpContext() = default;
  static int Output(void* token, void* data, size_t length, uint8_t tos, uint8_t set_df);

  mutable std::mutex mu_;
  std::map<uintptr_t, std::weak_ptr<SctpEndpoint>> endpoints_;
  uintptr_t next_token_ = 1;
};

}  // namespace tavrin::rtc
