// The parent's end of the frame socket: one connection to the program's READY address, over TCP
// or a Unix-domain stream socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "feed/pacer.h"

namespace tavrin::feed {

class FrameSocket final : public FrameSink {
 public:
  // Connects to `address` as the READY line gives it: "127.0.0.1:5000", "[::1]:5000" (numeric
  // only, no name look-up) or "unix:/path/to/socket"; waiting at most `timeout`.
  static Result<std::unique_ptr<FrameSocket>> Connect(const std::string& address,
                                                      std::chrono::milliseconds timeout);
  ~FrameSocket() override { Close(); }
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Writes one whole frame. A write that cannot make progress for `stall_timeout` (the program
  // stopped reading) fails instead of blocking for ever, and so does one that waits while the
  // wake descriptor becomes readable.
  Error Send(uint8_t type, std::span<const uint8_t> payload) override;
  // Closes the connection, which makes the program leave the room. Idempotent.
  void Close();

  void set_stall_timeout(std::chrono::milliseconds t) { stall_timeout_ = t; }
  // A descriptor that ends a blocked write once it is readable (a termination request); -1: none.
  void set_wake_fd(int fd) { wake_fd_ = fd; }

 private:
  explicit FrameSocket(int fd) : fd_(fd) {}
  static Result<std::unique_ptr<FrameSocket>> ConnectUnix(const std::string& address,
                                                          std::chrono::milliseconds timeout);
  int fd_;
  int wake_fd_ = -1;
  std::chrono::milliseconds stall_timeout_{10000};
};

}  // namespace tavrin::feed
