/*
 * Runs the interceptor stages one at a time against in-memory ends: packets enter through queue
 * readers or the writer a stage hands back, and recording writers keep what the stage passes on or
 * produces itself. A stage sees traffic only when someone reads or writes through the object its
 * Bind call returned, so the tests queue a packet and then pull it with ReadOne. Where time
 * matters, a ManualClock is stepped by hand and Tick is called directly, which makes delays,
 * jitter and timestamps exact. Later tests cover when tickers are started and whose ticker is
 * used, then the loss accounting and feedback encoding below the stages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "rtc/interceptor/chain.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/report.h"
#include "rtc/interceptor/stats.h"
#include "rtc/interceptor/twcc.h"
#include "rtc/rtp/ntp.h"
#include "tests/interceptor/fakes.h"

namespace tavrin::rtc::interceptor {
namespace {

using namespace std::chrono_literals;
using testing::MakeRTP;
using testing::QueueRTCPReader;
using testing::QueueRTPReader;
using testing::RecordingRTCPWriter;
using testing::RecordingRTPWriter;

// With the default empty feedback list the stream negotiates nothing, which some tests rely on to
// get a stream that a stage leaves unwrapped. MIME type, header extensions and retransmission
// fields stay at their defaults, so a test that needs them sets them on the returned value.
StreamInfo Stream(uint32_t ssrc, uint32_t clock_rate, std::vector<RTCPFeedback> fb = {}) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.clock_rate = clock_rate;
  info.rtcp_feedback = std::move(fb);
  return info;
}

// The Error tests true on failure, which is why callers wrap this in ASSERT_FALSE.
Error WriteRTP(RTPWriter& w, const rtp::Packet& p) {
  Attributes a;
  return w.Write(p.header, p.payload, a).error();
}

// The bytes read are thrown away. What counts is the side effect: pulling one compound packet
// through the stage's reader is what makes the stage process it.
Error ReadOne(RTCPReader& r) {
  std::vector<uint8_t> buf(1500);
  Attributes a;
  return r.Read(buf, a).error();
}

Error ReadOne(RTPReader& r) {
  std::vector<uint8_t> buf(1500);
  Attributes a;
  return r.Read(buf, a).error();
}

// `from` skips packets that were written earlier, so a test can look at the resent ones alone. A
// `from` at or past the end gives an empty list.
std::vector<uint16_t> Seqs(const std::vector<testing::WrittenRTP>& w, size_t from = 0) {
  std::vector<uint16_t> out;
  for (size_t i = from; i < w.size(); ++i) out.push_back(w[i].header.sequence_number);
  return out;
}

TEST(NackResponder, ResendsRequestedPacketsStillInTheBuffer) {
  // Room for four packets: after 1 to 5 are written, 2 to 5 remain and 1 can no longer be resent.
  NackResponderFactory factory(4);
  auto nr = *factory.NewInterceptor("pc");
  auto sink = std::make_shared<RecordingRTPWriter>();
  auto writer = nr->BindLocalStream(Stream(9, 48000, {{"nack", ""}}), sink);
  for (uint16_t s = 1; s <= 5; ++s) ASSERT_FALSE(WriteRTP(*writer, MakeRTP(9, s)));
  ASSERT_EQ(sink->written().size(), 5u);

  auto rtcp_in = std::make_shared<QueueRTCPReader>();
  // 1 (evicted by 5), 2, then bits for 3 and 5; and a NACK for another SSRC.
  rtcp_in->Push({rtcp::TransportLayerNack{1, 9, {{1, 0}, {2, 0b101}}},
                 rtcp::TransportLayerNack{1, 77, {{3, 0}}}});
  auto reader = nr->BindRTCPReader(rtcp_in);
  ASSERT_FALSE(ReadOne(*reader));
  // Bit n of a NACK mask asks for the base number plus n + 1, so {2, 0b101} means 2, 3 and 5.
  // Packet 4 is not asked for, 1 has left the buffer, and the request for SSRC 77 matches no bound
  // stream. The resends are already in the sink when the read returns.
  EXPECT_EQ(Seqs(sink->written(), 5), (std::vector<uint16_t>{2, 3, 5}));
  EXPECT_EQ(sink->written()[5].payload, MakeRTP(9, 2).payload);

  // After unbinding, nothing is resent.
  nr->UnbindLocalStream(Stream(9, 48000));
  rtcp_in->Push({rtcp::TransportLayerNack{1, 9, {{2, 0}}}});
  ASSERT_FALSE(ReadOne(*reader));
  // Five originals plus the three resends from before the unbind; the second request for 2 added
  // nothing.
  EXPECT_EQ(sink->written().size(), 8u);
}

TEST(NackResponder, UsesRtxWhenNegotiatedAndIgnoresStreamsWithoutNack) {
  NackResponderFactory factory;
  auto nr = *factory.NewInterceptor("pc");
  auto sink = std::make_shared<RecordingRTPWriter>();
  StreamInfo video = Stream(9, 90000, {{"nack", ""}, {"nack", "pli"}});
  // A separate retransmission SSRC and payload type switch resends from plain repeats to the RTX
  // form checked at the end of this test.
  video.ssrc_retransmission = 10;
  video.payload_type_retransmission = 97;
  auto writer = nr->BindLocalStream(video, sink);
  auto plain_sink = std::make_shared<RecordingRTPWriter>();
  // The feedback "nack" with parameter "pli" asks for picture loss indications, not for
  // retransmission, so it must not be taken for the plain "nack" with an empty parameter.
  auto audio = nr->BindLocalStream(Stream(5, 48000, {{"nack", "pli"}}), plain_sink);
  EXPECT_EQ(audio, plain_sink);  // no plain "nack": not wrapped
  ASSERT_FALSE(WriteRTP(*writer, MakeRTP(9, 300)));

  auto rtcp_in = std::make_shared<QueueRTCPReader>();
  rtcp_in->Push({rtcp::TransportLayerNack{1, 9, {{300, 0}}}});
  ASSERT_FALSE(ReadOne(*nr->BindRTCPReader(rtcp_in)));
  // Index 0 is the original packet and index 1 its resend.
  auto w = sink->written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].header.ssrc, 10u);
  EXPECT_EQ(w[1].header.payload_type, 97);
  // An RTX payload is the original sequence number in two big-endian bytes followed by the
  // original payload; 300 is 0x012C.
  std::vector<uint8_t> want = {0x01, 0x2C};  // original sequence number 300
  want.insert(want.end(), w[0].payload.begin(), w[0].payload.end());
  EXPECT_EQ(w[1].payload, want);
}

TEST(SenderReport, ReportsCountsAndExtrapolatedTimestamps) {
  auto clock = std::make_shared<ManualClock>();
  SenderReportInterceptor sr(ReportOptions{1s, clock, ManualTickerFactory()});
  auto out = std::make_shared<RecordingRTCPWriter>();
  sr.BindRTCPWriter(out);
  auto sink = std::make_shared<RecordingRTPWriter>();
  auto writer = sr.BindLocalStream(Stream(42, 48000), sink);
  sr.BindLocalStream(Stream(43, 48000), sink);  // never sends: no report
  // Neither stream has sent yet, so the tick must write nothing at all, not even an empty compound
  // packet.
  sr.Tick();
  EXPECT_TRUE(out->writes().empty());

  ASSERT_FALSE(WriteRTP(*writer, MakeRTP(42, 1, 1000, 100)));
  clock->Advance(20ms);
  ASSERT_FALSE(WriteRTP(*writer, MakeRTP(42, 2, 1960, 120)));
  clock->Advance(500ms);
  sr.Tick();
  auto reports = out->All<rtcp::SenderReport>();
  // Stream 43 is bound but has sent nothing, so only 42 is reported.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ssrc, 42u);
  EXPECT_EQ(reports[0].packet_count, 2u);
  // Payload bytes only, 100 + 120; RTP headers are not part of the octet count.
  EXPECT_EQ(reports[0].octet_count, 220u);
  // The RTP time must describe the same instant as the NTP time, not the last packet. The last
  // timestamp was 1960 and 500 ms have passed since: 0.5 s at 48000 Hz is 24000 ticks.
  EXPECT_EQ(reports[0].rtp_time, 1960u + 24000u);
  EXPECT_EQ(reports[0].ntp_time, rtp::ToNtpTime(clock->Now()));
  EXPECT_FALSE(sr.Close());
  sr.Tick();  // closed: nothing more
  EXPECT_EQ(out->writes().size(), 1u);
}

// The sending side's statistics: counts of what left, and the remote side's report blocks about
// our streams (in receiver and sender reports alike), with the round trip from LSR and DLSR.
TEST(OutboundStats, CountsSentPacketsAndReadsTheRemoteReports) {
  auto clock = std::make_shared<ManualClock>();
  OutboundStatsFactory factory(clock);
  EXPECT_TRUE(factory.Snapshot().empty()) << "no stage made yet";
  InterceptorPtr stage;
  {
    // The result holds a second reference to the stage. Ending its scope here leaves `stage` as
    // the test's own last reference, so that the reset at the end really destroys the stage.
    auto made = factory.NewInterceptor("pc");
    ASSERT_TRUE(made.ok());
    stage = *made;
  }
  Interceptor& stats = *stage;
  auto sink = std::make_shared<RecordingRTPWriter>();
  StreamInfo opus = Stream(42, 48000);
  opus.mime_type = "audio/opus";
  auto writer = stats.BindLocalStream(opus, sink);
  // This stream never sends; it shows that a bound stream is listed with zero counts, and that
  // reports about 42 do not leak into its entry.
  stats.BindLocalStream(Stream(43, 90000), sink);
  auto rtcp_in = std::make_shared<QueueRTCPReader>();
  auto reader = stats.BindRTCPReader(rtcp_in);

  ASSERT_FALSE(WriteRTP(*writer, MakeRTP(42, 1, 0, 100)));
  ASSERT_FALSE(WriteRTP(*writer, MakeRTP(42, 2, 960, 60)));
  auto snap = factory.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].ssrc, 42u);
  EXPECT_EQ(snap[0].mime_type, "audio/opus");
  EXPECT_EQ(snap[0].packets_sent, 2u);
  EXPECT_EQ(snap[0].payload_bytes_sent, 160u);
  EXPECT_FALSE(snap[0].remote.has_value()) << "no report yet";
  EXPECT_EQ(snap[1].packets_sent, 0u);

  // Our sender report went out at `sent`; the receiver held it 250 ms (DLSR) and its report
  // arrives 300 ms after `sent`: a round trip of 50 ms.
  const uint32_t lsr = rtp::NtpMiddle32(rtp::ToNtpTime(clock->Now()));
  // LSR and DLSR both count in units of 1/65536 s. The round trip is arrival time minus LSR minus
  // DLSR, here 300 ms - 250 ms = 50 ms.
  clock->Advance(300ms);
  rtcp::ReceptionReport block;
  block.ssrc = 42;
  block.fraction_lost = 64;  // a quarter
  block.total_lost = 7;
  block.jitter = 480;  // 10 ms at 48 kHz
  block.last_sender_report = lsr;
  // 16384 units of 1/65536 s, which is 250 ms.
  block.delay = 65536 / 4;
  rtcp::ReceptionReport other = block;
  other.ssrc = 99;  // not ours: ignored
  rtcp::ReceiverReport rr;
  rr.ssrc = 7;
  // The foreign block comes first, so the test also shows that skipping it does not end the search
  // before the block for 42.
  rr.reports = {other, block};
  rtcp_in->Push({rr});
  ASSERT_FALSE(ReadOne(*reader));
  snap = factory.Snapshot();
  ASSERT_TRUE(snap[0].remote.has_value());
  // The wire value is a fraction of 256: 64 / 256 = 0.25.
  EXPECT_DOUBLE_EQ(snap[0].remote->fraction_lost, 0.25);
  EXPECT_EQ(snap[0].remote->packets_lost, 7);
  // Jitter arrives in RTP ticks and is converted with the clock rate given at bind time: 480 /
  // 48000 s = 10 ms.
  EXPECT_EQ(snap[0].remote->jitter, 10ms);
  ASSERT_TRUE(snap[0].remote->round_trip_time.has_value());
  // The count is in microseconds. One LSR or DLSR unit is about 15 us, so the tolerance of 30
  // leaves room for about two units of rounding.
  EXPECT_NEAR(static_cast<double>(snap[0].remote->round_trip_time->count()), 50'000.0, 30.0);
  EXPECT_FALSE(snap[1].remote.has_value());

  // A block that answers no sender report (LSR 0) has no round trip; one in a sender report
  // counts the same as one in a receiver report.
  block.last_sender_report = 0;
  block.fraction_lost = 0;
  rtcp::SenderReport sr;
  sr.ssrc = 7;
  sr.reports = {block};
  rtcp_in->Push({sr});
  ASSERT_FALSE(ReadOne(*reader));
  snap = factory.Snapshot();
  EXPECT_DOUBLE_EQ(snap[0].remote->fraction_lost, 0);
  // The newer report replaces the older one as a whole; the 50 ms measured before is not carried
  // over.
  EXPECT_FALSE(snap[0].remote->round_trip_time.has_value());

  stats.UnbindLocalStream(opus);
  snap = factory.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ssrc, 43u);
  // The factory's snapshot covers living stages only, so it must not keep listing stream 43 once
  // its stage is destroyed.
  stage.reset();  // the connection is gone
  EXPECT_TRUE(factory.Snapshot().empty());
}

TEST(ReceiverReport, LossJitterAndLastSenderReport) {
  auto clock = std::make_shared<ManualClock>();
  ReceiverReportInterceptor rr(ReportOptions{1s, clock, ManualTickerFactory()});
  auto out = std::make_shared<RecordingRTCPWriter>();
  rr.BindRTCPWriter(out);
  auto src = std::make_shared<QueueRTPReader>();
  auto reader = rr.BindRemoteStream(Stream(7, 8000), src);
  // 65534, 65535, (0 lost), 1 -- each 20 ms / 160 ticks apart, the last one 10 ms late.
  src->Push(MakeRTP(7, 65534, 0));
  ASSERT_FALSE(ReadOne(*reader));
  clock->Advance(20ms);
  src->Push(MakeRTP(7, 65535, 160));
  ASSERT_FALSE(ReadOne(*reader));
  clock->Advance(50ms);
  // This packet arrives 50 ms after the previous one, but its timestamp is only 320 ticks (40 ms)
  // further on. The 10 ms difference is 80 ticks at 8000 Hz, the one nonzero transit change that
  // feeds the jitter.
  src->Push(MakeRTP(7, 1, 480));
  ASSERT_FALSE(ReadOne(*reader));

  auto rtcp_in = std::make_shared<QueueRTCPReader>();
  // LSR is the middle 32 bits of the 64-bit NTP time: dropping the top and bottom 16 bits of this
  // value leaves 0x23456789.
  const uint64_t sr_ntp = 0x0001234567890000ULL;
  rtcp_in->Push({rtcp::SenderReport{7, sr_ntp, 0, 0, 0, {}, {}}});
  ASSERT_FALSE(ReadOne(*rr.BindRTCPReader(rtcp_in)));
  // DLSR runs from the moment the sender report was read to the tick, so this step alone sets the
  // expected delay: 1.5 * 65536 = 98304.
  clock->Advance(1500ms);
  rr.Tick();
  auto reports = out->All<rtcp::ReceiverReport>();
  ASSERT_EQ(reports.size(), 1u);
  // The outer SSRC names the reporter, which is the interceptor's own; the stream reported on is
  // named in the block.
  EXPECT_EQ(reports[0].ssrc, rr.sender_ssrc());
  ASSERT_EQ(reports[0].reports.size(), 1u);
  const auto& b = reports[0].reports[0];
  EXPECT_EQ(b.ssrc, 7u);
  // The upper 16 bits count the wraps of the sequence number: 1 * 65536 + 1.
  EXPECT_EQ(b.last_sequence_number, 65537u);  // one wrap, highest 1
  EXPECT_EQ(b.total_lost, 1);
  // Numbers 65534 to 65537 make four expected packets and three came, so the fraction is 1 * 256 /
  // 4 = 64.
  EXPECT_EQ(b.fraction_lost, 64);  // 1 of 4 expected
  EXPECT_EQ(b.jitter, 5u);         // |D| = 80 ticks, J = 80/16
  EXPECT_EQ(b.last_sender_report, 0x23456789u);
  EXPECT_EQ(b.delay, 98304u);  // 1.5 s in 1/65536 s

  // The next interval without losses reports fraction 0 but keeps the cumulative count.
  src->Push(MakeRTP(7, 2, 640));
  ASSERT_FALSE(ReadOne(*reader));
  rr.Tick();
  reports = out->All<rtcp::ReceiverReport>();
  ASSERT_EQ(reports.size(), 2u);
  // The fraction covers only the time since the previous report, in which one packet was expected
  // and one arrived, while total_lost runs over the whole stream.
  EXPECT_EQ(reports[1].reports[0].fraction_lost, 0);
  EXPECT_EQ(reports[1].reports[0].total_lost, 1);
}

TEST(ReceiverReport, DuplicatesAndReorderingDoNotCountAsLoss) {
  auto clock = std::make_shared<ManualClock>();
  ReceiverReportInterceptor rr(ReportOptions{1s, clock, ManualTickerFactory()});
  auto out = std::make_shared<RecordingRTCPWriter>();
  rr.BindRTCPWriter(out);
  auto src = std::make_shared<QueueRTPReader>();
  auto reader = rr.BindRemoteStream(Stream(7, 8000), src);
  // When 102 arrives, 101 is briefly missing, then fills the gap. By the tick four packets are
  // expected (100 to 103) and four have been received.
  for (uint16_t s : {100, 102, 101, 103}) {
    src->Push(MakeRTP(7, s));
    ASSERT_FALSE(ReadOne(*reader));
  }
  rr.Tick();
  auto reports = out->All<rtcp::ReceiverReport>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reports[0].total_lost, 0);
  EXPECT_EQ(reports[0].reports[0].last_sequence_number, 103u);
  // No sender report has been read for this stream, so LSR and the delay are both zero, the values
  // that tell the sender no round trip can be computed.
  EXPECT_EQ(reports[0].reports[0].last_sender_report, 0u);
  EXPECT_EQ(reports[0].reports[0].delay, 0u);
}

// A connection that has nothing to report must not be woken by a report timer: each generator
// starts its ticker only once it has a writer and a stream of its kind, in either order.
TEST(PeriodicGenerators, TickerStartsOnlyWithAWriterAndAStreamOfItsKind) {
  struct Case {
    const char* name;
    std::function<InterceptorPtr(TickerFactory)> make;
    std::function<void(Interceptor&)> bind_stream;
    std::function<void(Interceptor&)> bind_other;  // a stream that gives it nothing to do
  };
  auto clock = std::make_shared<ManualClock>();
  auto plain_remote = [](Interceptor& i) {
    i.BindRemoteStream(Stream(8, 48000), std::make_shared<QueueRTPReader>());
  };
  auto local = [](Interceptor& i) {
    i.BindLocalStream(Stream(9, 48000), std::make_shared<RecordingRTPWriter>());
  };
  const std::vector<Case> cases = {
      {"sender report",
       [&](TickerFactory t) {
         return std::make_shared<SenderReportInterceptor>(ReportOptions{1s, clock, t});
       },
       local, plain_remote},
      {"receiver report",
       [&](TickerFactory t) {
         return std::make_shared<ReceiverReportInterceptor>(ReportOptions{1s, clock, t});
       },
       plain_remote, local},
      {"transport-wide feedback",
       [&](TickerFactory t) {
         return std::make_shared<TransportCCInterceptor>(TransportCCOptions{100ms, clock, t});
       },
       [](Interceptor& i) {
         // Unlike plain_remote, this stream negotiates "transport-cc" and maps the sequence number
         // extension to id 5, which is what gives the feedback generator something to do.
         StreamInfo info = Stream(7, 48000, {{"transport-cc", ""}});
         info.rtp_header_extensions = {{kTransportCCExtensionUri, 5}};
         i.BindRemoteStream(info, std::make_shared<QueueRTPReader>());
       },
       [&](Interceptor& i) {
         local(i);
         plain_remote(i);
       }},
  };
  for (const auto& c : cases) {
    for (const bool writer_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (writer_first ? ", writer first" : ", stream first"));
      int started = 0;
      // Wraps the manual factory to count the tickers asked for. `started` is captured by
      // reference and declared before the interceptor, so it outlives any copy of this factory the
      // interceptor keeps.
      auto counting = [&, manual = ManualTickerFactory()](std::chrono::nanoseconds interval,
                                                          std::function<void()> tick) {
        ++started;
        return manual(interval, std::move(tick));
      };
      auto i = c.make(counting);
      // Bound before everything else, so the zero check in the writer-first case proves that a
      // writer together with the wrong kind of stream starts no ticker.
      c.bind_other(*i);
      if (writer_first) {
        i->BindRTCPWriter(std::make_shared<RecordingRTCPWriter>());
        EXPECT_EQ(started, 0);
        c.bind_stream(*i);
      } else {
        c.bind_stream(*i);
        EXPECT_EQ(started, 0);
        i->BindRTCPWriter(std::make_shared<RecordingRTCPWriter>());
      }
      EXPECT_EQ(started, 1);
      c.bind_stream(*i);  // a second stream: still one ticker
      EXPECT_EQ(started, 1);
      EXPECT_FALSE(i->Close());
    }
  }
}

// A connection lends its tickers to the stages it builds (Registry::Build with a context): a
// factory whose options name no ticker uses the connection's, one that names its own keeps it.
TEST(PeriodicGenerators, FactoriesTickOnTheConnectionsTickersUnlessGivenTheirOwn) {
  auto clock = std::make_shared<ManualClock>();
  struct Case {
    const char* name;
    std::function<FactoryPtr(TickerFactory)> make;
    std::function<void(Interceptor&)> bind_stream;
  };
  const std::vector<Case> cases = {
      {"sender report",
       [&](TickerFactory t) {
         return std::make_shared<SenderReportFactory>(ReportOptions{1s, clock, t});
       },
       [](Interceptor& i) {
         i.BindLocalStream(Stream(9, 48000), std::make_shared<RecordingRTPWriter>());
       }},
      {"receiver report",
       [&](TickerFactory t) {
         return std::make_shared<ReceiverReportFactory>(ReportOptions{1s, clock, t});
       },
       [](Interceptor& i) {
         i.BindRemoteStream(Stream(8, 48000), std::make_shared<QueueRTPReader>());
       }},
      {"transport-wide feedback",
       [&](TickerFactory t) {
         return std::make_shared<TransportCCFactory>(TransportCCOptions{100ms, clock, t});
       },
       [](Interceptor& i) {
         StreamInfo info = Stream(7, 48000, {{"transport-cc", ""}});
         info.rtp_header_extensions = {{kTransportCCExtensionUri, 5}};
         i.BindRemoteStream(info, std::make_shared<QueueRTPReader>());
       }},
  };
  for (const auto& c : cases) {
    for (const bool own : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (own ? ", own ticker" : ", connection's ticker"));
      int own_started = 0, lent_started = 0;
      // `n` is itself a reference, so the returned lambda refers to the caller's counter and stays
      // valid after this lambda returns.
      auto counting = [](int& n) {
        return [&n, manual = ManualTickerFactory()](std::chrono::nanoseconds interval,
                                                    std::function<void()> tick) {
          ++n;
          return manual(interval, std::move(tick));
        };
      };
      Registry registry;
      // An empty TickerFactory is how the options say that no ticker was chosen. The explicit
      // conversion gives both arms of the conditional one type.
      registry.Add(c.make(own ? TickerFactory(counting(own_started)) : TickerFactory()));
      ConnectionContext context;
      context.ticker = counting(lent_started);
      auto chain = registry.Build("pc-1", context);
      ASSERT_TRUE(chain.ok());
      (*chain)->BindRTCPWriter(std::make_shared<RecordingRTCPWriter>());
      // Only with both the writer and a matching stream bound does the generator start its ticker,
      // so the counters mean nothing before this call.
      c.bind_stream(**chain);
      // Exactly one of the two counters may move: a stage must neither ignore its own factory nor
      // start a second ticker on the lent one.
      EXPECT_EQ(own_started, own ? 1 : 0);
      EXPECT_EQ(lent_started, own ? 0 : 1);
      EXPECT_FALSE((*chain)->Close());
    }
  }
}

TEST(ReceiveStats, LargeJumpIsBelievedOnlyWhenTheNextPacketFollows) {
  // Arrival time and RTP timestamp stay fixed throughout, since only the sequence number handling
  // is under test.
  const TimePoint t{};
  ReceiveStats st(8000);
  st.OnPacket(100, 0, t);
  st.OnPacket(101, 0, t);
  st.OnPacket(20000, 0, t);  // stray: ignored
  auto r = st.Report(1, t);
  // The stray packet must not move the highest number, or 102 to 19999 would be counted as lost.
  EXPECT_EQ(r.last_sequence_number, 101u);
  EXPECT_EQ(r.total_lost, 0);
  // Not the successor of the stray 20000, so this jump is itself unconfirmed until 40001 arrives.
  st.OnPacket(40000, 0, t);  // a restart of the numbering...
  st.OnPacket(40001, 0, t);  // ...confirmed by its successor
  st.OnPacket(40003, 0, t);
  r = st.Report(1, t);
  EXPECT_EQ(r.last_sequence_number, 40003u);
  // Only 40002 is missing. Counting starts afresh with the new numbering, so the jump from 101 is
  // not taken for loss.
  EXPECT_EQ(r.total_lost, 1);
}

TEST(TransportCC, StatusChunkEncoding) {
  using S = rtcp::StatusSymbol;
  struct Case {
    std::vector<S> in;
    size_t chunks;
  };
  std::vector<S> mixed = {S::kSmallDelta, S::kNotReceived, S::kLargeDelta};
  // A one-bit vector holds 14 symbols and can only tell received from not received; a two-bit
  // vector holds 7 and can express large deltas. Twenty equal symbols are too many for either, so
  // they need a run.
  const Case cases[] = {
      {std::vector<S>(20, S::kSmallDelta), 1},     // one run
      {std::vector<S>(13, S::kSmallDelta), 1},     // one 1-bit vector
      {mixed, 1},                                  // one 2-bit vector
      {std::vector<S>(8, S::kLargeDelta), 2},      // 7 + 1 two-bit symbols
      {std::vector<S>(9000, S::kNotReceived), 2},  // run length caps at 8191
  };
  for (const auto& c : cases) {
    auto chunks = EncodeStatusChunks(c.in);
    EXPECT_EQ(chunks.size(), c.chunks);
    rtcp::TransportLayerCC cc;
    // A vector chunk has a fixed number of slots, so expanding it needs the real count: the three
    // mixed symbols sit in a chunk of seven, and without the count the unused slots would read as
    // further packets.
    cc.packet_status_count = static_cast<uint16_t>(c.in.size());
    cc.packet_chunks = chunks;
    EXPECT_EQ(rtcp::ExpandStatuses(cc), c.in);
  }
}

TEST(TransportCC, FeedbackDescribesArrivalsAndLossesAcrossIntervals) {
  auto clock = std::make_shared<ManualClock>();
  TransportCCInterceptor twcc(TransportCCOptions{100ms, clock, ManualTickerFactory()});
  auto out = std::make_shared<RecordingRTCPWriter>();
  twcc.BindRTCPWriter(out);
  StreamInfo info = Stream(7, 48000, {{"transport-cc", ""}});
  info.rtp_header_extensions = {{kTransportCCExtensionUri, 5}};
  auto src = std::make_shared<QueueRTPReader>();
  auto reader = twcc.BindRemoteStream(info, src);
  auto plain = std::make_shared<QueueRTPReader>();
  // Without the feedback type and extension the reader comes back unwrapped.
  EXPECT_EQ(twcc.BindRemoteStream(Stream(8, 48000), plain), plain);

  const auto t0 = clock->Now();
  // `at` is an offset from t0, not a step from the last packet, so calls must come in rising order
  // of time. An ASSERT that fails in here leaves only the lambda, not the whole test.
  auto arrive = [&](uint16_t twcc_seq, std::chrono::microseconds at) {
    auto p = MakeRTP(7, twcc_seq);
    // The extension carries the transport-wide sequence number as two big-endian bytes. The RTP
    // sequence number is set to the same value only for convenience.
    const std::vector<uint8_t> ext = {static_cast<uint8_t>(twcc_seq >> 8),
                                      static_cast<uint8_t>(twcc_seq)};
    ASSERT_FALSE(p.header.SetExtension(5, ext));
    clock->Advance(t0 + at - clock->Now());
    src->Push(p);
    ASSERT_FALSE(ReadOne(*reader));
  };
  // With no arrivals recorded there is nothing to describe, so no feedback is sent.
  twcc.Tick();
  EXPECT_TRUE(out->writes().empty());
  arrive(65534, 1000us);
  arrive(65535, 2000us);
  arrive(1, 302000us);  // 0 lost; 300 ms later needs a large delta
  twcc.Tick();
  auto fbs = out->All<rtcp::TransportLayerCC>();
  ASSERT_EQ(fbs.size(), 1u);
  using S = rtcp::StatusSymbol;
  EXPECT_EQ(fbs[0].media_ssrc, 7u);
  EXPECT_EQ(fbs[0].base_sequence_number, 65534);
  // The range runs across the wrap: 65534, 65535, 0, 1. A small delta is one byte of 250 us steps,
  // at most 63.75 ms, so the 300 ms before packet 1 takes the two-byte form.
  EXPECT_EQ(rtcp::ExpandStatuses(fbs[0]),
            (std::vector<S>{S::kSmallDelta, S::kSmallDelta, S::kNotReceived, S::kLargeDelta}));
  // Reference time plus the deltas gives back the arrival times.
  const int64_t t0_us =
      std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count();
  // The reference time is a 24-bit count of 64 ms units, hence the mask and the factor of 64000
  // us.
  int64_t t = (t0_us / 64000 & 0xFFFFFF) * 64000;
  std::vector<int64_t> arrivals;
  // Lost packets have no delta, so four statuses come with three deltas. Each delta counts from
  // the previous arrival, which makes the running sum the arrival time.
  for (const auto& d : fbs[0].recv_deltas) arrivals.push_back(t += d.delta_us);
  EXPECT_EQ(arrivals[1] - arrivals[0], 1000);
  EXPECT_EQ(arrivals[2] - arrivals[0], 301000);
  // Arrival times are rounded down to 250 us steps. Comparing modulo 64000 leaves out the
  // reference unit and checks only the position within it.
  EXPECT_EQ(arrivals[0] % 64000, (t0_us + 1000) % 64000 / 250 * 250);
  ASSERT_TRUE(rtcp::Marshal(std::vector<rtcp::Packet>{fbs[0]}).ok());

  // The next feedback continues where this one ended, reporting the gap as lost.
  arrive(4, 400000us);
  twcc.Tick();
  fbs = out->All<rtcp::TransportLayerCC>();
  ASSERT_EQ(fbs.size(), 2u);
  // The first feedback ended at 1, so this one starts at 2 although 2 and 3 never arrived.
  EXPECT_EQ(fbs[1].base_sequence_number, 2);
  EXPECT_EQ(rtcp::ExpandStatuses(fbs[1]),
            (std::vector<S>{S::kNotReceived, S::kNotReceived, S::kSmallDelta}));
  // The counter is eight bits wide, so the cast lets the expected value wrap from 255 to 0.
  EXPECT_EQ(fbs[1].fb_pkt_count, static_cast<uint8_t>(fbs[0].fb_pkt_count + 1));
  // A late packet of an interval already reported is not reported again.
  arrive(3, 450000us);
  twcc.Tick();
  // Feedback has already covered everything up to 4, so the late 3 leaves nothing to send.
  EXPECT_EQ(out->All<rtcp::TransportLayerCC>().size(), 2u);
}

}  // namespace
}  // namespace tavrin::rtc::interceptor
