// Transport-wide congestion control feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01)
// for received packets: records the transport-wide sequence number and arrival time of every
// packet of the incoming streams that negotiated the header extension and reports them every
// interval (100 ms by default).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/interceptor/clock.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/rtp/serial.h"

namespace tavrin::rtc::interceptor {

struct TransportCCOptions {
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  ClockPtr clock = SystemClock();
  // Empty: the connection's tickers when a connection builds the stage (ConnectionContext),
  // else a thread per ticker.
  TickerFactory ticker;
};

// `options` with its ticker filled in: its own, else the connection's, else a thread's.
TransportCCOptions WithTicker(TransportCCOptions options, const ConnectionContext& context);

// Builds feedback packets from arrivals; exposed for tests.
class TransportCCRecorder {
 public:
  explicit TransportCCRecorder(uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}
  void Record(uint32_t media_ssrc, uint16_t seq, TimePoint arrival);
  // Feedback for everything recorded since the last call; empty when nothing arrived.
  std::vector<rtcp::TransportLayerCC> BuildFeedback();

  // Most statuses one feedback packet describes.
  static constexpr size_t kMaxStatusesPerPacket = 400;

 private:
  struct Arrival {
    int64_t seq;
    int64_t arrival_us;
  };
  uint32_t sender_ssrc_;
  uint32_t media_ssrc_ = 0;
  rtp::SeqUnwrapper unwrapper_;
  std::vector<Arrival> arrivals_;
  bool have_next_ = false;
  int64_t next_seq_ = 0;  // first sequence number not yet reported
  uint8_t fb_count_ = 0;
};

class TransportCCInterceptor final : public Interceptor {
 public:
  explicit TransportCCInterceptor(TransportCCOptions options);
  ~TransportCCInterceptor() override;

  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  Error Close() override;

  // Writes the feedback due now. Run by the ticker.
  void Tick();

  struct State;

 private:
  // Under the state's lock: starts the ticker once it has something to do.
  void StartTickerLocked();
  TransportCCOptions options_;
  std::shared_ptr<State> state_;
};

class TransportCCFactory final : public Factory {
 public:
  explicit TransportCCFactory(TransportCCOptions options = {}) : options_(std::move(options)) {}
  Result<InterceptorPtr> NewInterceptor(const std::string&) override {
    return InterceptorPtr(std::make_shared<TransportCCInterceptor>(options_));
  }
  Result<InterceptorPtr> NewInterceptorFor(const std::string&,
                                           const ConnectionContext& context) override {
    return InterceptorPtr(std::make_shared<TransportCCInterceptor>(WithTicker(options_, context)));
  }

 private:
  TransportCCOptions options_;
};

// Encodes statuses into packet status chunks: runs of 14 or more equal symbols as run-length
// chunks, everything else as status vectors (one-bit unless a large delta needs two bits).
std::vector<rtcp::PacketStatusChunk> EncodeStatusChunks(const std::vector<rtcp::StatusSymbol>& s);

}  // namespace tavrin::rtc::interceptor
