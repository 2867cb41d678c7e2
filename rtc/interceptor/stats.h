// Statistics of a peer connection's sending side: what each local stream has sent, and what the
// remote receiver last reported about it in the report blocks of its sender or receiver reports
// (RFC 3550 6.4).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "rtc/interceptor/clock.h"
#include "rtc/interceptor/interceptor.h"

namespace tavrin::rtc::interceptor {

// The last report block the remote side sent about one of our streams.
struct RemoteReceptionStats {
  double fraction_lost = 0;  // of the packets expected in the last report interval, 0 to 1
  int64_t packets_lost = 0;  // since the stream began; negative with duplicates
  std::chrono::microseconds jitter{0};
  // Present when the block answered one of our sender reports (RFC 3550 6.4.1, LSR and DLSR).
  std::optional<std::chrono::microseconds> round_trip_time;
  TimePoint received_at{};
};

struct OutboundStreamStats {
  uint32_t ssrc = 0;
  std::string mime_type;
  uint64_t packets_sent = 0;
  uint64_t payload_bytes_sent = 0;  // as a sender report counts octets: payload only
  std::optional<RemoteReceptionStats> remote;
};

class OutboundStatsInterceptor final : public Interceptor {
 public:
  explicit OutboundStatsInterceptor(ClockPtr clock);

  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) override;

  // Every bound stream, in SSRC order.
  std::vector<OutboundStreamStats> Snapshot() const;

  struct State;

 private:
  ClockPtr clock_;
  std::shared_ptr<State> state_;
};

// Makes the stage for one peer connection and keeps a view of it, so that the owner of the
// connection can read its statistics. Register it last: outgoing packets meet the last
// registered stage first, so it counts what the track wrote, not retransmissions.
class OutboundStatsFactory final : public Factory {
 public:
  explicit OutboundStatsFactory(ClockPtr clock = SystemClock()) : clock_(std::move(clock)) {}
  Result<InterceptorPtr> NewInterceptor(const std::string& id) override;

  // The streams of the stage made last; empty before one was made or after it is gone.
  std::vector<OutboundStreamStats> Snapshot() const;

 private:
  ClockPtr clock_;
  mutable Mutex mu_;
  std::weak_ptr<OutboundStatsInterceptor> made_ GUARDED_BY(mu_);
};

}  // namespace tavrin::rtc::interceptor
