#include "feed/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/status.h"
#include "common/fdio.h"

namespace tavrin::feed {
namespace {

std::string SysError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Error("no program to start");
  int out[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error(SysError("pipe", errno));
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error(SysError("pipe", err));
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    const int err = errno;
    for (int fd : {out[0], out[1], status[0], status[1]}) ::close(fd);
    return Error(SysError("open /dev/null", err));
  }
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    for (int fd : {out[0], out[1], status[0], status[1], null_fd}) ::close(fd);
    return Error(SysError("fork", err));
  }
  if (pid == 0) {
    // Out of the terminal's foreground group first: a Ctrl-C from now on is ours alone.
    ::setpgid(0, 0);
    // Not outliving us: a parent that dies leaves nobody to close the frame socket.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);  // ignored here, and an ignored signal stays ignored over exec
    if (::dup2(null_fd, STDIN_FILENO) < 0) ::_exit(127);
    if (::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(127);
    ::execv(cargv[0], cargv.data());
    const int err = errno;
    [[maybe_unused]] ssize_t n = ::write(status[1], &err, sizeof err);
    ::_exit(127);
  }
  // Also here, so that the group exists before anything that relies on it (one of the two calls
  // fails harmlessly once the child has called exec).
  ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(status[1]);
  ::close(null_fd);
  // The status pipe closes on a successful exec (CLOEXEC) or carries the exec's errno.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::close(out[0]);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return Error(SysError("start " + argv[0], err));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0]));
}

ChildProcess::~ChildProcess() {
  if (!status()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::hours(1));
  }
  ::close(out_fd_);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      MutexLock lock(mu_);
      if (status_) return status_;
      int ws = 0;
      const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = ws;
        return status_;
      }
      if (r < 0 && errno != EINTR) {
        // Not our child any more (cannot happen unless someone else reaped it).
        status_ = 0;
        return status_;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(10000);
  }
}

std::optional<int> ChildProcess::status() const {
  MutexLock lock(mu_);
  return status_;
}

void ChildProcess::Signal(int sig) {
  MutexLock lock(mu_);
  if (!status_) ::kill(pid_, sig);
}

int ChildProcess::Terminate(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (auto s = Wait(grace)) return *s;
  Signal(SIGKILL);
  return *Wait(std::chrono::hours(1));
}

int ExitCodeOf(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return 1;
}

std::string DescribeWaitStatus(int ws) {
  if (WIFSIGNALED(ws)) return "killed by signal " + std::to_string(WTERMSIG(ws));
  return "exit code " + std::to_string(ExitCodeOf(ws));
}

std::shared_ptr<StatusReader> StatusReader::Start(int fd, int status_fd, int other_fd) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::shared_ptr<StatusReader> r(new StatusReader(fd, status_fd, other_fd, wake[0], wake[1]));
  r->thread_ = std::thread([raw = r.get()] { raw->Run(); });
  return r;
}

StatusReader::StatusReader(int fd, int status_fd, int other_fd, int wake_rd, int wake_wr)
    : fd_(fd), status_fd_(status_fd), other_fd_(other_fd), wake_rd_(wake_rd), wake_wr_(wake_wr) {}

StatusReader::~StatusReader() {
  Stop();
  ::close(wake_rd_);
  ::close(wake_wr_);
}

void StatusReader::Stop() {
  MutexLock stop(stop_mu_);
  if (!thread_.joinable()) return;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_wr_, &b, 1);
  thread_.join();
}

void StatusReader::Notify() {
  // Taking the lock orders this wake-up after any waiter's check of its condition.
  { MutexLock lock(mu_); }
  cv_.NotifyAll();
}

StatusReader::State StatusReader::Snapshot() {
  MutexLock lock(mu_);
  return state_;
}

void StatusReader::Run() {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_rd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      HandleLine(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) HandleLine(pending);  // a last line without its line feed
  {
    MutexLock lock(mu_);
    state_.ended = true;
  }
  cv_.NotifyAll();
}

void StatusReader::HandleLine(const std::string& line) {
  const bool status = bridge::IsStatusLine(line);
  WriteAll(status ? status_fd_ : other_fd_, line + "\n");
  if (!status) return;
  {
    MutexLock lock(mu_);
    if (StartsWith(line, "READY ") && !state_.ready) {
      state_.ready = line.substr(6);
    } else if (line == "STATE CONNECTED") {
      state_.connected = true;
    } else if (StartsWith(line, "STATE ERROR") && !state_.error) {
      state_.error = line.substr(6);
    }
  }
  cv_.NotifyAll();
}

}  // namespace tavrin::feed
