// Media between two of our peer connections on loopback: tracks bound to senders when the
// negotiation lets them send, remote tracks with their msid and codec, the RTP and RTCP paths
// through the interceptor chain, and the add-track and remove-track rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "rtc/interceptor/report.h"
#include "rtc/media/negotiation.h"
#include "tests/pc/media_support.h"
#include "tests/pc/pc_test_support.h"

namespace tavrin::rtc::testing {
namespace {

using namespace std::chrono_literals;

// The RTCP packets that left through the chain's RTCP writer.
class WrittenRtcp {
 public:
  void Add(std::span<const rtcp::Packet> packets) {
    std::lock_guard lock(mu_);
    packets_.insert(packets_.end(), packets.begin(), packets.end());
  }
  bool Has(const rtcp::Packet& p) const {
    std::lock_guard lock(mu_);
    return std::find(packets_.begin(), packets_.end(), p) != packets_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<rtcp::Packet> packets_;
};

// A stage that records what passes its RTCP writer.
class RtcpWriteRecorder final : public interceptor::Interceptor, public interceptor::Factory {
 public:
  explicit RtcpWriteRecorder(std::shared_ptr<WrittenRtcp> log) : log_(std::move(log)) {}
  Result<interceptor::InterceptorPtr> NewInterceptor(const std::string&) override {
    return interceptor::InterceptorPtr(std::make_shared<RtcpWriteRecorder>(log_));
  }
  interceptor::RTCPWriterPtr BindRTCPWriter(interceptor::RTCPWriterPtr writer) override {
    return interceptor::MakeRTCPWriter(
        [log = log_, writer](std::span<const rtcp::Packet> packets, interceptor::Attributes& a) {
          log->Add(packets);
          return writer->Write(packets, a);
        });
  }

 private:
  const std::shared_ptr<WrittenRtcp> log_;
};

std::shared_ptr<const interceptor::Registry> ReportingRegistry(
    std::shared_ptr<WrittenRtcp> written = nullptr) {
  auto reg = std::make_shared<interceptor::Registry>();
  interceptor::ReportOptions o;
  o.interval = 100ms;
  reg->Add(std::make_shared<interceptor::ReceiverReportFactory>(o));
  reg->Add(std::make_shared<interceptor::SenderReportFactory>(o));
  if (written) reg->Add(std::make_shared<RtcpWriteRecorder>(std::move(written)));
  return reg;
}

// Made before the fixture's connections, whose chains hold it.
struct WrittenHolder {
  std::shared_ptr<WrittenRtcp> b_written_ = std::make_shared<WrittenRtcp>();
};

class MediaSelfTest : protected WrittenHolder, public ::testing::Test {
 protected:
  MediaSelfTest()
      : a_(LoopbackSettings(), {}, ReportingRegistry()),
        b_(LoopbackSettings(), {}, ReportingRegistry(b_written_)) {}

  bool BothConnected() {
    return a_.HasState(PeerConnectionState::kConnected) &&
           b_.HasState(PeerConnectionState::kConnected);
  }

  // Writes packets first_seq.. until `count` went out; the payload of each shows its index.
  static void WriteStream(TestTrack& track, uint16_t first_seq, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto payload = TestPayload(i);
      auto n = track.Write(static_cast<uint16_t>(first_seq + i), static_cast<uint32_t>(960 * i),
                           payload);
      ASSERT_TRUE(n) << n.error().message();
    }
  }

  // Reads `count` packets and checks them against WriteStream's.
  static void ExpectStream(TrackRemote& track, uint16_t first_seq, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto p = track.ReadRTP();
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->header.sequence_number, static_cast<uint16_t>(first_seq + i));
      EXPECT_EQ(p->header.timestamp, 960 * i);
      EXPECT_EQ(p->payload, TestPayload(i)) << "packet " << i;
    }
  }

  RecordedPeer a_, b_;
};

TEST_F(MediaSelfTest, TrackArrivesWithItsPacketsAndReports) {
  auto track = std::make_shared<TestTrack>("audio-1", "stream-1");
  auto sender = a_.pc().AddTrack(track);
  ASSERT_TRUE(sender) << sender.error().message();
  ASSERT_TRUE(Negotiate(a_, b_, [&] { return BothConnected(); }));
  ASSERT_TRUE(track->WaitBinds(1));
  auto ctx = track->context();
  ASSERT_TRUE(ctx);
  EXPECT_NE(ctx->ssrc, 0u);
  EXPECT_EQ(track->codec().payload_type, 111);
  EXPECT_NE(HeaderExtensionIdFor(ctx->header_extensions, kAudioLevelUri), 0);

  WriteStream(*track, 1000, 100);
  auto remote = b_.WaitTrack();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->track->ID(), "audio-1");
  EXPECT_EQ(remote->track->StreamID(), "stream-1");
  EXPECT_EQ(remote->track->Kind(), MediaKind::kAudio);
  EXPECT_EQ(remote->track->SSRC(), ctx->ssrc);
  EXPECT_EQ(remote->track->Codec().capability.mime_type, "audio/opus");
  EXPECT_EQ(remote->track->PayloadType(), 111);
  ExpectStream(*remote->track, 1000, 100);

  // b's receiver report about a's stream reaches a's sender and the track's binding; a's
  // sender report reaches b's receiver.
  auto about_our_stream = [&](const std::vector<rtcp::Packet>& pkts) {
    for (const auto& p : pkts) {
      if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
        for (const auto& r : rr->reports) {
          if (r.ssrc == ctx->ssrc) return true;
        }
      }
    }
    return false;
  };
  bool got_rr = false;
  for (int i = 0; i < 50 && !got_rr; ++i) {
    auto pkts = (*sender)->ReadRTCP();
    ASSERT_TRUE(pkts) << pkts.error().message();
    got_rr = about_our_stream(*pkts);
  }
  EXPECT_TRUE(got_rr);
  std::vector<uint8_t> buf(1500);
  auto n = ctx->rtcp_reader->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  auto parsed = rtcp::Unmarshal(std::span<const uint8_t>(buf.data(), *n));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(about_our_stream(*parsed));
  bool got_sr = false;
  for (int i = 0; i < 50 && !got_sr; ++i) {
    auto pkts = remote->receiver->ReadRTCP();
    ASSERT_TRUE(pkts) << pkts.error().message();
    for (const auto& p : *pkts) {
      if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) got_sr |= sr->ssrc == ctx->ssrc;
    }
  }
  EXPECT_TRUE(got_sr);
}

// A track may write from the moment its Bind returns, a moment before the sender has attached
// the interceptor chain to the binding; on a connected session that first packet is sent, not
// lost.
TEST_F(MediaSelfTest, PacketWrittenRightAtTheBindIsSent) {
  auto first = std::make_shared<TestTrack>("audio-0", "stream-0");
  ASSERT_TRUE(a_.pc().AddTrack(first));
  ASSERT_TRUE(Negotiate(a_, b_, [&] { return BothConnected(); }));

  auto track = std::make_shared<TestTrack>("audio-1", "stream-1");
  std::thread early;
  std::promise<void> spawned;
  TestTrack* raw = track.get();
  track->after_bind = [&early, &spawned, raw] {
    if (early.joinable()) return;  // only the first bind
    early = std::thread([raw] { EXPECT_TRUE(raw->Write(1000, 0, TestPayload(0))); });
    std::this_thread::sleep_for(20ms);  // the write starts while Bind has not yet returned
    spawned.set_value();
  };
  ASSERT_TRUE(a_.pc().AddTrack(track));
  ASSERT_TRUE(Negotiate(a_, b_, [&] { return BothConnected(); }));
  ASSERT_EQ(spawned.get_future().wait_for(10s), std::future_status::ready);
  early.join();
  ASSERT_TRUE(track->Write(1001, 960, TestPayload(1)));
  auto remote = b_.WaitTrack();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->track->ID(), "audio-1");
  auto p = remote->track->ReadRTP();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->header.sequence_number, 1000);
  EXPECT_EQ(p->payload, TestPayload(0));
}

TEST_F(MediaSelfTest, RemovedTrackIsUnboundAndTheRemoteReceiverStops) {
  auto track = std::make_shared<TestTrack>("audio-1", "stream-1");
  auto sender = a_.pc().AddTrack(track);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(Negotiate(a_, b_, [&] { return BothConnected(); }));
  ASSERT_TRUE(track->WaitBinds(1));
  WriteStream(*track, 1, 10);
  auto remote = b_.WaitTrack();
  ASSERT_TRUE(remote);
  auto ctx = track->context();

  ASSERT_FALSE(a_.pc().RemoveTrack(*sender));
  EXPECT_TRUE(track->WaitUnbinds(1));
  EXPECT_EQ((*sender)->Track(), nullptr);
  EXPECT_FALSE((*sender)->ReadRTCP());
  std::vector<uint8_t> buf(1500);
  EXPECT_FALSE(ctx->rtcp_reader->Read(buf)) << "the binding's RTCP reader ends with the binding";
  EXPECT_FALSE(track->Write(11, 0, TestPayload(0))) << "unbound";
  EXPECT_FALSE(a_.pc().RemoveTrack(*sender)) << "removing twice changes nothing";

  auto transceivers = a_.pc().GetTransceivers();
  ASSERT_EQ(transceivers.size(), 1u);
  EXPECT_EQ(transceivers[0]->Direction(), sdp::Direction::kRecvOnly);
  ASSERT_TRUE(Negotiate(a_, b_, [] { return true; }));
  // The remote side no longer sends: b's reads end.
  bool ended = false;
  for (int i = 0; i < 20 && !ended; ++i) ended = !remote->track->ReadRTP().ok();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(remote->receiver->ReadRTCP());

  // A transceiver that has sent is not reused.
  auto again = a_.pc().AddTrack(std::make_shared<TestTrack>("audio-2", "stream-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(a_.pc().GetTransceivers().size(), 2u);
}

// RTCP written on the connection by the receiving side: dropped while the connection is not
// keyed yet; once connected it passes the interceptor chain and reaches the remote sender of the
// SSRC it names; refused once closed.
TEST_F(MediaSelfTest, ReceiverWritesRtcpOnTheConnection) {
  auto track =
      std::make_shared<TestTrack>("video-1", "stream-1", MediaKind::kVideo, std::string(kMimeVP8));
  auto sender = a_.pc().AddTrack(track);
  ASSERT_TRUE(sender);
  const rtcp::Packet early[] = {rtcp::PictureLossIndication{1, 2}};
  auto n = b_.pc().WriteRTCP(early);
  ASSERT_TRUE(n) << "not connected yet: dropped, not failed: " << n.error().message();
  EXPECT_EQ(*n, 12u);
  EXPECT_FALSE(b_.pc().WriteRTCP({})) << "an empty compound packet";

  ASSERT_TRUE(Negotiate(a_, b_, [&] { return BothConnected(); }));
  ASSERT_TRUE(track->WaitBinds(1));
  WriteStream(*track, 1, 5);
  auto remote = b_.WaitTrack();
  ASSERT_TRUE(remote);
  const uint32_t ssrc = remote->track->SSRC();
  const rtcp::Packet pli[] = {rtcp::PictureLossIndication{ssrc, ssrc}};
  ASSERT_TRUE(b_.pc().WriteRTCP(pli));
  EXPECT_TRUE(b_written_->Has(pli[0])) << "it passes the interceptor chain";
  bool got_pli = false;
  for (int i = 0; i < 50 && !got_pli; ++i) {
    auto pkts = (*sender)->ReadRTCP();
    ASSERT_TRUE(pkts) << pkts.error().message();
    for (const auto& p : *pkts) {
      got_pli |= p == rtcp::Packet(rtcp::PictureLossIndication{ssrc, ssrc});
    }
  }
  EXPECT_TRUE(got_pli);

  b_.pc().Close();
  auto closed = b_.pc().WriteRTCP(pli);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(PeerConnection::ErrClosed())) << closed.error().message();
}

TEST_F(MediaSelfTest, AddTrackRules) {
  EXPECT_FALSE(a_.pc().AddTrack(nullptr));
  auto track = std::make_shared<TestTrack>("audio-1", "stream-1");
  ASSERT_TRUE(a_.pc().AddTrack(track));
  EXPECT_FALSE(a_.pc().AddTrack(track)) << "a track is sent once per connection";

  // b's transceiver for a's section is receive-only until b adds a track of the same kind; it
  // then sends on it too, and no new transceiver is made.
  auto offer = a_.pc().CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_FALSE(a_.pc().SetLocalDescription(*offer));
  ASSERT_FALSE(b_.pc().SetRemoteDescription(*offer));
  auto made = b_.pc().GetTransceivers();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->Direction(), sdp::Direction::kRecvOnly);
  EXPECT_EQ(made[0]->Sender(), nullptr);
  EXPECT_EQ(made[0]->Mid(), a_.pc().GetTransceivers()[0]->Mid());
  auto back = std::make_shared<TestTrack>("audio-b", "stream-b");
  ASSERT_TRUE(b_.pc().AddTrack(back));
  ASSERT_EQ(b_.pc().GetTransceivers().size(), 1u);
  EXPECT_EQ(made[0]->Direction(), sdp::Direction::kSendRecv);
  ASSERT_FALSE(b_.pc().SetRemoteDescription({SdpType::kRollback, ""}));
  ASSERT_TRUE(Negotiate(a_, b_, [&] { return BothConnected(); }));
  ASSERT_TRUE(track->WaitBinds(1));
  ASSERT_TRUE(back->WaitBinds(1));
  WriteStream(*track, 500, 20);
  WriteStream(*back, 700, 20);
  auto at_b = b_.WaitTrack();
  auto at_a = a_.WaitTrack();
  ASSERT_TRUE(at_b && at_a);
  EXPECT_EQ(at_b->track->ID(), "audio-1");
  EXPECT_EQ(at_a->track->ID(), "audio-b");
  ExpectStream(*at_b->track, 500, 20);
  ExpectStream(*at_a->track, 700, 20);

  // After Close nothing can be added and the senders are unbound.
  a_.pc().Close();
  EXPECT_TRUE(track->WaitUnbinds(1));
  EXPECT_FALSE(a_.pc().AddTrack(std::make_shared<TestTrack>("x", "y")));
}

// Two layers of one video track go out as one sender with two RIDs and SSRCs; the other side
// receives them as two tracks of one receiver, told apart by RID.
TEST_F(MediaSelfTest, SimulcastLayersArriveAsTracksOfOneReceiver) {
  auto high = std::make_shared<TestTrack>("video-1", "stream-1", MediaKind::kVideo,
                                          std::string(kMimeVP8), "h");
  auto low = std::make_shared<TestTrack>("video-1", "stream-1", MediaKind::kVideo,
                                         std::string(kMimeVP8), "l");
  auto sender = a_.pc().AddTrack(high);
  ASSERT_TRUE(sender);
  ASSERT_FALSE((*sender)->AddEncoding(low));
  EXPECT_TRUE((*sender)->AddEncoding(low)) << "a RID is used once";
  EXPECT_TRUE((*sender)->AddEncoding(std::make_shared<TestTrack>(
      "video-2", "stream-1", MediaKind::kVideo, std::string(kMimeVP8), "m")))
      << "layers belong to one track";
  auto offer = a_.pc().CreateOffer();
  ASSERT_TRUE(offer);
  auto parsed = sdp::Parse(offer->sdp);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->media.size(), 1u);
  const auto& md = parsed->media[0];
  ASSERT_EQ(md.rids.size(), 2u);
  EXPECT_EQ(md.rids[0].id, "h");
  EXPECT_EQ(md.rids[1].id, "l");
  ASSERT_TRUE(md.simulcast);
  ASSERT_TRUE(Negotiate(a_, b_, [&] { return BothConnected(); }));
  EXPECT_TRUE((*sender)->AddEncoding(std::make_shared<TestTrack>(
      "video-1", "stream-1", MediaKind::kVideo, std::string(kMimeVP8), "x")))
      << "no layers once negotiated";
  ASSERT_TRUE(high->WaitBinds(1));
  ASSERT_TRUE(low->WaitBinds(1));
  EXPECT_NE(high->context()->ssrc, low->context()->ssrc);
  for (uint16_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(high->Write(i, i * 3000u, TestPayload(i)));
    ASSERT_TRUE(low->Write(static_cast<uint16_t>(1000 + i), i * 3000u, TestPayload(i)));
  }
  auto first = b_.WaitTrack(1);
  auto second = b_.WaitTrack(2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->receiver, second->receiver);
  std::map<std::string, uint32_t> by_rid{{first->track->RID(), first->track->SSRC()},
                                         {second->track->RID(), second->track->SSRC()}};
  EXPECT_EQ(by_rid["h"], high->context()->ssrc);
  EXPECT_EQ(by_rid["l"], low->context()->ssrc);
  EXPECT_EQ(first->receiver->Tracks().size(), 2u);
}

}  // namespace
}  // namespace tavrin::rtc::testing
