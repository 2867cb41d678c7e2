// Our descriptions against the Go test peer: it must accept our offers and answers, and what it
// answers must parse and negotiate to the codecs and header extension IDs we expect.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/media/media_config.h"
#include "rtc/media/media_section.h"
#include "rtc/media/negotiation.h"
#include "rtc/sdp/sdp.h"
#include "tests/support/go_peer.h"

namespace tavrin::rtc {
namespace {

using testing::GoPeer;
using testing::Json;

// 32 bytes in hex, the length of a SHA-256 digest, to match the algorithm name given in Transport.
constexpr char kFingerprint[] =
    "6F:1A:0B:93:5C:2E:D4:87:40:B1:7E:C9:25:3D:F0:68:9A:E2:14:5B:C7:08:3F:D1:62:AE:90:4C:B5:17:"
    "E8:2D";

// Every section gets the same ICE credentials and fingerprint, so the sections of one description
// agree on the transport. Only the DTLS role varies: offers pass kActpass and leave the choice to
// the peer, answers pass kActive.
MediaTransport Transport(sdp::Setup setup) {
  MediaTransport t;
  t.ice = {"tvUfrag1", "tvPasswordPasswordPassword1"};
  t.fingerprints = {{"sha-256", kFingerprint}};
  t.setup = setup;
  return t;
}

Json PeerConfig() {
  return Json{
      {"twcc", true},
      {"nack", true},
      {"headerExtensions",
       {std::string(kAudioLevelUri), std::string(kSdesMidUri), std::string(kSdesRtpStreamIdUri)}}};
}

// Each test gets its own Go peer, so no signalling state carries over between tests. If the
// configuration or the peer cannot be had, the fatal failure in SetUp keeps the test body from
// running.
class SdpInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = NewDefaultMediaConfiguration();
    ASSERT_TRUE(config) << config.error().message();
    config_ = *config;
    auto peer = GoPeer::StartWithPeer(PeerConfig());
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
  }

  MediaConfiguration config_;
  std::unique_ptr<GoPeer> peer_;
};

TEST_F(SdpInteropTest, PeerAcceptsOurOfferAndItsAnswerNegotiates) {
  std::vector<sdp::MediaDescription> media;
  TransceiverDescription audio{
      "0", MediaKind::kAudio, sdp::Direction::kSendOnly,
      SenderDescription{"ST_streamstream", "TR_audioaudioa", "cname", 1111, 0, {}, {}}};
  TransceiverDescription video{
      "1", MediaKind::kVideo, sdp::Direction::kSendOnly,
      SenderDescription{"ST_streamstream", "TR_videovideov", "cname", 2222, 3333, {}, {}}};
  for (const auto* t : {&audio, &video}) {
    auto m = BuildOfferMediaSection(config_, *t, Transport(sdp::Setup::kActpass));
    ASSERT_TRUE(m) << m.error().message();
    media.push_back(*m);
  }
  // Added last, which fixes the order audio, video, data. An answer keeps the order of the offer,
  // so the checks below can go by index 0, 1 and 2.
  auto app = BuildApplicationOffer("2", Transport(sdp::Setup::kActpass));
  ASSERT_TRUE(app);
  media.push_back(*app);
  std::string offer = sdp::Write(BuildSessionDescription(1234, 1, media));

  auto set = peer_->Call("setRemote", {{"type", "offer"}, {"sdp", offer}});
  ASSERT_TRUE(set) << set.error().message() << "\n" << offer;
  auto answer = peer_->Call("createAnswer", {{"setLocal", true}});
  ASSERT_TRUE(answer) << answer.error().message();
  std::string text = (*answer)["sdp"];
  auto parsed = sdp::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << text;
  ASSERT_EQ(parsed->media.size(), 3u) << text;

  const auto& a = parsed->media[0];
  EXPECT_EQ(a.mid, "0");
  // The mirror of our kSendOnly: the peer agrees to receive and offers nothing in return.
  EXPECT_EQ(a.EffectiveDirection(), sdp::Direction::kRecvOnly);
  // Combines our configuration with what the peer left in its answer; the result is what may
  // really be used on this section.
  NegotiatedMedia na = Negotiate(config_, MediaKind::kAudio, a);
  ASSERT_FALSE(na.codecs.empty()) << text;
  EXPECT_EQ(na.codecs[0].payload_type, 111);
  EXPECT_EQ(na.codecs[0].capability.mime_type, "audio/opus");
  // The answer must keep the ids our offer gave the extensions, 1 and 4, or the two sides would
  // read each other's header extensions wrongly. Video below expects the same 4 for transport-wide
  // congestion control.
  EXPECT_EQ(HeaderExtensionIdFor(na.header_extensions, kAudioLevelUri), 1) << text;
  EXPECT_EQ(HeaderExtensionIdFor(na.header_extensions, kTransportWideCCUri), 4) << text;
  // Looks up our first audio codec in the negotiated list, as a sender would, and must end at the
  // same payload type, 111.
  auto sender = SelectSenderCodec(na.codecs, config_.Codecs(MediaKind::kAudio)[0].capability);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->payload_type, 111);

  const auto& v = parsed->media[1];
  EXPECT_EQ(v.mid, "1");
  NegotiatedMedia nv = Negotiate(config_, MediaKind::kVideo, v);
  auto vp8 = SelectSenderCodec(nv.codecs, {"video/VP8", 90000, 0, "", {}});
  ASSERT_TRUE(vp8) << text;
  EXPECT_EQ(vp8->payload_type, 96);
  // Retransmissions have a payload type of their own: 97 is the one tied to VP8 at 96.
  EXPECT_EQ(RtxPayloadTypeFor(nv.codecs, 96), 97) << text;
  EXPECT_EQ(HeaderExtensionIdFor(nv.header_extensions, kSdesMidUri), 2) << text;
  EXPECT_EQ(HeaderExtensionIdFor(nv.header_extensions, kTransportWideCCUri), 4) << text;

  const auto& d = parsed->media[2];
  EXPECT_EQ(d.media, "application");
  EXPECT_EQ(d.mid, "2");
  // We offered kActpass, so the peer had to choose, and it takes the active part. These helpers
  // get the whole description and an index because SDP allows such attributes at session level as
  // well as in the section.
  EXPECT_EQ(sdp::SetupFor(*parsed, 2), sdp::Setup::kActive);
  EXPECT_FALSE(sdp::FingerprintsFor(*parsed, 2).empty());
  EXPECT_TRUE(sdp::IceCredentialsFor(*parsed, 2));
}

TEST_F(SdpInteropTest, PeerAcceptsOurSimulcastOffer) {
  // Three layers, "q", "h" and "f", are told apart by their RIDs, so both SSRC values are left at
  // 0.
  TransceiverDescription video{
      "0", MediaKind::kVideo, sdp::Direction::kSendOnly,
      SenderDescription{"ST_streamstream", "TR_videovideov", "", 0, 0, {"q", "h", "f"}, {}}};
  auto m = BuildOfferMediaSection(config_, video, Transport(sdp::Setup::kActpass));
  ASSERT_TRUE(m) << m.error().message();
  std::string offer = sdp::Write(BuildSessionDescription(99, 1, {*m}));
  auto set = peer_->Call("setRemote", {{"type", "offer"}, {"sdp", offer}});
  ASSERT_TRUE(set) << set.error().message() << "\n" << offer;
  auto answer = peer_->Call("createAnswer", {{"setLocal", true}});
  ASSERT_TRUE(answer) << answer.error().message();
  std::string text = (*answer)["sdp"];
  auto parsed = sdp::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << text;
  ASSERT_EQ(parsed->media.size(), 1u);
  const auto& v = parsed->media[0];
  EXPECT_FALSE(v.rejected()) << text;
  EXPECT_EQ(v.EffectiveDirection(), sdp::Direction::kRecvOnly) << text;
  EXPECT_FALSE(Negotiate(config_, MediaKind::kVideo, v).codecs.empty()) << text;
  // The peer takes all three layers.
  ASSERT_EQ(v.rids.size(), 3u) << text;
  // Directions are given from the answering side, so the layers we send appear there as received.
  for (const auto& r : v.rids) EXPECT_EQ(r.direction, sdp::RidDirection::kRecv);
  ASSERT_TRUE(v.simulcast) << text;
  // The layers have to be in the simulcast attribute too, not only in the RID lines checked above.
  EXPECT_EQ(v.simulcast->recv.size(), 3u) << text;
}

TEST_F(SdpInteropTest, PeerAcceptsOurAnswerToItsOffer) {
  ASSERT_TRUE(peer_->Call("addTrack", {{"trackId", "mic"}, {"streamId", "st"}}));
  ASSERT_TRUE(peer_->Call("createDataChannel", {{"label", "chat"}}));
  auto offer = peer_->Call("createOffer", {{"setLocal", true}});
  ASSERT_TRUE(offer) << offer.error().message();
  std::string text = (*offer)["sdp"];
  auto parsed = sdp::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << text;
  ASSERT_EQ(parsed->media.size(), 2u) << text;

  std::vector<sdp::MediaDescription> media;
  for (const auto& m : parsed->media) {
    // The answer refers to a section by its mid, and the second loop below dereferences it.
    ASSERT_TRUE(m.mid) << text;
    if (m.media == "application") {
      auto a = BuildApplicationAnswer(m, Transport(sdp::Setup::kActive));
      ASSERT_TRUE(a);
      EXPECT_FALSE(a->rejected()) << text;
      media.push_back(*a);
      continue;
    }
    // Received audio is taken, inactive for now as the subscriber does.
    NegotiatedMedia n;
    // With no transceiver the section is answered as kInactive but not rejected: codecs are still
    // negotiated, into n, and the section stays usable for the next round.
    auto a = BuildAnswerMediaSection(config_, m, nullptr, Transport(sdp::Setup::kActive), &n);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_FALSE(a->rejected()) << text;
    EXPECT_EQ(a->direction, sdp::Direction::kInactive);
    ASSERT_FALSE(n.codecs.empty());
    EXPECT_EQ(n.codecs[0].capability.mime_type, "audio/opus");
    media.push_back(*a);
  }
  // One section was pushed for each offered one, in the same order, as the peer needs to match
  // them up.
  std::string answer = sdp::Write(BuildSessionDescription(5678, 1, media));
  auto set = peer_->Call("setRemote", {{"type", "answer"}, {"sdp", answer}});
  ASSERT_TRUE(set) << set.error().message() << "\n" << answer;

  // A receiving answer is accepted as well.
  auto again = peer_->Call("createOffer", {{"setLocal", true}});
  ASSERT_TRUE(again) << again.error().message();
  auto reoffer = sdp::Parse(std::string((*again)["sdp"]));
  ASSERT_TRUE(reoffer);
  // The second answer again describes every section, so the list is rebuilt from the new offer and
  // not added to.
  media.clear();
  for (const auto& m : reoffer->media) {
    if (m.media == "application") {
      media.push_back(*BuildApplicationAnswer(m, Transport(sdp::Setup::kActive)));
      continue;
    }
    // Receives only, so there is no sender to describe. It reuses the offered mid, and passing it
    // turns the section that was inactive before into a receiving one.
    TransceiverDescription recv{*m.mid, MediaKind::kAudio, sdp::Direction::kRecvOnly, std::nullopt};
    auto a = BuildAnswerMediaSection(config_, m, &recv, Transport(sdp::Setup::kActive));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->direction, sdp::Direction::kRecvOnly);
    media.push_back(*a);
  }
  // Keeps 5678 and raises the number after it from 1 to 2: a newer description of the same
  // session.
  auto set2 = peer_->Call(
      "setRemote",
      {{"type", "answer"}, {"sdp", sdp::Write(BuildSessionDescription(5678, 2, media))}});
  ASSERT_TRUE(set2) << set2.error().message();
}

}  // namespace
}  // namespace tavrin::rtc
