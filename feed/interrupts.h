// Termination requests (SIGINT, SIGTERM, SIGHUP) as events that tavrin-feed's waits can see.
//
// The signal handler only writes the signal's number to a self-pipe; the pipe's write end is the
// one global it needs (a lock-free atomic, so reading it in the handler is async-signal-safe).
// A thread of this object reads the pipe: it counts the requests, makes fd() readable for good at
// the first one (a descriptor that the blocking waits poll beside their own), and calls the
// handler with the count. A signal that was ignored when the object was made stays ignored (as
// under nohup).
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/error.h"
#include "common/mutex.h"

namespace tavrin::feed {

class TerminationRequests {
 public:
  using Handler = std::function<void(int count)>;

  // One at a time per process.
  static Result<std::unique_ptr<TerminationRequests>> Install();
  // Puts the signals' previous dispositions back and stops the thread.
  ~TerminationRequests();
  TerminationRequests(const TerminationRequests&) = delete;
  TerminationRequests& operator=(const TerminationRequests&) = delete;

  // Runs on the thread for every request, with the number of requests so far. Replacing the
  // handler (with an empty one, say) waits for a call in progress to return.
  void SetHandler(Handler handler);

  int count() const { return count_.load(); }
  // The signal of the first request; 0 before it.
  int first_signal() const { return first_signal_.load(); }
  // Readable from the first request on.
  int fd() const { return latch_rd_; }

 private:
  TerminationRequests(int pipe_rd, int pipe_wr, int latch_rd, int latch_wr)
      : pipe_rd_(pipe_rd), pipe_wr_(pipe_wr), latch_rd_(latch_rd), latch_wr_(latch_wr) {}
  void Run();

  const int pipe_rd_, pipe_wr_;    // the self-pipe
  const int latch_rd_, latch_wr_;  // written once, never read
  std::atomic<int> count_{0};
  std::atomic<int> first_signal_{0};
  Mutex handler_mu_;
  Handler handler_ GUARDED_BY(handler_mu_);
  // Per watched signal: whether this object set the handler, and the disposition before it.
  bool installed_[3] = {false, false, false};
  struct sigaction previous_[3] = {};
  std::thread thread_;
};

}  // namespace tavrin::feed
