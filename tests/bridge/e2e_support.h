// End-to-end fixtures: the real program as a child process against the local room server, and
// a test parent that feeds its frame socket.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/status.h"
#include "tests/support/base64.h"
#include "tests/support/room_server.h"

namespace tavrin::bridge::e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The program as a child: its standard output is read line by line, each line with the time it
// arrived; standard error is the caller's own, so that diagnostics (and sanitizer reports) show
// in the test log. Also used by the program's benchmark, so nothing here needs GoogleTest.
class Publisher {
 public:
  // Starts the program (`program`: the one this build made, unless given) with `args`, the token
  // in TAVRIN_PUBLISH_TOKEN and ICE restricted to the loopback interface.
  Publisher(const std::vector<std::string>& args, const std::string& token,
            const std::string& program = TAVRIN_PUBLISHER_BIN) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string item(*e);
      if (item.rfind("TAVRIN_PUBLISH_TOKEN=", 0) == 0 ||
          item.rfind("TAVRIN_ICE_INTERFACES=", 0) == 0) {
        continue;
      }
      env.push_back(item);
    }
    env.push_back("TAVRIN_PUBLISH_TOKEN=" + token);
    env.push_back("TAVRIN_ICE_INTERFACES=lo");
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
    reader_ = std::thread([this] { ReadLoop(); });
  }

  ~Publisher() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    reader_.join();
    ::close(out_fd_);
  }

  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Waits for the `nth` (1-based) line equal to `line`, or starting with it when `prefix`.
  // Returns that line, or "" on time-out.
  std::string WaitLine(const std::string& line, bool prefix = false, int nth = 1,
                       std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const auto& l : lines_) {
        if ((prefix ? l.rfind(line, 0) == 0 : l == line) && ++seen == nth) {
          found = l;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // The status lines (READY, STATE, LOG) in order.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  // Every other line the program wrote to its standard output: the stack's diagnostics.
  std::vector<std::string> Diagnostics() {
    std::lock_guard<std::mutex> lock(mu_);
    return diagnostics_;
  }

  // When the first line starting with `prefix` arrived, counted from just before the fork;
  // negative when it has not arrived.
  std::chrono::nanoseconds LineTime(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) return times_[i] - started_;
    }
    return std::chrono::nanoseconds(-1);
  }

  // "127.0.0.1:PORT" from the READY line.
  std::string ReadyAddress() {
    const std::string ready = WaitLine("READY ", true);
    return ready.empty() ? "" : ready.substr(6);
  }

  // Waits up to `limit` for the program to end; its exit code, or -1 (still running or killed
  // by a signal).
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return code_;
  }

  bool Running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }

  pid_t pid() const { return pid_; }

 private:
  void ReadLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        if (!IsStatusLine(line)) {
          diagnostics_.push_back(std::move(line));
          continue;
        }
        lines_.push_back(std::move(line));
        times_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!partial.empty()) {
      lines_.push_back("<unterminated>" + partial);
      times_.push_back(std::chrono::steady_clock::now());
    }
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> diagnostics_;  // every other line, in order
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::chrono::steady_clock::time_point started_;
  bool eof_ = false;
  std::thread reader_;
};

// A test parent on the frame socket. Audio payloads are distinct (a fixed Opus-like prefix and
// the frame's index); data payloads are "data <index>".
class Parent {
 public:
  explicit Parent(const std::string& address) {
    const auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only loopback: the program under test listens there.
    connected_ = address.substr(0, colon) == "127.0.0.1" &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Parent() {
    StopPaced();
    Close();
  }
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  bool connected() const { return connected_; }

  static std::vector<uint8_t> AudioPayload(uint32_t index) {
    return {0xf8,
            0xff,
            0xfe,
            static_cast<uint8_t>(index >> 24),
            static_cast<uint8_t>(index >> 16),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(index)};
  }
  static std::vector<uint8_t> DataPayload(uint32_t index) {
    const std::string text = "data " + std::to_string(index);
    return {text.begin(), text.end()};
  }

  // One frame of any type and payload.
  bool SendFrame(uint8_t type, const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> lock(mu_);
    return Send(type, payload);
  }

  bool SendAudio() {
    std::lock_guard<std::mutex> lock(mu_);
    return Send(1, AudioPayload(audio_sent_++));
  }
  bool SendData() {
    std::lock_guard<std::mutex> lock(mu_);
    return Send(2, DataPayload(data_sent_++));
  }

  // Sends an audio frame every 20 ms and a data frame every `data_every` audio frames on a
  // thread of its own, until StopPaced.
  void StartPaced(int data_every = 5) {
    running_ = true;
    pacer_ = std::thread([this, data_every] {
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; running_; ++n) {
        if (!SendAudio()) break;
        if (data_every > 0 && n % data_every == 0 && !SendData()) break;
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void StopPaced() {
    running_ = false;
    if (pacer_.joinable()) pacer_.join();
  }

  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  uint32_t audio_sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return audio_sent_;
  }
  uint32_t data_sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_sent_;
  }

 private:
  bool Send(uint8_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame = {type, static_cast<uint8_t>(payload.size() >> 24),
                                  static_cast<uint8_t>(payload.size() >> 16),
                                  static_cast<uint8_t>(payload.size() >> 8),
                                  static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    size_t off = 0;
    while (off < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::mutex mu_;
  uint32_t audio_sent_ = 0;
  uint32_t data_sent_ = 0;
  std::atomic<bool> running_{false};
  std::thread pacer_;
};

// The bytes of a base64 field of the server's records; empty when it does not decode.
inline std::vector<uint8_t> FromBase64(const std::string& in) {
  auto bytes = testing::Base64Decode(in);
  return bytes.ok() ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>{};
}

// The frame index an audio payload of Parent carries, or -1.
inline int64_t AudioIndex(const std::vector<uint8_t>& payload) {
  if (payload.size() != 7 || payload[0] != 0xf8 || payload[1] != 0xff || payload[2] != 0xfe) {
    return -1;
  }
  return (int64_t{payload[3]} << 24) | (payload[4] << 16) | (payload[5] << 8) | payload[6];
}

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace tavrin::bridge::e2e
