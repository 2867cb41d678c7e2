// Asks the sender of each received stream that negotiated plain "nack" to retransmit lost
// packets, with generic NACKs (RFC 4585) whose timing backs off with the round-trip time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/mutex.h"
#include "rtc/interceptor/clock.h"
#include "rtc/interceptor/interceptor.h"

namespace tavrin::roomclient::interceptor {

namespace ri = ::tavrin::rtc::interceptor;

struct NackQueueParams {
  static constexpr uint32_t kDefaultRTTMs = 70;
  static constexpr size_t kMaxEntries = 100;
  static constexpr uint8_t kMaxTries = 5;
  static constexpr std::chrono::milliseconds kMinInterval{20};
  static constexpr std::chrono::milliseconds kMaxInterval{400};
  static constexpr double kBackoffFactor = 1.25;
  static constexpr std::chrono::seconds kMaxAge{120};
};

// The missing sequence numbers of one received stream. Entries are changed only by the
// stream's read path; the round-trip time may be set from any thread.
class NackQueue {
 public:
  explicit NackQueue(ri::ClockPtr clock) : clock_(std::move(clock)) {}

  void Push(uint16_t seq);
  void Remove(uint16_t seq);
  void SetRTT(uint32_t rtt_ms);
  uint32_t rtt() const { return rtt_.load(); }
  // The NACK pairs due now; updates tries and request times of the entries requested.
  std::vector<rtc::rtcp::NackPair> Pairs();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint16_t seq;
    ri::TimePoint first_missed;
    uint8_t tries;
    ri::TimePoint last_requested;
  };
  ri::ClockPtr clock_;
  std::vector<Entry> entries_;
  std::atomic<uint32_t> rtt_{0};
};

class NackGeneratorInterceptor final : public ri::Interceptor {
 public:
  explicit NackGeneratorInterceptor(ri::ClockPtr clock) : clock_(std::move(clock)) {}

  ri::RTCPWriterPtr BindRTCPWriter(ri::RTCPWriterPtr writer) override;
  ri::RTPReaderPtr BindRemoteStream(const ri::StreamInfo& info, ri::RTPReaderPtr reader) override;
  void UnbindRemoteStream(const ri::StreamInfo& info) override;

  void SetRTT(uint32_t rtt_ms);
  // The queue of a stream, for inspection; null when the stream has none.
  std::shared_ptr<NackQueue> QueueFor(uint32_t ssrc);

 private:
  struct Shared {
    Mutex writer_mu;
    ri::RTCPWriterPtr writer GUARDED_BY(writer_mu);
  };
  ri::ClockPtr clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Mutex lock_;
  std::map<uint32_t, std::shared_ptr<NackQueue>> nack_queues_ GUARDED_BY(lock_);
};

class NackGeneratorInterceptorFactory final : public ri::Factory {
 public:
  explicit NackGeneratorInterceptorFactory(ri::ClockPtr clock = ri::SystemClock())
      : clock_(std::move(clock)) {}

  Result<ri::InterceptorPtr> NewInterceptor(const std::string& id) override;
  // Sets the round-trip time of every queue of every interceptor made.
  void SetRTT(uint32_t rtt_ms);

 private:
  ri::ClockPtr clock_;
  Mutex lock_;
  std::vector<std::weak_ptr<NackGeneratorInterceptor>> interceptors_ GUARDED_BY(lock_);
};

}  // namespace tavrin::roomclient::interceptor
