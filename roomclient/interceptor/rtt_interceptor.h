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

class RTTInterceptor final : public ri::Interceptor {
 public:
  RTTInterceptor(RTTCallback onRttUpdate, ri::ClockPtr clock)
      : onRttUpdate_(std::move(onRttUpdate)), clock_(std::move(clock)) {}

  ri::RTCPReaderPtr BindRTCPReader(ri::RTCPReaderPtr reader) override;

 private:
  RTTCallback onRttUpdate_;
  ri::ClockPtr clock_;
};

class RTTInterceptorFactory final : public ri::Factory {
 public:
  explicit RTTInterceptorFactory(RTTCallback onRttUpdate, ri::ClockPtr clock = ri::SystemClock())
      : onRttUpdate_(std::move(onRttUpdate)), clock_(std::move(clock)) {}
  Result<ri::InterceptorPtr> NewInterceptor(const std::string& id) override;

 private:
  RTTCallback onRttUpdate_;
  ri::ClockPtr clock_;
};

}  // namespace tavrin::roomclient::interceptor
