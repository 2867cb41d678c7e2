// The local track against a fake binding context that records written packets and feeds RTCP.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "roomclient/track/local_track.h"
#include "rtc/rtp/rtcp.h"

namespace tavrin::roomclient {
namespace {

namespace rtp = rtc::rtp;
namespace rtcp = rtc::rtcp;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// Fakes

class FakeWriter : public rtc::TrackLocalWriter {
 public:
  // The payload span only borrows the caller's bytes, so it is copied into the stored packet. A
  // preset failure returns before that, so Count() covers successful writes alone.
  Result<size_t> WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    if (fail_) return *fail_;
    packets_.push_back(rtp::Packet{header, {payload.begin(), payload.end()}, 0});
    cv_.notify_all();
    return header.MarshalSize() + payload.size();
  }
  std::vector<rtp::Packet> Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return packets_.size();
  }
  void Fail(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<rtp::Packet> packets_;
  std::optional<Error> fail_;
};

class FakeRtcp : public rtc::RtcpReader {
 public:
  // Blocks until something was pushed or the reader was closed. Packets queued before Close() are
  // still handed out, and the error comes once the queue is empty. A packet longer than buf is cut
  // to its size and the rest is lost.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return Error("io: read/write on closed pipe");
    auto bytes = std::move(queue_.front());
    queue_.pop_front();
    const size_t n = std::min(bytes.size(), buf.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    return n;
  }
  void Push(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
};

class FakeTransceiver : public rtc::TrackTransceiver {
 public:
  explicit FakeTransceiver(std::string mid) : mid_(std::move(mid)) {}
  std::string Mid() const override { return mid_; }

 private:
  std::string mid_;
};

struct Binding {
  rtc::TrackLocalContext ctx;
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<FakeRtcp> rtcp = std::make_shared<FakeRtcp>();
};

constexpr uint8_t kAudioLevelExt = 1;
constexpr uint8_t kMidExt = 3;
constexpr uint8_t kRidExt = 4;

rtc::RtpCodecCapability Opus() {
  return {"audio/opus", 48000, 2, "", {}};
}

// The default codec has format parameters that Opus() lacks, so a track made from Opus() binds to
// it through the MIME type alone and sends with payload type 111.
std::unique_ptr<Binding> MakeBinding(std::string id, uint32_t ssrc,
                                     std::vector<rtc::RtpCodecParameters> codecs = {
                                         {{"audio/opus", 48000, 2, "minptime=10", {}}, 111}}) {
  auto b = std::make_unique<Binding>();
  b->ctx.id = std::move(id);
  b->ctx.codecs = std::move(codecs);
  b->ctx.header_extensions = {{std::string(rtc::kAudioLevelUri), kAudioLevelExt},
                              {std::string(rtc::kSdesMidUri), kMidExt},
                              {std::string(rtc::kSdesRtpStreamIdUri), kRidExt},
                              {std::string(rtc::kTransportWideCCUri), 5}};
  b->ctx.ssrc = ssrc;
  b->ctx.rtcp_reader = b->rtcp;
  b->ctx.write_stream = b->writer;
  return b;
}

// Unbinds the way the stack does: the sender's RTCP reader closes with it.
void StackUnbind(LocalTrack& track, Binding& b) {
  EXPECT_TRUE(track.Unbind(b.ctx).ok());
  // The track reads RTCP on a task of its own, and a Read() without input ends only through
  // Close(). If this were left out, joining that task would block.
  b.rtcp->Close();
}

// At the 48000 Hz clock of Opus(), the default 20 ms amount to 48000 * 0.020 = 960 timestamp
// ticks, the step that the timing checks build on.
MediaSample Sample(size_t bytes = 100, milliseconds dur = milliseconds(20)) {
  MediaSample s;
  s.data.assign(bytes, 0xAB);
  s.duration = dur;
  return s;
}

// Two SSRCs meet here: 99 is the reporter's own, while media_ssrc names the source being reported
// on. The second is the one a track compares with its binding's SSRC.
std::vector<uint8_t> ReceiverReport(uint32_t media_ssrc) {
  rtcp::ReceiverReport rr;
  rr.ssrc = 99;
  rtcp::ReceptionReport report;
  report.ssrc = media_ssrc;
  rr.reports.push_back(report);
  std::vector<rtcp::Packet> packets{rr};
  auto bytes = rtcp::Marshal(packets);
  EXPECT_TRUE(bytes.ok());
  return *bytes;
}

class LocalTrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = NewLocalSampleTrack(Opus());
    ASSERT_TRUE(t.ok()) << t.error().message();
    track_ = *t;
    b_ = MakeBinding("b1", 0x1234);
  }
  void TearDown() override {
    // b_ has to be the binding in use at this point, so a test that binds another one either
    // stores it in b_ or unbinds it itself.
    if (track_->IsBound()) StackUnbind(*track_, *b_);
    b_->rtcp->Close();
  }
  void Bind() {
    auto codec = track_->Bind(b_->ctx);
    ASSERT_TRUE(codec.ok()) << codec.error().message();
  }

  std::shared_ptr<LocalTrack> track_;
  std::unique_ptr<Binding> b_;
};

// ---------------------------------------------------------------------------------------------
// Sample writing

TEST_F(LocalTrackTest, DroppedBeforeBindThenTenConsecutivePackets) {
  EXPECT_EQ(track_->ID().substr(0, 3), "TR_");
  EXPECT_EQ(track_->StreamID().substr(0, 3), "ST_");
  EXPECT_EQ(track_->ID().size(), 15u);
  EXPECT_EQ(track_->Kind(), rtc::MediaKind::kAudio);

  // Succeeds although nothing is bound. The sample is dropped rather than queued, as the writer is
  // still empty after the bind.
  EXPECT_TRUE(track_->WriteSample(Sample()).ok());
  Bind();
  EXPECT_EQ(b_->writer->Count(), 0u);
  EXPECT_EQ(track_->SSRC(), 0x1234u);

  for (int i = 0; i < 10; ++i) {
    // Sizes run from 50 to 59 bytes, so the payload check below would notice packets that were
    // swapped or lost.
    auto s = Sample(50 + i);
    ASSERT_TRUE(track_->WriteSample(s).ok());
  }
  auto packets = b_->writer->Packets();
  ASSERT_EQ(packets.size(), 10u);
  EXPECT_GE(packets[0].header.sequence_number, 1);
  EXPECT_LE(packets[0].header.sequence_number, 32767);
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    EXPECT_EQ(p.header.version, 2);
    EXPECT_TRUE(p.header.marker);
    EXPECT_EQ(p.header.ssrc, 0x1234u);
    EXPECT_EQ(p.header.payload_type, 111);
    EXPECT_FALSE(p.header.extension);
    EXPECT_EQ(p.payload, std::vector<uint8_t>(50 + i, 0xAB));
    if (i > 0) {
      // Subtracting two uint16_t values gives an int; the cast brings the result back to 16 bits,
      // so a step from 65535 to 0 also counts as 1.
      EXPECT_EQ(
          static_cast<uint16_t>(p.header.sequence_number - packets[i - 1].header.sequence_number),
          1);
      EXPECT_EQ(p.header.timestamp - packets[i - 1].header.timestamp, 960u);
    }
  }
}

// One step of a timeline case: the sample, what WriteSample must return, and how the packet it
// sends (if any) relates to the last packet sent before it.
struct Step {
  // The defaults describe the plain case, one 20 ms sample that becomes one packet with the next
  // number and 960 more ticks. A step then names only what differs.
  int64_t duration_ms = 20;
  uint16_t prev_dropped = 0;
  std::optional<int64_t> packet_ts;  // offset from kBase; absent: none
  std::optional<int64_t> wall_ms;    // offset from kT0; absent: none
  size_t bytes = 100;
  size_t packets = 1;    // packets the sample becomes
  std::string want_err;  // "" = success
  bool sends = true;
  uint16_t seq_delta = 1;
  uint32_t ts_delta = 960;

  // The comma operator assigns first and then yields *this, which lets the setters be chained on a
  // temporary.
  Step& Duration(int64_t ms) { return duration_ms = ms, *this; }
  Step& Dropped(uint16_t n) { return prev_dropped = n, *this; }
  Step& PacketTs(int64_t offset) { return packet_ts = offset, *this; }
  Step& Wall(int64_t ms) { return wall_ms = ms, *this; }
  Step& Bytes(size_t n) { return bytes = n, *this; }
  Step& Fails(std::string err) { return want_err = std::move(err), sends = false, *this; }
  Step& Silent() { return sends = false, *this; }
  Step& Seq(uint16_t d) { return seq_delta = d, *this; }
  Step& Ts(uint32_t d) { return ts_delta = d, *this; }
};

// High enough for a packet timestamp 960 ticks earlier, 99040, to lie behind it without wrapping
// below zero.
constexpr uint32_t kBase = 100000;
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

struct TimelineCase {
  std::string name;
  std::vector<Step> steps;
};

// Two rows need care. A packet carries the running timestamp from before its own duration is
// added: a zero-duration sample goes out 960 after the start, and the next one has the same value,
// a delta of 0. Packet timestamps wrap at 32 bits, so ahead and behind are told apart by half the
// range: 2^31 still counts as ahead, while -960 counts as behind.
TEST_F(LocalTrackTest, TimelineRules) {
  const Step start = Step().PacketTs(0);
  const Step start_wall = Step().Wall(0);
  const Step next{};
  const std::string out_of_order = "out-of-order sample";
  const std::string invalid = "invalid duration sample";
  // After the start packet the running timestamp is 960 ticks ahead of it. Two dropped packets add
  // 2 * 960, so the next one is 2880 later with its number 3 higher. A packet timestamp 2880 ahead
  // gives the same ticks, but the number rises by 1. For the wall clock, 100 ms have passed where
  // 20 were expected; the extra 80 ms are 3840 ticks, and 3840 + 960 makes 4800. A plain step
  // after a refused one expects the usual deltas, which shows that the failure left the state
  // alone.
  const TimelineCase cases[] = {
      {"consecutive", {start, next, next}},
      {"two dropped packets skip two numbers and 1920 ticks",
       {start, Step().Dropped(2).Seq(3).Ts(3 * 960), next}},
      {"packet timestamp 3x960 ahead skips 1920 extra ticks",
       {start, Step().PacketTs(3 * 960).Ts(3 * 960), next}},
      {"packet timestamp exactly 2^31 ahead is accepted",
       {start, Step().PacketTs(int64_t{1} << 31).Ts(1u << 31), next}},
      {"packet timestamp behind fails and changes nothing",
       {start, Step().PacketTs(-960).Fails(out_of_order), next}},
      {"wall clock earlier fails",
       {start_wall, Step().Wall(-1).Fails(out_of_order), Step().Wall(20)}},
      {"100 ms wall gap skips 80 ms of ticks",
       {start_wall, Step().Wall(100).Ts(4800), Step().Wall(120)}},
      {"negative duration first fails", {Step().Duration(-20).Fails(invalid), start, next}},
      {"negative duration later fails",
       {start, Step().Duration(-20).Fails(invalid),
        Step().Duration(-20).PacketTs(960).Fails(invalid), next}},
      {"empty data sends nothing and keeps the running timestamp",
       {start, Step().Bytes(0).Silent(), next}},
      {"zero duration shares the next sample's timestamp",
       {start, Step().Duration(0), Step().Ts(0), next}},
      {"65535 dropped packets are rejected",
       {start,
        Step().Dropped(65535).Fails(
            "invalid sample: 65535 dropped packets cannot be accounted for"),
        next}},
      {"an opus sample is one packet whatever its size", {start, Step().Bytes(3000)}},
  };
  uint32_t bind_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewLocalTrack(Opus());
    ASSERT_TRUE(t.ok());
    auto b = MakeBinding("case" + std::to_string(++bind_no), 7);
    ASSERT_TRUE((*t)->Bind(b->ctx).ok());
    // Holds the last packet that was really sent. Steps that fail or stay silent skip the update,
    // so the next deltas are measured across them.
    std::optional<rtp::Packet> last;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      MediaSample sample = Sample(s.bytes, milliseconds(s.duration_ms));
      sample.prev_dropped_packets = s.prev_dropped;
      // The sum is made in 64 bits because offsets can be negative, then cut to the 32 bits of an
      // RTP timestamp.
      if (s.packet_ts) sample.packet_timestamp = static_cast<uint32_t>(kBase + *s.packet_ts);
      if (s.wall_ms) sample.timestamp = kT0 + milliseconds(*s.wall_ms);
      const size_t before = b->writer->Count();
      Error err = (*t)->WriteSample(sample);
      EXPECT_EQ(err.message(), s.want_err);
      auto packets = b->writer->Packets();
      std::vector<rtp::Packet> sent(packets.begin() + before, packets.end());
      if (!s.sends) {
        EXPECT_TRUE(sent.empty());
        continue;
      }
      ASSERT_EQ(sent.size(), s.packets);
      EXPECT_TRUE(sent[0].header.marker);
      EXPECT_EQ(sent[0].payload.size(), s.bytes);
      if (last) {
        EXPECT_EQ(
            static_cast<uint16_t>(sent[0].header.sequence_number - last->header.sequence_number),
            s.seq_delta);
        EXPECT_EQ(sent[0].header.timestamp - last->header.timestamp, s.ts_delta);
      }
      last = sent.back();
    }
    StackUnbind(**t, *b);
  }
}

// The sample before gets number n, the three suppressed ones use up n+1 to n+3, and the next is
// n+4 with 4 * 960 = 3840 more ticks. A receiver therefore sees the gap as lost packets.
TEST_F(LocalTrackTest, DisconnectedConsumesNumbersButSendsNothing) {
  Bind();
  ASSERT_TRUE(track_->WriteSample(Sample()).ok());
  track_->SetDisconnected(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(track_->WriteSample(Sample()).ok());
  EXPECT_EQ(b_->writer->Count(), 1u);
  track_->SetDisconnected(false);
  ASSERT_TRUE(track_->WriteSample(Sample()).ok());
  auto p = b_->writer->Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(static_cast<uint16_t>(p[1].header.sequence_number - p[0].header.sequence_number), 4);
  EXPECT_EQ(p[1].header.timestamp - p[0].header.timestamp, 4 * 960u);
}

TEST_F(LocalTrackTest, AudioLevelExtension) {
  Bind();
  struct Case {
    std::optional<uint8_t> level;
    std::string want_err;
  };
  // A level has to fit in 7 bits: 127 passes, while 128 and 255 are refused and nothing is
  // written. Level 0 differs from no level: the first is sent as an extension, the second leaves
  // the extension out.
  for (const Case& c : {Case{0, ""}, Case{127, ""}, Case{128, "audio level overflow"},
                        Case{255, "audio level overflow"}, Case{std::nullopt, ""}}) {
    const size_t before = b_->writer->Count();
    Error err = track_->WriteSample(Sample(), SampleWriteOptions{c.level});
    EXPECT_EQ(err.message(), c.want_err);
    auto packets = b_->writer->Packets();
    if (!c.want_err.empty()) {
      EXPECT_EQ(packets.size(), before);
      continue;
    }
    ASSERT_EQ(packets.size(), before + 1);
    auto ext = packets.back().header.GetExtension(kAudioLevelExt);
    if (!c.level) {
      EXPECT_FALSE(ext.has_value());
      continue;
    }
    ASSERT_TRUE(ext.has_value());
    EXPECT_EQ(std::vector<uint8_t>(ext->begin(), ext->end()), std::vector<uint8_t>{*c.level});
  }
}

TEST_F(LocalTrackTest, WriteErrorsAreReturnedAndFanOutUsesEachBindingsIds) {
  // The codec name differs in case and the payload type is 109 instead of 111, so the two packets
  // can be told apart by their headers although the payload is the same.
  auto second = MakeBinding("b2", 0x5678, {{{"audio/OPUS", 48000, 2, "", {}}, 109}});
  Bind();
  ASSERT_TRUE(track_->Bind(second->ctx).ok());
  ASSERT_TRUE(track_->WriteSample(Sample()).ok());
  auto a = b_->writer->Packets();
  auto b = second->writer->Packets();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].header.ssrc, 0x1234u);
  EXPECT_EQ(a[0].header.payload_type, 111);
  EXPECT_EQ(b[0].header.ssrc, 0x5678u);
  EXPECT_EQ(b[0].header.payload_type, 109);
  // One sequencer numbers the packets for both bindings; ssrc and payload type are filled in per
  // binding.
  EXPECT_EQ(a[0].header.sequence_number, b[0].header.sequence_number);
  EXPECT_EQ(a[0].payload, b[0].payload);

  second->writer->Fail(Error("srtp: closed"));
  Error err = track_->WriteSample(Sample());
  EXPECT_EQ(err.message(), "srtp: closed");
  EXPECT_EQ(b_->writer->Count(), 2u);  // the healthy binding still got it
  StackUnbind(*track_, *second);
}

// ---------------------------------------------------------------------------------------------
// Binding

TEST(LocalTrackBindTest, CodecMatchingAndRebind) {
  auto t = NewLocalTrack({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
  ASSERT_TRUE(t.ok());
  auto& track = **t;
  std::atomic<int> binds{0}, unbinds{0};
  // The test doesn't count on the callbacks having run when Bind() or Unbind() returns; it waits
  // for the second firing of each further down.
  Signal bound_twice, unbound_twice;
  track.OnBind([&] {
    if (++binds == 2) bound_twice.Fire();
  });
  track.OnUnbind([&] {
    if (++unbinds == 2) unbound_twice.Fire();
  });

  // Format parameters match regardless of order and spacing; that codec wins over the first.
  auto first = MakeBinding("b1", 1,
                           {{{"audio/opus", 48000, 2, "stereo=1", {}}, 100},
                            {{"audio/opus", 48000, 2, "useinbandfec=1; minptime=10", {}}, 111}});
  auto codec = track.Bind(first->ctx);
  ASSERT_TRUE(codec.ok());
  EXPECT_EQ(codec->payload_type, 111);
  EXPECT_TRUE(track.IsBound());
  ASSERT_TRUE(track.WriteSample(Sample()).ok());
  StackUnbind(track, *first);
  EXPECT_FALSE(track.IsBound());

  // Unbound after a bind: packets are made but reach no binding, with success.
  ASSERT_TRUE(track.WriteSample(Sample()).ok());

  // No format match: the first codec of the same MIME type.
  auto second = MakeBinding(
      "b2", 2, {{{"audio/PCMU", 8000, 1, "", {}}, 0}, {{"audio/OPUS", 48000, 2, "x=1", {}}, 109}});
  // PCMU is passed over, and audio/OPUS matches although its case and parameters differ, which
  // gives payload type 109.
  codec = track.Bind(second->ctx);
  ASSERT_TRUE(codec.ok());
  EXPECT_EQ(codec->payload_type, 109);
  ASSERT_TRUE(track.WriteSample(Sample()).ok());
  auto p = second->writer->Packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].header.payload_type, 109);
  EXPECT_EQ(p[0].header.ssrc, 2u);
  EXPECT_GE(p[0].header.sequence_number, 1);
  EXPECT_LE(p[0].header.sequence_number, 32767);
  EXPECT_EQ(first->writer->Count(), 1u);
  StackUnbind(track, *second);
  bound_twice.Wait();
  unbound_twice.Wait();

  // Unbinding twice, or an unknown binding, is an error.
  EXPECT_EQ(track.Unbind(second->ctx).message(), "the track has no binding with this identifier");

  // No codec of the track's MIME type at all.
  auto none = MakeBinding("b3", 3, {{{"audio/PCMU", 8000, 1, "", {}}, 0}});
  EXPECT_TRUE(track.Bind(none->ctx).error().Is(ErrNoMatchingCodec()));
  EXPECT_FALSE(track.IsBound());
  none->rtcp->Close();
}

// The wait for "can send": it ends at the bind, not at its deadline.
TEST(LocalTrackBindTest, WaitUntilBoundEndsAtTheBind) {
  auto t = NewLocalTrack({"audio/opus", 48000, 2, "", {}});
  ASSERT_TRUE(t.ok());
  auto& track = **t;
  const auto now = std::chrono::steady_clock::now;
  // With a deadline of now the call doesn't wait and simply reports the state.
  EXPECT_FALSE(track.WaitUntilBound(now())) << "not bound yet";
  auto b = MakeBinding("b1", 1, {{{"audio/opus", 48000, 2, "", {}}, 111}});
  std::thread binder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(track.Bind(b->ctx).ok());
  });
  // The bind comes after about 50 ms and the deadline after 30 s, so true can only come from the
  // bind; a wait that slept to its deadline would show as a very slow test.
  EXPECT_TRUE(track.WaitUntilBound(now() + std::chrono::seconds(30)));
  binder.join();
  EXPECT_TRUE(track.WaitUntilBound(now())) << "bound: at once";
  StackUnbind(track, *b);
  EXPECT_FALSE(track.WaitUntilBound(now()));
}

TEST(LocalTrackBindTest, KindAndPayloaderTable) {
  // Two lookups with different rules. Kind goes by a prefix with exact case, so Audio/opus has
  // none, while the payloader is found without regard to case, as for Audio/opus and audio/pcmu.
  // The two are independent: video/AV1 has a kind but no payloader.
  struct Case {
    std::string mime;
    std::optional<rtc::MediaKind> kind;
    bool has_payloader;
  };
  const Case cases[] = {
      {"audio/opus", rtc::MediaKind::kAudio, true}, {"audio/PCMA", rtc::MediaKind::kAudio, true},
      {"audio/pcmu", rtc::MediaKind::kAudio, true}, {"audio/G722", rtc::MediaKind::kAudio, true},
      {"video/VP8", rtc::MediaKind::kVideo, true},  {"video/vp9", rtc::MediaKind::kVideo, true},
      {"video/H264", rtc::MediaKind::kVideo, true}, {"video/AV1", rtc::MediaKind::kVideo, false},
      {"audio/AAC", rtc::MediaKind::kAudio, false}, {"Audio/opus", std::nullopt, true},
      {"text/plain", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    auto t = NewLocalTrack({c.mime, 48000, 0, "", {}});
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->Kind(), c.kind);
    auto b = MakeBinding("k" + std::to_string(++n), 9, {{{c.mime, 48000, 0, "", {}}, 96}});
    auto codec = (*t)->Bind(b->ctx);
    if (c.has_payloader) {
      EXPECT_TRUE(codec.ok());
      StackUnbind(**t, *b);
    } else {
      EXPECT_EQ(codec.error().message(), "the requested codec does not have a payloader");
      EXPECT_FALSE((*t)->IsBound());
      // The stack's binding stays until the stack unbinds it.
      EXPECT_TRUE((*t)->Unbind(b->ctx).ok());
      b->rtcp->Close();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// RTCP and simulcast labels

TEST(LocalTrackRtcpTest, SimulcastLabelsUntilReceiverReportNamesTheSsrc) {
  std::mutex mu;
  std::condition_variable cv;
  int rtcp_seen = 0;
  signal::VideoLayer layer;
  layer.set_quality(signal::VideoQuality::HIGH);
  auto t = NewLocalTrack(
      {"video/VP8", 90000, 0, "", {}},
      {.simulcast_id = "TR_simulcast", .video_layer = layer, .on_rtcp = [&](const rtcp::Packet&) {
         std::lock_guard lock(mu);
         ++rtcp_seen;
         cv.notify_all();
       }});
  ASSERT_TRUE(t.ok());
  auto& track = **t;
  EXPECT_EQ(track.ID(), "TR_simulcast");
  EXPECT_EQ(track.StreamID(), "TR_simulcast");
  // The rid comes from the layer's quality, f for HIGH; both ids above are the shared simulcast
  // id.
  EXPECT_EQ(track.RID(), "f");
  EXPECT_EQ(track.Kind(), rtc::MediaKind::kVideo);
  track.SetTransceiver(std::make_shared<FakeTransceiver>("0"));

  // Waits until n packets were reported through on_rtcp. The checks that follow need the track to
  // have taken a report into account before it makes that call.
  auto wait_rtcp = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return rtcp_seen >= n; });
  };
  // Reads mid and rid from the last packet written, so it must follow a write. An extension that
  // is missing comes back as an empty string.
  auto labels = [&](Binding& b) {
    auto p = b.writer->Packets();
    EXPECT_FALSE(p.empty());
    if (p.empty()) return std::pair<std::string, std::string>{};
    auto mid = p.back().header.GetExtension(kMidExt);
    auto rid = p.back().header.GetExtension(kRidExt);
    return std::pair<std::string, std::string>{mid ? std::string(mid->begin(), mid->end()) : "",
                                               rid ? std::string(rid->begin(), rid->end()) : ""};
  };
  using Labels = std::pair<std::string, std::string>;
  const MediaSample frame = Sample(2500, milliseconds(33));

  auto b = MakeBinding("v1", 0xAAAA, {{{"video/VP8", 90000, 0, "", {}}, 96}});
  ASSERT_TRUE(track.Bind(b->ctx).ok());
  ASSERT_TRUE(track.WriteSample(frame).ok());
  EXPECT_EQ(labels(*b), (Labels{"0", "f"}));
  {
    // A video frame larger than the MTU is split; one timestamp, the marker on the last packet.
    auto p = b->writer->Packets();
    ASSERT_GE(p.size(), 3u);
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_LE(p[i].payload.size() + rtp::kHeaderSize, LocalTrack::kMTU);
      EXPECT_EQ(p[i].header.timestamp, p[0].header.timestamp);
      EXPECT_EQ(p[i].header.marker, i + 1 == p.size());
    }
  }

  b->rtcp->Push(ReceiverReport(0xBBBB));  // another source: still unacknowledged
  wait_rtcp(1);
  ASSERT_TRUE(track.WriteSample(frame).ok());
  EXPECT_EQ(labels(*b), (Labels{"0", "f"}));

  // This report names the binding's own SSRC. It shows that the receiver already knows the stream
  // by that number, so the labels are no longer needed and later packets leave them out.
  b->rtcp->Push(ReceiverReport(0xAAAA));
  wait_rtcp(2);
  ASSERT_TRUE(track.WriteSample(frame).ok());
  EXPECT_EQ(labels(*b), (Labels{"", ""}));

  // Garbage ends that binding's RTCP task with a warning; the acknowledgement stays.
  b->rtcp->Push({0x01, 0x02});
  ASSERT_TRUE(track.WriteSample(frame).ok());
  EXPECT_EQ(labels(*b), (Labels{"", ""}));
  StackUnbind(track, *b);

  // A new bind forgets the acknowledgement.
  auto b2 = MakeBinding("v2", 0xAAAA, {{{"video/VP8", 90000, 0, "", {}}, 96}});
  ASSERT_TRUE(track.Bind(b2->ctx).ok());
  ASSERT_TRUE(track.WriteSample(frame).ok());
  EXPECT_EQ(labels(*b2), (Labels{"0", "f"}));
  StackUnbind(track, *b2);
}

// The transceiver has a mid, but the track was made without simulcast options and so has no rid.
// Neither label is sent then, not even the mid.
TEST(LocalTrackRtcpTest, NoLabelsWithoutTransceiverMidOrRid) {
  auto t = NewLocalTrack({"video/VP8", 90000, 0, "", {}});
  ASSERT_TRUE(t.ok());
  (*t)->SetTransceiver(std::make_shared<FakeTransceiver>("0"));
  auto b = MakeBinding("v1", 1, {{{"video/VP8", 90000, 0, "", {}}, 96}});
  ASSERT_TRUE((*t)->Bind(b->ctx).ok());
  ASSERT_TRUE((*t)->WriteSample(Sample()).ok());
  auto p = b->writer->Packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(p[0].header.GetExtension(kMidExt).has_value());
  EXPECT_FALSE(p[0].header.GetExtension(kRidExt).has_value());
  StackUnbind(**t, *b);
}

// ---------------------------------------------------------------------------------------------
// The write task

class ListProvider : public AudioSampleProvider {
 public:
  // Hands out a fixed number of samples. With end set, the next call returns that error; without
  // it, the call blocks until the context fires or the provider is closed.
  ListProvider(int samples, milliseconds duration, std::optional<Error> end = std::nullopt)
      : left_(samples), duration_(duration), end_(std::move(end)) {}

  Result<MediaSample> NextSample(const CancelContext& ctx) override {
    std::unique_lock lock(mu_);
    // Counts the calls that end or block as well: ten samples make eleven calls.
    ++calls_;
    if (left_ == 0) {
      if (end_) return *end_;
      // Blocks like a live source until cancelled or closed.
      lock.unlock();
      while (!ctx.Fired() && !closed_.load()) {
        // Close() sets a flag that doesn't wake this wait, so the wait is cut into slices of 5 ms,
        // after which the flag is looked at again.
        ctx.WaitUntil(std::chrono::steady_clock::now() + milliseconds(5));
      }
      return ErrEndOfStream();
    }
    --left_;
    return Sample(20, duration_);
  }
  Error OnBind() override {
    ++binds_;
    return bind_error_ ? *bind_error_ : Error();
  }
  Error OnUnbind() override {
    ++unbinds_;
    return Error();
  }
  Error Close() override {
    closed_.store(true);
    return Error();
  }
  uint8_t CurrentAudioLevel() override { return 42; }

  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::atomic<int> binds_{0};
  std::atomic<int> unbinds_{0};
  std::atomic<bool> closed_{false};
  std::optional<Error> bind_error_;  // set before use

 private:
  std::mutex mu_;
  int left_;
  int calls_ = 0;
  milliseconds duration_;
  std::optional<Error> end_;
};

// Turns a log call into one string of level, message and error text, so a test can compare whole
// lines, for example "3 could not write sample: srtp: closed".
class RecordingLogger : public log::Logger {
 public:
  void Log(log::Level level, std::string_view msg, const tavrin::Error* err,
           const log::Fields&) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(msg) + ": " +
                     (err ? err->message() : ""));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LocalTrackTest, WriteTaskPacesProviderSamplesToTheEnd) {
  auto provider = std::make_shared<ListProvider>(25, milliseconds(1), ErrEndOfStream());
  Signal done;
  // Started before the bind: the task starts with the bind.
  ASSERT_TRUE(track_->StartWrite(provider, [&] { done.Fire(); }).ok());
  EXPECT_EQ(provider->binds_.load(), 0);
  Bind();
  done.Wait();
  EXPECT_EQ(provider->binds_.load(), 1);
  auto p = b_->writer->Packets();
  ASSERT_EQ(p.size(), 25u);
  for (size_t i = 1; i < p.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(p[i].header.sequence_number - p[i - 1].header.sequence_number),
              1);
    // 1 ms at 48000 Hz is 48 ticks.
    EXPECT_EQ(p[i].header.timestamp - p[i - 1].header.timestamp, 48u);
    // An audio provider's level travels with each sample.
    auto level = p[i].header.GetExtension(kAudioLevelExt);
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ((*level)[0], 42);
  }
}

TEST_F(LocalTrackTest, ProviderBindErrors) {
  // On a bound track a failing OnBind refuses the provider and leaves the state unchanged.
  Bind();
  auto refusing = std::make_shared<ListProvider>(3, milliseconds(1), ErrEndOfStream());
  refusing->bind_error_ = Error("device busy");
  // The second call is the real check: had the first stored the provider, the same provider again
  // would be accepted without effect, as CloseStopsABlockedTaskAndClosesTheProvider shows.
  EXPECT_EQ(track_->StartWrite(refusing, nullptr).message(), "device busy");
  EXPECT_EQ(track_->StartWrite(refusing, nullptr).message(), "device busy");  // not stored
  EXPECT_EQ(refusing->Calls(), 0);
  StackUnbind(*track_, *b_);

  // Stored on an unbound track, its OnBind error becomes the result of the next Bind, whose
  // write task starts all the same.
  Signal done;
  ASSERT_TRUE(track_->StartWrite(refusing, [&] { done.Fire(); }).ok());
  b_ = MakeBinding("b2", 0x42);
  // An error from Bind() doesn't mean unbound here: the binding stands, only the provider
  // complained, and its three samples are still written. A caller that gets this error still has
  // to unbind.
  EXPECT_EQ(track_->Bind(b_->ctx).error().message(), "device busy");
  EXPECT_TRUE(track_->IsBound());
  done.Wait();
  EXPECT_EQ(b_->writer->Count(), 3u);
}

TEST_F(LocalTrackTest, MutedTrackDrainsItsProviderWithoutWriting) {
  Bind();
  auto provider = std::make_shared<ListProvider>(10, milliseconds(1), ErrEndOfStream());
  Signal done;
  track_->SetMuted(true);
  ASSERT_TRUE(track_->StartWrite(provider, [&] { done.Fire(); }).ok());
  // Muting doesn't keep the provider from being told about the bind. Its samples are then taken
  // and thrown away, so the stream moves on while the track is muted.
  EXPECT_EQ(provider->binds_.load(), 1);
  done.Wait();
  EXPECT_EQ(provider->Calls(), 11);  // ten samples and the end of the stream
  EXPECT_EQ(b_->writer->Count(), 0u);
}

TEST_F(LocalTrackTest, ProviderAndWriteFailuresEndTheTaskWithALogLine) {
  auto logger = std::make_shared<RecordingLogger>();
  track_->SetLogger(logger);
  Bind();
  auto failing = std::make_shared<ListProvider>(2, milliseconds(1), Error("device unplugged"));
  Signal done;
  ASSERT_TRUE(track_->StartWrite(failing, [&] { done.Fire(); }).ok());
  // The task ends on its own and still calls the completion callback, for a failing provider as
  // for a failing write.
  done.Wait();
  EXPECT_EQ(b_->writer->Count(), 2u);
  EXPECT_EQ(logger->Lines(),
            std::vector<std::string>{"3 could not get sample from provider: device unplugged"});

  b_->writer->Fail(Error("srtp: closed"));
  auto second = std::make_shared<ListProvider>(5, milliseconds(1), ErrEndOfStream());
  Signal done2;
  ASSERT_TRUE(track_->StartWrite(second, [&] { done2.Fire(); }).ok());
  EXPECT_EQ(failing->unbinds_.load(), 1);  // the replaced provider was unbound
  done2.Wait();
  EXPECT_EQ(second->Calls(), 1);
  EXPECT_EQ(logger->Lines().back(), "3 could not write sample: srtp: closed");
}

TEST_F(LocalTrackTest, CloseStopsABlockedTaskAndClosesTheProvider) {
  Bind();
  auto provider = std::make_shared<ListProvider>(3, milliseconds(1));  // then blocks
  std::atomic<int> completions{0};
  ASSERT_TRUE(track_->StartWrite(provider, [&] { ++completions; }).ok());
  EXPECT_TRUE(track_->StartWrite(provider, nullptr).ok());  // same provider: nothing happens
  while (provider->Calls() < 4) std::this_thread::yield();
  // The loop above ends once the fourth call has begun, and with three samples that is the
  // blocking one. Close() then has to break into it, which closing the provider or cancelling the
  // context does.
  EXPECT_TRUE(track_->Close().ok());
  // Close waited for the task.
  EXPECT_EQ(completions.load(), 1);
  EXPECT_TRUE(provider->closed_.load());
  EXPECT_EQ(b_->writer->Count(), 3u);
  EXPECT_TRUE(track_->Close().ok());
  // The track stays usable for direct writes.
  EXPECT_TRUE(track_->WriteSample(Sample()).ok());
  EXPECT_EQ(b_->writer->Count(), 4u);
}

TEST_F(LocalTrackTest, UnbindCancelsTheTaskAndARebindRestartsIt) {
  Bind();
  // A million samples of 2 ms last more than half an hour, so the task can end only by being
  // cancelled.
  auto provider = std::make_shared<ListProvider>(1000000, milliseconds(2));
  std::atomic<int> completions{0};
  ASSERT_TRUE(track_->StartWrite(provider, [&] { ++completions; }).ok());
  while (b_->writer->Count() < 2) std::this_thread::yield();
  StackUnbind(*track_, *b_);
  EXPECT_EQ(provider->unbinds_.load(), 1);

  auto again = MakeBinding("b2", 0x999);
  ASSERT_TRUE(track_->Bind(again->ctx).ok());  // waits for the cancelled task first
  EXPECT_EQ(provider->binds_.load(), 2);       // StartWrite on the bound track, then the rebind
  while (again->writer->Count() < 2) std::this_thread::yield();
  StackUnbind(*track_, *again);
  // Close waits for the cancelled task, so both completions have run when it returns.
  EXPECT_TRUE(track_->Close().ok());
  EXPECT_EQ(completions.load(), 2);
  b_ = std::move(again);
}

// Writers on several threads while the stack binds, unbinds and feeds RTCP: a binding receives
// only numbers of the sequencer made with it, all distinct (it used to become visible to writers
// before its sequencer, and took numbers of the previous one: repeats whenever the two random
// ranges overlapped), and after an unbind only the packets already in flight (one per writer)
// still reach it.
TEST(LocalTrackConcurrencyTest, WritersRacingBindUnbindAndRtcp) {
  auto t = NewLocalTrack(Opus());
  ASSERT_TRUE(t.ok());
  auto track = *t;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        // Writers also run between two binds, when nothing is bound, and a write must succeed then
        // too, or failures would count up.
        if (!track->WriteSample(Sample(40)).ok()) ++failures;
      }
    });
  }
  // Kept until the writers have been joined, since a packet already on its way can still arrive
  // after the unbind. The size at the unbind is stored beside it for that check.
  std::vector<std::pair<std::unique_ptr<Binding>, size_t>> done;
  for (int round = 0; round < 20; ++round) {
    auto b = MakeBinding("r" + std::to_string(round), 100 + round);
    if (!track->Bind(b->ctx).ok()) {
      ADD_FAILURE() << "bind failed";
      break;
    }
    b->rtcp->Push(ReceiverReport(100 + round));
    while (b->writer->Count() < 30) std::this_thread::yield();
    StackUnbind(*track, *b);
    const size_t after_unbind = b->writer->Count();
    done.emplace_back(std::move(b), after_unbind);
  }
  stop.store(true);
  for (auto& w : writers) w.join();
  for (const auto& [b, after_unbind] : done) {
    auto packets = b->writer->Packets();
    EXPECT_LE(packets.size(), after_unbind + 3);
    std::set<uint16_t> seqs;
    for (const auto& p : packets) seqs.insert(p.header.sequence_number);
    // A set drops repeats, so equal sizes mean that no number was used twice.
    EXPECT_EQ(seqs.size(), packets.size());
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(LocalTrackLifetimeTest, DestroyedWhileFeedingAndFromItsOwnTask) {
  // Destroying a track joins its tasks; a track whose last owner is its own write task's
  // completion callback is destroyed on that task.
  Signal gone;
  {
    auto t = NewLocalTrack(Opus());
    ASSERT_TRUE(t.ok());
    auto track = *t;
    auto b = MakeBinding("b", 1);
    ASSERT_TRUE(track->Bind(b->ctx).ok());
    auto provider = std::make_shared<ListProvider>(3, milliseconds(1), ErrEndOfStream());
    // Several owners exist here: the Result t, track, keep and the one inside holder. The first
    // three go when the block ends at the latest, so if the task is still running then, its
    // callback drops the last one.
    std::shared_ptr<LocalTrack> keep = track;
    auto holder = std::make_shared<std::shared_ptr<LocalTrack>>(track);
    ASSERT_TRUE(track
                    ->StartWrite(provider,
                                 [holder, &gone] {
                                   // Reset before firing: if this was the last owner, the track is
                                   // destroyed here, on its own task, before the test goes on.
                                   holder->reset();
                                   gone.Fire();
                                 })
                    .ok());
    StackUnbind(*track, *b);
    track.reset();
    keep.reset();
  }
  // Unbinding cancels the task, but its completion callback must still run, or this would wait for
  // ever. The wait sits outside the block so that the test's own owners are gone first.
  gone.Wait();
}

}  // namespace
}  // namespace tavrin::roomclient
