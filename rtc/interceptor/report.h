// RTCP report generators (RFC 3550 6.4): sender reports for outgoing streams and receiver
// reports for incoming streams, every interval (1 s by default).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "rtc/interceptor/clock.h"
#include "rtc/interceptor/interceptor.h"

namespace tavrin::rtc::interceptor {

struct ReportOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  ClockPtr clock = SystemClock();
  // Empty: the connection's tickers when a connection builds the stage (ConnectionContext),
  // else a thread per ticker.
  TickerFactory ticker;
};

// `options` with its ticker filled in: its own, else the connection's, else a thread's.
ReportOptions WithTicker(ReportOptions options, const ConnectionContext& context);

class SenderReportInterceptor final : public Interceptor {
 public:
  explicit SenderReportInterceptor(ReportOptions options);
  ~SenderReportInterceptor() override;

  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  Error Close() override;

  // Writes one sender report per stream that has sent packets. Run by the ticker.
  void Tick();

  struct Stream;
  struct State;

 private:
  // Under the state's lock: starts the ticker once it has something to do.
  void StartTickerLocked();
  ReportOptions options_;
  std::shared_ptr<State> state_;
};

class SenderReportFactory final : public Factory {
 public:
  explicit SenderReportFactory(ReportOptions options = {}) : options_(std::move(options)) {}
  Result<InterceptorPtr> NewInterceptor(const std::string&) override {
    return InterceptorPtr(std::make_shared<SenderReportInterceptor>(options_));
  }
  Result<InterceptorPtr> NewInterceptorFor(const std::string&,
                                           const ConnectionContext& context) override {
    return InterceptorPtr(std::make_shared<SenderReportInterceptor>(WithTicker(options_, context)));
  }

 private:
  ReportOptions options_;
};

class ReceiverReportInterceptor final : public Interceptor {
 public:
  explicit ReceiverReportInterceptor(ReportOptions options);
  ~ReceiverReportInterceptor() override;

  RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) override;
  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  Error Close() override;

  // Writes one receiver report per stream that has received packets. Run by the ticker.
  void Tick();

  // The SSRC this side reports as.
  uint32_t sender_ssrc() const { return sender_ssrc_; }

  struct Stream;
  struct State;

 private:
  // Under the state's lock: starts the ticker once it has something to do.
  void StartTickerLocked();
  ReportOptions options_;
  uint32_t sender_ssrc_;
  std::shared_ptr<State> state_;
};

class ReceiverReportFactory final : public Factory {
 public:
  explicit ReceiverReportFactory(ReportOptions options = {}) : options_(std::move(options)) {}
  Result<InterceptorPtr> NewInterceptor(const std::string&) override {
    return InterceptorPtr(std::make_shared<ReceiverReportInterceptor>(options_));
  }
  Result<InterceptorPtr> NewInterceptorFor(const std::string&,
                                           const ConnectionContext& context) override {
    return InterceptorPtr(
        std::make_shared<ReceiverReportInterceptor>(WithTicker(options_, context)));
  }

 private:
  ReportOptions options_;
};

// Per-stream receive statistics (RFC 3550 A.1, A.3, A.8); exposed for tests.
class ReceiveStats {
 public:
  explicit ReceiveStats(uint32_t clock_rate) : clock_rate_(clock_rate) {}
  void OnPacket(uint16_t seq, uint32_t rtp_timestamp, TimePoint arrival);
  void OnSenderReport(uint64_t ntp_time, TimePoint arrival);
  bool HasPackets() const { return received_ > 0; }
  // The report block for now; advances the interval counters used for the loss fraction.
  rtcp::ReceptionReport Report(uint32_t ssrc, TimePoint now);

 private:
  uint32_t clock_rate_;
  bool started_ = false;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;
  bool have_bad_seq_ = false;
  uint16_t bad_seq_ = 0;
  uint32_t base_seq_ = 0;
  uint64_t received_ = 0;
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  bool have_transit_ = false;
  int64_t last_transit_ = 0;
  double jitter_ = 0;
  uint32_t last_sr_ = 0;
  TimePoint last_sr_arrival_{};
};

}  // namespace tavrin::rtc::interceptor
