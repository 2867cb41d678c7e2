/*
 * Keeps copies of recently sent RTP packets for each outgoing stream and sends them again when the
 * peer's RTCP asks for them. Outgoing packets pass through a writer that stores them before
 * handing them on; incoming RTCP passes through a reader that finds the stream by media SSRC and
 * resends on the reading thread before it returns. Both sides meet in a shared map of streams,
 * whose lock is released before a stream's own lock is taken.
 */
#include "rtc/interceptor/nack_responder.h"

#include <random>
#include <vector>

#include "common/byte_order.h"
#include "rtc/rtp/serial.h"

namespace tavrin::rtc::interceptor {

class NackResponderInterceptor::Stream {
 public:
  Stream(uint16_t size, const StreamInfo& info, RTPWriterPtr next)
      : slots_(size),
        next_(std::move(next)),
        rtx_ssrc_(info.ssrc_retransmission),
        rtx_pt_(info.payload_type_retransmission),
        rtx_seq_(RandomSequenceStart()) {}

  // The slot index is the sequence number modulo the buffer size, so a packet overwrites the one
  // sent that many numbers earlier: with 1024 slots, 1030 replaces 6.
  void Store(const rtp::Header& h, std::span<const uint8_t> payload) {
    MutexLock lock(mu_);
    Slot& s = slots_[h.sequence_number % slots_.size()];
    const size_t hs = h.MarshalSize();
    s.bytes.resize(hs + payload.size());
    auto n = h.MarshalTo(s.bytes);
    if (!n.ok()) {
      s.valid = false;
      return;
    }
    if (!payload.empty()) std::copy(payload.begin(), payload.end(), s.bytes.begin() + hs);
    s.header_size = hs;
    s.seq = h.sequence_number;
    s.valid = true;
  }

  void Resend(uint16_t seq) {
    std::vector<uint8_t> bytes;
    size_t hs = 0;
    {
      // The packet is copied out under the lock so that the write below does not hold up Store().
      MutexLock lock(mu_);
      const Slot& s = slots_[seq % slots_.size()];
      // The slot may by now hold another packet with the same index, hence the comparison of the
      // full number.
      if (!s.valid || s.seq != seq) return;
      bytes = s.bytes;
      hs = s.header_size;
    }
    rtp::Header h;
    if (!h.Unmarshal(bytes).ok()) return;
    std::span<const uint8_t> payload = std::span<const uint8_t>(bytes).subspan(hs);
    Attributes attrs;
    if (rtx_ssrc_ != 0 && rtx_pt_ != 0) {
      // An RTX payload is the original sequence number in two big-endian bytes, followed by the
      // original payload.
      std::vector<uint8_t> rtx(2 + payload.size());
      PutBe16(rtx.data(), seq);
      std::copy(payload.begin(), payload.end(), rtx.begin() + 2);
      h.ssrc = rtx_ssrc_;
      h.payload_type = rtx_pt_;
      {
        MutexLock lock(mu_);
        // RTX packets are numbered in a sequence of their own, which wraps from 65535 to 0.
        h.sequence_number = ++rtx_seq_;
      }
      next_->Write(h, rtx, attrs);
      return;
    }
    next_->Write(h, payload, attrs);
  }

 private:
  struct Slot {
    std::vector<uint8_t> bytes;
    size_t header_size = 0;
    uint16_t seq = 0;
    bool valid = false;
  };
  Mutex mu_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  const RTPWriterPtr next_;
  const uint32_t rtx_ssrc_;
  const uint8_t rtx_pt_;
  uint16_t rtx_seq_ GUARDED_BY(mu_);

  // RFC 4588: the retransmission stream's numbering starts at a random value.
  static uint16_t RandomSequenceStart() {
    std::random_device rd;
    return static_cast<uint16_t>(rd());
  }
};

Result<InterceptorPtr> NackResponderFactory::NewInterceptor(const std::string&) {
  return InterceptorPtr(std::make_shared<NackResponderInterceptor>(size_));
}

RTCPReaderPtr NackResponderInterceptor::BindRTCPReader(RTCPReaderPtr reader) {
  return MakeRTCPReader(
      [state = state_, reader](std::span<uint8_t> buf, Attributes& attrs) -> Result<size_t> {
        auto n = reader->Read(buf, attrs);
        if (!n.ok()) return n;
        auto pkts = attrs.GetRTCPPackets(buf.first(*n));
        if (!pkts.ok()) return pkts.error();
        for (const auto& p : **pkts) {
          if (const auto* nack = std::get_if<rtcp::TransportLayerNack>(&p))
            state->HandleNack(*nack);
        }
        return n;
      });
}

void NackResponderInterceptor::State::HandleNack(const rtcp::TransportLayerNack& nack) {
  std::shared_ptr<Stream> stream;
  {
    MutexLock lock(mu);
    auto it = streams.find(nack.media_ssrc);
    if (it == streams.end()) return;
    stream = it->second;
  }
  // Each pair names one packet and a bitmap of the 16 after it: packet_id 100 with bits 0 and 2
  // set resends 100, 101 and 103. The cast wraps the number, so bit 0 after 65535 means 0.
  for (const auto& pair : nack.nacks) {
    stream->Resend(pair.packet_id);
    for (int i = 0; i < 16; ++i) {
      if (pair.lost_packets & (1u << i)) {
        stream->Resend(static_cast<uint16_t>(pair.packet_id + i + 1));
      }
    }
  }
}

RTPWriterPtr NackResponderInterceptor::BindLocalStream(const StreamInfo& info,
                                                       RTPWriterPtr writer) {
  if (!info.HasFeedback("nack", "")) return writer;
  auto stream = std::make_shared<Stream>(size_, info, writer);
  {
    MutexLock lock(state_->mu);
    state_->streams[info.ssrc] = stream;
  }
  return MakeRTPWriter([stream, writer](const rtp::Header& h, std::span<const uint8_t> payload,
                                        Attributes& attrs) -> Result<size_t> {
    // Stored before it is sent, so a NACK that arrives while the write is still returning finds
    // the packet.
    stream->Store(h, payload);
    return writer->Write(h, payload, attrs);
  });
}

// Only the NACK lookup ends here; a wrapped writer still in use keeps its stream alive and goes on
// storing and sending.
void NackResponderInterceptor::UnbindLocalStream(const StreamInfo& info) {
  MutexLock lock(state_->mu);
  state_->streams.erase(info.ssrc);
}

}  // namespace tavrin::rtc::interceptor
