/*
 * Turns SIGINT, SIGTERM and SIGHUP into a count, a descriptor that stays readable and a callback.
 * OnSignal passes the signal number through a pipe to the thread in Run, which does all the work
 * that a signal handler may not do.
 */
#include "feed/interrupts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::feed {
namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
constexpr unsigned char kStop = 0;  // not a signal number: tells the thread to end

// The write end of the self-pipe of the TerminationRequests in force; -1 without one.
std::atomic<int> g_request_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = g_request_pipe.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<TerminationRequests>> TerminationRequests::Install() {
  int self[2], latch[2];
  if (::pipe2(self, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(latch, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(self[0]);
    ::close(self[1]);
    return Error(std::string("pipe: ") + std::strerror(err));
  }
  // The handler must never block: a full pipe (thousands of unread signals) drops the byte.
  ::fcntl(self[1], F_SETFL, O_NONBLOCK);
  std::unique_ptr<TerminationRequests> r(
      new TerminationRequests(self[0], self[1], latch[0], latch[1]));
  int expected = -1;
  // The swap succeeds only from -1, so a second instance fails here, before it has touched a
  // signal. Its destructor then closes just its own pipes.
  if (!g_request_pipe.compare_exchange_strong(expected, self[1])) {
    return Error("termination requests are already being watched");
  }
  for (int i = 0; i < 3; ++i) {
    struct sigaction old {};
    ::sigaction(kSignals[i], nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &sa, &r->previous_[i]);
    r->installed_[i] = true;
  }
  r->thread_ = std::thread([raw = r.get()] { raw->Run(); });
  return r;
}

TerminationRequests::~TerminationRequests() {
  for (int i = 0; i < 3; ++i) {
    if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  // Clears the global only if it still holds this object's pipe; after a failed Install it belongs
  // to another instance. This comes before the descriptors are closed, as their numbers can be
  // reused.
  int mine = pipe_wr_;
  g_request_pipe.compare_exchange_strong(mine, -1);
  if (thread_.joinable()) {
    // The pipe is drained by the thread, so there is room for this byte.
    [[maybe_unused]] const ssize_t n = ::write(pipe_wr_, &kStop, 1);
    thread_.join();
  }
  for (int fd : {pipe_rd_, pipe_wr_, latch_rd_, latch_wr_}) ::close(fd);
}

void TerminationRequests::SetHandler(Handler handler) {
  MutexLock lock(handler_mu_);
  handler_ = std::move(handler);
}

void TerminationRequests::Run() {
  for (;;) {
    unsigned char b = kStop;
    const ssize_t n = ::read(pipe_rd_, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kStop) return;
    int none = 0;
    // Only the first signal replaces the 0: SIGINT (2) followed by SIGTERM (15) leaves 2, with a
    // count of 2. It is stored before the count rises, so whoever sees a count of 1 also finds the
    // signal.
    first_signal_.compare_exchange_strong(none, b);
    const int count = ++count_;
    if (count == 1) {
      const char one = 1;
      [[maybe_unused]] const ssize_t w = ::write(latch_wr_, &one, 1);
    }
    // Holding the lock during the call is what makes SetHandler wait for it.
    MutexLock lock(handler_mu_);
    if (handler_) handler_(count);
  }
}

}  // namespace tavrin::feed
