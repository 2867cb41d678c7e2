// Two Go peers connected through the harness: the test relays descriptions and candidates,
// exchanges data channel messages, restarts ICE, and moves RTP with NACK recovery.
#include "tests/support/go_peer.h"

#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/base64.h"

namespace tavrin::testing {
namespace {

// The bound for a single wait, not for a test: each WaitEvent or Negotiate gets the full amount
// again.
constexpr Millis kTimeout(20000);

std::string ConnectionAddress(const std::string& candidate_line) {
  // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>"
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < candidate_line.size()) {
    const size_t end = candidate_line.find(' ', pos);
    fields.push_back(candidate_line.substr(pos, end - pos));
    // The last field has no space after it; substr has already clamped its length to the end of
    // the line. Leaving here matters, because npos + 1 wraps to 0 and the loop would start over.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return fields.size() > 4 ? fields[4] : "";
}

// Holds the two peers of a test. Channels and tracks are created at `a_`, and `b_` is where they
// are expected to appear. Tests call StartPeers first, since both pointers are null until then.
class GoPeerPairTest : public ::testing::Test {
 protected:
  // Both peers get the same configuration. They are stored only after both have started, so a
  // failed start leaves the members as they were.
  void StartPeers(const Json& config = Json::object()) {
    auto a = GoPeer::StartWithPeer(config);
    ASSERT_TRUE(a) << a.error().message();
    auto b = GoPeer::StartWithPeer(config);
    ASSERT_TRUE(b) << b.error().message();
    a_ = std::move(*a);
    b_ = std::move(*b);
  }

  // Opens "chat" from a, connects, and turns echo on at b.
  void ConnectWithChannel() {
    // The channel has to exist before Negotiate, because an offer describes data channels only if
    // one has been created.
    ASSERT_TRUE(a_->Call("createDataChannel", {{"label", "chat"}}));
    Error err = Negotiate(*a_, *b_, false, kTimeout);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(a_->WaitEvent("open", kTimeout));
    auto remote = b_->WaitEvent("dataChannel", kTimeout);
    ASSERT_TRUE(remote) << remote.error().message();
    EXPECT_EQ((*remote)["label"], "chat");
    EXPECT_EQ((*remote)["ordered"], true);
    ASSERT_TRUE(b_->WaitEvent("open", kTimeout));
    // From here on b returns what it receives, which ExpectEcho relies on. It is switched on only
    // after b has reported its side open.
    ASSERT_TRUE(b_->Call("echo", {{"on", true}}));
  }

  // Sends a message from a and checks the echo that comes back and what b saw.
  void ExpectEcho(const std::string& payload, bool binary) {
    Json args{{"label", "chat"}};
    // A JSON string cannot carry arbitrary bytes, so binary payloads travel to the peer as base64.
    // The key also tells the peer which kind of message to send.
    args[binary ? "base64" : "text"] = binary ? Base64Encode(payload) : payload;
    auto sent = a_->Call("send", args);
    ASSERT_TRUE(sent) << sent.error().message();
    // b comes first, as it receives the original, and a then receives the echo. Both must report
    // the same length, hash and kind, so a change in either direction shows.
    for (GoPeer* p : {b_.get(), a_.get()}) {
      auto msg = p->WaitEvent("message", kTimeout);
      ASSERT_TRUE(msg) << msg.error().message();
      EXPECT_EQ((*msg)["label"], "chat");
      EXPECT_EQ((*msg)["binary"], binary);
      EXPECT_EQ((*msg)["len"], payload.size());
      EXPECT_EQ((*msg)["hash"], PayloadHash(payload));
      // Events carry the payload itself only up to 4096 bytes. Above that the hash and the length
      // are the only evidence of the content, and the field must be absent.
      if (payload.size() <= 4096) {
        EXPECT_EQ((*msg)["base64"], Base64Encode(payload));
      } else {
        EXPECT_FALSE(msg->contains("base64"));
      }
    }
  }

  std::unique_ptr<GoPeer> a_;
  std::unique_ptr<GoPeer> b_;
};

TEST_F(GoPeerPairTest, EchoesMessagesOfEverySize) {
  StartPeers();
  ConnectWithChannel();
  struct Case {
    std::string payload;
    bool binary;
  };
  const std::vector<Case> cases = {
      {"hello", false},
      {std::string("\x00\xff\x10", 3), true},
      {std::string(4096, 'x'), true},   // largest payload reported in full
      {std::string(4097, 'y'), true},   // reported by length and hash only
      {std::string(65536, 'z'), true},  // largest message the peer sends
      {std::string(70000, 't'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    // 70000 bytes are over the 65536 limit, so the call itself must fail. No message leaves a, and
    // waiting for an echo would only run into the timeout.
    if (c.payload.size() > 65536) {
      auto r = a_->Call("send", {{"label", "chat"}, {"text", c.payload}});
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("exceeds the send limit"), std::string::npos);
      continue;
    }
    ExpectEcho(c.payload, c.binary);
  }
}

TEST_F(GoPeerPairTest, GathersAndAcceptsLoopbackCandidatesOnly) {
  StartPeers();
  ASSERT_TRUE(a_->Call("createDataChannel", {{"label", "chat"}}));
  // Setting the local description is what starts gathering, so WaitCandidates has to come after
  // this call.
  auto offer = a_->Call("createOffer", {{"setLocal", true}});
  ASSERT_TRUE(offer) << offer.error().message();
  auto candidates = a_->WaitCandidates(kTimeout);
  ASSERT_TRUE(candidates) << candidates.error().message();
  // Without this check, a peer that gathered nothing would pass the loop below.
  ASSERT_FALSE(candidates->empty());
  for (const Json& c : *candidates) {
    const std::string address = ConnectionAddress(c["candidate"]);
    // rfind with position 0 is a prefix test, so any 127.x.x.x address passes, and ::1 for IPv6.
    EXPECT_TRUE(address.rfind("127.", 0) == 0 || address == "::1") << c.dump();
  }
  // A peer can take remote candidates only once it has a remote description; index 0 below points
  // to the first media section of this offer.
  ASSERT_TRUE(b_->Call("setRemote", {{"type", "offer"}, {"sdp", (*offer)["sdp"]}}));
  struct Case {
    const char* line;
    bool dropped;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host", false},
      {"candidate:2 1 udp 2130706431 10.1.2.3 40000 typ host", true},
      {"candidate:3 1 udp 1694498815 198.51.100.7 40000 typ srflx raddr 127.0.0.1 rport 9", true},
      {"candidate:4 1 udp 2130706431 3f0e1c2a-host.local 40000 typ host", true},
  };
  for (const Case& c : cases) {
    auto r =
        b_->Call("addCandidate", {{"candidate", {{"candidate", c.line}, {"sdpMLineIndex", 0}}}});
    // Dropping a candidate is not an error: the call succeeds and the reply says what became of
    // the candidate.
    ASSERT_TRUE(r) << c.line << ": " << r.error().message();
    EXPECT_EQ((*r)["dropped"], c.dropped) << c.line;
  }
}

TEST_F(GoPeerPairTest, IceRestartKeepsTheChannel) {
  StartPeers();
  ConnectWithChannel();
  ExpectEcho("before", false);
  auto before = a_->Call("localDescription");
  ASSERT_TRUE(before);
  // The third argument is true only here; it asks for the restart on the existing connection.
  Error err = Negotiate(*a_, *b_, true, kTimeout);
  ASSERT_FALSE(err) << err.message();
  auto after = a_->Call("localDescription");
  ASSERT_TRUE(after);
  // Returns the first ice-ufrag line up to its carriage return, prefix included, or an empty
  // string if there is none.
  const auto ufrag = [](const Json& d) {
    const std::string sdp = d["sdp"];
    const size_t at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find('\r', at) - at);
  };
  // If the first description had no ufrag, the comparison below would pass for the wrong reason.
  EXPECT_FALSE(ufrag(*before).empty());
  EXPECT_NE(ufrag(*before), ufrag(*after));
  ExpectEcho("after", false);
  // The echo above used the same channel label, and no close event was seen, so the channel
  // outlived the change of ICE credentials.
  EXPECT_TRUE(a_->TakeEvents("closed").empty());
}

// A blocked path makes both sides lose ICE; it comes back by itself once the block ends.
TEST_F(GoPeerPairTest, BlockedIcePathRecovers) {
  // The block of 1500 ms is well above the 400 ms after which ICE counts as disconnected and far
  // below the 20000 ms after which it fails. Keepalives every 100 ms let the state follow the path
  // quickly. Changing one of these values means checking it against the others.
  StartPeers({{"iceDisconnectedMs", 400}, {"iceFailedMs", 20000}, {"iceKeepaliveMs", 100}});
  ConnectWithChannel();
  // Takes out the states reported while connecting, so that the waits below see only what the
  // block causes.
  b_->TakeEvents("iceState");
  // The block is set at a, but the state is watched at b, which shows that the other side notices
  // the loss as well.
  ASSERT_TRUE(a_->Call("blockIce", {{"ms", 1500}}));
  Error err = b_->WaitState("iceState", "disconnected", kTimeout);
  ASSERT_FALSE(err) << err.message();
  err = b_->WaitState("iceState", "connected", kTimeout);
  ASSERT_FALSE(err) << err.message();
  ExpectEcho("after the block", false);
}

// An RTP packet lost on the way is NACKed by the receiver and resent by the sender's NACK
// responder, whichever side discards it.
TEST_F(GoPeerPairTest, NackRecoversADroppedPacket) {
  struct Case {
    const char* direction;  // where the packet is discarded: at a's wire or b's
    uint16_t seq;
  };
  // Both numbers lie inside the 100 to 119 sent below, with later packets behind them (14 after
  // 105, 12 after 107). Those reveal the gap to the receiver.
  for (const Case& c : {Case{"send", 105}, Case{"recv", 107}}) {
    SCOPED_TRACE(c.direction);
    // The retransmission repeats an SRTP index that b has already seen when b drops it.
    StartPeers({{"nack", true}, {"rtcpReports", true}, {"noSrtpReplayProtection", true}});
    // The track is added before Negotiate so that the offer contains an audio section for it.
    ASSERT_TRUE(a_->Call("addTrack", {{"trackId", "mic"}, {"streamId", "st"}}));
    Error err = Negotiate(*a_, *b_, false, kTimeout);
    ASSERT_FALSE(err) << err.message();
    GoPeer& dropper = std::string(c.direction) == "send" ? *a_ : *b_;
    // The drop must be armed before any RTP flows, or the chosen packet could pass first.
    ASSERT_TRUE(dropper.Call("dropRtp", {{"direction", c.direction}, {"seq", c.seq}}));
    // Twenty packets at 20 ms take about 400 ms. A step of 960 is 20 ms on the 48 kHz RTP clock of
    // Opus, so timestamps and pacing agree.
    ASSERT_TRUE(a_->Call("generateRtp", {{"trackId", "mic"},
                                         {"count", 20},
                                         {"payloadSize", 40},
                                         {"firstSeq", 100},
                                         {"firstTs", 5000},
                                         {"tsStep", 960},
                                         {"intervalMs", 20}}));
    auto track = b_->WaitEvent("track", kTimeout);
    ASSERT_TRUE(track) << track.error().message();
    EXPECT_EQ((*track)["mimeType"], "audio/opus");
    EXPECT_EQ((*track)["trackId"], "mic");
    auto dropped = dropper.WaitEvent("dropped", kTimeout);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ((*dropped)["seq"], c.seq);
    // The NACK travels from the receiver back to a. Other RTCP, such as the reports enabled above,
    // may arrive first, so the predicate searches the packets of each event.
    auto nack = a_->WaitEvent("rtcp", kTimeout, [](const Json& e) {
      for (const Json& p : e["packets"]) {
        if (p["type"] == "nack") return true;
      }
      return false;
    });
    ASSERT_TRUE(nack) << nack.error().message();
    EXPECT_EQ((*nack)["direction"], "sender");
    // Every packet arrives, the dropped one late but intact.
    for (int i = 0; i < 20; ++i) {
      const uint16_t seq = static_cast<uint16_t>(100 + i);
      // Matching by sequence number leaves the order of arrival open, which the resent packet
      // needs because it comes after its successors.
      auto rtp = b_->WaitEvent("rtp", kTimeout, [&](const Json& e) { return e["seq"] == seq; });
      ASSERT_TRUE(rtp) << "seq " << seq << ": " << rtp.error().message();
      // Sequence number 105 is i = 5, so its timestamp is 5000 + 4800 = 9800. A resent packet must
      // keep its original timestamp.
      EXPECT_EQ((*rtp)["ts"], 5000 + 960 * i);
      EXPECT_EQ((*rtp)["payload"]["len"], 40);
      std::string payload(40, '\0');
      // Each packet has its own pattern: for i = 5 the bytes run from 5 to 44. The hash therefore
      // also catches a payload delivered under the wrong sequence number. The largest value is 19
      // + 39 = 58, which fits a char.
      for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>(i + j);
      EXPECT_EQ((*rtp)["payload"]["hash"], PayloadHash(payload));
    }
    // Ends both peers before the next direction starts a fresh pair, so no events or drop rules
    // carry over.
    a_.reset();
    b_.reset();
  }
}

// Header extensions named in the configuration are negotiated, and with transport-wide
// congestion control on, every packet carries its sequence number and the receiver sends
// feedback.
TEST_F(GoPeerPairTest, NegotiatesHeaderExtensionsAndTransportWideFeedback) {
  constexpr const char* kTransportCC =
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  constexpr const char* kAudioLevel = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
  // Only the audio level is listed by name; the transport-wide extension comes from the `twcc`
  // switch.
  StartPeers({{"twcc", true}, {"headerExtensions", {kAudioLevel}}});
  ASSERT_TRUE(a_->Call("addTrack", {{"trackId", "mic"}, {"streamId", "st"}}));
  Error err = Negotiate(*a_, *b_, false, kTimeout);
  ASSERT_FALSE(err) << err.message();
  // The answer is checked because an extension appears there only if b accepted what a offered.
  auto answer = b_->Call("localDescription");
  ASSERT_TRUE(answer);
  const std::string sdp = (*answer)["sdp"];
  EXPECT_NE(sdp.find(kTransportCC), std::string::npos) << sdp;
  EXPECT_NE(sdp.find(kAudioLevel), std::string::npos) << sdp;
  ASSERT_TRUE(a_->Call("generateRtp", {{"trackId", "mic"},
                                       {"count", 10},
                                       {"payloadSize", 20},
                                       {"firstSeq", 1},
                                       {"tsStep", 960},
                                       {"intervalMs", 20}}));
  for (int i = 0; i < 10; ++i) {
    auto rtp = b_->WaitEvent("rtp", kTimeout);
    ASSERT_TRUE(rtp) << rtp.error().message();
    bool has_twcc = false;
    // The defaults turn a packet without extensions into a failed expectation that prints the
    // packet.
    for (const Json& ext : rtp->value("extensions", Json::array())) {
      has_twcc = has_twcc || ext.value("uri", "") == kTransportCC;
    }
    EXPECT_TRUE(has_twcc) << rtp->dump();
  }
  // Feedback goes from the receiver to the sender, so it is awaited at a, among whatever other
  // RTCP arrives.
  auto feedback = a_->WaitEvent("rtcp", kTimeout, [](const Json& e) {
    for (const Json& p : e.value("packets", Json::array())) {
      if (p.value("type", "") == "twcc") return true;
    }
    return false;
  });
  ASSERT_TRUE(feedback) << feedback.error().message();
}

TEST(GoPeerHarnessTest, ReportsCommandErrorsAndExitsCleanly) {
  // Start, unlike StartWithPeer, leaves the peer without a connection, which the first command
  // below needs in order to fail. After each refused command the process must still answer the
  // next one.
  auto peer = GoPeer::Start();
  ASSERT_TRUE(peer) << peer.error().message();
  auto r = (*peer)->Call("createOffer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "createOffer: no peer connection: send init first");
  ASSERT_TRUE((*peer)->Call("init"));
  r = (*peer)->Call("frobnicate");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frobnicate: unknown command");
  r = (*peer)->Call("dropRtp", {{"direction", "sideways"}, {"seq", 1}});
  ASSERT_FALSE(r);
  r = (*peer)->Call("send", {{"label", "none"}, {"text", "x"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unknown data channel"), std::string::npos);
  // Stop returns a wait status, not an exit code, hence the WIFEXITED and WEXITSTATUS macros. A
  // second Stop repeats the same status, and a later Call reports an error.
  const int status = (*peer)->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ((*peer)->Stop(), status);
  r = (*peer)->Call("state");
  EXPECT_FALSE(r);
}

TEST(GoPeerHarnessTest, StartFailsForAMissingBinary) {
  auto peer = GoPeer::Start("/nonexistent/testpeer");
  ASSERT_FALSE(peer);
  // The path has to be in the message, so that a missing binary can be told from other start
  // failures.
  EXPECT_NE(peer.error().message().find("/nonexistent/testpeer"), std::string::npos);
}

TEST(GoPeerHarnessTest, PayloadHashMatchesKnownValues) {
  // FNV-1a 64 reference values.
  EXPECT_EQ(PayloadHash(""), "cbf29ce484222325");
  // Empty input yields just the offset basis, so this value is what tests the mixing step. FNV-1,
  // which multiplies before the xor, would give a different result.
  EXPECT_EQ(PayloadHash("a"), "af63dc4c8601ec8c");
}

}  // namespace
}  // namespace tavrin::testing
