/*
 * Starts a room server as a child process, learns its addresses from its standard output and talks
 * to its control interface through a small blocking HTTP client. Start passes port 0 and then
 * blocks in ReadAddresses until the server has printed its URLs and API key; the control calls
 * depend on the URL found there. Deadlines are kept as points in time and turned into poll
 * timeouts, so repeated reads share one limit. Stop sends SIGTERM, drains the output until it ends
 * and reaps the process.
 */
#include "tests/support/room_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

Error SysError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// poll takes a negative timeout as "wait for ever", so a deadline in the past becomes 0. The upper
// bound limits a single wait to one minute.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// Waits until fd is readable or the deadline passes; false on time-out.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out again on each round, so interruptions by signals do not lengthen
    // the wait.
    const int n = ::poll(&p, 1, MillisLeft(deadline));
    // poll also returns here for a hang-up or a socket error; the caller's read then tells which
    // it was.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read report the error
  }
}

// Closes the socket on every return path of HttpRequest. Copying is disabled because two owners
// would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<HttpResponse> HttpRequest(const std::string& method, const std::string& url,
                                 const std::vector<std::string>& headers, const std::string& body,
                                 std::chrono::milliseconds timeout) {
  const std::string prefix = "http://127.0.0.1:";
  // rfind with position 0 tests just the start of the string, so it works as "starts with".
  if (url.rfind(prefix, 0) != 0)
    return Error("only http://127.0.0.1:PORT URLs are allowed: " + url);
  const size_t slash = url.find('/', prefix.size());
  const std::string port_text = url.substr(prefix.size(), slash - prefix.size());
  const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  // strtol stops at the first character that is no digit, so *end catches "80x". The range check
  // comes before the cast to 16 bits, which would wrap 65536 to 0.
  if (port_text.empty() || *end != '\0' || port <= 0 || port > 65535) {
    return Error("bad port in " + url);
  }
  const auto deadline = Clock::now() + timeout;
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return SysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return SysError("connect " + url);
  }
  // HTTP/1.0: the server answers without chunking and closes the connection at the end.
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + port_text +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Callers pass header lines without a line ending; it is added here.
  for (const std::string& h : headers) request += h + "\r\n";
  request += "\r\n" + body;
  for (size_t done = 0; done < request.size();) {
    const ssize_t n =
        ::send(sock.get(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("send");
    }
    done += static_cast<size_t>(n);
  }
  std::string response;
  char buf[16384];
  for (;;) {
    // All reads share the deadline, so a server that sends a little at a time cannot stretch it.
    if (!WaitReadable(sock.get(), deadline)) return Error("no HTTP response in time from " + url);
    const ssize_t n = ::recv(sock.get(), buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("recv");
    }
    // The close by the server marks the end of the response; a Content-Length in the answer is not
    // looked at.
    if (n == 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.x NNN reason\r\n" headers "\r\n\r\n" body
  const size_t header_end = response.find("\r\n\r\n");
  // Twelve characters are the shortest text that holds a status: in "HTTP/1.0 200" the code is at
  // positions 9 to 11, which the substr below relies on.
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12 ||
      header_end == std::string::npos) {
    return Error("malformed HTTP response from " + url);
  }
  HttpResponse out;
  out.status = std::atoi(response.substr(9, 3).c_str());
  out.body = response.substr(header_end + 4);
  return out;
}

std::string RoomServer::DefaultBinary() {
  // An empty variable is treated as unset, and the path built in at compile time is used.
  if (const char* env = std::getenv("TAVRIN_GO_ROOMSERVER"); env != nullptr && *env != '\0') {
    return env;
  }
  return TAVRIN_GO_ROOMSERVER;
}

Result<std::unique_ptr<RoomServer>> RoomServer::Start(const std::vector<std::string>& args) {
  int out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) return SysError("socketpair");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output alone is redirected; the server shares standard input and standard error with
  // the test.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Port 0 lets the system choose free ports, so parallel test runs do not collide. The real ones
  // are known from the output alone.
  std::vector<std::string> argv_text = {DefaultBinary(), "serve",    "-addr",
                                        "127.0.0.1:0",   "-control", "127.0.0.1:0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not change from here until the spawn.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Error("starting " + argv_text[0] + ": " + std::strerror(rc));
  }
  std::unique_ptr<RoomServer> server(new RoomServer(pid, out[0]));
  // On failure the unique_ptr destroys the server object, which stops and reaps the child.
  if (Error err = server->ReadAddresses(std::chrono::seconds(20))) return err;
  return server;
}

Error RoomServer::ReadAddresses(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The API key ends the wait, so the two URL lines must come before it; the check after the loop
  // reports an error if one is missing.
  while (api_key_.empty()) {
    size_t nl;
    // Takes whole lines from pending_ and leaves an unfinished one there for the next read.
    while ((nl = pending_.find('\n')) != std::string::npos && api_key_.empty()) {
      const std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      const auto value = [&](std::string_view key) -> std::string {
        return line.rfind(std::string(key) + " ", 0) == 0 ? line.substr(key.size() + 1) : "";
      };
      if (std::string v = value("signal"); !v.empty()) {
        signal_url_ = v;
        http_url_ = "http" + v.substr(2);  // ws://... -> http://...
      } else if (std::string v = value("control"); !v.empty()) {
        control_url_ = v;
      } else if (std::string v = value("api-key"); !v.empty()) {
        api_key_ = v;
      }
    }
    if (!api_key_.empty()) break;
    if (!WaitReadable(out_fd_, deadline)) return Error("room server printed no addresses in time");
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("room server exited before it was ready");
    pending_.append(buf, static_cast<size_t>(n));
  }
  if (signal_url_.empty() || control_url_.empty()) return Error("room server printed no addresses");
  return Error();
}

RoomServer::~RoomServer() {
  // Stop still reads from out_fd_, so the descriptor is closed after it.
  Stop();
  ::close(out_fd_);
}

int RoomServer::Stop(std::chrono::milliseconds timeout) {
  // A second call must not signal or wait again: the process has been reaped and its pid may
  // belong to another one.
  if (stopped_) return status_;
  stopped_ = true;
  ::kill(pid_, SIGTERM);
  // The server's standard output ends when it exits.
  const auto deadline = Clock::now() + timeout;
  for (bool ended = false; !ended;) {
    if (!WaitReadable(out_fd_, deadline)) {
      ::kill(pid_, SIGKILL);
      break;
    }
    char buf[4096];
    // The text is thrown away, but reading it keeps the server from blocking on a full socket
    // while it shuts down.
    const ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    // Both the end of output and a real error finish the loop; an interrupted read is tried again.
    ended = n == 0 || (n < 0 && errno != EINTR);
  }
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  return status_;
}

Result<std::string> RoomServer::Token(const std::string& identity, const std::string& room) {
  const nlohmann::json req{{"identity", identity}, {"room", room}};
  auto resp = Control("POST", "/token", req.dump());
  if (!resp) return resp.error();
  if (resp->status != 200) return Error("token: status " + std::to_string(resp->status));
  // Parsing without exceptions turns bad JSON into a value that is not an object, so the check
  // below covers it too.
  const auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (!j.is_object() || !j.contains("token") || !j["token"].is_string()) {
    return Error("token: malformed answer");
  }
  return j["token"].get<std::string>();
}

Result<HttpResponse> RoomServer::Control(const std::string& method, const std::string& path,
                                         const std::string& body) {
  return HttpRequest(method, control_url_ + path, {"Content-Type: application/json"}, body);
}

}  // namespace tavrin::testing
