// Rejects outgoing RTP packets whose payload exceeds the packetization limit of 1200 bytes.
#pragma once

#include <memory>
#include <string>

#include "rtc/interceptor/interceptor.h"

namespace tavrin::roomclient::interceptor {

namespace ri = ::tavrin::rtc::interceptor;

inline constexpr size_t kMaxPayloadSize = 1200;

// "packetization payload size should not greater than 1200 bytes"
const Error& ErrPayloadSizeTooLarge();

// Stateless: every peer connection shares the same instance.
class LimitSizeInterceptor final : public ri::Interceptor {
 public:
  ri::RTPWriterPtr BindLocalStream(const ri::StreamInfo& info, ri::RTPWriterPtr writer) override;
};

class LimitSizeInterceptorFactory final : public ri::Factory {
 public:
  Result<ri::InterceptorPtr> NewInterceptor(const std::string& id) override;

 private:
  std::shared_ptr<LimitSizeInterceptor> interceptor_ = std::make_shared<LimitSizeInterceptor>();
};

}  // namespace tavrin::roomclient::interceptor
