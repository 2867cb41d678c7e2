// Parser, writer and helpers of the session description model.
#include "rtc/sdp/sdp.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sdp/samples.h"

namespace tavrin::rtc::sdp {
namespace {

using namespace testing;  // NOLINT: the samples

// Puts a CR before each LF without looking at what precedes it, so the input must have bare LF
// ends, as the samples do. Text that already had CRLF would come out with CR CR LF.
std::string WithCrlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Reduces a description to its lines in sorted order, so that two texts compare equal when they
// hold the same lines in whatever order. Repeated lines stay in the list, which means a line
// written twice or dropped once still shows up as a difference. Blank lines and the kind of line
// end are ignored. Index 16 is the character right after "a=msid-semantic:", so
// "a=msid-semantic:WMS *" becomes "a=msid-semantic: WMS *" and matches the written form.
std::vector<std::string> SortedLines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // std::getline splits at LF, so a CRLF text leaves its CR at the end of the line. Without
    // this, written output would not match the LF samples.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // The writer puts one blank after "msid-semantic:" as browsers do.
    if (line.rfind("a=msid-semantic:", 0) == 0 && line[16] != ' ') line.insert(16, " ");
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The writer groups codec attributes per payload type in m= line order; apply the same order so
// that models can be compared.
SessionDescription CodecOrderNormalized(SessionDescription sd) {
  for (auto& m : sd.media) {
    // Ranks a payload type by its place in the m= line. With formats 120 124 121, payload type 120
    // gives 1, 124 gives 2 and 121 gives 3. A wildcard such as rtcp-fb:* has no payload type and
    // gets 0, ahead of the rest. A payload type missing from the m= line makes find return end(),
    // so it ranks behind all listed ones.
    auto rank = [&](std::optional<uint8_t> pt) -> size_t {
      if (!pt) return 0;
      auto it = std::find(m.formats.begin(), m.formats.end(), std::to_string(*pt));
      return 1 + static_cast<size_t>(it - m.formats.begin());
    };
    // The sort has to be stable: one payload type can own several lines, such as the five rtcp-fb
    // lines of 96, and their order among themselves is part of what the comparison checks.
    std::stable_sort(m.rtpmaps.begin(), m.rtpmaps.end(),
                     [&](auto& a, auto& b) { return rank(a.payload_type) < rank(b.payload_type); });
    std::stable_sort(m.fmtps.begin(), m.fmtps.end(),
                     [&](auto& a, auto& b) { return rank(a.payload_type) < rank(b.payload_type); });
    std::stable_sort(m.rtcp_fbs.begin(), m.rtcp_fbs.end(),
                     [&](auto& a, auto& b) { return rank(a.payload_type) < rank(b.payload_type); });
  }
  return sd;
}

// One row of the sample table: the name goes into failure traces, the text is parsed, and check
// inspects the resulting model. The text may be a view because the samples are constants that live
// as long as the program. A failed ASSERT inside check returns from check alone, so the caller
// carries on with the round trip for that sample.
struct SampleCase {
  const char* name;
  std::string_view text;
  std::function<void(const SessionDescription&)> check;
};

// Uses at() so that a candidate the parser failed to produce raises an exception that the test
// reports, where operator[] would read past the vector.
const Candidate& Cand(const MediaDescription& m, size_t i) {
  return m.candidates.at(i);
}

// Pairs each sample with checks for the values that are easiest to get wrong. The checks pick out
// single fields; completeness is covered by the line comparison in ParseCheckAndRoundTrip. A
// change to a sample in samples.h usually needs a matching change to the counts and indices here.
std::vector<SampleCase> Samples() {
  return {
      {"server_subscriber_offer", kServerSubscriberOffer,
       [](const SessionDescription& sd) {
         // Fatal, because the checks below index media up to 4.
         ASSERT_EQ(sd.media.size(), 5u);
         EXPECT_EQ(sd.origin.session_id, "6812345678901234567");
         EXPECT_TRUE(sd.ice_lite);
         EXPECT_TRUE(sd.extmap_allow_mixed);
         ASSERT_TRUE(sd.msid_semantic);
         EXPECT_EQ(sd.msid_semantic->ids, std::vector<std::string>{"*"});
         EXPECT_EQ(BundleGroup(sd), (std::vector<std::string>{"0", "1", "2", "3", "4"}));

         const auto& app = sd.media[0];
         EXPECT_EQ(app.media, "application");
         EXPECT_EQ(app.protocol, "UDP/DTLS/SCTP");
         EXPECT_EQ(app.formats, std::vector<std::string>{"webrtc-datachannel"});
         EXPECT_EQ(app.sctp_port, 5000);
         EXPECT_EQ(app.max_message_size, 65535u);
         // The application section is the one that lists candidates in this offer. Its three are
         // host over udp, host over tcp and srflx, at indices 0, 1 and 2. SdpHelpersTest relies on
         // the other sections having none.
         ASSERT_EQ(app.candidates.size(), 3u);
         EXPECT_EQ(Cand(app, 1).transport, "tcp");
         EXPECT_EQ(Cand(app, 1).tcp_type, "passive");
         EXPECT_EQ(Cand(app, 2).type, "srflx");
         EXPECT_EQ(Cand(app, 2).related_address, "192.0.2.10");
         EXPECT_EQ(Cand(app, 2).related_port, 50000);
         EXPECT_TRUE(app.end_of_candidates);

         const auto& audio = sd.media[1];
         EXPECT_EQ(audio.formats, (std::vector<std::string>{"63", "111"}));
         EXPECT_EQ(audio.direction, Direction::kSendOnly);
         EXPECT_EQ(audio.FindRtpMap(63)->encoding, "red");
         EXPECT_EQ(audio.FindRtpMap(111)->channels, 2);
         EXPECT_EQ(audio.FmtpFor(63), "111/111");
         EXPECT_EQ(audio.msids, (std::vector<Msid>{{"PA_Tf8kWq2vL2n4x", "TR_AMkb7dQp3mZy"}}));
         // Two a=ssrc lines for the same SSRC stay two entries, one per attribute. The msid value
         // contains a blank and must be kept whole, not cut at the first word.
         ASSERT_EQ(audio.ssrcs.size(), 2u);
         EXPECT_EQ(audio.ssrcs[1].value, "PA_Tf8kWq2vL2n4x TR_AMkb7dQp3mZy");
         EXPECT_EQ(audio.setup, Setup::kActpass);
         EXPECT_TRUE(audio.rtcp_mux);
         EXPECT_TRUE(audio.rtcp_rsize);

         const auto& video = sd.media[3];
         EXPECT_EQ(video.formats.size(), 20u);
         EXPECT_EQ(video.rtpmaps.size(), 20u);
         EXPECT_EQ(video.extmaps.size(), 7u);
         // The index counts lines, not extension ids: the section lists ids 2, 3, 4, 10, 11, 13
         // and 14, so entry 3 is id 10.
         EXPECT_EQ(video.extmaps[3],
                   (ExtMap{10, std::nullopt, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", ""}));
         EXPECT_EQ(video.RtcpFbFor(96).size(), 5u);
         // Feedback entries keep their input order: goog-remb, transport-cc, then "ccm fir" at
         // index 2. Type and parameter are stored apart.
         EXPECT_EQ(video.RtcpFbFor(96)[2], (RtcpFb{96, "ccm", "fir"}));
         ASSERT_EQ(video.ssrc_groups.size(), 1u);
         EXPECT_EQ(video.ssrc_groups[0], (SsrcGroup{"FID", {3735928559u, 3405691582u}}));

         const auto& rejected = sd.media[4];
         // The section has port 0 in its m= line, which is how SDP marks a rejected section. It
         // still takes a place in media, so the positions of offer and answer keep lining up.
         EXPECT_TRUE(rejected.rejected());
         EXPECT_EQ(rejected.direction, Direction::kInactive);
       }},
      {"server_publisher_answer", kServerPublisherAnswer,
       [](const SessionDescription& sd) {
         ASSERT_EQ(sd.media.size(), 3u);
         // This answer repeats the ICE credentials at session level and in its first two sections.
         // The check here reads the session's copy.
         EXPECT_EQ(sd.ice_ufrag, "pYvXgQTbWLmQzrcs");
         ASSERT_EQ(sd.fingerprints.size(), 1u);
         EXPECT_EQ(sd.fingerprints[0].algorithm, "sha-256");
         EXPECT_EQ(sd.media[0].setup, Setup::kPassive);
         EXPECT_EQ(sd.media[0].candidates.size(), 5u);
         // Candidates 0 and 1 differ only in the component, so both must be kept as separate
         // entries.
         EXPECT_EQ(Cand(sd.media[0], 1).component, 2);
         EXPECT_EQ(Cand(sd.media[0], 4).type, "relay");
         // "rport 0" is a port that was given with the value zero. An unset related port would not
         // compare equal to 0 here.
         EXPECT_EQ(Cand(sd.media[0], 4).related_port, 0);
         const auto& video = sd.media[1];
         ASSERT_EQ(video.rids.size(), 3u);
         EXPECT_EQ(video.rids[1], (Rid{"h", RidDirection::kRecv, {}, {}}));
         ASSERT_TRUE(video.simulcast);
         // "simulcast:recv q;h;f" names one direction, so the list for the other one stays empty.
         EXPECT_TRUE(video.simulcast->send.empty());
         EXPECT_EQ(video.simulcast->recv,
                   (std::vector<SimulcastStream>{{{"q", false}}, {{"h", false}}, {{"f", false}}}));
         EXPECT_EQ(sd.media[2].direction, Direction::kSendRecv);
         EXPECT_EQ(sd.media[2].max_message_size, 262144u);
       }},
      {"browser_simulcast_offer", kBrowserSimulcastOffer,
       [](const SessionDescription& sd) {
         ASSERT_EQ(sd.media.size(), 2u);
         EXPECT_EQ(sd.direction, Direction::kSendRecv);
         EXPECT_EQ(sd.fingerprints.size(), 2u);
         EXPECT_EQ(sd.ice_options, std::vector<std::string>{"trickle"});
         // Just the attribute without a field of its own ends up here. It has no colon, so its
         // value is std::nullopt and not an empty string, and it can be written back without a
         // colon.
         EXPECT_EQ(sd.attributes,
                   (std::vector<Attribute>{{"x-custom-session-flag", std::nullopt}}));
         const auto& audio = sd.media[0];
         EXPECT_EQ(audio.bandwidths, (std::vector<Bandwidth>{{"AS", 64}}));
         EXPECT_EQ(audio.extmaps[1].direction, Direction::kRecvOnly);
         EXPECT_EQ(audio.msids[0].track_id, "{a9b8c7d6-e5f4-4321-8765-0fedcba98765}");
         EXPECT_EQ(audio.UnknownAttributeValues("ptime"), std::vector<std::string>{"20"});
         // The line is "G722/8000/1" while PCMU has no channel part. Both forms must survive the
         // round trip, so the model has to tell an explicit 1 from a count that was not given.
         EXPECT_EQ(audio.FindRtpMap(9)->channels, 1);
         ASSERT_EQ(audio.candidates.size(), 9u);
         EXPECT_EQ(Cand(audio, 1).address, "2001:db8::20");
         EXPECT_EQ(Cand(audio, 2).address, "3f2a91c4-6a3b-4c1d-8e2f-0a1b2c3d4e5f.local");
         EXPECT_EQ(Cand(audio, 3).tcp_type, "active");
         EXPECT_EQ(Cand(audio, 3).port, 9);
         EXPECT_EQ(Cand(audio, 4).tcp_type, "so");
         EXPECT_EQ(Cand(audio, 6).type, "prflx");
         // The line also carries raddr and rport. Those have their own fields and must not appear
         // among the extensions; the remaining pairs keep their order.
         EXPECT_EQ(Cand(audio, 8).extensions,
                   (std::vector<std::pair<std::string, std::string>>{{"generation", "0"},
                                                                     {"ufrag", "f00dcafe"},
                                                                     {"network-id", "1"},
                                                                     {"network-cost", "10"}}));
         const auto& video = sd.media[1];
         ASSERT_EQ(video.rids.size(), 3u);
         // The pt= list of a rid is split off into payload_types, so it is absent from the
         // restrictions compared next.
         EXPECT_EQ(video.rids[0].payload_types, (std::vector<uint8_t>{120, 121}));
         EXPECT_EQ(video.rids[0].restrictions,
                   (std::vector<FormatParameter>{
                       {"max-width", "1280"}, {"max-height", "720"}, {"max-fps", "30"}}));
         ASSERT_TRUE(video.simulcast);
         // "~l" marks a paused layer: the tilde is taken off the id and turned into the flag,
         // giving {"l", true}.
         EXPECT_EQ(video.simulcast->send,
                   (std::vector<SimulcastStream>{{{"h", false}}, {{"m", false}}, {{"l", true}}}));
         // Payload type 121 has no rtcp-fb line of its own, but "rtcp-fb:*" applies to it as well.
         // The entry is returned as stored, with no payload type.
         EXPECT_EQ(video.RtcpFbFor(121), (std::vector<RtcpFb>{{std::nullopt, "ccm", "tmmbr"}}));
         EXPECT_EQ(video.ssrc_groups[0].semantics, "SIM");
         EXPECT_EQ(video.UnknownAttributeValues("x-custom-flag"),
                   std::vector<std::string>{"conference"});
       }},
      {"legacy_audio", kLegacyAudio,
       [](const SessionDescription& sd) {
         EXPECT_EQ(sd.origin.username, "alice");
         EXPECT_EQ(sd.session_name, "A call");
         EXPECT_EQ(sd.emails, std::vector<std::string>{"alice@example.com (Alice)"});
         ASSERT_TRUE(sd.connection);
         EXPECT_EQ(sd.connection->address, "192.0.2.33");
         ASSERT_EQ(sd.timings.size(), 1u);
         // An r= line belongs to the t= line before it, so it is stored inside that timing and not
         // on the session.
         EXPECT_EQ(sd.timings[0].repeats, std::vector<std::string>{"7d 1h 0 25h"});
         EXPECT_EQ(sd.time_zones, "2882844526 -1h 2898848070 0");
         EXPECT_FALSE(BundleGroup(sd));
         ASSERT_EQ(sd.media.size(), 2u);
         EXPECT_FALSE(sd.media[0].mid);
         EXPECT_TRUE(sd.media[0].IsRtp());
         EXPECT_EQ(sd.media[0].formats, (std::vector<std::string>{"0", "8", "9"}));
         EXPECT_EQ(sd.media[0].title, "voice");
         // "51372/2" in the m= line splits into the port and the number of ports.
         EXPECT_EQ(sd.media[1].port, 51372);
         EXPECT_EQ(sd.media[1].port_count, 2);
       }},
  };
}

// Takes each sample through parse, check, write and parse again. The first model is the reference
// for the CRLF variant and for the reparsed output, while the input text is the reference for the
// written lines. The ASSERTs in this body end the whole test, so the samples after a failing one
// are not run.
TEST(SdpSamples, ParseCheckAndRoundTrip) {
  for (const auto& c : Samples()) {
    SCOPED_TRACE(c.name);
    auto lf = Parse(c.text);
    ASSERT_TRUE(lf) << lf.error().message();
    c.check(*lf);

    auto crlf = Parse(WithCrlf(c.text));
    ASSERT_TRUE(crlf) << crlf.error().message();
    EXPECT_EQ(*crlf, *lf);

    // Written again, every line of the input is still there, and nothing else.
    std::string written = Write(*lf);
    // Sorting is needed because Write uses its own line order, which differs from that of the
    // samples.
    EXPECT_EQ(SortedLines(written), SortedLines(c.text));
    // The first LF must be the second half of the first CRLF; the loop then looks at the byte
    // before each LF in the output.
    EXPECT_EQ(written.find("\n"), written.find("\r\n") + 1) << "CRLF line ends";
    for (size_t p = written.find('\n'); p != std::string::npos; p = written.find('\n', p + 1)) {
      ASSERT_EQ(written[p - 1], '\r');
    }

    auto again = Parse(written);
    ASSERT_TRUE(again) << again.error().message();
    // The second model was read from output grouped per payload type, so its codec lists can be in
    // another order than in the input. The browser sample, for example, lists fmtp 126 before 120,
    // while its m= line starts with 120. Sorting both sides leaves real differences only.
    EXPECT_EQ(CodecOrderNormalized(*again), CodecOrderNormalized(*lf));
    // One pass settles the order: writing the reparsed model must give the same bytes again.
    EXPECT_EQ(Write(*again), written);
  }
}

TEST(SdpWriter, EmitsLinesInProtocolOrder) {
  SessionDescription sd;
  sd.origin.session_id = "42";
  sd.groups.push_back({"BUNDLE", {"0"}});
  sd.msid_semantic = MsidSemantic{"WMS", {"*"}};
  MediaDescription m;
  m.media = "audio";
  m.formats = {"111"};
  m.connection = Connection{};
  m.candidates.push_back(Candidate{"1",
                                   1,
                                   "udp",
                                   2130706431,
                                   "127.0.0.1",
                                   5000,
                                   "host",
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   {}});
  m.end_of_candidates = true;
  // An attribute without its own field is written after the ssrc lines and before the candidates,
  // wherever it stood in the input.
  m.attributes.push_back({"ptime", "20"});
  m.fmtps.push_back({111, "minptime=10;useinbandfec=1"});
  // The empty parameter must not leave a trailing blank after "transport-cc" in the output.
  m.rtcp_fbs.push_back({111, "transport-cc", ""});
  m.rtpmaps.push_back({111, "opus", 48000, 2});
  m.ssrcs.push_back({7, "cname", "c"});
  m.msids.push_back({"s", "t"});
  m.rtcp_mux = true;
  m.direction = Direction::kSendOnly;
  m.extmaps.push_back({1, std::nullopt, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", ""});
  m.mid = "0";
  m.setup = Setup::kActpass;
  m.fingerprints.push_back({"sha-256", "AA:BB"});
  m.ice_ufrag = "u";
  m.ice_pwd = "p";
  m.ice_options = {"trickle"};
  sd.media.push_back(m);
  EXPECT_EQ(Write(sd),
            "v=0\r\n"
            "o=- 42 0 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "a=msid-semantic: WMS *\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:u\r\n"
            "a=ice-pwd:p\r\n"
            "a=ice-options:trickle\r\n"
            "a=fingerprint:sha-256 AA:BB\r\n"
            "a=setup:actpass\r\n"
            "a=mid:0\r\n"
            "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
            "a=sendonly\r\n"
            "a=msid:s t\r\n"
            "a=rtcp-mux\r\n"
            "a=rtpmap:111 opus/48000/2\r\n"
            "a=rtcp-fb:111 transport-cc\r\n"
            "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
            "a=ssrc:7 cname:c\r\n"
            "a=ptime:20\r\n"
            "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n"
            "a=end-of-candidates\r\n");
}

TEST(SdpParser, TolerantInput) {
  // Blank lines, trailing blanks in values, a missing final newline, unknown line types and a
  // repeated single-valued attribute are all accepted; the repeat is kept verbatim.
  auto sd = Parse(
      "v=0\n\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\ny=unknown line\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:a \na=mid:b\na=rtpmap:111 opus/48000/2\n"
      "x=media unknown\na=sendonly\na=recvonly");
  ASSERT_TRUE(sd) << sd.error().message();
  // Unknown lines stay with the part they were found in: "y=" stands before the m= line and goes
  // to the session, while "x=" follows it and goes to the section.
  EXPECT_EQ(sd->unknown_lines, (std::vector<Line>{{'y', "unknown line"}}));
  ASSERT_EQ(sd->media.size(), 1u);
  const auto& m = sd->media[0];
  EXPECT_EQ(m.mid, "a");
  // sendonly and recvonly are different attribute names but fill the same field. The first one
  // wins and the second counts as a repeat, so it is kept in attributes.
  EXPECT_EQ(m.direction, Direction::kSendOnly);
  EXPECT_EQ(m.attributes, (std::vector<Attribute>{{"mid", "b"}, {"recvonly", std::nullopt}}));
  EXPECT_EQ(m.unknown_lines, (std::vector<Line>{{'x', "media unknown"}}));
  auto again = Parse(Write(*sd));
  ASSERT_TRUE(again);
  // This holds because Write puts the fields ahead of the kept attributes: "mid:a" comes out
  // before "mid:b", so the reparse chooses the same one as the mid.
  EXPECT_EQ(*again, *sd);
}

// In an RTP section fmtp must start with a payload type, and "fmtp:x" is an error in the test
// below. Here the protocol is DTLS/SCTP, so the same attribute name may start with a word and must
// neither fail nor fill fmtps.
TEST(SdpParser, RtpAttributesOfNonRtpSectionsAreKeptVerbatim) {
  auto sd = Parse(
      "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "m=application 9 DTLS/SCTP 5000\na=sctpmap:5000 webrtc-datachannel 1024\n"
      "a=fmtp:webrtc-datachannel max-message-size=100000\n");
  ASSERT_TRUE(sd) << sd.error().message();
  const auto& m = sd->media[0];
  EXPECT_TRUE(m.fmtps.empty());
  EXPECT_EQ(m.attributes,
            (std::vector<Attribute>{{"sctpmap", "5000 webrtc-datachannel 1024"},
                                    {"fmtp", "webrtc-datachannel max-message-size=100000"}}));
}

TEST(SdpParser, MalformedInputIsAnError) {
  // Valid beginnings to which a case adds one bad line, so that the failure comes from that line
  // and not from something missing before it.
  const std::string head = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n";
  const std::string audio = head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\n";
  const std::string app = head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n";
  // Several numbers lie just past a limit: payload type 128, extmap ids 0 and 256, sctp-port
  // 65536. The NUL case passes a length of 10 because building the string from the bare literal
  // would stop at the NUL and leave a harmless "a=foo". "repeat before timing" does not use head,
  // whose t= line would give the r= line something to belong to.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"only blank lines", "\n\r\n\n"},
      {"no version first", "o=- 1 1 IN IP4 127.0.0.1\nv=0\n"},
      {"version 1", "v=1\n"},
      {"repeated version", head + "v=0\n"},
      {"not a line", head + "hello\n"},
      {"upper-case type", head + "A=foo\n"},
      {"nul in line", head + std::string("a=foo\0bar\n", 10)},
      {"short origin", "v=0\no=- 1 IN IP4 127.0.0.1\n"},
      {"two names", head + "s=again\n"},
      {"bad timing", "v=0\nt=0\n"},
      {"repeat before timing", "v=0\nr=7d 1h 0 25h\n"},
      {"bad connection", head + "c=IN IP4\n"},
      {"bad bandwidth", head + "b=AS\n"},
      {"m-line too short", head + "m=audio 9\n"},
      {"m-line port", head + "m=audio 70000 RTP/AVP 0\n"},
      {"m-line port count", head + "m=audio 9/x RTP/AVP 0\n"},
      {"empty attribute name", audio + "a=:x\n"},
      {"rtpmap pt", audio + "a=rtpmap:128 opus/48000/2\n"},
      {"rtpmap rate", audio + "a=rtpmap:111 opus/fast\n"},
      {"rtpmap no rate", audio + "a=rtpmap:111 opus\n"},
      {"rtpmap channels 0", audio + "a=rtpmap:111 opus/48000/0\n"},
      {"fmtp pt", audio + "a=fmtp:x minptime=10\n"},
      {"rtcp-fb no type", audio + "a=rtcp-fb:111\n"},
      {"extmap id 0", audio + "a=extmap:0 urn:x\n"},
      {"extmap id 256", audio + "a=extmap:256 urn:x\n"},
      {"extmap direction", audio + "a=extmap:1/sideways urn:x\n"},
      {"extmap no uri", audio + "a=extmap:1\n"},
      {"setup", audio + "a=setup:both\n"},
      {"fingerprint", audio + "a=fingerprint:sha-256\n"},
      {"empty ufrag", audio + "a=ice-ufrag:\n"},
      {"ssrc number", audio + "a=ssrc:abc cname:x\n"},
      {"ssrc no attribute", audio + "a=ssrc:1\n"},
      {"ssrc-group number", audio + "a=ssrc-group:FID 1 x\n"},
      {"msid three ids", audio + "a=msid:a b c\n"},
      {"rid direction", audio + "a=rid:h both\n"},
      {"rid pt", audio + "a=rid:h send pt=x\n"},
      {"simulcast direction", audio + "a=simulcast:sideways h\n"},
      {"simulcast odd", audio + "a=simulcast:send\n"},
      {"simulcast empty rid", audio + "a=simulcast:send h;;l\n"},
      {"simulcast twice send", audio + "a=simulcast:send h send l\n"},
      {"sctp-port", app + "a=sctp-port:65536\n"},
      {"max-message-size", app + "a=max-message-size:-1\n"},
      {"candidate short", audio + "a=candidate:1 1 udp 1 127.0.0.1 9 typ\n"},
      {"candidate no typ", audio + "a=candidate:1 1 udp 1 127.0.0.1 9 type host\n"},
      {"candidate port", audio + "a=candidate:1 1 udp 1 127.0.0.1 99999 typ host\n"},
      {"candidate component 0", audio + "a=candidate:1 0 udp 1 127.0.0.1 9 typ host\n"},
      {"candidate dangling ext", audio + "a=candidate:1 1 udp 1 127.0.0.1 9 typ host generation\n"},
      {"candidate rport", audio + "a=candidate:1 1 udp 1 127.0.0.1 9 typ srflx rport x\n"},
      {"group empty", head + "a=group:\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto r = Parse(text);
    // The streamed text is evaluated only when the assertion fails, which is when r does hold a
    // description. The message then shows what the parser made of the bad input.
    ASSERT_FALSE(r) << Write(*r);
    EXPECT_TRUE(r.error().Is(ErrInvalidSdp())) << r.error().message();
  }
}

// RedactIcePwd works on raw text and needs no valid description, as the single-line inputs show.
// The value is replaced up to the next CR or LF, and the line end itself is left as it was. The
// first input mixes CRLF and LF and has the password at both session and media level.
TEST(SdpRedact, IcePasswordsNeverReachALog) {
  const std::string in =
      "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:secretsecretsecretsecret12\r\nm=application 9 "
      "UDP/DTLS/SCTP webrtc-datachannel\na=ice-pwd:other22characterpassword\na=mid:0";
  const std::string out = RedactIcePwd(in);
  EXPECT_EQ(out,
            "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:[REDACTED]\r\nm=application 9 "
            "UDP/DTLS/SCTP webrtc-datachannel\na=ice-pwd:[REDACTED]\na=mid:0");
  EXPECT_EQ(RedactIcePwd("a=ice-pwd:x"), "a=ice-pwd:[REDACTED]");
  EXPECT_EQ(RedactIcePwd(""), "");
  // The match includes the "a=" at the start of the line, so a "b=" line with the same name is
  // left alone.
  EXPECT_EQ(RedactIcePwd("a=ice-pwd:x\nb=ice-pwd:y\n"), "a=ice-pwd:[REDACTED]\nb=ice-pwd:y\n");
  // Bare CR or LF line endings hide nothing.
  EXPECT_EQ(RedactIcePwd("a=ice-pwd:x\ra=ice-pwd:y\n\na=ice-pwd:z"),
            "a=ice-pwd:[REDACTED]\ra=ice-pwd:[REDACTED]\n\na=ice-pwd:[REDACTED]");
}

TEST(SdpCandidate, ParseAndFormat) {
  // Input may start with "candidate:", with "a=candidate:" or directly with the foundation; output
  // starts with "candidate:" in these cases. The transport keeps its case, so "UDP" is not
  // lowered, and the last row shows that "rport 1 raddr ..." is put back in the order raddr,
  // rport.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // input, canonical output
      {"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host",
       "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"},
      {"a=candidate:2 1 tcp 1518280447 ::1 9 typ host tcptype active generation 0",
       "candidate:2 1 tcp 1518280447 ::1 9 typ host tcptype active generation 0"},
      {"3 1 UDP 1686052607 127.0.0.2 6000 typ srflx raddr 127.0.0.1 rport 5000 ufrag abcd",
       "candidate:3 1 UDP 1686052607 127.0.0.2 6000 typ srflx raddr 127.0.0.1 rport 5000 ufrag "
       "abcd"},
      {"candidate:4 2 udp 1 127.0.0.3 3478 typ relay rport 1 raddr 127.0.0.1",
       "candidate:4 2 udp 1 127.0.0.3 3478 typ relay raddr 127.0.0.1 rport 1"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto c = ParseCandidate(in);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(CandidateToString(*c), out);
    auto again = ParseCandidate(CandidateToString(*c));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *c);
  }
  auto c =
      ParseCandidate("candidate:2 1 tcp 1518280447 ::1 9 typ host tcptype active generation 0");
  // Comparing strings alone would miss a value that is parsed into the wrong field and written
  // back from there, so the fields are checked one by one as well.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->priority, 1518280447u);
  EXPECT_EQ(c->address, "::1");
  EXPECT_EQ(c->tcp_type, "active");
  EXPECT_FALSE(c->related_address);
}

TEST(SdpFormatParameters, SplitFindAndJoin) {
  // Splitting at ";" gives four pieces, of which the empty one is dropped. Blanks around the
  // others are trimmed, and "flag", having no "=", gets an empty value.
  auto p = ParseFormatParameters(" level-asymmetry-allowed=1; packetization-mode=1 ;;flag");
  EXPECT_EQ(p, (std::vector<FormatParameter>{
                   {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"flag", ""}}));
  // An empty value is written without "=", so "flag" comes back as it was read.
  EXPECT_EQ(FormatParametersToString(p), "level-asymmetry-allowed=1;packetization-mode=1;flag");
  // Names are matched without regard to case; the value is returned unchanged.
  EXPECT_EQ(FindFormatParameter("Profile-Level-Id=42e01f;apt=96", "profile-level-id"), "42e01f");
  EXPECT_EQ(FindFormatParameter("apt=96", "profile-level-id"), std::nullopt);
}

// The answer is seen from the local side: it sends if local wants to send and the remote side
// receives, and it receives if local wants to receive and the remote side sends. For local
// sendrecv and remote sendonly, only receiving is left, so the answer is recvonly. When both sides
// are sendonly, nothing matches and it is inactive.
TEST(SdpDirection, AnswerDirectionFollowsOfferAndWish) {
  using D = Direction;
  struct Case {
    D local, remote, answer;
  };
  const Case cases[] = {
      {D::kSendRecv, D::kSendRecv, D::kSendRecv}, {D::kSendRecv, D::kSendOnly, D::kRecvOnly},
      {D::kSendRecv, D::kRecvOnly, D::kSendOnly}, {D::kSendRecv, D::kInactive, D::kInactive},
      {D::kSendOnly, D::kSendOnly, D::kInactive}, {D::kRecvOnly, D::kSendRecv, D::kRecvOnly},
      {D::kInactive, D::kSendRecv, D::kInactive}, {D::kSendOnly, D::kSendRecv, D::kSendOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnswerDirection(c.local, c.remote), c.answer)
        << ToString(c.local) << " vs " << ToString(c.remote);
  }
}

// Parses both server samples anew for each test, so the tests may change sub_ and pub_ freely.
// This is done in SetUp because ASSERT needs a function returning void, which a constructor is
// not; a fatal failure here also keeps the test body from running.
class SdpHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sub = Parse(kServerSubscriberOffer);
    ASSERT_TRUE(sub);
    sub_ = *sub;
    auto pub = Parse(kServerPublisherAnswer);
    ASSERT_TRUE(pub);
    pub_ = *pub;
  }
  SessionDescription sub_, pub_;
};

TEST_F(SdpHelpersTest, FindByMidAndBundle) {
  ASSERT_NE(FindMediaByMid(sub_, "3"), nullptr);
  EXPECT_EQ(FindMediaByMid(sub_, "3")->media, "video");
  EXPECT_EQ(FindMediaIndexByMid(sub_, "2"), 2u);
  EXPECT_EQ(FindMediaByMid(sub_, "9"), nullptr);
  // The lookup returns a pointer into the description, not to a copy, so a change made through it
  // must be visible in sub_.
  FindMediaByMid(sub_, "1")->direction = Direction::kInactive;
  EXPECT_EQ(sub_.media[1].direction, Direction::kInactive);
  EXPECT_TRUE(IsBundled(sub_, 3));
  // Membership depends on the ids of the group alone: section 3 itself is unchanged, but its mid
  // "3" is no longer listed.
  sub_.groups[0].ids = {"0", "1"};
  EXPECT_FALSE(IsBundled(sub_, 3));
}

TEST_F(SdpHelpersTest, TransportAttributesFallBackToSessionLevel) {
  // Media-level in the subscriber offer.
  auto creds = IceCredentialsFor(sub_, 3);
  ASSERT_TRUE(creds);
  EXPECT_EQ(*creds, (IceCredentials{"srvUfrag", "srvPasswordPasswordPassw0rd"}));
  EXPECT_EQ(SetupFor(sub_, 3), Setup::kActpass);
  EXPECT_EQ(IceOptionsFor(sub_, 0), std::vector<std::string>{"trickle"});
  // Session-level fingerprint, media-level setup in the publisher answer.
  ASSERT_EQ(FingerprintsFor(pub_, 2).size(), 1u);
  // The application section has no fingerprint line, so this value can only be the session's. The
  // first five characters are enough to recognise it.
  EXPECT_EQ(FingerprintsFor(pub_, 2)[0].value.substr(0, 5), "0E:3D");
  EXPECT_EQ(SetupFor(pub_, 2), Setup::kPassive);
  auto app = IceCredentialsFor(pub_, 2);  // none of its own: the session's
  ASSERT_TRUE(app);
  EXPECT_EQ(app->ufrag, "pYvXgQTbWLmQzrcs");
  // The session's ufrag is still there, but half a pair is of no use, so no credentials may be
  // returned.
  pub_.ice_pwd.reset();
  EXPECT_FALSE(IceCredentialsFor(pub_, 2));
  // The answer has three sections. An index past them must give an empty result and not a read
  // outside media.
  EXPECT_FALSE(IceCredentialsFor(pub_, 7));
}

TEST_F(SdpHelpersTest, CandidatesOfBundledSectionsComeFromTheTransport) {
  // Section 3 has no candidates of its own; the BUNDLE group's first section (mid 0) carries
  // the transport.
  auto c = CandidatesFor(sub_, 3);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].address, "192.0.2.10");
  EXPECT_TRUE(EndOfCandidatesFor(sub_, 3));
  // Without the group nothing links section 3 to section 0, so the helpers fall back to section
  // 3's own empty list and unset end marker.
  sub_.groups.clear();
  EXPECT_TRUE(CandidatesFor(sub_, 3).empty());
  EXPECT_FALSE(EndOfCandidatesFor(sub_, 3));
  EXPECT_EQ(CandidatesFor(pub_, 0).size(), 5u);
}

TEST_F(SdpHelpersTest, SourcesOfSections) {
  // Video with its retransmission stream in a FID group.
  EXPECT_EQ(SourcesOf(sub_.media[3]),
            (std::vector<SourceInfo>{{3735928559u, 3405691582u, std::nullopt, "PA_Tf8kWq2vL2n4x",
                                      Msid{"PA_Tf8kWq2vL2n4x", "TR_VCz3nHs8kLpQ"}}}));
  // The audio section has two a=ssrc lines for one SSRC, which must merge into a single source.
  EXPECT_EQ(SourcesOf(sub_.media[1]).size(), 1u);
  EXPECT_TRUE(SourcesOf(sub_.media[0]).empty());
  // Simulcast layers in a SIM group are three primaries; their msid is the section's.
  auto browser = Parse(kBrowserSimulcastOffer);
  ASSERT_TRUE(browser);
  auto sources = SourcesOf(browser->media[1]);
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[2].ssrc, 333333333u);
  EXPECT_FALSE(sources[2].rtx_ssrc);
  EXPECT_EQ(sources[2].cname, "{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}");
  // The browser's ssrc lines carry a cname and no msid, so the msid has to come from the a=msid
  // line of the section.
  EXPECT_EQ(sources[2].msid, browser->media[1].msids[0]);
  // FEC-FR, and groups announced before their SSRC lines.
  auto fec = Parse(
      "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\nm=video 9 UDP/TLS/RTP/SAVPF 96\n"
      "a=ssrc-group:FEC-FR 1 3\na=ssrc-group:FID 1 2\na=ssrc:3 cname:c\na=ssrc:2 cname:c\n"
      "a=ssrc:1 cname:c\na=ssrc:1 msid:s\n");
  ASSERT_TRUE(fec);
  // SSRCs 2 and 3 have lines of their own but are named second in the FID and FEC-FR groups. They
  // therefore become the rtx and FEC streams of SSRC 1 and not further sources. "msid:s" has no
  // track part, which gives an empty track id.
  EXPECT_EQ(SourcesOf(fec->media[0]), (std::vector<SourceInfo>{{1, 2u, 3u, "c", Msid{"s", ""}}}));
}

TEST_F(SdpHelpersTest, SessionIceCredentials) {
  // The same credentials appear at session level and in two sections, and the third section has
  // none. Equal repeats and gaps are not conflicts.
  auto ok = SessionIceCredentials(pub_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ufrag + ":" + ok->pwd, "pYvXgQTbWLmQzrcs:GxEkVEhxlPztkcjBVaPnyYArIoZujLHd");

  struct Case {
    const char* name;
    std::function<void(SessionDescription&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no ufrag",
       [](SessionDescription& sd) {
         // Both levels must be cleared, since a value left in any section would still be found.
         // The password stays, so the error can only be about the ufrag.
         sd.ice_ufrag.reset();
         for (auto& m : sd.media) m.ice_ufrag.reset();
       },
       "SetRemoteDescription called with no ice-ufrag"},
      {"no pwd",
       [](SessionDescription& sd) {
         sd.ice_pwd.reset();
         for (auto& m : sd.media) m.ice_pwd.reset();
       },
       "SetRemoteDescription called with no ice-pwd"},
      {"conflicting ufrag", [](SessionDescription& sd) { sd.media[1].ice_ufrag = "other"; },
       "SetRemoteDescription called with multiple conflicting ice-ufrag values"},
      {"conflicting pwd", [](SessionDescription& sd) { sd.media[0].ice_pwd = "other"; },
       "SetRemoteDescription called with multiple conflicting ice-pwd values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so that one case's change does not leak into the next.
    SessionDescription sd = pub_;
    c.change(sd);
    auto r = SessionIceCredentials(sd);
    ASSERT_FALSE(r);
    // Compares the whole message, so rewording an error in the library also means changing this
    // table.
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Only media-level values, all equal.
  auto sub = SessionIceCredentials(sub_);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->ufrag, "srvUfrag");
}

}  // namespace
}  // namespace tavrin::rtc::sdp
