/*
 * Runs both sides of the extended-report exchange. The ticker, requested when a remote stream is
 * bound, calls Tick, which sends a reference time through the writer kept in State. The wrapped
 * reader handles what comes in: a peer's reference time is answered once per local stream, and a
 * DLRR block becomes a round-trip time for the callback. The reader shares ownership of State and
 * so does not need the interceptor, whereas the ticker calls through `this`. `mu` guards the
 * stream lists and the writer.
 */
#include "roomclient/interceptor/xr_rtt_interceptor.h"

#include <algorithm>

#include "rtc/interceptor/periodic.h"
#include "rtc/rtp/ntp.h"

namespace tavrin::roomclient::interceptor {

namespace rtcp = ::tavrin::rtc::rtcp;
namespace rtp = ::tavrin::rtc::rtp;

struct XRRTTInterceptor::State : ri::PeriodicState {
  XRRTTInterceptor::Callback callback;
  ri::ClockPtr clock;
  std::vector<uint32_t> local_ssrcs GUARDED_BY(mu);
  std::vector<uint32_t> remote_ssrcs GUARDED_BY(mu);

  // Copies the pointer under the lock, so that the caller can write without holding `mu`.
  ri::RTCPWriterPtr Writer() {
    MutexLock lock(mu);
    return writer;
  }
};

namespace {

// Removes one occurrence and does not keep the order: taking 1 out of {1, 2, 3} leaves {3, 2}. An
// SSRC bound twice has to be unbound twice.
void RemoveSwapLast(std::vector<uint32_t>& list, uint32_t ssrc) {
  auto it = std::find(list.begin(), list.end(), ssrc);
  if (it == list.end()) return;
  *it = list.back();
  list.pop_back();
}

}  // namespace

Result<ri::InterceptorPtr> XRRTTInterceptorFactory::NewInterceptor(const std::string& id) {
  return NewInterceptorFor(id, ri::ConnectionContext{});
}

Result<ri::InterceptorPtr> XRRTTInterceptorFactory::NewInterceptorFor(
    const std::string&, const ri::ConnectionContext& context) {
  // The factory's own ticker wins, then the connection's, then a thread per ticker.
  ri::TickerFactory ticker = ticker_ ? ticker_ : context.ticker;
  if (!ticker) ticker = ri::ThreadTickerFactory();
  return ri::InterceptorPtr(std::make_shared<XRRTTInterceptor>(callback_, clock_, ticker));
}

XRRTTInterceptor::XRRTTInterceptor(Callback callback, ri::ClockPtr clock, ri::TickerFactory ticker)
    : ticker_factory_(std::move(ticker)), state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
  state_->clock = std::move(clock);
}

XRRTTInterceptor::~XRRTTInterceptor() {
  // The ticker's callback holds a raw `this`, so ticking has to be closed down before the members
  // go.
  Close();
}

ri::RTCPReaderPtr XRRTTInterceptor::BindRTCPReader(ri::RTCPReaderPtr reader) {
  return ri::MakeRTCPReader(
      [reader, state = state_](std::span<uint8_t> buf, ri::Attributes& attrs) -> Result<size_t> {
        auto n = reader->Read(buf, attrs);
        if (!n.ok()) return n;
        auto pkts = attrs.GetRTCPPackets(buf.first(*n));
        if (!pkts.ok()) return pkts.error();
        std::vector<rtcp::Packet> answers;
        for (const auto& p : **pkts) {
          const auto* xr = std::get_if<rtcp::ExtendedReport>(&p);
          if (xr == nullptr) continue;
          for (const auto& block : xr->reports) {
            if (const auto* dlrr = std::get_if<rtcp::DlrrBlock>(&block)) {
              if (dlrr->reports.empty()) continue;
              const auto& sub = dlrr->reports.front();
              const uint32_t now = rtp::NtpMiddle32(rtp::ToNtpTime(state->clock->Now()));
              const auto rtt = rtp::RoundTripFromCompactNtp(now, sub.last_rr, sub.dlrr);
              // Here a valid result of 0 ms is passed on as well.
              if (rtt.valid && state->callback) state->callback(rtt.ms);
            } else if (const auto* rrt = std::get_if<rtcp::ReceiverReferenceTimeBlock>(&block)) {
              std::vector<uint32_t> locals;
              {
                MutexLock lock(state->mu);
                // Copied so that the answers are built without the lock.
                locals = state->local_ssrcs;
              }
              for (uint32_t ssrc : locals) {
                rtcp::ExtendedReport answer;
                answer.sender_ssrc = ssrc;
                // Echoes the middle 32 bits of the peer's timestamp, so 0x0123456789ABCDEF goes
                // back as 0x456789AB. The delay is given as 0, as the answer is written within
                // this same read.
                answer.reports.emplace_back(rtcp::DlrrBlock{
                    {rtcp::DlrrReport{xr->sender_ssrc, rtp::NtpMiddle32(rrt->ntp_timestamp), 0}}});
                answers.emplace_back(std::move(answer));
              }
            }
          }
        }
        // Answers to the whole compound packet go out in one write. Its result is ignored, so a
        // failed answer does not fail the read.
        if (!answers.empty()) {
          if (auto writer = state->Writer()) {
            ri::Attributes out;
            writer->Write(answers, out);
          }
        }
        return n;
      });
}

ri::RTCPWriterPtr XRRTTInterceptor::BindRTCPWriter(ri::RTCPWriterPtr writer) {
  MutexLock lock(state_->mu);
  state_->writer = writer;
  return writer;
}

ri::RTPWriterPtr XRRTTInterceptor::BindLocalStream(const ri::StreamInfo& info,
                                                   ri::RTPWriterPtr writer) {
  MutexLock lock(state_->mu);
  state_->local_ssrcs.push_back(info.ssrc);
  return writer;
}

void XRRTTInterceptor::UnbindLocalStream(const ri::StreamInfo& info) {
  MutexLock lock(state_->mu);
  RemoveSwapLast(state_->local_ssrcs, info.ssrc);
}

ri::RTPReaderPtr XRRTTInterceptor::BindRemoteStream(const ri::StreamInfo& info,
                                                    ri::RTPReaderPtr reader) {
  MutexLock lock(state_->mu);
  state_->remote_ssrcs.push_back(info.ssrc);
  // A connection that binds no remote stream does not get here, so it sends no reference times and
  // just answers the peer's.
  state_->StartTickerLocked(ticker_factory_, kInterval, [this] { Tick(); });
  return reader;
}

void XRRTTInterceptor::UnbindRemoteStream(const ri::StreamInfo& info) {
  MutexLock lock(state_->mu);
  RemoveSwapLast(state_->remote_ssrcs, info.ssrc);
}

void XRRTTInterceptor::Tick() {
  ri::RTCPWriterPtr writer;
  uint32_t sender = 0;
  {
    MutexLock lock(state_->mu);
    // Streams and writer can come and go between ticks, so a tick with nothing to report on, or
    // nowhere to write, does nothing.
    if (state_->closed || state_->remote_ssrcs.empty() || !state_->writer) return;
    writer = state_->writer;
    // One report goes out per tick, however many remote streams are bound.
    sender = state_->remote_ssrcs.front();
  }
  rtcp::ExtendedReport xr;
  xr.sender_ssrc = sender;
  xr.reports.emplace_back(rtcp::ReceiverReferenceTimeBlock{rtp::ToNtpTime(state_->clock->Now())});
  ri::WriteOne(*writer, std::move(xr));
}

Error XRRTTInterceptor::Close() {
  state_->Close();
  return Error();
}

}  // namespace tavrin::roomclient::interceptor
