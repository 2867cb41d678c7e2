// Answers generic NACKs (RFC 4585) from the peer by resending packets from a buffer of the
// most recently sent packets of each outgoing stream that negotiated plain "nack". When the
// stream has a retransmission SSRC and payload type, the resend goes out as an RTX packet
// (RFC 4588) on that SSRC; otherwise it repeats the original packet.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/mutex.h"
#include "rtc/interceptor/interceptor.h"

namespace tavrin::rtc::interceptor {

inline constexpr uint16_t kDefaultNackResponderBufferSize = 1024;

class NackResponderFactory final : public Factory {
 public:
  // size: packets kept per stream; 0 means the default of 1024.
  explicit NackResponderFactory(uint16_t size = kDefaultNackResponderBufferSize)
      : size_(size == 0 ? kDefaultNackResponderBufferSize : size) {}
  Result<InterceptorPtr> NewInterceptor(const std::string& id) override;

 private:
  uint16_t size_;
};

class NackResponderInterceptor final : public Interceptor {
 public:
  explicit NackResponderInterceptor(uint16_t size) : size_(size) {}

  RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) override;
  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;

  class Stream;

 private:
  // Shared with the wrapped readers and writers, which may outlive a call into the stage.
  struct State {
    Mutex mu;
    std::map<uint32_t, std::shared_ptr<Stream>> streams GUARDED_BY(mu);
    void HandleNack(const rtcp::TransportLayerNack& nack);
  };

  const uint16_t size_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavrin::rtc::interceptor
