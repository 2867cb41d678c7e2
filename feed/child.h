// The program as our child: started with its standard output on a pipe, its status lines read
// and echoed on a thread of their own, its end awaited with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "common/mutex.h"

#include "common/error.h"

namespace tavrin::feed {

class ChildProcess {
 public:
  // Starts argv[0] with `argv`, inheriting the environment (and so the token) and standard
  // error; its standard input is /dev/null (ours may be the audio), its standard output a pipe
  // (stdout_fd()). The child leads a process group of its own, so that a Ctrl-C in the terminal
  // reaches only this process, which decides how the child ends. The child is asked to end
  // (SIGTERM) if this process dies first. An exec failure is reported here with the system's
  // text.
  static Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv);

  // Kills and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output; owned by this object.
  int stdout_fd() const { return out_fd_; }

  // The wait status once the child has ended, waiting at most `timeout` for it.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // The wait status if the child has already been reaped.
  std::optional<int> status() const;
  // Sends `sig` unless the child has been reaped. Safe from any thread, also during a Wait: the
  // child is reaped under the same lock, so the signal never reaches a recycled process id.
  void Signal(int sig);
  // SIGTERM, up to `grace` for the end, then SIGKILL; returns the wait status.
  int Terminate(std::chrono::milliseconds grace);

 private:
  ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  const pid_t pid_;
  const int out_fd_;
  mutable Mutex mu_;
  std::optional<int> status_ GUARDED_BY(mu_);
};

// The process's exit code as a shell reports it: the exit status, or 128 + the signal number.
int ExitCodeOf(int wait_status);
// "exit code 3" or "killed by signal 9".
std::string DescribeWaitStatus(int wait_status);

// Reads the child's standard output on its own thread: every line that begins with "READY ",
// "STATE " or "LOG " is written to `status_fd` as it arrives, every other line (the WebRTC
// stack's diagnostics) to `other_fd`; and it remembers what the parent needs to know.
class StatusReader {
 public:
  struct State {
    std::optional<std::string> ready;  // the address of the first READY line
    bool connected = false;            // "STATE CONNECTED" seen
    std::optional<std::string> error;  // the first "STATE ERROR ..." line, without "STATE "
    bool ended = false;                // end of the output (the child closed it or died)
  };

  // Takes ownership of nothing: `fd` stays the caller's and must outlive Stop().
  static std::shared_ptr<StatusReader> Start(int fd, int status_fd, int other_fd);
  ~StatusReader();
  StatusReader(const StatusReader&) = delete;
  StatusReader& operator=(const StatusReader&) = delete;

  // Waits until `done(state)` holds or `deadline` passes; returns the state at that moment.
  template <typename Pred>
  State WaitUntil(Pred done, std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mu_);
    cv_.WaitUntil(lock, deadline, [&]() REQUIRES(mu_) { return done(state_); });
    return state_;
  }
  State Snapshot();

  // Wakes the waiters of WaitUntil to check their conditions again (after something outside the
  // state that they also look at has changed).
  void Notify();

  // Stops reading and joins the thread. Idempotent. Wait for `ended` first to have every line.
  void Stop();

 private:
  StatusReader(int fd, int status_fd, int other_fd, int wake_rd, int wake_wr);
  void Run();
  void HandleLine(const std::string& line);

  const int fd_;
  const int status_fd_;
  const int other_fd_;
  const int wake_rd_;
  const int wake_wr_;
  Mutex mu_;
  CondVar cv_;
  State state_ GUARDED_BY(mu_);
  Mutex stop_mu_;  // serialises Stop
  std::thread thread_;
};

}  // namespace tavrin::feed
