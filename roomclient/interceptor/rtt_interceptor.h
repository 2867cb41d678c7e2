// Measures the round-trip time from the first report block of incoming receiver reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtc/interceptor/clock.h"
#include "rtc/interceptor/interceptor.h"

namespace tavrin::roomclient::interceptor {

namespace ri = ::tavrin::rtc::interceptor;

using RTTCallback = std::function<void(uint32_t rtt_ms)>;

// Keeps no state between reads. The callback runs inside the RTCP read itself, so a slow callback
// delays whoever is reading.
class RTTInterceptor final : public ri::Interceptor {
 public:
  RTTInterceptor(RTTCallback on_rtt_update, ri::ClockPtr clock)
      : on_rtt_update_(std::move(on_rtt_update)), clock_(std::move(clock)) {}

  ri::RTCPReaderPtr BindRTCPReader(ri::RTCPReaderPtr reader) override;

 private:
  // May be empty; measurements are then dropped.
  RTTCallback on_rtt_update_;
  ri::ClockPtr clock_;
};

// Interceptors built here share copies of one callback, which can therefore be called concurrently
// when their readers run on different threads.
class RTTInterceptorFactory final : public ri::Factory {
 public:
  explicit RTTInterceptorFactory(RTTCallback on_rtt_update, ri::ClockPtr clock = ri::SystemClock())
      : on_rtt_update_(std::move(on_rtt_update)), clock_(std::move(clock)) {}
  Result<ri::InterceptorPtr> NewInterceptor(const std::string& id) override;

 private:
  RTTCallback on_rtt_update_;
  ri::ClockPtr clock_;
};

}  // namespace tavrin::roomclient::interceptor
