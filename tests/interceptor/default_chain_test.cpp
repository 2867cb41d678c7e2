// The publisher/subscriber chain in its registration order, driven end to end.
#include <gtest/gtest.h>

#include "roomclient/interceptor/limit_size_interceptor.h"
#include "roomclient/interceptor/nack_generator.h"
#include "roomclient/interceptor/rtt_interceptor.h"
#include "roomclient/interceptor/xr_rtt_interceptor.h"
#include "rtc/interceptor/chain.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/report.h"
#include "rtc/interceptor/twcc.h"
#include "rtc/rtp/ntp.h"
#include "tests/interceptor/fakes.h"

namespace tavrin::rtc::interceptor {
namespace {

using namespace std::chrono_literals;
namespace rci = roomclient::interceptor;
using testing::MakeRTP;

TEST(DefaultChain, StagesWorkTogether) {
  // The timed stages share one manual clock, so time moves only where the test advances it. The
  // test never drives the tickers itself; it checks what the stages do in answer to packets.
  auto clock = std::make_shared<ManualClock>();
  auto ticker = ManualTickerFactory();
  std::vector<uint32_t> rr_rtts, xr_rtts;
  auto nack_gen = std::make_shared<rci::NackGeneratorInterceptorFactory>(clock);
  Registry reg;
  reg.Add(nack_gen);
  reg.Add(std::make_shared<NackResponderFactory>(0));
  reg.Add(std::make_shared<ReceiverReportFactory>(ReportOptions{1s, clock, ticker}));
  reg.Add(std::make_shared<SenderReportFactory>(ReportOptions{1s, clock, ticker}));
  reg.Add(std::make_shared<TransportCCFactory>(TransportCCOptions{100ms, clock, ticker}));
  reg.Add(std::make_shared<rci::LimitSizeInterceptorFactory>());
  reg.Add(std::make_shared<rci::RTTInterceptorFactory>([&](uint32_t ms) { rr_rtts.push_back(ms); },
                                                       clock));
  reg.Add(std::make_shared<rci::XRRTTInterceptorFactory>(
      [&](uint32_t ms) { xr_rtts.push_back(ms); }, clock, ticker));
  auto chain = *reg.Build("pc");
  ASSERT_EQ(chain->size(), 8u);

  // One writer collects the RTCP of the whole chain, so the checks below pick packets out by type.
  auto rtcp_out = std::make_shared<testing::RecordingRTCPWriter>();
  chain->BindRTCPWriter(rtcp_out);
  auto rtcp_src = std::make_shared<testing::QueueRTCPReader>();
  auto rtcp_in = chain->BindRTCPReader(rtcp_src);

  // Outgoing Opus: the size limit applies through the whole chain.
  StreamInfo opus;
  opus.ssrc = 111;
  opus.clock_rate = 48000;
  opus.rtcp_feedback = {{"transport-cc", ""}};
  auto sink = std::make_shared<testing::RecordingRTPWriter>();
  auto out = chain->BindLocalStream(opus, sink);
  // The size also serves as the sequence number, so packets 120 and 1200 reach the sink and 1201
  // is refused. The peer's NACK further down names 120, a packet that really was sent.
  for (size_t size : {120u, 1200u, 1201u}) {
    auto p = MakeRTP(111, static_cast<uint16_t>(size), 0, size);
    Attributes a;
    auto r = out->Write(p.header, p.payload, a);
    EXPECT_EQ(r.ok(), size <= 1200) << size;
  }
  EXPECT_EQ(sink->written().size(), 2u);

  // Incoming video with NACK: a gap is asked for once 20 ms have passed.
  StreamInfo video;
  video.ssrc = 222;
  video.clock_rate = 90000;
  video.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  video.rtp_header_extensions = {{kTransportCCExtensionUri, 4}};
  auto src = std::make_shared<testing::QueueRTPReader>();
  auto in = chain->BindRemoteStream(video, src);
  std::vector<uint8_t> buf(1500);
  for (uint16_t s : {1, 2, 4, 5}) {
    // Packet 4 reveals that 3 is missing. The clock then moves 20 ms before 5 is read, and that
    // read is the one that sends the NACK.
    if (s == 5) clock->Advance(20ms);
    auto p = MakeRTP(222, s);
    // The transport-wide sequence number is two bytes, high byte first; these numbers are below
    // 256, so the high byte is 0.
    const std::vector<uint8_t> twcc = {0, static_cast<uint8_t>(s)};
    ASSERT_FALSE(p.header.SetExtension(4, twcc));
    src->Push(p);
    // Attributes keep the first header parsed into them, so each packet needs new ones.
    Attributes a;
    ASSERT_TRUE(in->Read(buf, a).ok());
  }
  auto nacks = rtcp_out->All<rtcp::TransportLayerNack>();
  ASSERT_EQ(nacks.size(), 1u);
  // The pair names packet 3, and its empty bit mask means that none of the 16 packets after it is
  // asked for.
  EXPECT_EQ(nacks[0].nacks, (std::vector<rtcp::NackPair>{{3, 0}}));

  // One compound from the peer feeds the RTT stage, the XR stage and the report generators.
  const uint32_t now = rtp::NtpMiddle32(rtp::ToNtpTime(clock->Now()));
  rtcp_src->Push(
      {rtcp::ReceiverReport{9, {rtcp::ReceptionReport{111, 0, 0, 0, 0, now - 0x2000, 0}}, {}},
       rtcp::ExtendedReport{9,
                            {rtcp::ReceiverReferenceTimeBlock{0xAAAABBBBCCCCDDDDULL},
                             rtcp::DlrrBlock{{rtcp::DlrrReport{111, now - 0x1000, 0}}}}},
       rtcp::TransportLayerNack{9, 111, {{120, 0}}}});
  {
    Attributes a;
    ASSERT_TRUE(rtcp_in->Read(buf, a).ok());
  }
  EXPECT_EQ(rr_rtts, std::vector<uint32_t>{125});
  EXPECT_EQ(xr_rtts, std::vector<uint32_t>{63});  // 0x1000 / 65536 s = 62.5 ms, rounded up
  auto xrs = rtcp_out->All<rtcp::ExtendedReport>();
  // The single extended report is the answer to the peer's reference time, sent from the one local
  // stream, 111.
  ASSERT_EQ(xrs.size(), 1u);
  EXPECT_EQ(xrs[0].sender_ssrc, 111u);
  EXPECT_EQ(sink->written().size(), 2u);  // Opus negotiated no NACK: nothing resent
  EXPECT_FALSE(chain->Close());
}

}  // namespace
}  // namespace tavrin::rtc::interceptor
