/*
 * Wraps each outgoing stream's writer in a check of the payload length alone: 1200 bytes pass on
 * unchanged, 1201 come back as an error and never reach the next writer.
 */
#include "roomclient/interceptor/limit_size_interceptor.h"

#include <cstdio>

namespace tavrin::roomclient::interceptor {

namespace {

Error MakePayloadSizeError() {
  char text[96];
  std::snprintf(text, sizeof(text), "packetization payload size should not greater than %d bytes",
                static_cast<int>(kMaxPayloadSize));
  return Error::Sentinel(text);
}

}  // namespace

const Error& ErrPayloadSizeTooLarge() {
  // Built once, on first use; C++ makes that initialisation thread-safe, so writers on several
  // threads can fail here together.
  static const Error e = MakePayloadSizeError();
  return e;
}

ri::RTPWriterPtr LimitSizeInterceptor::BindLocalStream(const ri::StreamInfo&,
                                                       ri::RTPWriterPtr writer) {
  return ri::MakeRTPWriter([writer](const rtc::rtp::Header& h, std::span<const uint8_t> payload,
                                    ri::Attributes& attrs) -> Result<size_t> {
    if (payload.size() > kMaxPayloadSize) return ErrPayloadSizeTooLarge();
    return writer->Write(h, payload, attrs);
  });
}

Result<ri::InterceptorPtr> LimitSizeInterceptorFactory::NewInterceptor(const std::string&) {
  return ri::InterceptorPtr(interceptor_);
}

}  // namespace tavrin::roomclient::interceptor
