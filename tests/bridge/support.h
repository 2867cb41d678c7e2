// Fixtures for the bridge tests: a status-line collector, a fake room client and loopback
// sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/room_seam.h"
#include "bridge/status.h"

namespace tavrin::bridge::testing {

using namespace std::chrono_literals;
// The waits in LineCollector and Record return as soon as their condition holds, so the full ten
// seconds are spent only when a test is about to fail.
inline constexpr auto kWait = 10s;  // upper bound for anything a test waits for

// Collects the lines written to a pipe by a StatusLines.
class LineCollector {
 public:
  LineCollector() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    out_ = std::make_shared<StatusLines>(write_fd_);
    // Started last, when read_fd_ and all members are set up, because ReadLoop uses them at once.
    reader_ = std::thread([this] { ReadLoop(); });
  }
  // The order matters: closing the write end lets the blocked read() return 0, which ends ReadLoop
  // so that join can return. The read end is closed only after that, so the thread never reads a
  // closed descriptor.
  ~LineCollector() {
    CloseWriter();
    reader_.join();
    ::close(read_fd_);
  }

  const StatusLinesPtr& out() const { return out_; }

  // Closes the write end; the lines written so far stay readable.
  void CloseWriter() {
    // The -1 mark makes a second call do nothing. AllAfterClose followed by the destructor would
    // otherwise close a descriptor number that may by then belong to something else.
    if (write_fd_ >= 0) {
      ::close(write_fd_);
      write_fd_ = -1;
    }
  }

  // Waits until a line equal to `line` (or starting with it when `prefix`) has arrived.
  bool WaitFor(const std::string& line, bool prefix = false) {
    std::unique_lock<std::mutex> lock(mu_);
    // Every wake-up scans from the first line and removes nothing, so a line that came before the
    // call counts and can be matched again.
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto& l : lines_) {
        // rfind with position 0 can match only at the start, which makes it a starts-with test.
        if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
      }
      return false;
    });
  }

  // Waits for the writer side to be closed and everything read.
  std::vector<std::string> AllAfterClose() {
    CloseWriter();
    std::unique_lock<std::mutex> lock(mu_);
    // The result of the wait is not passed on: if the end is not reached within kWait, the caller
    // gets the lines read so far.
    cv_.wait_for(lock, kWait, [&] { return done_; });
    return {lines_.begin(), lines_.end()};
  }

  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return {lines_.begin(), lines_.end()};
  }

 private:
  // Turns the byte stream back into lines, since one read may hold several lines or only a piece
  // of one. Reading "A\nB" and then "C\n" yields "A" and "BC".
  void ReadLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        // Held for one line at a time and not across read(), so waiting tests can look at lines_
        // while the pipe is quiet.
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Text left without a newline at the end is kept under a marker, so it cannot pass for a
    // complete line.
    if (!partial.empty()) lines_.push_back("<unterminated>" + partial);
    done_ = true;
    cv_.notify_all();
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  StatusLinesPtr out_;
  std::mutex mu_;
  std::condition_variable cv_;
  // mu_ guards lines_ and done_, which the reader thread writes and the test thread reads.
  std::deque<std::string> lines_;
  bool done_ = false;
  std::thread reader_;
};

// A room client that records what the bridge asks of it.
class FakeRoomClient : public RoomClient {
 public:
  // Shared by the client, its rooms and its tracks, so what they recorded outlives each of them.
  // Code that touches the fields while the bridge is running must hold mu.
  struct Record {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> samples;
    std::vector<std::chrono::nanoseconds> durations;
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::string>
        calls;  // "connect", "track", "publish:<name>", "identity", "disconnect"
    // Indexes (0-based, per kind) of calls that fail.
    std::vector<size_t> failing_samples;
    // Matched against the call count before it is raised: {0, 2} fails the first and third
    // PublishData calls.
    std::vector<size_t> failing_data;
    // Counts attempts, failed ones included. Three calls with failing_samples {1} leave
    // sample_calls at 3 but only two entries in samples.
    size_t sample_calls = 0;
    size_t data_calls = 0;
    RoomStats stats;  // what the room reports

    void Note(std::string call) {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::move(call));
      cv.notify_all();
    }
    bool WaitCounts(size_t want_samples, size_t want_data) {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, kWait,
                         [&] { return sample_calls >= want_samples && data_calls >= want_data; });
    }
  };

  class Track : public AudioTrack {
   public:
    explicit Track(std::shared_ptr<Record> r) : r_(std::move(r)) {}
    Error WriteSample(std::vector<uint8_t> data, std::chrono::nanoseconds duration) override {
      std::lock_guard<std::mutex> lock(r_->mu);
      const size_t index = r_->sample_calls++;
      // Notifying before the sample is stored is fine: the waiter needs mu, which stays held until
      // this call returns.
      r_->cv.notify_all();
      for (size_t f : r_->failing_samples) {
        if (f == index) return Error("track not bound");
      }
      r_->samples.push_back(std::move(data));
      r_->durations.push_back(duration);
      return Error();
    }

   private:
    std::shared_ptr<Record> r_;
  };

  class FakeRoom : public Room {
   public:
    FakeRoom(std::shared_ptr<Record> r, std::string identity, Error publish_error)
        : r_(std::move(r)),
          identity_(std::move(identity)),
          publish_error_(std::move(publish_error)) {}
    Error PublishTrack(const std::shared_ptr<AudioTrack>&, const std::string& name) override {
      // Noted before the result is returned, so a publish that fails shows up in calls as well.
      r_->Note("publish:" + name);
      return publish_error_;
    }
    std::string Identity() override {
      r_->Note("identity");
      return identity_;
    }
    Error PublishData(std::vector<uint8_t> payload) override {
      std::lock_guard<std::mutex> lock(r_->mu);
      const size_t index = r_->data_calls++;
      r_->cv.notify_all();
      for (size_t f : r_->failing_data) {
        if (f == index) return Error("not connected");
      }
      r_->data.push_back(std::move(payload));
      return Error();
    }
    RoomStats Stats() override {
      std::lock_guard<std::mutex> lock(r_->mu);
      return r_->stats;
    }
    void Disconnect() override { r_->Note("disconnect"); }

   private:
    std::shared_ptr<Record> r_;
    std::string identity_;
    Error publish_error_;
  };

  Result<std::shared_ptr<Room>> Connect(const std::string& url, const Secret& token,
                                        RoomEvents events) override {
    // Noted before the gate, so a test can see that Connect was entered while it is still being
    // held.
    record->Note("connect:" + url + ":" + token.Reveal());
    {
      std::unique_lock<std::mutex> lock(gate_mu_);
      // Stored before the wait, which releases gate_mu_, so events() can hand out the callbacks
      // while Connect is held.
      events_ = std::move(events);
      // There is no time limit here: a test that calls HoldConnect must call OpenGate, or the
      // connecting thread never gets on.
      gate_cv_.wait(lock, [&] { return gate_open_; });
    }
    // Looked at only after the gate opens, so a test can still choose the outcome while Connect is
    // held.
    if (connect_error) return connect_error;
    // The room copies identity and publish_error, so changing them later affects only rooms made
    // afterwards.
    return std::shared_ptr<Room>(std::make_shared<FakeRoom>(record, identity, publish_error));
  }

  Result<std::shared_ptr<AudioTrack>> NewOpusTrack() override {
    record->Note("track");
    if (track_error) return track_error;
    return std::shared_ptr<AudioTrack>(std::make_shared<Track>(record));
  }

  // Holds Connect until OpenGate().
  void HoldConnect() {
    // Holds only calls that have not yet passed the gate, so call it before the bridge connects.
    std::lock_guard<std::mutex> lock(gate_mu_);
    gate_open_ = false;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(gate_mu_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }
  RoomEvents events() {
    std::lock_guard<std::mutex> lock(gate_mu_);
    return events_;
  }

  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::string identity = "publisher-1";
  // A default Error tests false and means success; set one of these to make the matching call
  // fail.
  Error connect_error;
  Error track_error;
  Error publish_error;

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  RoomEvents events_;
};

// A client socket connected to host:port on loopback, or to "unix:/path".
inline int ConnectTo(const std::string& hostport) {
  if (hostport.rfind("unix:", 0) == 0) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    const std::string path = hostport.substr(5);
    // The path must be shorter than the array, so that the zeroed struct still supplies the
    // terminating null byte.
    if (path.size() >= sizeof sun.sun_path) return -1;
    path.copy(sun.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  const size_t colon = hostport.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm, so small frames go out at once instead of waiting for earlier
  // data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One frame: type, big-endian length, payload.
inline std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload) {
  // Only the payload is counted, not the five header bytes. Type 2 with 300 bytes gives 02 00 00
  // 01 2C and a vector of 305 bytes.
  const auto len = static_cast<uint32_t>(payload.size());
  // Sized once and filled in place: appending to a five-byte vector makes GCC 12 at -O3 report
  // a false out-of-bounds copy.
  std::vector<uint8_t> out(5 + payload.size());
  out[0] = type;
  out[1] = static_cast<uint8_t>(len >> 24);
  out[2] = static_cast<uint8_t>(len >> 16);
  out[3] = static_cast<uint8_t>(len >> 8);
  out[4] = static_cast<uint8_t>(len);
  std::copy(payload.begin(), payload.end(), out.begin() + 5);
  return out;
}

// A repeatable pattern that wraps at 256: Bytes(4, 250) is 250, 1, 8, 15. As 7 is odd, it repeats
// only after 256 bytes, which makes shifted or swapped data show up.
inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tavrin::bridge::testing
