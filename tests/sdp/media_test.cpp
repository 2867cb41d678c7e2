// Media configuration, codec negotiation and the media sections of offers and answers.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/media/media_config.h"
#include "rtc/media/media_section.h"
#include "rtc/media/negotiation.h"
#include "rtc/sdp/sdp.h"
#include "tests/sdp/samples.h"

namespace tavrin::rtc {
namespace {

using sdp::Direction;

// Keeps list order and duplicates, so one comparison against a literal vector checks which codecs
// are present and their order of preference together.
std::vector<uint8_t> PayloadTypes(const std::vector<RtpCodecParameters>& codecs) {
  std::vector<uint8_t> out;
  for (const auto& c : codecs) out.push_back(c.payload_type);
  return out;
}

// Built by the library's default factory, which adds feedback and header extensions on top of what
// RegisterDefaultCodecs sets up. Only EXPECT can be used here, because ASSERT needs a function
// returning void. After a failure the caller goes on with an empty configuration.
MediaConfiguration DefaultConfig() {
  auto c = NewDefaultMediaConfiguration();
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : MediaConfiguration{};
}

// Smallest transport the section builders accept: ICE credentials and one fingerprint. `setup`
// keeps its default, which the subscriber answer test reads back. Tests of bad input take a copy
// and spoil one field, so this value has to stay valid.
MediaTransport Transport() {
  MediaTransport t;
  t.ice = {"locUfrag", "locPasswordPasswordPassw0rd"};
  t.fingerprints = {{"sha-256", "AA:BB:CC:DD"}};
  return t;
}

// A parse error fails the test but does not end it; the caller then gets an empty description.
// Tests index into `media` straight after the call, so their input has to parse.
sdp::SessionDescription ParseOrDie(std::string_view text) {
  auto sd = sdp::Parse(text);
  EXPECT_TRUE(sd) << sd.error().message();
  return sd ? *sd : sdp::SessionDescription{};
}

// Pins the whole table and its order, not just its contents. The order matters outside this test:
// the m= lines in PublisherOfferAndServerAnswer list the payload types in exactly this sequence.
TEST(MediaConfiguration, DefaultCodecTable) {
  MediaConfiguration config;
  // Registration calls return an error value that tests true on failure, so ASSERT_FALSE means
  // success. That is the reverse of the calls that return a result, such as Negotiate's callers
  // checking a built section, where true means success.
  ASSERT_FALSE(config.RegisterDefaultCodecs());
  // `fmtp` is an owning string because the H.264 rows are concatenated at run time; `mime` can be
  // a view since it points at literals. A channel count of 0 means none is given, and the offer
  // then writes a plain "G722/8000".
  struct Row {
    uint8_t pt;
    std::string_view mime;
    uint32_t clock;
    uint16_t channels;
    std::string fmtp;
  };
  // Ends right after "packetization-mode=", so each row supplies the digit and the profile: h +
  // "1;profile-level-id=42001f" is the line for payload type 102.
  const std::string h = "level-asymmetry-allowed=1;packetization-mode=";
  const std::vector<Row> audio = {
      {111, "audio/opus", 48000, 2, "minptime=10;useinbandfec=1"},
      {9, "audio/G722", 8000, 0, ""},
      {0, "audio/PCMU", 8000, 0, ""},
      {8, "audio/PCMA", 8000, 0, ""},
  };
  // Each primary codec is followed by its rtx entry, tied to it by `apt` and not by number: 96 is
  // repaired by 97, but 127 by 125. Changing a payload type here means changing the `apt` of the
  // row below it.
  const std::vector<Row> video = {
      {96, "video/VP8", 90000, 0, ""},
      {97, "video/rtx", 90000, 0, "apt=96"},
      {102, "video/H264", 90000, 0, h + "1;profile-level-id=42001f"},
      {103, "video/rtx", 90000, 0, "apt=102"},
      {104, "video/H264", 90000, 0, h + "0;profile-level-id=42001f"},
      {105, "video/rtx", 90000, 0, "apt=104"},
      {106, "video/H264", 90000, 0, h + "1;profile-level-id=42e01f"},
      {107, "video/rtx", 90000, 0, "apt=106"},
      {108, "video/H264", 90000, 0, h + "0;profile-level-id=42e01f"},
      {109, "video/rtx", 90000, 0, "apt=108"},
      {127, "video/H264", 90000, 0, h + "1;profile-level-id=4d001f"},
      {125, "video/rtx", 90000, 0, "apt=127"},
      {39, "video/H264", 90000, 0, h + "0;profile-level-id=4d001f"},
      {40, "video/rtx", 90000, 0, "apt=39"},
      {45, "video/AV1", 90000, 0, ""},
      {46, "video/rtx", 90000, 0, "apt=45"},
      {98, "video/VP9", 90000, 0, "profile-id=0"},
      {99, "video/rtx", 90000, 0, "apt=98"},
      {100, "video/VP9", 90000, 0, "profile-id=2"},
      {101, "video/rtx", 90000, 0, "apt=100"},
      {112, "video/H264", 90000, 0, h + "1;profile-level-id=64001f"},
      {113, "video/rtx", 90000, 0, "apt=112"},
  };
  // ASSERT inside the lambda returns from the lambda only, so a wrong audio count still lets the
  // video table be checked. The size test must come first, since it keeps `got[i++]` in bounds.
  auto check = [](const std::vector<RtpCodecParameters>& got, const auto& want) {
    ASSERT_EQ(got.size(), std::size(want));
    size_t i = 0;
    for (const Row& r : want) {
      // The cast makes the trace show a number; a uint8_t would be printed as a character.
      SCOPED_TRACE(static_cast<int>(r.pt));
      const auto& c = got[i++];
      EXPECT_EQ(c.payload_type, r.pt);
      EXPECT_EQ(c.capability.mime_type, r.mime);
      EXPECT_EQ(c.capability.clock_rate, r.clock);
      EXPECT_EQ(c.capability.channels, r.channels);
      EXPECT_EQ(c.capability.sdp_fmtp_line, r.fmtp);
    }
  };
  check(config.Codecs(MediaKind::kAudio), audio);
  check(config.Codecs(MediaKind::kVideo), video);
  const std::vector<RtcpFeedback> video_fb = {
      {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  // In the plain table rtx entries carry no feedback and audio has none either. The next test
  // relies on this starting point to tell what the default factory adds.
  for (const auto& c : config.Codecs(MediaKind::kVideo)) {
    EXPECT_EQ(c.capability.rtcp_feedback,
              IsRtx(c.capability.mime_type) ? std::vector<RtcpFeedback>{} : video_fb);
  }
  for (const auto& c : config.Codecs(MediaKind::kAudio)) {
    EXPECT_TRUE(c.capability.rtcp_feedback.empty());
  }
}

// Compares the factory's configuration with the plain table above. Feedback is appended behind
// what a codec already has, so the position in each list shows where an entry came from.
TEST(MediaConfiguration, TransportWideCCAppendsFeedbackAndExtension) {
  MediaConfiguration config = DefaultConfig();
  // "nack" and "nack pli" stand here twice: four entries come from the table and three are
  // appended without looking for duplicates, which makes seven. The repeats disappear later, as
  // the written offer and the negotiated result list each one once.
  const std::vector<RtcpFeedback> video = {{"goog-remb", ""},   {"ccm", "fir"}, {"nack", ""},
                                           {"nack", "pli"},     {"nack", ""},   {"nack", "pli"},
                                           {"transport-cc", ""}};
  // An rtx entry starts with no feedback, so it holds just the three appended entries.
  const std::vector<RtcpFeedback> rtx = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  for (const auto& c : config.Codecs(MediaKind::kVideo)) {
    EXPECT_EQ(c.capability.rtcp_feedback, IsRtx(c.capability.mime_type) ? rtx : video)
        << static_cast<int>(c.payload_type);
  }
  for (const auto& c : config.Codecs(MediaKind::kAudio)) {
    EXPECT_EQ(c.capability.rtcp_feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
  }
  // IDs belong to the URI and are shared by both kinds. The transport-wide extension is 4 in both
  // lists, and audio skips 2 and 3 because those URIs are enabled for video only.
  EXPECT_EQ(config.HeaderExtensions(MediaKind::kAudio),
            (std::vector<RtpHeaderExtensionParameter>{{std::string(kAudioLevelUri), 1},
                                                      {std::string(kTransportWideCCUri), 4}}));
  EXPECT_EQ(config.HeaderExtensions(MediaKind::kVideo),
            (std::vector<RtpHeaderExtensionParameter>{{std::string(kSdesMidUri), 2},
                                                      {std::string(kSdesRtpStreamIdUri), 3},
                                                      {std::string(kTransportWideCCUri), 4}}));
}

TEST(MediaConfiguration, RegistrationErrors) {
  MediaConfiguration config;
  ASSERT_FALSE(config.RegisterDefaultCodecs());
  const auto opus = config.Codecs(MediaKind::kAudio)[0];
  EXPECT_FALSE(config.RegisterCodec(opus, MediaKind::kAudio)) << "same codec again is a no-op";
  EXPECT_EQ(config.Codecs(MediaKind::kAudio).size(), 4u);

  struct Case {
    const char* name;
    RtpCodecParameters codec;
    MediaKind kind;
  };
  // Each row should fail for one reason only. Payload type 50 is free in the default table, so the
  // first three rows cannot fail on a clash. 128 is one above the 7-bit range, and 111 is held by
  // opus. The last row shows that audio and video share a single payload type space.
  const Case cases[] = {
      {"video codec as audio", {{"video/VP8", 90000, 0, "", {}}, 50}, MediaKind::kAudio},
      {"no kind prefix", {{"opus", 48000, 2, "", {}}, 50}, MediaKind::kAudio},
      {"zero clock", {{"audio/L16", 0, 1, "", {}}, 50}, MediaKind::kAudio},
      {"pt out of range", {{"audio/L16", 8000, 1, "", {}}, 128}, MediaKind::kAudio},
      {"pt taken in the kind", {{"audio/L16", 8000, 1, "", {}}, 111}, MediaKind::kAudio},
      {"pt taken by the other kind", {{"video/H265", 90000, 0, "", {}}, 111}, MediaKind::kVideo},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(config.RegisterCodec(c.codec, c.kind)) << c.name;
  }
  // A refused registration must leave the lists as they were: still 4 audio and 22 video entries
  // after six failures.
  EXPECT_EQ(config.Codecs(MediaKind::kAudio).size(), 4u);
  EXPECT_EQ(config.Codecs(MediaKind::kVideo).size(), 22u);

  EXPECT_TRUE(config.RegisterHeaderExtension("", MediaKind::kAudio));
  // Uses up IDs 1 to 14, the range of the one-byte RTP header extension form. All fourteen
  // succeed, which also shows that the refused empty URI took no ID and that the default codecs
  // register no extensions.
  for (int i = 0; i < 14; ++i) {
    ASSERT_FALSE(config.RegisterHeaderExtension("urn:x:" + std::to_string(i), MediaKind::kVideo));
  }
  // The fifteenth URI finds no free ID, so it is an error and not an ID of 15.
  EXPECT_TRUE(config.RegisterHeaderExtension("urn:x:14", MediaKind::kVideo));
  // A known URI can still be enabled for the other kind, keeping its ID.
  EXPECT_FALSE(config.RegisterHeaderExtension("urn:x:3", MediaKind::kAudio));
  // "urn:x:3" was the fourth URI registered, hence ID 4. Enabling it for audio works although the
  // IDs are used up, because a known URI needs no new one.
  EXPECT_EQ(config.HeaderExtensions(MediaKind::kAudio),
            (std::vector<RtpHeaderExtensionParameter>{{"urn:x:3", 4}}));
}

// Decides whether a local and a remote capability are the same format. Type, clock rate and
// channels have to agree, while format parameters count only where they change what a decoder must
// handle, which differs from codec to codec.
TEST(CodecMatching, FormatsThatMatter) {
  struct Case {
    const char* name;
    RtpCodecCapability local, remote;
    bool match;
  };
  const std::string h = "level-asymmetry-allowed=1;packetization-mode=";
  // For H.264 the first four hex digits of profile-level-id give the profile and the last two the
  // level. 42e01f and 42e034 differ only in level (1f and 34) and match. 42c01f and 4de01f use
  // other bytes for the same Constrained Baseline profile and match as well, while 42001f is plain
  // Baseline and does not. An absent parameter takes its default before comparing:
  // packetization-mode 0, VP9 profile 0.
  const Case cases[] = {
      {"opus any case",
       {"audio/opus", 48000, 2, "minptime=10", {}},
       {"audio/OPUS", 48000, 2, "stereo=1", {}},
       true},
      {"opus channels", {"audio/opus", 48000, 2, "", {}}, {"audio/opus", 48000, 1, "", {}}, false},
      {"PCMU channels 0 vs 1",
       {"audio/PCMU", 8000, 0, "", {}},
       {"audio/PCMU", 8000, 1, "", {}},
       true},
      {"clock rate", {"audio/G722", 8000, 0, "", {}}, {"audio/G722", 16000, 0, "", {}}, false},
      {"mime", {"video/VP8", 90000, 0, "", {}}, {"video/VP9", 90000, 0, "", {}}, false},
      {"H264 level differs",
       {"video/H264", 90000, 0, h + "1;profile-level-id=42e01f", {}},
       {"video/H264", 90000, 0, "profile-level-id=42e034;packetization-mode=1", {}},
       true},
      {"H264 CB spelled as 42c0 and 4de0",
       {"video/H264", 90000, 0, h + "1;profile-level-id=42c01f", {}},
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=4de01f", {}},
       true},
      {"H264 baseline vs CB",
       {"video/H264", 90000, 0, h + "1;profile-level-id=42001f", {}},
       {"video/H264", 90000, 0, h + "1;profile-level-id=42e01f", {}},
       false},
      {"H264 packetization",
       {"video/H264", 90000, 0, h + "1;profile-level-id=42e01f", {}},
       {"video/H264", 90000, 0, h + "0;profile-level-id=42e01f", {}},
       false},
      {"H264 no packetization-mode is 0",
       {"video/H264", 90000, 0, h + "0;profile-level-id=42e01f", {}},
       {"video/H264", 90000, 0, "profile-level-id=42e01f", {}},
       true},
      {"H264 main vs high",
       {"video/H264", 90000, 0, h + "1;profile-level-id=4d001f", {}},
       {"video/H264", 90000, 0, h + "1;profile-level-id=64001f", {}},
       false},
      {"H264 high vs constrained high",
       {"video/H264", 90000, 0, h + "1;profile-level-id=64001f", {}},
       {"video/H264", 90000, 0, h + "1;profile-level-id=640c1f", {}},
       false},
      {"H264 garbage profile",
       {"video/H264", 90000, 0, h + "1;profile-level-id=42e01f", {}},
       {"video/H264", 90000, 0, h + "1;profile-level-id=zz", {}},
       false},
      {"VP9 default profile",
       {"video/VP9", 90000, 0, "profile-id=0", {}},
       {"video/VP9", 90000, 0, "", {}},
       true},
      {"VP9 profile 2 vs 1",
       {"video/VP9", 90000, 0, "profile-id=2", {}},
       {"video/VP9", 90000, 0, "profile-id=1", {}},
       false},
      {"AV1 profile 1",
       {"video/AV1", 90000, 0, "", {}},
       {"video/AV1", 90000, 0, "profile=1", {}},
       false},
      {"VP8 fmtp ignored",
       {"video/VP8", 90000, 0, "", {}},
       {"video/VP8", 90000, 0, "max-fs=12288", {}},
       true},
  };
  // EXPECT keeps the loop going, so one run reports every row that is wrong, each with its name.
  for (const auto& c : cases) {
    EXPECT_EQ(CodecsMatch(c.local, c.remote), c.match) << c.name;
  }
}

// GoogleTest builds a new fixture for each test, so tests may change these members freely. In
// `sub_offer_` the section at index 0 is the data channel, 1 is audio and 3 is video; the tests
// address them by these positions.
class NegotiationTest : public ::testing::Test {
 protected:
  MediaConfiguration config_ = DefaultConfig();
  sdp::SessionDescription sub_offer_ = ParseOrDie(sdp::testing::kServerSubscriberOffer);
  sdp::SessionDescription pub_answer_ = ParseOrDie(sdp::testing::kServerPublisherAnswer);
};

// The result uses the remote side's payload types and order. Constrained Baseline with
// packetization mode 1 is 106 in our table but 125 here, and our own 125 is an rtx entry. VP9
// comes before AV1, the reverse of our table. An rtx entry survives only together with the codec
// its `apt` names.
TEST_F(NegotiationTest, ServerVideoOfferKeepsMatchingCodecsWithTheirPayloadTypes) {
  NegotiatedMedia n = Negotiate(config_, MediaKind::kVideo, sub_offer_.media[3]);
  // Dropped: Constrained High H.264 (123) and its rtx, VP9 profile 1 (100/101), RED/ULPFEC/FlexFEC
  // and the rtx of RED.
  EXPECT_EQ(PayloadTypes(n.codecs),
            (std::vector<uint8_t>{96, 97, 125, 107, 108, 109, 39, 40, 98, 99, 45, 46}));
  // Dereferences the search result without a check for the end, so it may only be asked for
  // payload types in the list compared above.
  auto at = [&](uint8_t pt) {
    return *std::find_if(n.codecs.begin(), n.codecs.end(),
                         [&](const auto& c) { return c.payload_type == pt; });
  };
  EXPECT_EQ(at(125).capability.mime_type, "video/H264");
  EXPECT_EQ(at(125).capability.sdp_fmtp_line,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(at(107).capability.sdp_fmtp_line, "apt=125");
  // The format line is the server's, not ours: its level is 32 where our table has 1f. Matching
  // ignores the level, so the negotiated entry is what tells the remote limit.
  EXPECT_EQ(at(39).capability.sdp_fmtp_line,
            "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d0032");
  // Our feedback that the server also listed, each once, in our order.
  EXPECT_EQ(
      at(96).capability.rtcp_feedback,
      (std::vector<RtcpFeedback>{
          {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
  // Feedback is intersected for each payload type by itself. 108 ends up without "ccm fir" and
  // "nack pli" although 96 in the same section has both.
  EXPECT_EQ(at(108).capability.rtcp_feedback,
            (std::vector<RtcpFeedback>{{"goog-remb", ""}, {"nack", ""}, {"transport-cc", ""}}));
  // Our rtx entries do have feedback in this configuration, so an empty list means the offer names
  // none for 97.
  EXPECT_TRUE(at(97).capability.rtcp_feedback.empty());
  // The server's IDs for the URIs we know for video.
  EXPECT_EQ(n.header_extensions,
            (std::vector<RtpHeaderExtensionParameter>{{std::string(kTransportWideCCUri), 3},
                                                      {std::string(kSdesMidUri), 4},
                                                      {std::string(kSdesRtpStreamIdUri), 10}}));
}

TEST_F(NegotiationTest, ServerAudioOfferDropsRedAndUnknownExtensions) {
  NegotiatedMedia n = Negotiate(config_, MediaKind::kAudio, sub_offer_.media[1]);
  // ASSERT, since the checks below read `codecs[0]`.
  ASSERT_EQ(PayloadTypes(n.codecs), std::vector<uint8_t>{111});
  EXPECT_EQ(n.codecs[0].capability.mime_type, "audio/opus");
  EXPECT_EQ(n.codecs[0].capability.channels, 2);
  // Our table has no stereo parameters for opus, so these two show that the line was taken from
  // the offer. The payload type cannot show it, as both sides use 111.
  EXPECT_EQ(n.codecs[0].capability.sdp_fmtp_line,
            "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
  EXPECT_EQ(n.codecs[0].capability.rtcp_feedback,
            (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
  // sdes:mid (4) is registered for video only.
  EXPECT_EQ(n.header_extensions,
            (std::vector<RtpHeaderExtensionParameter>{{std::string(kAudioLevelUri), 1},
                                                      {std::string(kTransportWideCCUri), 3}}));
  // A section of the other kind yields nothing.
  EXPECT_TRUE(Negotiate(config_, MediaKind::kVideo, sub_offer_.media[1]).codecs.empty());
}

TEST_F(NegotiationTest, SessionLevelExtmapsCount) {
  // The extmap lines before the m= line belong to the session and apply to its sections. ID 6 is
  // given out twice, once by the session and once by the section, to see which of the two holds.
  auto sd = ParseOrDie(
      "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "a=extmap:5 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
      "a=extmap:6 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=rtpmap:111 opus/48000/2\n"
      "a=extmap:6 urn:ietf:params:rtp-hdrext:sdes:mid\n");
  NegotiatedMedia n = Negotiate(config_, MediaKind::kAudio, sd, 0);
  // ID 6 is the section's own (a URI we do not use for audio); the session's 6 does not apply.
  EXPECT_EQ(n.header_extensions,
            (std::vector<RtpHeaderExtensionParameter>{{std::string(kAudioLevelUri), 5}}));
  EXPECT_EQ(PayloadTypes(n.codecs), std::vector<uint8_t>{111});
  // An index past the last section gives an empty result and does not read out of bounds.
  EXPECT_TRUE(Negotiate(config_, MediaKind::kAudio, sd, 1).codecs.empty());
}

TEST_F(NegotiationTest, StaticPayloadTypesWithoutRtpmap) {
  auto legacy = ParseOrDie(sdp::testing::kLegacyAudio);
  NegotiatedMedia n = Negotiate(config_, MediaKind::kAudio, legacy.media[0]);
  // The numbers 0, 8 and 9 have fixed meanings in the RTP audio profile, so codecs can be found
  // without an rtpmap line. The order is again the remote's; our table starts with 9.
  EXPECT_EQ(PayloadTypes(n.codecs), (std::vector<uint8_t>{0, 8, 9}));
  EXPECT_EQ(n.codecs[2].capability.mime_type, "audio/G722");
}

// The offer has VP8 with an rtx entry, but this configuration registers no rtx, so 97 is dropped
// and 96 stays. No header extensions were registered either, so none of the offered ones are kept.
TEST_F(NegotiationTest, RtxNeedsItsPrimaryAndOurRtx) {
  MediaConfiguration no_rtx;
  ASSERT_FALSE(no_rtx.RegisterCodec({{"video/VP8", 90000, 0, "", {}}, 96}, MediaKind::kVideo));
  NegotiatedMedia n = Negotiate(no_rtx, MediaKind::kVideo, sub_offer_.media[3]);
  EXPECT_EQ(PayloadTypes(n.codecs), std::vector<uint8_t>{96});
  EXPECT_TRUE(n.header_extensions.empty());
}

TEST_F(NegotiationTest, SelectSenderCodec) {
  NegotiatedMedia video = Negotiate(config_, MediaKind::kVideo, sub_offer_.media[3]);
  struct Case {
    const char* name;
    RtpCodecCapability track;
    int pt;  // -1: error
  };
  // Parameters are tried first and the type alone second. The first row has its parameters in
  // another order and still finds 108. High profile 64001f was not negotiated, so the second row
  // falls back to the first H.264 entry, 125. Without any entry of the type the selection is an
  // error.
  const Case cases[] = {
      {"fmtp match",
       {"video/H264",
        90000,
        0,
        "packetization-mode=0;level-asymmetry-allowed=1;profile-level-id=42e01f",
        {}},
       108},
      {"mime only, first wins", {"video/h264", 90000, 0, "profile-level-id=64001f", {}}, 125},
      {"vp9", {"video/VP9", 90000, 0, "profile-id=0", {}}, 98},
      {"not negotiated", {"video/H265", 90000, 0, "", {}}, -1},
      {"other kind", {"audio/opus", 48000, 2, "", {}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SelectSenderCodec(video.codecs, c.track);
    if (c.pt < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->payload_type, c.pt);
  }
  // The lookup runs from a primary to the rtx entry whose `apt` names it: 125 gives 107. Asking
  // for 107, itself an rtx entry, gives nothing.
  EXPECT_EQ(RtxPayloadTypeFor(video.codecs, 125), 107);
  EXPECT_EQ(RtxPayloadTypeFor(video.codecs, 45), 46);
  EXPECT_EQ(RtxPayloadTypeFor(video.codecs, 107), std::nullopt);
  EXPECT_EQ(HeaderExtensionIdFor(video.header_extensions, kSdesRtpStreamIdUri), 10);
  // 0 stands for "not negotiated". It cannot be mistaken for an extension, because registered IDs
  // start at 1.
  EXPECT_EQ(HeaderExtensionIdFor(video.header_extensions, kAudioLevelUri), 0);
}

// The choice a local track makes when it is bound to a sender: the codec list is what the
// stack hands over, not necessarily one Negotiate built, so format parameters arrive written in
// any order, spacing and key case.
TEST(SelectSenderCodecTest, FormatParametersDecideAmongCodecsOfTheTrackType) {
  // Entry 0 is of another type, so a fallback to "the first" must skip it. Entry 2 has the same
  // parameters as a plain "minptime=10;useinbandfec=1", but with stray blanks, a tab, a trailing
  // semicolon and mixed key case.
  const std::vector<RtpCodecParameters> negotiated = {
      {{"audio/PCMU", 8000, 1, "", {}}, 0},
      {{"audio/opus", 48000, 2, "stereo=1", {}}, 100},
      {{"audio/OPUS", 48000, 2, " useinbandfec=1 ;\tMinPtime=10; ", {}}, 111},
      {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {}}, 112},
  };
  struct Case {
    const char* name;
    std::string fmtp;
    std::string mime;
    int index;  // into `negotiated`; -1: error
  };
  // The parameter sets must be equal, not merely overlap. "minptime=10" is contained in entries 2
  // and 3 but equals neither, so the choice falls back to entry 1, the first opus. All three
  // parameters in any order equal entry 3.
  const Case cases[] = {
      {"order, blanks and key case", "minptime=10;useinbandfec=1", "audio/opus", 2},
      {"values compare exactly", "minptime=20;useinbandfec=1", "audio/opus", 1},
      {"no parameters: the first of the type", "", "audio/Opus", 1},
      {"a parameter fewer is another format", "minptime=10", "audio/opus", 1},
      {"a superset is another format", "stereo=1;useinbandfec=1;minptime=10", "audio/opus", 3},
      {"type absent", "", "audio/G722", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock rate and channels are the same for each row, which leaves the type and the parameters
    // to decide.
    auto r = SelectSenderCodec(negotiated, {c.mime, 48000, 2, c.fmtp, {}});
    if (c.index < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, negotiated[c.index]) << "the negotiated entry, as it was";
  }
}

// Follows a publisher through a whole exchange: build the sections, join and write them, parse the
// text again, then negotiate against the server's answer and pick the codec for sending.
TEST_F(NegotiationTest, PublisherOfferAndServerAnswer) {
  TransceiverDescription audio{
      "0", MediaKind::kAudio, Direction::kSendOnly,
      SenderDescription{"ST_abcdefghijkl", "TR_abcdefghijkl", "cname1", 1111, 0, {}, {}}};
  // The SSRC is 0, meaning none is signalled. The three RIDs identify the layers instead, so this
  // section must carry rid and simulcast lines but no ssrc lines.
  TransceiverDescription video{
      "1", MediaKind::kVideo, Direction::kSendOnly,
      SenderDescription{"ST_abcdefghijkl", "TR_mnopqrstuvwx", "cname1", 0, 0, {"q", "h", "f"}, {}}};
  auto a = BuildOfferMediaSection(config_, audio, Transport());
  auto v = BuildOfferMediaSection(config_, video, Transport());
  auto d = BuildApplicationOffer("2", Transport());
  // All three results are dereferenced on the next line, so they have to hold sections here.
  ASSERT_TRUE(a && v && d);
  std::string text = sdp::Write(BuildSessionDescription(77, 2, {*a, *v, *d}));

  // The parts of the offer a media server looks at.
  for (const char* line : {
           "o=- 77 2 IN IP4 127.0.0.1\r\n",
           "a=group:BUNDLE 0 1 2\r\n",
           "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8\r\n",
           "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n",
           "a=extmap:4 "
           "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n",
           "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"
           "a=fmtp:111 minptime=10;useinbandfec=1\r\n",
           "a=rtpmap:9 G722/8000\r\n",
           "a=msid:ST_abcdefghijkl TR_abcdefghijkl\r\n",
           "a=ssrc:1111 cname:cname1\r\na=ssrc:1111 msid:ST_abcdefghijkl TR_abcdefghijkl\r\n",
           "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 45 46 "
           "98 99 100 101 112 113\r\n",
           "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
           "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 ccm fir\r\n"
           "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 transport-cc\r\n"
           "a=rtpmap:97 rtx/90000\r\n",
           "a=rid:q send\r\na=rid:h send\r\na=rid:f send\r\na=simulcast:send q;h;f\r\n",
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
           "a=sctp-port:5000\r\na=max-message-size:262144\r\n",
       }) {
    // An entry that spans several lines also checks that they stand next to each other in that
    // order. For payload type 96 this proves that "nack" is written once, though the configuration
    // holds it twice.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  auto offer = sdp::Parse(text);
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->media[0].direction, Direction::kSendOnly);
  EXPECT_TRUE(offer->media[1].ssrcs.empty()) << "simulcast layers are identified by RID";

  // The server's answer settles the codecs and IDs the senders use.
  NegotiatedMedia na = Negotiate(config_, MediaKind::kAudio, pub_answer_.media[0]);
  EXPECT_EQ(PayloadTypes(na.codecs), std::vector<uint8_t>{111});
  EXPECT_EQ(HeaderExtensionIdFor(na.header_extensions, kAudioLevelUri), 1);
  EXPECT_EQ(HeaderExtensionIdFor(na.header_extensions, kTransportWideCCUri), 4);
  // Of the 22 video formats offered the server takes VP8 and its rtx. The extension IDs 2 and 3
  // are the ones we offered, as an answer has to keep the offer's numbering.
  NegotiatedMedia nv = Negotiate(config_, MediaKind::kVideo, pub_answer_.media[1]);
  EXPECT_EQ(PayloadTypes(nv.codecs), (std::vector<uint8_t>{96, 97}));
  EXPECT_EQ(HeaderExtensionIdFor(nv.header_extensions, kSdesMidUri), 2);
  EXPECT_EQ(HeaderExtensionIdFor(nv.header_extensions, kSdesRtpStreamIdUri), 3);
  auto sel = SelectSenderCodec(na.codecs, config_.Codecs(MediaKind::kAudio)[0].capability);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->payload_type, 111);
}

// Answers each section of the server's offer without a transceiver, then checks the result after
// writing and parsing it, which is the form the server would see.
TEST_F(NegotiationTest, SubscriberAnswerIsInactiveAndRejectsWhatItCannotTake) {
  std::vector<sdp::MediaDescription> media;
  // Sized up front because the loop passes pointers to its elements. The data channel section has
  // no codecs to report, so its entry stays empty.
  std::vector<NegotiatedMedia> negotiated(sub_offer_.media.size());
  for (size_t i = 0; i < sub_offer_.media.size(); ++i) {
    const auto& m = sub_offer_.media[i];
    // A null transceiver means nothing local is attached yet. The section is still accepted with
    // its codecs, but as inactive, which keeps it usable for later.
    auto section = m.media == "application"
                       ? BuildApplicationAnswer(m, Transport())
                       : BuildAnswerMediaSection(config_, m, nullptr, Transport(), &negotiated[i]);
    ASSERT_TRUE(section) << section.error().message();
    media.push_back(*section);
  }
  auto answer = BuildAnswerSessionDescription(1, 1, sub_offer_, media);
  // Five sections are answered but the group names four, and the last section is rejected below.
  EXPECT_EQ(sdp::BundleGroup(answer), (std::vector<std::string>{"0", "1", "2", "3"}));
  // The offer's group decides: a section it leaves out is not bundled by the answer, and an
  // offer without group gets an answer without one.
  auto partial = sub_offer_;
  // The reversed order shows that the answer copies the order of the offer's group and does not
  // rebuild it from the sections.
  partial.groups[0].ids = {"3", "0"};
  EXPECT_EQ(sdp::BundleGroup(BuildAnswerSessionDescription(1, 1, partial, media)),
            (std::vector<std::string>{"3", "0"}));
  partial.groups.clear();
  EXPECT_FALSE(sdp::BundleGroup(BuildAnswerSessionDescription(1, 1, partial, media)));
  auto parsed = sdp::Parse(sdp::Write(answer));
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& a = *parsed;
  // An answer needs one section for each offered one, at the same position, even if it is
  // rejected. The loop below checks position by position, so the count must hold first.
  ASSERT_EQ(a.media.size(), 5u);
  for (size_t i = 0; i < a.media.size(); ++i) {
    EXPECT_EQ(a.media[i].mid, sub_offer_.media[i].mid);
    EXPECT_EQ(a.media[i].media, sub_offer_.media[i].media);
  }
  EXPECT_EQ(a.media[0].sctp_port, 5000);
  EXPECT_EQ(a.media[0].max_message_size, 262144u);
  EXPECT_EQ(a.media[1].direction, Direction::kInactive);
  EXPECT_EQ(a.media[1].formats, std::vector<std::string>{"111"});
  EXPECT_EQ(a.media[1].extmaps.size(), 2u);
  EXPECT_EQ(a.media[3].direction, Direction::kInactive);
  // The same twelve payload types that negotiating this section gives in the first server offer
  // test.
  EXPECT_EQ(a.media[3].formats.size(), 12u);
  EXPECT_TRUE(a.media[3].msids.empty());
  EXPECT_TRUE(a.media[4].rejected());
  EXPECT_TRUE(negotiated[4].codecs.empty());
  EXPECT_EQ(a.media[1].setup, sdp::Setup::kActpass) << "the caller's choice";
  // What we answered negotiates to the same codecs on the server's side.
  EXPECT_EQ(Negotiate(config_, MediaKind::kVideo, a.media[3]).codecs.size(), 12u);
  // The list filled in while building the answer equals a separate negotiation of the same
  // section, so a caller can use it without negotiating again.
  EXPECT_EQ(negotiated[3], Negotiate(config_, MediaKind::kVideo, sub_offer_.media[3]));
}

TEST_F(NegotiationTest, AnswerDirectionsAndSenders) {
  TransceiverDescription recv{"1", MediaKind::kAudio, Direction::kRecvOnly, std::nullopt};
  auto r = BuildAnswerMediaSection(config_, sub_offer_.media[1], &recv, Transport());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->direction, Direction::kRecvOnly);
  EXPECT_EQ(r->mid, "1");

  // Offered sendonly, we can only receive: no sender lines.
  TransceiverDescription send{"1", MediaKind::kAudio, Direction::kSendRecv,
                              SenderDescription{"s", "t", "c", 5, 0, {}, {}}};
  // The answered direction is what both sides allow. We want sendrecv, the offer is sendonly, so
  // recvonly is left and the sender description has no effect.
  auto s = BuildAnswerMediaSection(config_, sub_offer_.media[1], &send, Transport());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->direction, Direction::kRecvOnly);
  EXPECT_TRUE(s->msids.empty());
  EXPECT_TRUE(s->ssrcs.empty());

  // Kind mismatch and no common codec are rejected.
  TransceiverDescription video{"1", MediaKind::kVideo, Direction::kRecvOnly, std::nullopt};
  // A refused section is a successful result whose section is marked rejected, not an error. The
  // answer needs it in its place, so callers have to look at rejected() as well.
  auto k = BuildAnswerMediaSection(config_, sub_offer_.media[1], &video, Transport());
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->rejected());
  // Plain RTP and the old data channel format are refused.
  auto legacy = ParseOrDie(sdp::testing::kLegacyAudio);
  auto plain = BuildAnswerMediaSection(config_, legacy.media[0], nullptr, Transport());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->rejected());
  // A rejected section repeats the offer's protocol and, for the data channel below, its mid, so
  // the offerer can tell which section was refused.
  EXPECT_EQ(plain->protocol, "RTP/AVP");
  auto old_dc = ParseOrDie(
      "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "m=application 9 DTLS/SCTP 5000\na=mid:d\na=sctpmap:5000 webrtc-datachannel 1024\n");
  auto dc = BuildApplicationAnswer(old_dc.media[0], Transport());
  ASSERT_TRUE(dc);
  EXPECT_TRUE(dc->rejected());
  EXPECT_EQ(dc->mid, "d");

  MediaConfiguration pcmu_only;
  ASSERT_FALSE(pcmu_only.RegisterCodec({{"audio/PCMU", 8000, 0, "", {}}, 0}, MediaKind::kAudio));
  NegotiatedMedia n;
  // Starts with one stale entry on purpose: the builder has to clear the output when it rejects,
  // or a caller would go on with codecs that were not agreed.
  n.codecs.resize(1);
  auto none = BuildAnswerMediaSection(pcmu_only, sub_offer_.media[1], nullptr, Transport(), &n);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rejected());
  // An m= line needs at least one format even when it is rejected, so one from the offer is
  // repeated although we cannot handle it.
  EXPECT_EQ(none->formats, std::vector<std::string>{"63"});
  EXPECT_TRUE(n.codecs.empty());
}

TEST_F(NegotiationTest, SimulcastAnswers) {
  // The server receives f and h only: we send those of our layers, in the server's order.
  auto offer = ParseOrDie(
      "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\na=mid:v\na=recvonly\na=rtpmap:96 VP8/90000\n"
      "a=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n"
      "a=extmap:7 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\n"
      "a=rid:f recv\na=rid:x recv\na=rid:h recv\na=simulcast:recv f;x;h\n");
  // Our layers are q, h and f, and the server asks for f, x and h. x is unknown to us and q is not
  // wanted, which leaves f and h, in the server's order and not ours.
  TransceiverDescription send{"v", MediaKind::kVideo, Direction::kSendOnly,
                              SenderDescription{"s", "t", "c", 10, 11, {"q", "h", "f"}, {}}};
  auto a = BuildAnswerMediaSection(config_, offer.media[0], &send, Transport());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->direction, Direction::kSendOnly);
  EXPECT_EQ(a->rids, (std::vector<sdp::Rid>{{"f", sdp::RidDirection::kSend, {}, {}},
                                            {"h", sdp::RidDirection::kSend, {}, {}}}));
  ASSERT_TRUE(a->simulcast);
  EXPECT_EQ(a->simulcast->send,
            (std::vector<sdp::SimulcastStream>{{{"f", false}}, {{"h", false}}}));
  // With one SSRC signalled, the FID group ties the rtx SSRC 11 to the primary 10.
  EXPECT_EQ(a->ssrc_groups, (std::vector<sdp::SsrcGroup>{{"FID", {10, 11}}}));
  // Our configuration knows three video extensions, but only the one the offer lists is answered,
  // under the offer's ID 7 and not our 3.
  EXPECT_EQ(a->extmaps.size(), 1u);
  EXPECT_EQ(a->extmaps[0].id, 7);

  // A RID listed twice is answered once.
  auto twice = offer;
  // Edits the parsed structure: f is now in the receive list twice and x is gone, so the answer
  // should hold f and h once each.
  twice.media[0].simulcast->recv = {{{"f", false}}, {{"f", false}}, {{"h", false}}};
  auto t = BuildAnswerMediaSection(config_, twice.media[0], &send, Transport());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rids.size(), 2u);
  EXPECT_EQ(t->simulcast->send.size(), 2u);

  // A browser sends three layers (one paused): a receiving answer mirrors them as recv.
  auto browser = ParseOrDie(sdp::testing::kBrowserSimulcastOffer);
  TransceiverDescription recv{"1", MediaKind::kVideo, Direction::kRecvOnly, std::nullopt};
  auto b = BuildAnswerMediaSection(config_, browser.media[1], &recv, Transport());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->direction, Direction::kRecvOnly);
  ASSERT_EQ(b->rids.size(), 3u);
  EXPECT_EQ(b->rids[2], (sdp::Rid{"l", sdp::RidDirection::kRecv, {}, {}}));
  ASSERT_TRUE(b->simulcast);
  // The paused state of "l" is carried over into the mirrored list along with the order of the
  // layers.
  EXPECT_EQ(b->simulcast->recv,
            (std::vector<sdp::SimulcastStream>{{{"h", false}}, {{"m", false}}, {{"l", true}}}));
  // VP8 (120) with its rtx (124), Constrained Baseline H.264 (126/127, 97/98); VP9 121 has no
  // profile-id, so profile 0, with rtx 125.
  EXPECT_EQ(b->formats,
            (std::vector<std::string>{"120", "124", "121", "125", "126", "127", "97", "98"}));
}

// Here each layer has its own SSRCs besides its RID; entries in `layers` pair up with `rids` by
// position. The first layer has 10 with rtx 11, the second 20 with no rtx.
TEST(MediaSections, SimulcastLayersWithSignalledSsrcs) {
  MediaConfiguration config = DefaultConfig();
  TransceiverDescription t{"v", MediaKind::kVideo, Direction::kSendOnly,
                           SenderDescription{"s", "t", "c", 0, 0, {"q", "h"}, {{10, 11}, {20, 0}}}};
  auto m = BuildOfferMediaSection(config, t, Transport());
  ASSERT_TRUE(m) << m.error().message();
  // SIM lists the primary SSRCs of all layers. FID appears once, since the second layer's rtx SSRC
  // is 0 and there is no pair to write.
  EXPECT_EQ(m->ssrc_groups, (std::vector<sdp::SsrcGroup>{{"SIM", {10, 20}}, {"FID", {10, 11}}}));
  auto sources = sdp::SourcesOf(*m);
  // Three SSRCs make two sources: 11 is folded into the source of 10 as its rtx, not reported as a
  // stream of its own.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].rtx_ssrc, 11u);
  EXPECT_EQ(sources[1].ssrc, 20u);
  EXPECT_EQ(sources[1].msid, (sdp::Msid{"s", "t"}));

  auto bad = t;
  bad.sender->layers.pop_back();
  EXPECT_FALSE(BuildOfferMediaSection(config, bad, Transport())) << "one entry per rid";
  bad = t;
  // 11 is already the rtx SSRC of the first layer, so uniqueness covers primary and rtx values
  // together across layers.
  bad.sender->layers[1].ssrc = 11;
  EXPECT_FALSE(BuildOfferMediaSection(config, bad, Transport())) << "distinct SSRCs";
}

TEST(MediaSections, InvalidDescriptionsAreRefused) {
  MediaConfiguration config = DefaultConfig();
  // Starts from a valid audio sender and applies one change, so each case below differs from a
  // good description in a single respect.
  auto with = [](auto change) {
    TransceiverDescription t{"0", MediaKind::kAudio, Direction::kSendOnly,
                             SenderDescription{"stream", "track", "cname", 1, 0, {}, {}}};
    change(t);
    return t;
  };
  // These values go into the SDP text as they are, which is why their syntax is checked.
  // "s\r\na=x" would end the msid line and start an attribute of its own. The track id has 65
  // characters, one more than an msid part may have. A repeated RID would leave two layers with
  // the same name.
  const std::vector<std::pair<const char*, TransceiverDescription>> cases = {
      {"mid with blank", with([](auto& t) { t.mid = "a b"; })},
      {"empty mid", with([](auto& t) { t.mid = ""; })},
      {"stream id with line break", with([](auto& t) { t.sender->stream_id = "s\r\na=x"; })},
      {"track id too long", with([](auto& t) { t.sender->track_id = std::string(65, 'a'); })},
      {"cname missing with ssrc", with([](auto& t) { t.sender->cname = ""; })},
      {"rtx without ssrc", with([](auto& t) {
         t.sender->ssrc = 0;
         t.sender->rtx_ssrc = 2;
       })},
      {"rid syntax", with([](auto& t) { t.sender->rids = {"a;b"}; })},
      {"duplicate rid", with([](auto& t) {
         t.sender->rids = {"a", "a"};
       })},
  };
  for (const auto& [name, t] : cases) {
    EXPECT_FALSE(BuildOfferMediaSection(config, t, Transport())) << name;
  }
  auto ok = with([](auto&) {});
  // The unchanged description must pass; otherwise the cases above could fail for a reason they
  // all share.
  EXPECT_TRUE(BuildOfferMediaSection(config, ok, Transport()));
  MediaTransport no_fp = Transport();
  no_fp.fingerprints.clear();
  EXPECT_FALSE(BuildOfferMediaSection(config, ok, no_fp));
  MediaTransport bad_ice = Transport();
  bad_ice.ice.pwd = "with space";
  EXPECT_FALSE(BuildApplicationOffer("0", bad_ice));
  // ICE credentials use ALPHA / DIGIT / "+" / "/" (RFC 8839), which is not the token syntax.
  MediaTransport slash_ice = Transport();
  slash_ice.ice.ufrag = "a+b/";
  slash_ice.ice.pwd = "abc/def+ghijklmnopqrstuvw";
  EXPECT_TRUE(BuildApplicationOffer("0", slash_ice));
  // As long as the accepted password before it, 25 characters, so length cannot be the cause; only
  // "-" and "_" differ.
  slash_ice.ice.pwd = "abc-def_ghijklmnopqrstuvw";
  EXPECT_FALSE(BuildApplicationOffer("0", slash_ice));
  // With no codecs registered there is nothing to offer, which is an error. An answer without a
  // common codec instead succeeds with a rejected section.
  EXPECT_FALSE(BuildOfferMediaSection(MediaConfiguration{}, ok, Transport()));
}

}  // namespace
}  // namespace tavrin::rtc
