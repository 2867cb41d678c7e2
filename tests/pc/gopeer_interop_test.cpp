// Our peer connection against the Go test peer on loopback: offers and answers in both
// directions, data channels opened by either side, ICE restarts, a renegotiation with a media
// section, and a refused certificate. Media itself is in media_interop_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/pc/go_interop.h"

namespace tavrin::rtc::testing {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::GoPeer;
using tavrin::testing::Json;
using tavrin::testing::Millis;
using tavrin::testing::PayloadHash;

struct ChannelCase {
  const char* name;
  bool we_offer;
  bool we_open;
  DataChannelOptions options;
};

DataChannelOptions Unordered1() {
  DataChannelOptions o;
  o.ordered = false;
  o.max_retransmits = 1;
  return o;
}

class GoChannels : public GoInterop, public ::testing::WithParamInterface<ChannelCase> {};

// Both offer/answer directions, with the channel opened by either side; every message size
// both ways, text and binary, in order and intact. The Go library sends at most 65,536 bytes.
TEST_P(GoChannels, MessagesBothWays) {
  const auto& p = GetParam();
  const bool partial = !p.options.ordered;
  ASSERT_TRUE(go_->Call("announceMaxMessageSize", {{"size", 262144}}));
  if (p.we_open) {
    us_.Create("dc", p.options);
    if (!p.we_offer) {
      ASSERT_TRUE(go_->Call("createDataChannel", {{"label", "theirs"}}));
    }
  } else {
    // An offer has a data channel section only when the offerer has a channel.
    if (p.we_offer) us_.Create("ours");
    Json args{{"label", "dc"}, {"ordered", p.options.ordered}};
    if (p.options.max_retransmits) args["maxRetransmits"] = *p.options.max_retransmits;
    ASSERT_TRUE(go_->Call("createDataChannel", args));
  }
  ASSERT_TRUE(Connect(p.we_offer));
  ASSERT_TRUE(us_.WaitOpen("dc"));
  auto ch = us_.Channel("dc");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->ordered(), p.options.ordered);
  EXPECT_EQ(ch->max_retransmits(), p.options.max_retransmits);
  if (!p.we_open) {
    EXPECT_EQ(us_.incoming(), 1);
  } else {
    auto ev = go_->WaitEvent("dataChannel", kTimeout,
                             [](const Json& e) { return e.value("label", "") == "dc"; });
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ((*ev)["ordered"], p.options.ordered);
  }
  ASSERT_TRUE(
      go_->WaitEvent("open", kTimeout, [](const Json& e) { return e.value("label", "") == "dc"; }));

  unsigned seed = 0;
  for (size_t size : {0, 1, 1200, 65535, 262144}) {
    if (partial && size > 65535) continue;  // see the note in the self test
    for (bool text : {true, false}) {
      const Received m{Payload(size, seed++), text};
      ASSERT_FALSE(text ? ch->SendText(m.data)
                        : ch->Send({reinterpret_cast<const uint8_t*>(m.data.data()), size}));
      ASSERT_TRUE(GoReceived("dc", m)) << size << (text ? " text" : " binary");
    }
  }

  std::vector<Received> sent;
  for (size_t size : {0, 1, 1200, 65535}) {
    for (bool text : {true, false}) {
      sent.push_back({Payload(size, seed++), text});
      auto err = GoSend("dc", sent.back());
      ASSERT_FALSE(err) << err.message();
      if (partial) {
        ASSERT_TRUE(us_.WaitMessages("dc", sent.size()));
      }
    }
  }
  ASSERT_TRUE(us_.WaitMessages("dc", sent.size()));
  auto got = us_.Messages("dc");
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].is_string, sent[i].is_string) << i;
    EXPECT_TRUE(got[i].data == sent[i].data) << "message " << i << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Directions, GoChannels,
    ::testing::Values(ChannelCase{"we_offer_we_open_ordered", true, true, {}},
                      ChannelCase{"we_offer_go_opens_unordered", true, false, Unordered1()},
                      ChannelCase{"go_offers_go_opens_ordered", false, false, {}},
                      ChannelCase{"go_offers_we_open_unordered", false, true, Unordered1()}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a=max-message-size the Go peer takes the default 64 KiB; more is refused here.
TEST_F(GoInterop, DefaultRemoteMaxMessageSize) {
  auto ch = us_.Create("dc");
  ASSERT_TRUE(Connect(true));
  ASSERT_TRUE(us_.WaitOpen("dc"));
  EXPECT_EQ(us_.pc().sctp()->max_message_size(), 65536u);
  std::vector<uint8_t> big(65537);
  EXPECT_TRUE(ch->Send(big).Is(DataChannel::ErrMessageTooLarge()));
  std::vector<uint8_t> max(65536, 7);
  ASSERT_FALSE(ch->Send(max));
  ASSERT_TRUE(GoReceived("dc", {std::string(65536, '\x07'), false}));
}

// An ICE restart from each side, then a renegotiation in which the Go peer adds an audio
// section: the channel carries messages after each step.
TEST_F(GoInterop, RestartsAndRenegotiationKeepTheChannel) {
  auto ch = us_.Create("dc");
  ASSERT_TRUE(Connect(true));
  ASSERT_TRUE(us_.WaitOpen("dc"));
  ASSERT_TRUE(go_->WaitEvent("open", kTimeout));
  auto ufrag = [](const std::string& sdp) {
    auto at = sdp.find("a=ice-ufrag:");
    return sdp.substr(at, sdp.find('\r', at) - at);
  };
  for (bool we_offer : {true, false}) {
    SCOPED_TRACE(we_offer ? "we restart" : "the Go peer restarts");
    const std::string before = ufrag(us_.pc().CurrentLocalDescription()->sdp);
    const std::string remote_before = ufrag(us_.pc().CurrentRemoteDescription()->sdp);
    go_->TakeEvents("iceState");
    ASSERT_TRUE(Exchange(we_offer, true));
    EXPECT_NE(ufrag(us_.pc().CurrentLocalDescription()->sdp), before);
    EXPECT_NE(ufrag(us_.pc().CurrentRemoteDescription()->sdp), remote_before);
    bool go_checked = false;
    ASSERT_TRUE(TrickleUntil([&] {
      for (auto& ev : go_->TakeEvents("iceState")) {
        if (ev.value("state", "") == "connected") go_checked = true;
      }
      return go_checked && us_.pc().ice_connection_state() == IceConnectionState::kConnected;
    }));
    const Received m{std::string("after restart ") + (we_offer ? "1" : "2"), true};
    ASSERT_FALSE(ch->SendText(m.data));
    ASSERT_TRUE(GoReceived("dc", m));
  }

  // The Go peer adds an audio track and offers: we keep our application section, receive the
  // audio section and bundle both.
  ASSERT_TRUE(go_->Call("addTrack", {{"trackId", "a1"}, {"streamId", "s1"}}));
  ASSERT_TRUE(Exchange(false));
  auto local = sdp::Parse(us_.pc().CurrentLocalDescription()->sdp);
  ASSERT_TRUE(local.ok());
  ASSERT_EQ(local->media.size(), 2u);
  EXPECT_EQ(local->media[0].media, "application");
  EXPECT_EQ(local->media[1].media, "audio");
  EXPECT_EQ(local->media[1].EffectiveDirection(), sdp::Direction::kRecvOnly);
  EXPECT_FALSE(local->media[1].rejected());
  auto bundle = sdp::BundleGroup(*local);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->size(), 2u);
  // And our own re-offer keeps both sections in their order.
  ASSERT_TRUE(Exchange(true));
  auto offer = sdp::Parse(us_.pc().CurrentLocalDescription()->sdp);
  ASSERT_TRUE(offer.ok());
  ASSERT_EQ(offer->media.size(), 2u);
  EXPECT_EQ(offer->media[0].mid, local->media[0].mid);
  EXPECT_EQ(offer->media[1].mid, local->media[1].mid);
  EXPECT_EQ(us_.pc().signaling_state(), SignalingState::kStable);
  ASSERT_FALSE(ch->SendText("after renegotiation"));
  ASSERT_TRUE(GoReceived("dc", {"after renegotiation", true}));
  auto answer_back = go_->Call("send", {{"label", "dc"}, {"text", "back"}});
  ASSERT_TRUE(answer_back);
  ASSERT_TRUE(us_.WaitMessages("dc", 1));
}

// A certificate that does not match the fingerprint of the answer fails the connection.
TEST_F(GoInterop, WrongFingerprintIsRefused) {
  us_.Create("dc");
  ASSERT_TRUE(Exchange(true, false, [](std::string& sdp) {
    auto at = sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    char& c = sdp[at + 22];
    c = c == 'A' ? 'B' : 'A';
  }));
  ASSERT_TRUE(TrickleUntil([&] { return us_.HasState(PeerConnectionState::kFailed); }));
  EXPECT_FALSE(us_.HasState(PeerConnectionState::kConnected));
  EXPECT_EQ(us_.pc().sctp()->transport()->state(), DtlsState::kFailed);
}

}  // namespace
}  // namespace tavrin::rtc::testing
