// Fakes shared by the participant and publication tests: the signal send path, the stack's
// receiving track, receiver and sender, and a logger that keeps its entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "roomclient/base/logger.h"
#include "roomclient/track/track_publication.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/track/rtp_endpoints.h"

namespace tavrin::roomclient::testing {

// Waits (bounded generously, only to end a broken test) until `pred` holds.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The predicate is tested before the deadline, so it runs at least once, then about every
  // millisecond on the calling thread. It has to lock whatever other threads write.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records each request in call order and answers with whatever error was last set through Fail, a
// default Error until then.
class FakeSignal : public SignalSender {
 public:
  Error SendRequest(const signal::SignalRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the configured error is returned, so a test also sees the attempts that
    // fail.
    requests_.push_back(request);
    return fail_;
  }
  std::vector<signal::SignalRequest> Requests() const {
    // Hands out a copy, so the caller can walk it without the lock while other threads go on
    // sending.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void Fail(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::vector<signal::SignalRequest> requests_;
  Error fail_;
};

class FakeTrackRemote : public rtc::TrackRemote {
 public:
  explicit FakeTrackRemote(std::string id, rtc::MediaKind kind = rtc::MediaKind::kAudio)
      : id_(std::move(id)), kind_(kind) {}
  std::string ID() const override { return id_; }
  // The id follows a fixed prefix: a track made with "TR_a" reports the stream "PA_x|TR_a".
  std::string StreamID() const override { return "PA_x|" + id_; }
  std::string RID() const override { return ""; }
  rtc::MediaKind Kind() const override { return kind_; }
  uint32_t SSRC() const override { return 1234; }
  uint8_t PayloadType() const override { return 111; }
  rtc::RtpCodecParameters Codec() const override { return {}; }
  // Both reads fail at once instead of blocking, so a loop that ends on error stops at its first
  // attempt.
  Result<size_t> Read(std::span<uint8_t>) override { return Error("EOF"); }
  Result<rtc::rtp::Packet> ReadRTP() override { return Error("EOF"); }

 private:
  std::string id_;
  rtc::MediaKind kind_;
};

// RTCP reads block until a batch is pushed or the fake is stopped.
class RtcpQueue {
 public:
  Result<std::vector<rtc::rtcp::Packet>> Read() {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before the wait, so a read that is still blocked is included. After one batch, a
    // count of 2 means the reader has come back for more.
    ++reads_;
    // The condition is checked under the lock, so a Push or Stop that came before this call is not
    // missed, and a spurious wakeup goes back to waiting.
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    // An empty queue here means Stop was called. Batches still queued at that point are delivered
    // first, one per read, and only then do reads fail.
    if (queue_.empty()) return Error("io: read/write on closed pipe");
    auto batch = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return batch;
  }
  void Push(std::vector<rtc::rtcp::Packet> batch) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(batch));
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    // There is no way back from stopped. A second call changes nothing, which lets a test stop a
    // receiver that TearDown will stop again.
    stopped_ = true;
    cv_.notify_all();
  }
  // Reads started so far (the one that fails included).
  int Reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  bool Drained() const {
    std::lock_guard<std::mutex> lock(mu_);
    // True as soon as the last batch has been taken, which says nothing about whether its packets
    // were handled. Combine it with Reads() to know that.
    return queue_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<rtc::rtcp::Packet>> queue_;
  bool stopped_ = false;
  int reads_ = 0;
};

class FakeReceiver : public rtc::RtpReceiver {
 public:
  std::shared_ptr<rtc::TrackRemote> Track() const override { return nullptr; }
  std::vector<std::shared_ptr<rtc::TrackRemote>> Tracks() const override { return {}; }
  Result<std::vector<rtc::rtcp::Packet>> ReadRTCP() override { return rtcp.Read(); }
  Error Stop() override {
    // Wakes a ReadRTCP blocked in the queue, so the thread running it can finish.
    rtcp.Stop();
    return Error();
  }
  // Public so that tests push batches and read the counters directly.
  RtcpQueue rtcp;
};

// Same blocking RTCP queue as the receiver's, seen from the sending side; it has no track and
// refuses further encodings.
class FakeRtpSender : public rtc::RtpSender {
 public:
  std::shared_ptr<rtc::TrackLocal> Track() const override { return nullptr; }
  Error AddEncoding(std::shared_ptr<rtc::TrackLocal>) override { return Error("not supported"); }
  Result<std::vector<rtc::rtcp::Packet>> ReadRTCP() override { return rtcp.Read(); }
  Error Stop() override {
    rtcp.Stop();
    return Error();
  }
  RtcpQueue rtcp;
};

struct LogEntry {
  log::Level level;
  std::string msg;
  log::Fields fields;
};

class CapturingLogger : public log::Logger {
 public:
  void Log(log::Level level, std::string_view msg, const tavrin::Error*,
           const log::Fields& fields) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The view is copied into a string because the entry outlives the call. The error argument is
    // not kept.
    entries_.push_back(LogEntry{level, std::string(msg), fields});
  }
  std::vector<LogEntry> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  bool Has(log::Level level, const std::string& msg) const {
    // Loops over a copy of the entries, so the lock is not held while comparing. The message has
    // to match in full.
    for (const auto& e : Entries()) {
      if (e.level == level && e.msg == msg) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

}  // namespace tavrin::roomclient::testing
