/*
 * Tests the roomclient stages one at a time between fake ends: the payload size limit, the NACK
 * queue and the generator that fills it, the buffer pool, the pacer and the two round-trip time
 * stages. Packets are pushed into a queue reader and read through the stage, or written through
 * it, and the results are looked up in a recording writer or a callback's list. Where time
 * matters, it comes from a manual clock that moves only when a test advances it, so waits can be
 * checked to the millisecond.
 */
#include <gtest/gtest.h>

#include "roomclient/interceptor/limit_size_interceptor.h"
#include "roomclient/interceptor/nack_generator.h"
#include "roomclient/interceptor/pacer_interceptor.h"
#include "roomclient/interceptor/packet_pool.h"
#include "roomclient/interceptor/rtt_interceptor.h"
#include "roomclient/interceptor/xr_rtt_interceptor.h"
#include "rtc/rtp/ntp.h"
#include "tests/interceptor/fakes.h"

namespace tavrin::roomclient::interceptor {
namespace {

using namespace std::chrono_literals;
using rtc::rtcp::NackPair;
using testing::MakeRTP;
using testing::QueueRTCPReader;
using testing::QueueRTPReader;
using testing::RecordingRTCPWriter;
using testing::RecordingRTPWriter;
namespace rtcp = rtc::rtcp;
namespace rtp = rtc::rtp;

ri::StreamInfo Stream(uint32_t ssrc, std::vector<ri::RTCPFeedback> fb = {}) {
  ri::StreamInfo info;
  info.ssrc = ssrc;
  info.clock_rate = 90000;
  info.rtcp_feedback = std::move(fb);
  return info;
}

Result<size_t> Write(ri::RTPWriter& w, const rtp::Packet& p) {
  ri::Attributes a;
  return w.Write(p.header, p.payload, a);
}

// ---- LimitSizeInterceptor ----------------------------------------------------------------

TEST(LimitSize, PayloadLimitIs1200Bytes) {
  LimitSizeInterceptorFactory factory;
  auto a = *factory.NewInterceptor("a");
  EXPECT_EQ(a, *factory.NewInterceptor("b"));  // one stateless instance
  auto sink = std::make_shared<RecordingRTPWriter>();
  auto w = a->BindLocalStream(Stream(1), sink);
  struct Case {
    size_t size;
    bool ok;
  };
  for (const Case& c : {Case{0, true}, Case{1200, true}, Case{1201, false}, Case{1500, false}}) {
    auto r = Write(*w, MakeRTP(1, 1, 0, c.size));
    EXPECT_EQ(r.ok(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(),
                "packetization payload size should not greater than 1200 bytes");
      EXPECT_TRUE(r.error().Is(ErrPayloadSizeTooLarge()));
    }
  }
  EXPECT_EQ(sink->written().size(), 2u);
}

// ---- NACK queue --------------------------------------------------------------------------

class NackQueueTest : public ::testing::Test {
 protected:
  // Declared before q_, whose initializer uses it; members are built in order of declaration.
  std::shared_ptr<ri::ManualClock> clock_ = std::make_shared<ri::ManualClock>();
  NackQueue q_{clock_};
};

// Polls once a millisecond and notes when packet 5 is asked for. After the first wait, each
// further one is 1.25 times the one before, starting at the round-trip time. The growth works on
// the uncut value: 70 * 1.25 * 1.25 = 109.375 gives 109, whereas growing the cut 87 would give
// 108.
TEST_F(NackQueueTest, BacksOffAndGivesUpAfterFiveTries) {
  q_.SetRTT(70);
  q_.Push(5);
  std::vector<int> requested_at;
  for (int ms = 0; ms <= 2000; ++ms) {
    if (!q_.Pairs().empty()) requested_at.push_back(ms);
    clock_->Advance(1ms);
  }
  // 20 ms minimum first, then 70, 87 (87.5 cut), 109 (109.375 cut), 136 (136.71 cut) ms apart.
  EXPECT_EQ(requested_at, (std::vector<int>{20, 90, 177, 286, 422}));
  EXPECT_EQ(q_.size(), 0u);
}

// A first value of 1000 is taken as it is and would mean waits of 1000 ms, cut to 400, hence 20,
// 420 and 820. A value of 1 gives waits of about 1 ms, raised to 20.
TEST_F(NackQueueTest, WaitIsCappedAt400AndAtLeast20) {
  struct Case {
    uint32_t rtt;
    std::vector<int> want;
  };
  const Case cases[] = {{1000, {20, 420, 820}}, {1, {20, 40, 60}}};
  for (const auto& c : cases) {
    // A new queue for each case, because a second SetRTT on the same one would be averaged with
    // the first.
    NackQueue queue(clock_);
    queue.SetRTT(c.rtt);
    queue.Push(9);
    std::vector<int> at;
    for (int ms = 0; ms <= 900; ++ms) {
      if (!queue.Pairs().empty()) at.push_back(ms);
      clock_->Advance(1ms);
    }
    at.resize(std::min<size_t>(at.size(), 3));
    EXPECT_EQ(at, c.want) << c.rtt;
  }
}

TEST_F(NackQueueTest, NeverRequestsAfter120Seconds) {
  q_.SetRTT(70);
  q_.Push(1);
  q_.Push(2);
  clock_->Advance(119s);
  EXPECT_EQ(q_.Pairs(), (std::vector<NackPair>{{1, 0x0001}}));
  clock_->Advance(1001ms);
  // The age is now 120.001 s. With a 70 ms round-trip time a second request would long be due, so
  // it is age alone that removes the entries.
  EXPECT_TRUE(q_.Pairs().empty());
  EXPECT_EQ(q_.size(), 0u);
}

TEST_F(NackQueueTest, RoundTripTimeRules) {
  struct Step {
    uint32_t set;
    uint32_t want;
  };
  // The steps share one queue. 100 is the first value and is taken as it is; then 0.75 * 200 +
  // 0.25 * 100 = 175. Zero resets to the default of 70, and 0.75 * 3 + 0.25 * 70 = 19.75 is cut to
  // 19.
  const Step steps[] = {{100, 100}, {200, 175}, {0, 70}, {3, 19}};
  for (const auto& s : steps) {
    q_.SetRTT(s.set);
    EXPECT_EQ(q_.rtt(), s.want) << s.set;
  }
}

TEST_F(NackQueueTest, PacksPairsAndKeepsAtMost100Entries) {
  for (uint16_t s : {1, 2, 17, 18, 40}) q_.Push(s);
  clock_->Advance(20ms);
  // Bit n of the mask stands for packet id + n + 1, so from 1 the bits 0 and 15 mean 2 and 17.
  // Packet 18 is 17 past 1, beyond the mask, and starts a new pair, as does 40, 22 past 18.
  EXPECT_EQ(q_.Pairs(), (std::vector<NackPair>{{1, 0x8001}, {18, 0}, {40, 0}}));

  NackQueue full(clock_);
  for (uint16_t s = 0; s < 105; ++s) full.Push(s);
  EXPECT_EQ(full.size(), 100u);
  clock_->Advance(20ms);
  auto pairs = full.Pairs();
  ASSERT_FALSE(pairs.empty());
  // Pushing 105 entries drops the oldest five, 0 to 4, so the first one left is 5.
  EXPECT_EQ(pairs.front().packet_id, 5);
  full.Remove(50);
  full.Remove(50);  // absent: no effect
  EXPECT_EQ(full.size(), 99u);
}

// ---- NackGeneratorInterceptor ------------------------------------------------------------

class NackGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gen_ = std::static_pointer_cast<NackGeneratorInterceptor>(*factory_.NewInterceptor("pc"));
    gen_->BindRTCPWriter(out_);
    reader_ = gen_->BindRemoteStream(Stream(77, {{"nack", ""}, {"nack", "pli"}}), src_);
  }
  // Sends one packet through the stage. NACKs that are due go out during such a read, so after
  // advancing the clock a test lets another packet arrive to see them. It returns void because the
  // ASSERT macros need that.
  void Arrive(uint16_t seq) {
    src_->Push(MakeRTP(77, seq));
    std::vector<uint8_t> buf(1500);
    ri::Attributes a;
    auto n = reader_->Read(buf, a);
    ASSERT_TRUE(n.ok());
    rtp::Packet p;
    ASSERT_FALSE(p.Unmarshal(std::span<const uint8_t>(buf).first(*n)));
    EXPECT_EQ(p.header.sequence_number, seq);  // the packet reaches the caller
  }
  std::vector<rtcp::TransportLayerNack> Nacks() { return out_->All<rtcp::TransportLayerNack>(); }

  std::shared_ptr<ri::ManualClock> clock_ = std::make_shared<ri::ManualClock>();
  NackGeneratorInterceptorFactory factory_{clock_};
  std::shared_ptr<NackGeneratorInterceptor> gen_;
  std::shared_ptr<RecordingRTCPWriter> out_ = std::make_shared<RecordingRTCPWriter>();
  std::shared_ptr<QueueRTPReader> src_ = std::make_shared<QueueRTPReader>();
  ri::RTPReaderPtr reader_;
};

TEST_F(NackGeneratorTest, OnlyPlainNackFeedbackGetsAQueue) {
  struct Case {
    std::vector<ri::RTCPFeedback> fb;
    bool queued;
  };
  const Case cases[] = {
      {{{"nack", "pli"}}, false},
      {{{"ccm", "fir"}, {"goog-remb", ""}}, false},
      {{}, false},
      {{{"transport-cc", ""}, {"nack", ""}}, true},
  };
  uint32_t ssrc = 1000;
  for (const auto& c : cases) {
    auto inner = std::make_shared<QueueRTPReader>();
    auto r = gen_->BindRemoteStream(Stream(++ssrc, c.fb), inner);
    // Without plain nack feedback the stage returns the inner reader itself, so the stream gets no
    // extra step. Feedback with a parameter, such as nack pli, does not count as plain.
    EXPECT_EQ(r != inner, c.queued) << ssrc;
    EXPECT_EQ(gen_->QueueFor(ssrc) != nullptr, c.queued) << ssrc;
    if (c.queued) {
      EXPECT_EQ(gen_->QueueFor(ssrc)->rtt(), 70u);
    }
  }
}

TEST_F(NackGeneratorTest, LateArrivalRemovesAndNackFollowsAfter20ms) {
  // Packet 14 shows 12 and 13 missing. 12 comes 5 ms later and leaves the queue; at 19 ms packet
  // 15 triggers nothing, and at 20 ms packet 16 brings the NACK for 13 alone.
  Arrive(10);
  Arrive(11);
  Arrive(14);
  EXPECT_EQ(gen_->QueueFor(77)->size(), 2u);  // 12, 13
  clock_->Advance(5ms);
  Arrive(12);
  EXPECT_EQ(gen_->QueueFor(77)->size(), 1u);
  EXPECT_TRUE(Nacks().empty());
  clock_->Advance(14ms);  // 19 ms after 14
  Arrive(15);
  EXPECT_TRUE(Nacks().empty());
  clock_->Advance(1ms);
  Arrive(16);
  auto nacks = Nacks();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].sender_ssrc, 77u);
  EXPECT_EQ(nacks[0].media_ssrc, 77u);
  EXPECT_EQ(nacks[0].nacks, (std::vector<NackPair>{{13, 0}}));
}

TEST_F(NackGeneratorTest, GapAcrossTheWrap) {
  Arrive(65534);
  Arrive(1);
  clock_->Advance(20ms);
  Arrive(2);
  auto nacks = Nacks();
  ASSERT_EQ(nacks.size(), 1u);
  // From 65534 to 1 the packets 65535 and 0 are missing; bit 0 after 65535 means 65535 + 1, which
  // wraps to 0.
  EXPECT_EQ(nacks[0].nacks, (std::vector<NackPair>{{65535, 0x0001}}));
}

TEST_F(NackGeneratorTest, JumpOf32768OrMoreIsOld) {
  Arrive(100);
  // Half the number range counts as backwards, so 32868 queues nothing and leaves 100 as the
  // newest packet.
  Arrive(static_cast<uint16_t>(100 + 32768));
  EXPECT_EQ(gen_->QueueFor(77)->size(), 0u);
  Arrive(102);  // still measured from 100
  EXPECT_EQ(gen_->QueueFor(77)->size(), 1u);
  Arrive(static_cast<uint16_t>(102 + 32767));  // the largest forward step
  // This step skips 32766 packets, but the queue keeps no more than 100.
  EXPECT_EQ(gen_->QueueFor(77)->size(), 100u);
}

TEST_F(NackGeneratorTest, SetRTTReachesEveryQueueAndUnbindRemoves) {
  auto other = std::static_pointer_cast<NackGeneratorInterceptor>(*factory_.NewInterceptor("b"));
  other->BindRemoteStream(Stream(5, {{"nack", ""}}), src_);
  factory_.SetRTT(200);
  EXPECT_EQ(gen_->QueueFor(77)->rtt(), 167u);  // 0.75 * 200 + 0.25 * 70, cut
  EXPECT_EQ(other->QueueFor(5)->rtt(), 167u);
  // The stream is found by ssrc alone: this info lacks the nack feedback it was bound with.
  gen_->UnbindRemoteStream(Stream(77));
  EXPECT_EQ(gen_->QueueFor(77), nullptr);
  other->SetRTT(0);
  EXPECT_EQ(other->QueueFor(5)->rtt(), 70u);
}

// ---- PacketPool --------------------------------------------------------------------------

TEST(PacketPool, PicksAFittingPoolOrAFreshBuffer) {
  PacketPool pool({500, 1500});
  struct Case {
    size_t want, pool_size, buffer;
  };
  // The smallest pool that fits is chosen, so 501 goes to the 1500 pool. Beyond the largest, the
  // lease has no pool and its buffer has exactly the wanted size.
  const Case cases[] = {
      {100, 500, 500}, {500, 500, 500}, {501, 1500, 1500}, {1500, 1500, 1500}, {1501, 0, 1501}};
  for (const auto& c : cases) {
    auto lease = pool.Get(c.want);
    EXPECT_EQ(lease.buffer.size(), c.buffer) << c.want;
    EXPECT_EQ(lease.pool ? lease.pool->size() : 0, c.pool_size) << c.want;
  }
  auto lease = pool.Get(10);
  const uint8_t* data = lease.buffer.data();
  // Moving a vector keeps its storage, so finding the same data address in the next lease proves
  // that the buffer came back.
  lease.pool->Put(std::move(lease.buffer));
  EXPECT_EQ(pool.Get(10).buffer.data(), data);  // reused
  BufferPool p(8);
  p.Put(std::vector<uint8_t>(9));  // wrong size: dropped
  EXPECT_EQ(p.free_count(), 0u);
}

// ---- PacerInterceptor --------------------------------------------------------------------

class FakePacer final : public Pacer {
 public:
  // Only stores the packet, so a test sees what was queued before anything is sent and calls the
  // write function itself.
  void Enqueue(PacerPacket p) override { queue.push_back(std::move(p)); }
  void SetBitrate(int64_t) override {}
  void SetInterval(std::chrono::nanoseconds) override {}
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  std::vector<PacerPacket> queue;
  int starts = 0;
  int stops = 0;
};

class FakePacerFactory final : public PacerFactory {
 public:
  Result<std::shared_ptr<Pacer>> NewPacer() override {
    if (fail) return Error("no pacer");
    // Hands out the same FakePacer each time, so the test can look into the one the interceptor
    // uses.
    return std::shared_ptr<Pacer>(pacer);
  }
  std::shared_ptr<FakePacer> pacer = std::make_shared<FakePacer>();
  bool fail = false;
};

TEST(Pacer, NewPacketsArePacedAndRetransmissionsBypass) {
  auto pf = std::make_shared<FakePacerFactory>();
  PacerInterceptorFactory factory(pf, std::make_shared<PacketPool>(std::vector<size_t>{500, 1500}));
  auto pacer = *factory.NewInterceptor("pc");
  pacer->BindRTCPWriter(std::make_shared<RecordingRTCPWriter>());
  EXPECT_EQ(pf->pacer->starts, 1);
  auto sink = std::make_shared<RecordingRTPWriter>();
  auto w = pacer->BindLocalStream(Stream(3), sink);

  struct Step {
    uint16_t seq;
    size_t payload;
    bool paced;
    size_t pool;  // 0: no pool
  };
  // Each packet is compared with the newest sequence number so far: forward steps up to and
  // including 32768 are paced, while repeats and older numbers go straight to the sink. The NACK
  // generator differs here and treats a step of 32768 as old.
  const Step steps[] = {
      {100, 120, true, 500},         // first packet
      {101, 600, true, 1500},        //
      {101, 10, false, 0},           // repeated
      {90, 10, false, 0},            // older: a retransmission
      {102, 1600, true, 0},          // too big for any pool
      {102 + 32768, 10, true, 500},  // ahead by exactly 32768 still counts as new
  };
  size_t paced = 0;
  for (const auto& s : steps) {
    auto p = MakeRTP(3, s.seq, 0, s.payload);
    auto r = Write(*w, p);
    ASSERT_TRUE(r.ok()) << s.seq;
    // The result is the 12-byte header plus the payload in both cases, although a paced packet has
    // not been sent yet.
    EXPECT_EQ(*r, 12 + s.payload) << s.seq;
    if (s.paced) {
      ASSERT_EQ(pf->pacer->queue.size(), ++paced) << s.seq;
      const auto& q = pf->pacer->queue.back();
      EXPECT_EQ(q.header.sequence_number, s.seq);
      EXPECT_EQ(std::vector<uint8_t>(q.payload().begin(), q.payload().end()), p.payload);
      EXPECT_EQ(q.pool ? q.pool->size() : 0, s.pool) << s.seq;
      EXPECT_EQ(q.abs_send_time_ext_id, 0);
      EXPECT_EQ(q.transport_cc_ext_id, 0);
    } else {
      ASSERT_FALSE(sink->written().empty());
      EXPECT_EQ(sink->written().back().header.sequence_number, s.seq);
    }
  }
  // Just the two that bypassed the pacer, the repeated 101 and 90; the four paced ones still wait
  // in the queue.
  EXPECT_EQ(sink->written().size(), 2u);
  // The pacer sends through the packet's write function to the next writer.
  auto& first = pf->pacer->queue.front();
  ASSERT_TRUE(first.write(first.header, first.payload()).ok());
  EXPECT_EQ(sink->written().back().header.sequence_number, 100);
  EXPECT_EQ(sink->written().back().payload.size(), 120u);
  EXPECT_FALSE(pacer->Close());
  EXPECT_EQ(pf->pacer->stops, 1);

  pf->fail = true;
  auto failed = factory.NewInterceptor("pc2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no pacer");
}

// ---- RTTInterceptor ----------------------------------------------------------------------

TEST(RTT, MeasuresFromTheFirstBlockOfTheFirstReceiverReport) {
  auto clock = std::make_shared<ri::ManualClock>();
  std::vector<uint32_t> got;
  RTTInterceptorFactory factory([&](uint32_t ms) { got.push_back(ms); }, clock);
  auto rtt = *factory.NewInterceptor("pc");
  auto in = std::make_shared<QueueRTCPReader>();
  auto reader = rtt->BindRTCPReader(in);
  // Compact NTP time, in units of 1/65536 s. The clock never advances in this test, so offsets
  // from now hold for every case.
  const uint32_t now = rtp::NtpMiddle32(rtp::ToNtpTime(clock->Now()));
  auto rr = [](uint32_t lsr, uint32_t dlsr) {
    return rtcp::ReceiverReport{1, {rtcp::ReceptionReport{9, 0, 0, 0, 0, lsr, dlsr}}, {}};
  };
  struct Case {
    const char* name;
    std::vector<rtcp::Packet> pkts;
    std::vector<uint32_t> want;
  };
  // The result is now - lsr - dlsr. In the second case 0x8000 / 65536 s = 500 ms remain; a single
  // unit, about 0.015 ms, rounds up to 1. Zero or negative differences and an lsr of 0 report
  // nothing. In the last case the first report with a block gives 0x10000, or 1000 ms, and the 2 s
  // one behind it is ignored.
  const Case cases[] = {
      {"lsr 0", {rr(0, 0)}, {}},
      {"0.5 s", {rr(now - 0x8000 - 0x1000, 0x1000)}, {500}},
      {"rounds up", {rr(now - 1, 0)}, {1}},
      {"from the future", {rr(now + 0x10000, 0)}, {}},
      {"exactly zero", {rr(now, 0)}, {}},
      {"empty report skipped, only the first used",
       {rtcp::PictureLossIndication{1, 2}, rtcp::ReceiverReport{1, {}, {}}, rr(now - 0x10000, 0),
        rr(now - 0x20000, 0)},
       {1000}},
  };
  for (const auto& c : cases) {
    got.clear();
    in->Push(c.pkts);
    std::vector<uint8_t> buf(1500);
    ri::Attributes a;
    auto n = reader->Read(buf, a);
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_EQ(*n, rtcp::Marshal(c.pkts)->size()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Unparseable RTCP is an error of the read.
  auto bad = std::make_shared<testing::QueueRTPReader>();
  auto bad_reader = rtt->BindRTCPReader(
      ri::MakeRTCPReader([](std::span<uint8_t> b, ri::Attributes&) -> Result<size_t> {
        // The top two bits of the first RTCP byte hold the version, which must be 2; here they are
        // 0.
        b[0] = 0x00;
        return size_t{4};
      }));
  std::vector<uint8_t> buf(8);
  ri::Attributes a;
  EXPECT_FALSE(bad_reader->Read(buf, a).ok());
}

// ---- XR round-trip stage -----------------------------------------------------------------

// Without a ticker of its own the stage ticks on what the connection lends; one given its own
// keeps it.
TEST(XRRTT, TicksOnTheConnectionsTickersUnlessGivenItsOwn) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own ticker" : "connection's ticker");
    int own_started = 0, lent_started = 0;
    // Wraps a manual ticker factory and counts how often a ticker is started. n is held by
    // reference, so the counters must outlive the factories that use them.
    auto counting = [](int& n) -> ri::TickerFactory {
      return [&n, manual = ri::ManualTickerFactory()](std::chrono::nanoseconds interval,
                                                      std::function<void()> tick) {
        ++n;
        return manual(interval, std::move(tick));
      };
    };
    // An empty TickerFactory means that the stage has none of its own.
    XRRTTInterceptorFactory factory([](uint32_t) {}, ri::SystemClock(),
                                    own ? counting(own_started) : ri::TickerFactory());
    ri::ConnectionContext context;
    context.ticker = counting(lent_started);
    auto made = factory.NewInterceptorFor("pc", context);
    ASSERT_TRUE(made.ok());
    auto xr = std::static_pointer_cast<XRRTTInterceptor>(*made);
    xr->BindRTCPWriter(std::make_shared<RecordingRTCPWriter>());
    xr->BindRemoteStream(Stream(70), nullptr);
    EXPECT_EQ(own_started, own ? 1 : 0);
    EXPECT_EQ(lent_started, own ? 0 : 1);
    EXPECT_FALSE(xr->Close());
  }
}

TEST(XRRTT, ReferenceTimeReportsAnswersAndMeasurements) {
  auto clock = std::make_shared<ri::ManualClock>();
  std::vector<uint32_t> rtts;
  XRRTTInterceptorFactory factory([&](uint32_t ms) { rtts.push_back(ms); }, clock,
                                  ri::ManualTickerFactory());
  auto xr = std::static_pointer_cast<XRRTTInterceptor>(*factory.NewInterceptor("pc"));
  auto out = std::make_shared<RecordingRTCPWriter>();
  xr->Tick();  // nothing bound yet
  EXPECT_TRUE(out->writes().empty());
  xr->BindRTCPWriter(out);
  for (uint32_t s : {1, 2, 3}) xr->BindLocalStream(Stream(s), nullptr);
  xr->UnbindLocalStream(Stream(1));  // the last entry moves into its place: [3, 2]
  xr->Tick();                        // no remote stream yet
  EXPECT_TRUE(out->writes().empty());
  xr->BindRemoteStream(Stream(70), nullptr);
  xr->BindRemoteStream(Stream(71), nullptr);
  xr->Tick();
  auto sent = out->All<rtcp::ExtendedReport>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sender_ssrc, 70u);
  EXPECT_EQ(sent[0].reports, std::vector<rtcp::ReportBlock>{
                                 rtcp::ReceiverReferenceTimeBlock{rtp::ToNtpTime(clock->Now())}});

  // A peer's reference time is answered for each local stream, in one write.
  auto in = std::make_shared<QueueRTCPReader>();
  auto reader = xr->BindRTCPReader(in);
  const uint64_t peer_ntp = 0x1122334455667788ULL;
  in->Push({rtcp::ExtendedReport{99, {rtcp::ReceiverReferenceTimeBlock{peer_ntp}}}});
  std::vector<uint8_t> buf(1500);
  ri::Attributes a;
  ASSERT_TRUE(reader->Read(buf, a).ok());
  auto writes = out->writes();
  // The first write is the report from Tick, sent once in the name of the first remote stream; the
  // second holds both answers, for 3 and then 2.
  ASSERT_EQ(writes.size(), 2u);
  ASSERT_EQ(writes[1].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& ans = std::get<rtcp::ExtendedReport>(writes[1][i]);
    EXPECT_EQ(ans.sender_ssrc, i == 0 ? 3u : 2u);
    // The answer echoes the middle 32 bits of the peer's time: 0x1122334455667788 becomes
    // 0x33445566. The delay is 0 because the clock has not moved since the report came in.
    const std::vector<rtcp::ReportBlock> want = {
        rtcp::DlrrBlock{{rtcp::DlrrReport{99, 0x33445566, 0}}}};
    EXPECT_EQ(ans.reports, want);
  }

  // DLRR from the peer gives the round-trip time.
  const uint32_t now = rtp::NtpMiddle32(rtp::ToNtpTime(clock->Now()));
  // The empty block is skipped. The first report leaves 0x4000 / 65536 s = 250 ms once its delay
  // of 0x100 is taken off; the second, worth 1 s, is not reported.
  in->Push({rtcp::ExtendedReport{
      99,
      {rtcp::DlrrBlock{}, rtcp::DlrrBlock{{rtcp::DlrrReport{3, now - 0x4000 - 0x100, 0x100},
                                           rtcp::DlrrReport{2, now - 0x10000, 0}}}}}});
  {
    ri::Attributes fresh;
    ASSERT_TRUE(reader->Read(buf, fresh).ok());
  }
  EXPECT_EQ(rtts, std::vector<uint32_t>{250});
  // An echo of no reference time (LRR 0) is not a measurement.
  in->Push({rtcp::ExtendedReport{99, {rtcp::DlrrBlock{{rtcp::DlrrReport{3, 0, 0}}}}}});
  {
    ri::Attributes fresh;
    ASSERT_TRUE(reader->Read(buf, fresh).ok());
  }
  EXPECT_EQ(rtts.size(), 1u);

  xr->UnbindRemoteStream(Stream(70));
  xr->Tick();
  // With 70 gone, the remaining stream 71 becomes the sender of the reports.
  EXPECT_EQ(out->All<rtcp::ExtendedReport>().back().sender_ssrc, 71u);
  EXPECT_FALSE(xr->Close());
  EXPECT_FALSE(xr->Close());
}

}  // namespace
}  // namespace tavrin::roomclient::interceptor
