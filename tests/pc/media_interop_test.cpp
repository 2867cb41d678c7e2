// Media between our peer connection and the Go test peer: RTP both ways over SRTP, reports both
// ways, header-extension IDs, transport-wide feedback, NACK-driven retransmission in both
// directions and RTCP that the application writes about a remote track.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "roomclient/interceptor/nack_generator.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/report.h"
#include "rtc/interceptor/twcc.h"
#include "rtc/media/negotiation.h"
#include "tests/pc/go_interop.h"
#include "tests/pc/media_support.h"

namespace tavrin::rtc::testing {
namespace {

// Drops the first arrival of one sequence number, as a lossy path would.
struct DropOnce {
  std::atomic<int> seq{-1};
  std::atomic<int> dropped{0};
  bool Pass(std::span<const uint8_t> rtp) {
    const int s = (rtp[2] << 8) | rtp[3];
    int want = seq.load();
    if (want >= 0 && s == want && seq.compare_exchange_strong(want, -1)) {
      ++dropped;
      return false;
    }
    return true;
  }
};

// The stock stages a production peer expects, and the room client's NACK generator.
std::shared_ptr<const interceptor::Registry> Interceptors() {
  auto reg = std::make_shared<interceptor::Registry>();
  reg->Add(std::make_shared<roomclient::interceptor::NackGeneratorInterceptorFactory>());
  reg->Add(std::make_shared<interceptor::NackResponderFactory>());
  interceptor::ReportOptions reports;
  reports.interval = 200ms;
  reg->Add(std::make_shared<interceptor::ReceiverReportFactory>(reports));
  reg->Add(std::make_shared<interceptor::SenderReportFactory>(reports));
  reg->Add(std::make_shared<interceptor::TransportCCFactory>());
  return reg;
}

Settings WithReceiveDrop(const std::shared_ptr<DropOnce>& drop) {
  Settings s = LoopbackSettings();
  s.rtp_receive_filter = [drop](std::span<const uint8_t> rtp) { return drop->Pass(rtp); };
  return s;
}

// Made before the fixture's connection, whose settings hold it.
struct DropHolder {
  std::shared_ptr<DropOnce> drop_ = std::make_shared<DropOnce>();
};

class MediaInterop : protected DropHolder, public GoInterop {
 protected:
  MediaInterop()
      : DropHolder(),
        GoInterop(WithReceiveDrop(drop_), Interceptors(),
                  Json{{"nack", true},
                       {"rtcpReports", true},
                       {"twcc", true},
                       {"noSrtpReplayProtection", true},
                       {"headerExtensions", Json::array({std::string(kAudioLevelUri)})}}) {}

  // Go's "rtcp" events so far that hold a packet of `type`.
  std::vector<Json> GoRtcp(const std::string& direction, const std::string& type) {
    for (auto& ev : go_->TakeEvents("rtcp")) rtcp_.push_back(ev);
    std::vector<Json> out;
    for (const auto& ev : rtcp_) {
      if (ev.value("direction", "") != direction) continue;
      for (const auto& p : ev["packets"]) {
        if (p.value("type", "") == type) out.push_back(p);
      }
    }
    return out;
  }
  bool WaitGoRtcp(const std::string& direction, const std::string& type,
                  const std::function<bool(const Json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& p : GoRtcp(direction, type)) {
        if (match(p)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Collects Go's "rtp" events until `count` distinct sequence numbers arrived.
  std::map<uint16_t, Json> GoRtp(size_t count) {
    std::map<uint16_t, Json> got;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto ev = go_->WaitEvent("rtp", 1000ms);
      if (ev) got.emplace((*ev)["seq"].get<uint16_t>(), *ev);
    }
    return got;
  }

  std::vector<Json> rtcp_;
};

std::string AsString(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// Ten seconds of 20 ms Opus packets reach the Go peer decrypted and intact, the audio-level
// extension with the negotiated ID is read by the Go side under its URI, and our sender reports
// reach it.
TEST_F(MediaInterop, OpusReachesTheGoPeerIntact) {
  auto track = std::make_shared<TestTrack>("opus-1", "stream-1");
  auto sender = us_.pc().AddTrack(track);
  ASSERT_TRUE(sender) << sender.error().message();
  ASSERT_TRUE(Connect(true));
  ASSERT_TRUE(track->WaitBinds(1));
  auto ctx = track->context();
  const uint16_t level_id = HeaderExtensionIdFor(ctx->header_extensions, kAudioLevelUri);
  ASSERT_NE(level_id, 0);

  constexpr size_t kPackets = 500;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kPackets; ++i) {
    rtp::Header h;
    h.ssrc = ctx->ssrc;
    h.payload_type = track->codec().payload_type;
    h.sequence_number = static_cast<uint16_t>(40000 + i);
    h.timestamp = static_cast<uint32_t>(960 * i);
    const uint8_t level = static_cast<uint8_t>(i % 127);
    ASSERT_FALSE(h.SetExtension(static_cast<uint8_t>(level_id), std::span(&level, 1)));
    auto payload = TestPayload(i);
    ASSERT_TRUE(ctx->write_stream->WriteRTP(h, payload));
    std::this_thread::sleep_until(start + 20ms * (i + 1));
  }
  auto got = GoRtp(kPackets);
  ASSERT_EQ(got.size(), kPackets);
  for (size_t i = 0; i < kPackets; ++i) {
    const Json& ev = got[static_cast<uint16_t>(40000 + i)];
    EXPECT_EQ(ev["ts"].get<uint32_t>(), 960 * i);
    EXPECT_EQ(ev["ssrc"].get<uint32_t>(), ctx->ssrc);
    EXPECT_EQ(ev["payload"]["hash"], PayloadHash(AsString(TestPayload(i)))) << i;
    bool level_seen = false;
    for (const auto& ext : ev.value("extensions", Json::array())) {
      if (ext.value("uri", "") == kAudioLevelUri) {
        level_seen = ext["base64"] == tavrin::testing::Base64Encode(std::string(1, char(i % 127)));
      }
    }
    EXPECT_TRUE(level_seen) << i;
  }
  EXPECT_TRUE(WaitGoRtcp("receiver", "sr", [&](const Json& p) {
    return p["ssrc"].get<uint32_t>() == ctx->ssrc && p.value("packetCount", 0u) > 0;
  }));
}

// The Go peer's track arrives here as a remote track with its IDs and codec; its packets pass
// our receive chain; our receiver reports and transport-wide feedback reach the Go sender, and
// its sender reports reach our receiver.
TEST_F(MediaInterop, GoTrackArrivesWithReportsAndFeedback) {
  ASSERT_TRUE(go_->Call("addTrack", {{"trackId", "go-audio"}, {"streamId", "go-stream"}}));
  ASSERT_TRUE(Connect(false));
  constexpr int kPackets = 150;
  ASSERT_TRUE(go_->Call("generateRtp", {{"trackId", "go-audio"},
                                        {"count", kPackets},
                                        {"payloadSize", 100},
                                        {"firstSeq", 65500},
                                        {"firstTs", 1000},
                                        {"tsStep", 960},
                                        {"intervalMs", 10}}));
  auto remote = us_.WaitTrack();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->track->ID(), "go-audio");
  EXPECT_EQ(remote->track->StreamID(), "go-stream");
  EXPECT_EQ(remote->track->Kind(), MediaKind::kAudio);
  EXPECT_TRUE(EqualsIgnoreCase(remote->track->Codec().capability.mime_type, "audio/opus"));
  for (int i = 0; i < kPackets; ++i) {
    auto p = remote->track->ReadRTP();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->header.sequence_number, static_cast<uint16_t>(65500 + i));
    EXPECT_EQ(p->header.timestamp, static_cast<uint32_t>(1000 + 960 * i));
    EXPECT_EQ(p->payload.size(), 100u);
  }
  const uint32_t ssrc = remote->track->SSRC();
  EXPECT_TRUE(WaitGoRtcp("sender", "rr", [&](const Json& p) {
    for (const auto& r : p["reports"]) {
      if (r["ssrc"].get<uint32_t>() == ssrc && r["lastSeq"].get<uint32_t>() > 65535) return true;
    }
    return false;
  })) << "a receiver report that counted the sequence wrap";
  EXPECT_TRUE(
      WaitGoRtcp("sender", "twcc", [&](const Json& p) { return p.value("statusCount", 0) > 0; }));
  bool got_sr = false;
  for (int i = 0; i < 100 && !got_sr; ++i) {
    auto pkts = remote->receiver->ReadRTCP();
    ASSERT_TRUE(pkts) << pkts.error().message();
    for (const auto& p : *pkts) {
      if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) got_sr |= sr->ssrc == ssrc;
    }
  }
  EXPECT_TRUE(got_sr);
}

// A picture loss indication that we write on the connection for the SSRC of the Go peer's
// track reaches the Go sender of that track.
TEST_F(MediaInterop, PictureLossIndicationReachesTheGoSender) {
  ASSERT_TRUE(go_->Call(
      "addTrack", {{"trackId", "vp8-go"}, {"streamId", "stream-go"}, {"mimeType", "video/VP8"}}));
  ASSERT_TRUE(Connect(false));
  ASSERT_TRUE(go_->Call("generateRtp", {{"trackId", "vp8-go"},
                                        {"count", 5},
                                        {"payloadSize", 100},
                                        {"firstSeq", 1},
                                        {"firstTs", 0},
                                        {"tsStep", 3000},
                                        {"intervalMs", 10}}));
  auto remote = us_.WaitTrack();
  ASSERT_TRUE(remote);
  const uint32_t ssrc = remote->track->SSRC();
  const rtcp::Packet pli[] = {rtcp::PictureLossIndication{0x5eedu, ssrc}};
  auto n = us_.pc().WriteRTCP(pli);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 12u);
  EXPECT_TRUE(WaitGoRtcp("sender", "pli", [&](const Json& p) {
    return p.value("mediaSsrc", 0u) == ssrc && p.value("ssrc", 0u) == 0x5eedu;
  }));
}

// A video packet lost on its way to us is asked for by our NACK generator and resent by the Go
// responder; one lost on its way to the Go peer is asked for by it and resent by our responder.
TEST_F(MediaInterop, LostPacketsAreResentBothWays) {
  auto track =
      std::make_shared<TestTrack>("vp8-us", "stream-us", MediaKind::kVideo, std::string(kMimeVP8));
  ASSERT_TRUE(us_.pc().AddTrack(track));
  ASSERT_TRUE(go_->Call(
      "addTrack", {{"trackId", "vp8-go"}, {"streamId", "stream-go"}, {"mimeType", "video/VP8"}}));
  ASSERT_TRUE(Connect(true));
  ASSERT_TRUE(track->WaitBinds(1));

  // Towards us.
  drop_->seq = 120;
  ASSERT_TRUE(go_->Call("generateRtp", {{"trackId", "vp8-go"},
                                        {"count", 60},
                                        {"payloadSize", 300},
                                        {"firstSeq", 100},
                                        {"firstTs", 0},
                                        {"tsStep", 3000},
                                        {"intervalMs", 10}}));
  auto remote = us_.WaitTrack();
  ASSERT_TRUE(remote);
  std::set<uint16_t> seen;
  while (seen.size() < 60) {
    auto p = remote->track->ReadRTP();
    ASSERT_TRUE(p) << p.error().message();
    seen.insert(p->header.sequence_number);
  }
  EXPECT_EQ(drop_->dropped.load(), 1);
  EXPECT_TRUE(seen.count(120));
  EXPECT_TRUE(WaitGoRtcp("sender", "nack", [&](const Json& p) {
    for (const auto& s : p["lost"]) {
      if (s.get<int>() == 120) return true;
    }
    return false;
  }));

  // Towards the Go peer.
  ASSERT_TRUE(go_->Call("dropRtp", {{"direction", "recv"}, {"seq", 520}}));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {
    auto n = track->Write(static_cast<uint16_t>(500 + i), static_cast<uint32_t>(3000 * i),
                          TestPayload(i));
    ASSERT_TRUE(n) << n.error().message();
    std::this_thread::sleep_until(start + 10ms * (i + 1));
  }
  auto got = GoRtp(60);
  EXPECT_EQ(got.size(), 60u);
  EXPECT_TRUE(got.count(520));
  EXPECT_FALSE(go_->TakeEvents("dropped").empty()) << "the Go peer did drop the packet";
}

}  // namespace
}  // namespace tavrin::rtc::testing
