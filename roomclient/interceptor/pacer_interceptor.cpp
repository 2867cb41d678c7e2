/*
 * Routes each outgoing RTP packet one of two ways. A number ahead of the stream's newest is copied
 * whole into a buffer from the pool and queued on the pacer with a callback to the next writer; a
 * repeated or older one, such as a retransmission under its old number, goes straight to that
 * writer. Binding the RTCP writer starts the pacer and Close stops it.
 */
#include "roomclient/interceptor/pacer_interceptor.h"

#include <cstring>

#include "common/mutex.h"

namespace tavrin::roomclient::interceptor {

Result<ri::InterceptorPtr> PacerInterceptorFactory::NewInterceptor(const std::string&) {
  auto pacer = pacer_->NewPacer();
  if (!pacer.ok()) return pacer.error();
  return ri::InterceptorPtr(std::make_shared<PacerInterceptor>(pool_, std::move(pacer).value()));
}

ri::RTCPWriterPtr PacerInterceptor::BindRTCPWriter(ri::RTCPWriterPtr writer) {
  pacer_->Start();
  return writer;
}

Error PacerInterceptor::Close() {
  pacer_->Stop();
  return Error();
}

ri::RTPWriterPtr PacerInterceptor::BindLocalStream(const ri::StreamInfo&, ri::RTPWriterPtr writer) {
  struct StreamState {
    Mutex mu;
    bool seen_first GUARDED_BY(mu) = false;
    uint16_t last_seq GUARDED_BY(mu) = 0;
  };
  auto st = std::make_shared<StreamState>();
  ri::RTPWriterPtr next = writer;
  return ri::MakeRTPWriter([st, next, pool = pool_, pacer = pacer_](
                               const rtc::rtp::Header& h, std::span<const uint8_t> payload,
                               ri::Attributes& attrs) -> Result<size_t> {
    bool is_new = false;
    {
      MutexLock lock(st->mu);
      const uint16_t ahead = static_cast<uint16_t>(h.sequence_number - st->last_seq);
      // The difference wraps modulo 65536: from 65535 to 2 is 3 ahead and new, from 10 to 9 is
      // 65535 ahead and so old.
      if (!st->seen_first || (ahead != 0 && ahead <= 32768)) {
        st->seen_first = true;
        st->last_seq = h.sequence_number;
        is_new = true;
      }
    }
    if (!is_new) return next->Write(h, payload, attrs);

    const size_t header_size = h.MarshalSize();
    const size_t size = header_size + payload.size();
    PacketPool::Lease lease = pool->Get(size);
    auto n = h.MarshalTo(lease.buffer);
    if (!n.ok()) {
      // A lease may carry no pool; its buffer is then simply freed with the lease.
      if (lease.pool) lease.pool->Put(std::move(lease.buffer));
      return n.error();
    }
    if (!payload.empty()) std::memcpy(lease.buffer.data() + *n, payload.data(), payload.size());
    PacerPacket packet;
    // The packet owns its header, parsed back from its own buffer.
    auto parsed = packet.header.Unmarshal(std::span<const uint8_t>(lease.buffer).first(*n));
    if (!parsed.ok()) {
      if (lease.pool) lease.pool->Put(std::move(lease.buffer));
      return parsed.error();
    }
    packet.payload_offset = *n;
    packet.payload_size = payload.size();
    packet.write = [next](const rtc::rtp::Header& header,
                          std::span<const uint8_t> body) -> Result<size_t> {
      // attrs belongs to the caller and may be gone when the pacer runs this, so the delayed write
      // gets an empty set of its own.
      ri::Attributes fresh;
      return next->Write(header, body, fresh);
    };
    packet.pool = std::move(lease.pool);
    packet.buffer = std::move(lease.buffer);
    pacer->Enqueue(std::move(packet));
    // Counts the bytes queued; an error of the later write does not reach this caller.
    return size;
  });
}

}  // namespace tavrin::roomclient::interceptor
