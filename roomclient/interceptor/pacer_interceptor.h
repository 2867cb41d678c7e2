// Hands outgoing RTP packets to an application-supplied pacer, which sends them later through
// the packet's write function.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "roomclient/interceptor/packet_pool.h"
#include "rtc/interceptor/interceptor.h"

namespace tavrin::roomclient::interceptor {

namespace ri = ::tavrin::rtc::interceptor;

// One packet waiting in the pacer. The payload lives in `buffer` at [payload_offset,
// payload_offset + payload_size). After sending, the pacer gives `buffer` back to `pool`
// when there is one.
struct PacerPacket {
  using WriteFn =
      std::function<Result<size_t>(const rtc::rtp::Header&, std::span<const uint8_t> payload)>;

  rtc::rtp::Header header;
  std::vector<uint8_t> header_extension;
  uint8_t abs_send_time_ext_id = 0;
  uint8_t transport_cc_ext_id = 0;
  WriteFn write;
  std::shared_ptr<BufferPool> pool;
  std::vector<uint8_t> buffer;
  size_t payload_offset = 0;
  size_t payload_size = 0;
  size_t size = 0;

  std::span<const uint8_t> payload() const {
    return std::span<const uint8_t>(buffer).subspan(payload_offset, payload_size);
  }
};

class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual void Enqueue(PacerPacket packet) = 0;
  virtual void SetBitrate(int64_t bitrate) = 0;
  virtual void SetInterval(std::chrono::nanoseconds interval) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class PacerFactory {
 public:
  virtual ~PacerFactory() = default;
  virtual Result<std::shared_ptr<Pacer>> NewPacer() = 0;
};

class PacerInterceptor final : public ri::Interceptor {
 public:
  PacerInterceptor(std::shared_ptr<PacketPool> pool, std::shared_ptr<Pacer> pacer)
      : pool_(std::move(pool)), pacer_(std::move(pacer)) {}

  ri::RTCPWriterPtr BindRTCPWriter(ri::RTCPWriterPtr writer) override;
  ri::RTPWriterPtr BindLocalStream(const ri::StreamInfo& info, ri::RTPWriterPtr writer) override;
  Error Close() override;

 private:
  std::shared_ptr<PacketPool> pool_;
  std::shared_ptr<Pacer> pacer_;
};

class PacerInterceptorFactory final : public ri::Factory {
 public:
  PacerInterceptorFactory(std::shared_ptr<PacerFactory> pacer, std::shared_ptr<PacketPool> pool)
      : pacer_(std::move(pacer)), pool_(std::move(pool)) {}
  // Fails with the pacer factory's error.
  Result<ri::InterceptorPtr> NewInterceptor(const std::string& id) override;

 private:
  std::shared_ptr<PacerFactory> pacer_;
  std::shared_ptr<PacketPool> pool_;
};

}  // namespace tavrin::roomclient::interceptor
