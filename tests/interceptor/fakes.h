// Ends of a chain for tests: readers fed from a queue, writers that record.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "rtc/interceptor/interceptor.h"

namespace tavrin::testing {

namespace ri = ::tavrin::rtc::interceptor;

// Returns queued RTP packets (marshalled) one per Read.
class QueueRTPReader final : public ri::RTPReader {
 public:
  // Marshals at once, so changing p afterwards does not affect what Read returns.
  void Push(const rtc::rtp::Packet& p) { queue_.push_back(*p.Marshal()); }
  void PushBytes(std::vector<uint8_t> b) { queue_.push_back(std::move(b)); }
  // An empty queue gives an error instead of blocking, so a test that reads too often fails rather
  // than hangs. buf must have room for the whole packet. The queue has no lock, so Push and Read
  // belong on one thread.
  Result<size_t> Read(std::span<uint8_t> buf, ri::Attributes&) override {
    if (queue_.empty()) return Error("queue empty");
    auto b = std::move(queue_.front());
    queue_.pop_front();
    std::copy(b.begin(), b.end(), buf.begin());
    return b.size();
  }

 private:
  std::deque<std::vector<uint8_t>> queue_;
};

// Returns queued RTCP compounds one per Read.
class QueueRTCPReader final : public ri::RTCPReader {
 public:
  // The packets of one call become a single compound, which one Read returns.
  void Push(std::vector<rtc::rtcp::Packet> pkts) { queue_.push_back(*rtc::rtcp::Marshal(pkts)); }
  Result<size_t> Read(std::span<uint8_t> buf, ri::Attributes&) override {
    if (queue_.empty()) return Error("queue empty");
    auto b = std::move(queue_.front());
    queue_.pop_front();
    std::copy(b.begin(), b.end(), buf.begin());
    return b.size();
  }

 private:
  std::deque<std::vector<uint8_t>> queue_;
};

// Keeps each Write call as its own entry, so a test can tell one write of two packets from two
// writes of one. The mutex lets a stage write from another thread while the test looks.
class RecordingRTCPWriter final : public ri::RTCPWriter {
 public:
  Result<size_t> Write(std::span<const rtc::rtcp::Packet> pkts, ri::Attributes&) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(pkts.begin(), pkts.end());
    return pkts.size();
  }
  std::vector<std::vector<rtc::rtcp::Packet>> writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Every packet of type T written, in order.
  template <typename T>
  std::vector<T> All() const {
    std::vector<T> out;
    // writes() returns a copy taken under the lock, so the search runs without holding it.
    for (const auto& w : writes()) {
      for (const auto& p : w) {
        if (const auto* t = std::get_if<T>(&p)) out.push_back(*t);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<rtc::rtcp::Packet>> writes_;
};

struct WrittenRTP {
  rtc::rtp::Header header;
  // Owned bytes, because the span given to Write need not outlive the call.
  std::vector<uint8_t> payload;
};

class RecordingRTPWriter final : public ri::RTPWriter {
 public:
  Result<size_t> Write(const rtc::rtp::Header& h, std::span<const uint8_t> payload,
                       ri::Attributes&) override {
    std::lock_guard<std::mutex> lock(mu_);
    written_.push_back(WrittenRTP{h, std::vector<uint8_t>(payload.begin(), payload.end())});
    // Header plus payload, for example 12 + 120 = 132 bytes with a bare header.
    return h.MarshalSize() + payload.size();
  }
  std::vector<WrittenRTP> written() const {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<WrittenRTP> written_;
};

// The payload is one repeated byte, so tests tell packets apart by ssrc, sequence number and
// length.
inline rtc::rtp::Packet MakeRTP(uint32_t ssrc, uint16_t seq, uint32_t ts = 0, size_t payload = 4) {
  rtc::rtp::Packet p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.payload_type = 96;
  p.payload.assign(payload, 0xAB);
  return p;
}

}  // namespace tavrin::testing
