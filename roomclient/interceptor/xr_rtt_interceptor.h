// Round-trip time from RTCP extended reports (RFC 3611): sends receiver reference time
// reports about the received streams every second, answers the peer's with DLRR blocks for
// every sent stream, and measures the round-trip time from the DLRR blocks the peer returns.
// Placed last in every peer connection's chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/interceptor/clock.h"
#include "rtc/interceptor/interceptor.h"

namespace tavrin::roomclient::interceptor {

namespace ri = ::tavrin::rtc::interceptor;

class XRRTTInterceptor final : public ri::Interceptor {
 public:
  using Callback = std::function<void(uint32_t rtt_ms)>;

  XRRTTInterceptor(Callback callback, ri::ClockPtr clock, ri::TickerFactory ticker);
  ~XRRTTInterceptor() override;

  ri::RTCPReaderPtr BindRTCPReader(ri::RTCPReaderPtr reader) override;
  ri::RTCPWriterPtr BindRTCPWriter(ri::RTCPWriterPtr writer) override;
  ri::RTPWriterPtr BindLocalStream(const ri::StreamInfo& info, ri::RTPWriterPtr writer) override;
  void UnbindLocalStream(const ri::StreamInfo& info) override;
  ri::RTPReaderPtr BindRemoteStream(const ri::StreamInfo& info, ri::RTPReaderPtr reader) override;
  void UnbindRemoteStream(const ri::StreamInfo& info) override;
  Error Close() override;

  // Sends the receiver reference time report. Run every second by the ticker.
  void Tick();

  static constexpr std::chrono::seconds kInterval{1};

  struct State;

 private:
  ri::TickerFactory ticker_factory_;
  std::shared_ptr<State> state_;
};

class XRRTTInterceptorFactory final : public ri::Factory {
 public:
  // `ticker` empty: the connection's tickers when a connection builds the stage, else a thread
  // per ticker.
  explicit XRRTTInterceptorFactory(XRRTTInterceptor::Callback callback,
                                   ri::ClockPtr clock = ri::SystemClock(),
                                   ri::TickerFactory ticker = nullptr)
      : callback_(std::move(callback)), clock_(std::move(clock)), ticker_(std::move(ticker)) {}
  Result<ri::InterceptorPtr> NewInterceptor(const std::string& id) override;
  Result<ri::InterceptorPtr> NewInterceptorFor(const std::string& id,
                                               const ri::ConnectionContext& context) override;

 private:
  XRRTTInterceptor::Callback callback_;
  ri::ClockPtr clock_;
  ri::TickerFactory ticker_;
};

}  // namespace tavrin::roomclient::interceptor
