/*
 * Wraps the RTCP reader so that a receiver report passing through also yields a round-trip time
 * for the callback, with the byte count handed on unchanged.
 */
#include "roomclient/interceptor/rtt_interceptor.h"

#include "rtc/rtp/ntp.h"

namespace tavrin::roomclient::interceptor {

Result<ri::InterceptorPtr> RTTInterceptorFactory::NewInterceptor(const std::string&) {
  return ri::InterceptorPtr(std::make_shared<RTTInterceptor>(on_rtt_update_, clock_));
}

ri::RTCPReaderPtr RTTInterceptor::BindRTCPReader(ri::RTCPReaderPtr reader) {
  // Captures copies of the callback and clock instead of `this`, so the reader does not depend on
  // the interceptor's lifetime.
  return ri::MakeRTCPReader([reader, cb = on_rtt_update_, clock = clock_](
                                std::span<uint8_t> buf, ri::Attributes& attrs) -> Result<size_t> {
    auto n = reader->Read(buf, attrs);
    if (!n.ok()) return n;
    auto pkts = attrs.GetRTCPPackets(buf.first(*n));
    if (!pkts.ok()) return pkts.error();
    for (const auto& p : **pkts) {
      const auto* rr = std::get_if<rtc::rtcp::ReceiverReport>(&p);
      if (rr == nullptr || rr->reports.empty()) continue;
      const auto& block = rr->reports.front();
      const uint32_t now = rtc::rtp::NtpMiddle32(rtc::rtp::ToNtpTime(clock->Now()));
      const auto rtt =
          rtc::rtp::RoundTripFromCompactNtp(now, block.last_sender_report, block.delay);
      // A result of 0 ms is not reported. The break ends the scan either way, so one read calls
      // back at most once.
      if (rtt.valid && rtt.ms != 0 && cb) cb(rtt.ms);
      break;
    }
    return n;
  });
}

}  // namespace tavrin::roomclient::interceptor
