/*
 * Counts the packets and payload bytes that local streams write successfully, and joins to them
 * what the remote side last reported in RTCP. Binding wraps the next RTP writer or RTCP reader and
 * passes its result on unchanged, so the stage observes traffic without altering it. The wrappers
 * share the State through a shared_ptr and therefore still work if they outlive the interceptor.
 * Snapshots are copies taken under the State's lock.
 */
#include "rtc/interceptor/stats.h"

#include <variant>

#include "rtc/rtp/ntp.h"

namespace tavrin::rtc::interceptor {

struct OutboundStatsInterceptor::State {
  mutable Mutex mu;  // a leaf lock
  std::map<uint32_t, OutboundStreamStats> streams GUARDED_BY(mu);
  std::map<uint32_t, uint32_t> clock_rates GUARDED_BY(mu);

  // Blocks about an SSRC that is not bound are ignored. The remote part is replaced as a whole, so
  // a block without a usable round trip clears the one measured before.
  void OnReportBlock(const rtcp::ReceptionReport& block, TimePoint now) {
    MutexLock lock(mu);
    const auto it = streams.find(block.ssrc);
    if (it == streams.end()) return;
    RemoteReceptionStats remote;
    // The wire value is a fraction in 256ths: 64 becomes 0.25.
    remote.fraction_lost = block.fraction_lost / 256.0;
    remote.packets_lost = block.total_lost;
    // Jitter arrives in RTP clock ticks, so 450 at 90000 Hz becomes 5000 microseconds. A zero rate
    // leaves jitter at 0 and avoids dividing by it.
    if (const uint32_t rate = clock_rates[block.ssrc]; rate != 0) {
      remote.jitter =
          std::chrono::microseconds(static_cast<int64_t>(block.jitter) * 1000000 / rate);
    }
    // Round trip = arrival - LSR - DLSR, all in the middle 32 bits of NTP time (1/65536 s).
    if (block.last_sender_report != 0) {
      const uint32_t arrival = rtp::NtpMiddle32(rtp::ToNtpTime(now));
      // Unsigned subtraction keeps this right when the 32-bit time wraps: 0x00010000 - 0xFFFF8000
      // - 0x4000 is 0x14000, or 1.25 s.
      const uint32_t rtt = arrival - block.last_sender_report - block.delay;
      if (rtt < 0x80000000U) {  // a "negative" round trip means clocks or fields are off
        remote.round_trip_time =
            std::chrono::microseconds(static_cast<int64_t>(rtt) * 1000000 / 65536);
      }
    }
    remote.received_at = now;
    it->second.remote = remote;
  }
};

OutboundStatsInterceptor::OutboundStatsInterceptor(ClockPtr clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {}

RTPWriterPtr OutboundStatsInterceptor::BindLocalStream(const StreamInfo& info,
                                                       RTPWriterPtr writer) {
  {
    MutexLock lock(state_->mu);
    OutboundStreamStats& s = state_->streams[info.ssrc];
    // Binding an SSRC again restarts its counters and drops the old remote report.
    s = OutboundStreamStats{};
    s.ssrc = info.ssrc;
    s.mime_type = info.mime_type;
    state_->clock_rates[info.ssrc] = info.clock_rate;
  }
  return MakeRTPWriter([state = state_, writer, ssrc = info.ssrc](
                           const rtp::Header& h, std::span<const uint8_t> payload,
                           Attributes& attrs) -> Result<size_t> {
    // The lock is taken after the write, so a slow writer does not hold up snapshots or reports.
    auto n = writer->Write(h, payload, attrs);
    if (n.ok()) {
      MutexLock lock(state->mu);
      // Uses find, not operator[], so that a write after the unbind does not bring the entry back.
      if (auto it = state->streams.find(ssrc); it != state->streams.end()) {
        it->second.packets_sent += 1;
        it->second.payload_bytes_sent += payload.size();
      }
    }
    return n;
  });
}

void OutboundStatsInterceptor::UnbindLocalStream(const StreamInfo& info) {
  MutexLock lock(state_->mu);
  state_->streams.erase(info.ssrc);
  state_->clock_rates.erase(info.ssrc);
}

RTCPReaderPtr OutboundStatsInterceptor::BindRTCPReader(RTCPReaderPtr reader) {
  return MakeRTCPReader([state = state_, reader, clock = clock_](
                            std::span<uint8_t> buf, Attributes& attrs) -> Result<size_t> {
    auto n = reader->Read(buf, attrs);
    if (!n.ok()) return n;
    auto pkts = attrs.GetRTCPPackets(buf.first(*n));
    if (!pkts.ok()) return n;  // not ours to judge: later stages see the same bytes
    const TimePoint now = clock->Now();
    for (const auto& p : **pkts) {
      const std::vector<rtcp::ReceptionReport>* blocks = nullptr;
      if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) blocks = &rr->reports;
      if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) blocks = &sr->reports;
      if (blocks == nullptr) continue;
      for (const auto& block : *blocks) state->OnReportBlock(block, now);
    }
    return n;
  });
}

std::vector<OutboundStreamStats> OutboundStatsInterceptor::Snapshot() const {
  MutexLock lock(state_->mu);
  std::vector<OutboundStreamStats> out;
  out.reserve(state_->streams.size());
  for (const auto& [ssrc, s] : state_->streams) out.push_back(s);
  return out;
}

Result<InterceptorPtr> OutboundStatsFactory::NewInterceptor(const std::string&) {
  auto made = std::make_shared<OutboundStatsInterceptor>(clock_);
  MutexLock lock(mu_);
  made_ = made;
  return InterceptorPtr(made);
}

std::vector<OutboundStreamStats> OutboundStatsFactory::Snapshot() const {
  std::shared_ptr<OutboundStatsInterceptor> made;
  {
    MutexLock lock(mu_);
    // The strong reference keeps the stage alive while it is read, and mu_ is released before the
    // stage's own lock is taken.
    made = made_.lock();
  }
  return made ? made->Snapshot() : std::vector<OutboundStreamStats>{};
}

}  // namespace tavrin::rtc::interceptor
