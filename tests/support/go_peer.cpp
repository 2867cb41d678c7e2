/*
 * Runs a child process and turns its line-based JSON output into blocking calls. A reader thread
 * splits the output into lines and sorts them into replies_ by id and events_ in order of arrival,
 * both under mu_, then wakes the waiting callers through cv_. Call and the event waits take
 * entries out of these containers, so a message is consumed once. Stopping closes the child's
 * input, waits for eof_, reaps the process and joins the reader. Negotiate builds a whole
 * offer/answer exchange from these pieces.
 */
#include "tests/support/go_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must be called directly after the failing call.
Error SysError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// A connected pair of stream sockets with close-on-exec set; sockets rather than pipes so that
// writes to a peer that died fail with EPIPE instead of raising SIGPIPE (MSG_NOSIGNAL).
Error SocketPair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return SysError("socketpair");
  }
  return Error();
}

}  // namespace

std::string GoPeer::DefaultBinary() {
  // An empty variable counts as unset. The name in quotes is the environment variable; the one
  // returned below is a macro set by the build.
  if (const char* env = std::getenv("TAVRIN_GO_TESTPEER"); env != nullptr && *env != '\0') {
    return env;
  }
  return TAVRIN_GO_TESTPEER;
}

Result<std::unique_ptr<GoPeer>> GoPeer::Start(const std::string& binary) {
  int in[2];
  int out[2];
  // In both pairs index 0 is the end kept here and index 1 the child's.
  if (Error err = SocketPair(in)) return err;
  if (Error err = SocketPair(out)) {
    ::close(in[0]);
    ::close(in[1]);
    return err;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target, so the child keeps these two descriptors as its input
  // and output while the four originals close when it starts.
  posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  // The child's ends are closed here too. If this process kept out[1] open, the reader would not
  // see the end of output when the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[1]);
  ::close(out[1]);
  // posix_spawn returns the error number instead of setting errno, so SysError would not fit.
  if (rc != 0) {
    ::close(in[0]);
    ::close(out[0]);
    return Error("starting " + binary + ": " + std::strerror(rc));
  }
  return std::unique_ptr<GoPeer>(new GoPeer(pid, in[0], out[0]));
}

Result<std::unique_ptr<GoPeer>> GoPeer::StartWithPeer(const Json& config) {
  auto peer = Start();
  // On a failed init below, the unique_ptr goes out of scope and its destructor stops and reaps
  // the child.
  if (!peer) return peer.error();
  auto reply = (*peer)->Call("init", Json{{"config", config}});
  if (!reply) return reply.error();
  return peer;
}

GoPeer::GoPeer(pid_t pid, int in_fd, int out_fd) : pid_(pid), in_fd_(in_fd), out_fd_(out_fd) {
  // Started in the body and not in the initialiser list: reader_ is declared before the mutexes,
  // the queues and the flags, and the thread must not run until those exist.
  reader_ = std::thread([this] { ReadLoop(); });
}

GoPeer::~GoPeer() {
  // Stop joins the reader first, so out_fd_ is not closed under a running read.
  Stop();
  ::close(in_fd_);
  ::close(out_fd_);
}

void GoPeer::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(out_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    // End of output and a read error are treated alike: the loop ends and the waiters are told.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    std::vector<Json> parsed;
    // One read can bring several lines or part of one. Whole lines are parsed and the unfinished
    // rest stays in buffer for the next read.
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The last argument turns exceptions off. A line that is not JSON gives a discarded value,
      // which is not an object and is skipped.
      Json j = Json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                           buffer.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
      if (j.is_object()) parsed.push_back(std::move(j));
    }
    buffer.erase(0, start);
    if (parsed.empty()) continue;
    {
      std::lock_guard lock(mu_);
      for (Json& j : parsed) {
        if (j.contains("event")) {
          events_.push_back(std::move(j));
        } else if (j.contains("id") && j["id"].is_number_integer()) {
          const int64_t id = j["id"].get<int64_t>();
          // A reply that arrives after its call timed out stays under its own id, so a later call
          // cannot mistake it for its own.
          replies_[id] = std::move(j);
        }
      }
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that a waiter cannot miss the change between its check and its sleep.
    eof_ = true;
  }
  cv_.notify_all();
}

Error GoPeer::Write(const std::string& line) {
  // Held for the whole line, so that commands from several threads do not mix. It is separate from
  // mu_, so a send that blocks does not stop the reader from storing output.
  std::lock_guard lock(write_mu_);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(in_fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("writing to the go peer");
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Result<Json> GoPeer::Call(std::string_view cmd, Json args, Millis timeout) {
  if (!args.is_object()) return Error("go peer: arguments must be an object");
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  args["id"] = id;
  args["cmd"] = cmd;
  if (Error err = Write(args.dump() + "\n")) return err;
  // The timeout starts once the command is written; time spent in the write does not count.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  const bool answered =
      cv_.wait_until(lock, deadline, [&] { return replies_.count(id) != 0 || eof_; });
  auto it = replies_.find(id);
  // The map is checked even after end of output, because a reply sent just before the exit is
  // still valid.
  if (it == replies_.end()) {
    return Error(std::string(cmd) + (answered ? ": go peer exited" : ": no reply in time"));
  }
  Json reply = std::move(it->second);
  replies_.erase(it);
  lock.unlock();
  if (reply.value("ok", false)) return reply;
  return Error(std::string(cmd) + ": " + reply.value("error", std::string("failed")));
}

Result<Json> GoPeer::WaitEvent(std::string_view name, Millis timeout,
                               const std::function<bool(const Json&)>& match) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      // match runs with mu_ held, so it must not call back into this peer.
      if ((*it)["event"] == name && (!match || match(*it))) {
        Json ev = std::move(*it);
        events_.erase(it);
        return ev;
      }
    }
    // Tested after the scan, so events queued before the exit can still be taken.
    if (eof_) return Error("waiting for " + std::string(name) + ": go peer exited");
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: the event may have arrived together with the timeout.
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["event"] == name && (!match || match(*it))) {
          Json ev = std::move(*it);
          events_.erase(it);
          return ev;
        }
      }
      return Error("no " + std::string(name) + " event in time");
    }
  }
}

Error GoPeer::WaitState(std::string_view event, std::string_view state, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // Each round gets what is left of the one deadline. At zero the queue is still scanned once.
    auto ev = WaitEvent(event, std::max(left, Millis(0)));
    if (!ev) return Error::Wrap(std::string(state) + ": ", ev.error());
    if (ev->value("state", "") == state) return Error();
  }
}

std::vector<Json> GoPeer::TakeEvents(std::string_view name) {
  std::vector<Json> out;
  std::lock_guard lock(mu_);
  for (auto it = events_.begin(); it != events_.end();) {
    if ((*it)["event"] == name) {
      out.push_back(std::move(*it));
      // erase invalidates deque iterators, so the loop goes on from the one it returns.
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

Result<std::vector<Json>> GoPeer::WaitCandidates(Millis timeout) {
  auto done = WaitEvent("gatheringComplete", timeout);
  if (!done) return done.error();
  // Candidates are reported before the end of gathering, so all of them are queued now.
  std::vector<Json> out;
  for (Json& ev : TakeEvents("candidate")) out.push_back(std::move(ev["candidate"]));
  return out;
}

int GoPeer::Stop(Millis timeout) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return status_;
    stopped_ = true;
  }
  // End of input asks the peer to close its connection and exit; its output then ends.
  ::shutdown(in_fd_, SHUT_WR);
  {
    std::unique_lock lock(mu_);
    // After either outcome the child is ending, so the waitpid below returns. The pid stays
    // reserved until then, and the kill cannot hit another process.
    if (!cv_.wait_for(lock, timeout, [&] { return eof_; })) ::kill(pid_, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // mu_ must be free here, since the reader takes it to set eof_ before it ends.
  reader_.join();
  std::lock_guard lock(mu_);
  status_ = status;
  return status_;
}

Error Negotiate(GoPeer& offerer, GoPeer& answerer, bool ice_restart, Millis timeout) {
  // Bounds the event waits below; the commands use Call's own default timeout.
  const auto deadline = Clock::now() + timeout;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<Millis>(deadline - Clock::now()), Millis(0));
  };
  // States from before this exchange must not satisfy the wait below.
  for (GoPeer* p : {&offerer, &answerer}) {
    p->TakeEvents("iceState");
    p->TakeEvents("connectionState");
  }
  auto offer = offerer.Call("createOffer", {{"iceRestart", ice_restart}, {"setLocal", true}});
  if (!offer) return offer.error();
  auto r = answerer.Call("setRemote", {{"type", "offer"}, {"sdp", (*offer)["sdp"]}});
  if (!r) return r.error();
  auto answer = answerer.Call("createAnswer", {{"setLocal", true}});
  if (!answer) return answer.error();
  r = offerer.Call("setRemote", {{"type", "answer"}, {"sdp", (*answer)["sdp"]}});
  if (!r) return r.error();
  // By now both sides have their remote description, which a peer needs before it can take
  // candidates.
  for (auto [from, to] : {std::pair{&offerer, &answerer}, std::pair{&answerer, &offerer}}) {
    auto candidates = from->WaitCandidates(left());
    if (!candidates) return candidates.error();
    for (const Json& c : *candidates) {
      auto added = to->Call("addCandidate", {{"candidate", c}});
      if (!added) return added.error();
    }
  }
  // A first connection is up when DTLS is (media flows from then on); a restart keeps DTLS and
  // is done when ICE is connected again.
  const char* event = ice_restart ? "iceState" : "connectionState";
  for (GoPeer* p : {&offerer, &answerer}) {
    // "failed" matches as well, so a broken connection ends the wait at once instead of using up
    // the timeout.
    auto ev = p->WaitEvent(event, left(), [](const Json& e) {
      const std::string state = e.value("state", "");
      return state == "connected" || state == "completed" || state == "failed";
    });
    if (!ev) return ev.error();
    if (ev->value("state", "") == "failed") return Error(std::string(event) + " failed");
  }
  return Error();
}

std::string PayloadHash(std::string_view data) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : data) {
    // FNV-1a mixes the byte in before multiplying; the other order would be plain FNV-1. Empty
    // data leaves the start value, printed as cbf29ce484222325.
    h ^= c;
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest four bits first, so leading zeros are kept.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xf];
  return out;
}

}  // namespace tavrin::testing
