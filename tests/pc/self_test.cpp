// Our peer connection against itself on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/pc/pc_test_support.h"

namespace tavrin::rtc::testing {
namespace {

using namespace std::chrono_literals;

bool Has(const std::vector<PeerConnectionState>& v, PeerConnectionState s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class SelfTest : public ::testing::Test {
 protected:
  ::testing::AssertionResult Connect(OfferOptions opts = {}) {
    return Negotiate(
        a_, b_,
        [&] {
          return Has(a_.States(), PeerConnectionState::kConnected) &&
                 Has(b_.States(), PeerConnectionState::kConnected);
        },
        opts);
  }
  RecordedPeer a_, b_;
};

struct MessageCase {
  const char* name;
  DataChannelOptions options;
  // Partially reliable channels may lose a message when a burst overflows a socket buffer:
  // the next message goes only after the previous one arrived, and the largest size (about
  // 220 packets in one burst, more than a loopback socket buffers) is left out, so that the
  // test is about integrity rather than loss.
  bool partial;
};

// Text and binary messages of the sizes that matter.
std::vector<Received> MessageTable(bool partial) {
  std::vector<Received> out;
  unsigned seed = 0;
  for (size_t size : {0, 1, 1200, 65535, 262144}) {
    if (partial && size > 65535) continue;
    for (bool text : {true, false}) out.push_back({Payload(size, seed++), text});
  }
  return out;
}

Error SendOne(RtcDataChannel& ch, const Received& m) {
  return m.is_string ? ch.SendText(m.data)
                     : ch.Send({reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()});
}

class SelfMessages : public SelfTest, public ::testing::WithParamInterface<MessageCase> {};

// Messages arrive intact and in order, on a channel opened in-band by the offerer and on its
// counterpart at the answerer.
TEST_P(SelfMessages, ArriveIntactAndInOrder) {
  auto ch = a_.Create("chat", GetParam().options);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->ready_state(), DataChannelState::kConnecting);
  EXPECT_TRUE(ch->Send(std::vector<uint8_t>{1}).Is(DataChannel::ErrNotOpen()));
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(a_.WaitOpen("chat"));
  ASSERT_TRUE(b_.WaitOpen("chat"));
  EXPECT_EQ(b_.incoming(), 1);
  auto back = b_.Channel("chat");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ordered(), GetParam().options.ordered);
  EXPECT_EQ(back->max_retransmits(), GetParam().options.max_retransmits);

  const auto sent = MessageTable(GetParam().partial);
  for (auto [from, to, peer] :
       {std::tuple{ch, &b_, "offerer to answerer"}, std::tuple{back, &a_, "answerer to offerer"}}) {
    SCOPED_TRACE(peer);
    for (size_t i = 0; i < sent.size(); ++i) {
      auto err = SendOne(*from, sent[i]);
      ASSERT_FALSE(err) << err.message();
      if (GetParam().partial) {
        ASSERT_TRUE(to->WaitMessages("chat", i + 1)) << "message " << i;
      }
    }
    ASSERT_TRUE(to->WaitMessages("chat", sent.size()));
    auto got = to->Messages("chat");
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].is_string, sent[i].is_string) << i;
      EXPECT_TRUE(got[i].data == sent[i].data)
          << "message " << i << " of " << sent[i].data.size() << " bytes differs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, SelfMessages,
                         ::testing::Values(MessageCase{"ordered_reliable", {}, false},
                                           MessageCase{"unordered_rexmit1",
                                                       {false, 1, std::nullopt, "", false, {}},
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfTest, ChannelsFromBothSidesAndNegotiated) {
  a_.Create("from-a");
  DataChannelOptions neg;
  neg.negotiated = true;
  neg.id = 7;
  auto na = a_.Create("neg", neg);
  auto nb = b_.Create("neg", neg);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(b_.WaitOpen("from-a"));
  ASSERT_TRUE(a_.WaitOpen("neg"));
  ASSERT_TRUE(b_.WaitOpen("neg"));
  EXPECT_EQ(na->id(), 7);
  // A channel made once the association is up opens without renegotiation; its id has the
  // parity of the answerer's DTLS role (client: even).
  auto fb = b_.Create("from-b");
  ASSERT_TRUE(a_.WaitOpen("from-b"));
  ASSERT_TRUE(fb->id());
  EXPECT_EQ(*fb->id() % 2, 0);
  ASSERT_FALSE(nb->SendText("hello"));
  ASSERT_TRUE(a_.WaitMessages("neg", 1));
  EXPECT_EQ(a_.Messages("neg")[0].data, "hello");
  EXPECT_EQ(b_.incoming(), 1);
  EXPECT_EQ(a_.incoming(), 1);
}

TEST_F(SelfTest, SelectedPairThroughSctpDtlsAndIce) {
  EXPECT_EQ(a_.pc().sctp(), nullptr);
  a_.Create("x");
  ASSERT_TRUE(Connect());
  auto sctp = a_.pc().sctp();
  ASSERT_TRUE(sctp);
  auto pair = sctp->transport()->ice_transport()->GetSelectedCandidatePair();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_TRUE(IsLoopbackAddress(pair->local.address));
  EXPECT_TRUE(IsLoopbackAddress(pair->remote.address));
  EXPECT_EQ(sctp->transport()->state(), DtlsState::kConnected);
  EXPECT_EQ(sctp->max_message_size(), 262144u);
  // Data-only connections still negotiate an SRTP profile for later media.
  EXPECT_TRUE(a_.pc().ExportSrtpKeyingMaterial().ok());
}

TEST_F(SelfTest, RemoteMaxMessageSizeIsHonoured) {
  auto ch = a_.Create("big");
  ASSERT_TRUE(Negotiate(
      a_, b_, [&] { return a_.IsOpen("big"); }, {},
      [](std::string& sdp) {
        auto at = sdp.find("a=max-message-size:262144");
        ASSERT_NE(at, std::string::npos);
        sdp.replace(at, 25, "a=max-message-size:1000");
      }));
  EXPECT_EQ(a_.pc().sctp()->max_message_size(), 1000u);
  std::vector<uint8_t> ok(1000), big(1001);
  EXPECT_FALSE(ch->Send(ok));
  auto err = ch->Send(big);
  EXPECT_TRUE(err.Is(DataChannel::ErrMessageTooLarge())) << err.message();
}

TEST_F(SelfTest, WrongFingerprintFailsTheConnection) {
  a_.Create("x");
  ASSERT_TRUE(Negotiate(
      a_, b_, [&] { return Has(a_.States(), PeerConnectionState::kFailed); }, {},
      [](std::string& sdp) {
        // Flip one hex digit of the answerer's certificate fingerprint.
        auto at = sdp.find("a=fingerprint:sha-256 ");
        ASSERT_NE(at, std::string::npos);
        char& c = sdp[at + 22];
        c = c == 'A' ? 'B' : 'A';
      }));
  EXPECT_FALSE(Has(a_.States(), PeerConnectionState::kConnected));
  ASSERT_TRUE(a_.pc().sctp());
  EXPECT_EQ(a_.pc().sctp()->transport()->state(), DtlsState::kFailed);
}

// An ICE restart from either side and a plain renegotiation keep the channel working.
TEST_F(SelfTest, RestartsAndRenegotiationKeepTheChannel) {
  auto ch = a_.Create("keep");
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(b_.WaitOpen("keep"));
  const std::string ufrag_before = a_.pc().LocalDescription()->sdp;
  struct Step {
    const char* name;
    bool a_offers;
    bool restart;
  };
  const Step steps[] = {{"restart by offerer", true, true},
                        {"restart by answerer", false, true},
                        {"renegotiation", false, false}};
  size_t expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    a_.ClearStates();
    b_.ClearStates();
    auto& offerer = step.a_offers ? a_ : b_;
    auto& answerer = step.a_offers ? b_ : a_;
    const std::string before = answerer.pc().CurrentRemoteDescription()->sdp;
    // A restart gathers afresh on both sides. Counted rather than read off the candidate queue,
    // which the trickling loop empties.
    const int a_gathered = a_.GatheringEnds();
    ASSERT_TRUE(
        Negotiate(offerer, answerer,
                  [&] {
                    return answerer.pc().signaling_state() == SignalingState::kStable &&
                           offerer.pc().signaling_state() == SignalingState::kStable &&
                           (!step.restart ||
                            (a_.pc().ice_connection_state() == IceConnectionState::kConnected &&
                             b_.pc().ice_connection_state() == IceConnectionState::kConnected &&
                             a_.GatheringEnds() > a_gathered));
                  },
                  {step.restart}));
    const std::string after = answerer.pc().CurrentRemoteDescription()->sdp;
    auto ufrag = [](const std::string& sdp) {
      auto at = sdp.find("a=ice-ufrag:");
      return sdp.substr(at, sdp.find('\r', at) - at);
    };
    EXPECT_EQ(ufrag(before) != ufrag(after), step.restart);
    ASSERT_FALSE(ch->SendText(step.name));
    ++expected;
    ASSERT_TRUE(b_.WaitMessages("keep", expected));
    EXPECT_EQ(b_.Messages("keep").back().data, step.name);
    EXPECT_FALSE(Has(a_.States(), PeerConnectionState::kFailed));
  }
  (void)ufrag_before;
}

// Descriptions in the wrong state are refused; a rollback returns to stable.
TEST_F(SelfTest, SignalingStateMachine) {
  a_.Create("x");
  auto offer = a_.pc().CreateOffer();
  ASSERT_TRUE(offer.ok());
  struct Case {
    const char* name;
    std::function<Error()> op;
  };
  const Case refused[] = {
      {"answer without an offer", [&] { return b_.pc().CreateAnswer().error(); }},
      {"remote answer in stable",
       [&] {
         return b_.pc().SetRemoteDescription({SdpType::kAnswer, offer->sdp});
       }},
      {"local rollback in stable",
       [&] {
         return b_.pc().SetLocalDescription({SdpType::kRollback, ""});
       }},
      {"remote rollback in stable",
       [&] {
         return b_.pc().SetRemoteDescription({SdpType::kRollback, ""});
       }},
      {"candidate before a remote description",
       [&] {
         return b_.pc().AddIceCandidate(
             {"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, std::nullopt});
       }},
  };
  for (const auto& c : refused) {
    EXPECT_TRUE(c.op().Is(PeerConnection::ErrInvalidState())) << c.name;
  }
  EXPECT_TRUE(b_.pc().SetRemoteDescription({SdpType::kOffer, "v=0\r\nnonsense"}));
  ASSERT_FALSE(a_.pc().SetLocalDescription(*offer));
  EXPECT_EQ(a_.pc().signaling_state(), SignalingState::kHaveLocalOffer);
  EXPECT_TRUE(a_.pc().PendingLocalDescription().has_value());
  EXPECT_TRUE(a_.pc().SetRemoteDescription(*offer).Is(PeerConnection::ErrInvalidState()));
  ASSERT_FALSE(a_.pc().SetLocalDescription({SdpType::kRollback, ""}));
  EXPECT_EQ(a_.pc().signaling_state(), SignalingState::kStable);
  EXPECT_FALSE(a_.pc().LocalDescription().has_value());

  ASSERT_FALSE(b_.pc().SetRemoteDescription(*offer));
  EXPECT_EQ(b_.pc().signaling_state(), SignalingState::kHaveRemoteOffer);
  ASSERT_FALSE(b_.pc().SetRemoteDescription({SdpType::kRollback, ""}));
  EXPECT_EQ(b_.pc().signaling_state(), SignalingState::kStable);
  EXPECT_FALSE(b_.pc().RemoteDescription().has_value());

  // A pranswer and then the final answer.
  ASSERT_FALSE(b_.pc().SetRemoteDescription(*offer));
  auto answer = b_.pc().CreateAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(b_.pc().SetLocalDescription({SdpType::kPranswer, answer->sdp}));
  EXPECT_EQ(b_.pc().signaling_state(), SignalingState::kHaveLocalPranswer);
  ASSERT_FALSE(b_.pc().SetLocalDescription({SdpType::kAnswer, answer->sdp}));
  EXPECT_EQ(b_.pc().signaling_state(), SignalingState::kStable);
  EXPECT_TRUE(b_.pc().CurrentLocalDescription().has_value());
  EXPECT_TRUE(b_.pc().CurrentRemoteDescription().has_value());
  EXPECT_TRUE(b_.WaitSignaling({SignalingState::kHaveRemoteOffer, SignalingState::kStable,
                                SignalingState::kHaveRemoteOffer,
                                SignalingState::kHaveLocalPranswer, SignalingState::kStable}));
}

TEST_F(SelfTest, CloseIsIdempotentAndEndsEverything) {
  auto ch = a_.Create("x");
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(b_.WaitOpen("x"));
  a_.pc().Close();
  a_.pc().Close();
  EXPECT_EQ(a_.pc().signaling_state(), SignalingState::kClosed);
  EXPECT_EQ(a_.pc().connection_state(), PeerConnectionState::kClosed);
  EXPECT_TRUE(a_.pc().CreateOffer().error().Is(PeerConnection::ErrClosed()));
  EXPECT_TRUE(a_.pc().CreateDataChannel("y").error().Is(PeerConnection::ErrClosed()));
  EXPECT_TRUE(a_.WaitClosed("x"));
  EXPECT_NE(ch->ready_state(), DataChannelState::kOpen);
  EXPECT_TRUE(ch->SendText("late").Is(DataChannel::ErrNotOpen()));
}

// The threads of the process by name (/proc/self/task/*/comm).
std::map<std::string, int> ThreadsByName() {
  std::map<std::string, int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++out[name];
  }
  return out;
}

// Each connection runs its ICE agent, DTLS timer and RTCP tickers on one event loop of its own
// ("rtc-loop"), so that two connections never wait on each other; none of those layers starts a
// thread of its own, and Close() ends the loop.
TEST(PeerConnectionThreads, OneLoopPerConnectionEndedByClose) {
  RecordedPeer a, b;
  a.Create("x");
  ASSERT_TRUE(Negotiate(a, b, [&] { return a.IsConnected() && b.IsConnected(); }));
  ASSERT_TRUE(b.WaitOpen("x"));
  auto threads = ThreadsByName();
  std::string listing;
  for (const auto& [name, n] : threads) listing += name + " x" + std::to_string(n) + "; ";
  SCOPED_TRACE("threads: " + listing);
  RecordProperty("threads", listing);
  EXPECT_EQ(threads["rtc-loop"], 2);
  EXPECT_EQ(threads["ice-agent"], 0);
  EXPECT_EQ(threads["dtls-timer"], 0);
  a.pc().Close();
  b.pc().Close();
  EXPECT_EQ(ThreadsByName()["rtc-loop"], 0);
}

// Remote candidates: what is refused, what is skipped without an error, and configuration
// changes that a running connection cannot take.
TEST_F(SelfTest, CandidatesAndConfiguration) {
  a_.Create("x");
  auto offer = a_.pc().CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(b_.pc().SetRemoteDescription(*offer));
  struct Case {
    const char* name;
    IceCandidateInit candidate;
    bool ok;
  };
  const std::string host = "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host";
  const Case cases[] = {
      {"by mid", {host, "0", std::nullopt, std::nullopt}, true},
      {"by index", {host, std::nullopt, 0, std::nullopt}, true},
      {"with a=", {"a=" + host, "0", 0, std::nullopt}, true},
      {"end of candidates", {"", "0", 0, std::nullopt}, true},
      {"mDNS name, skipped",
       {"candidate:1 1 udp 1 abc.local 9 typ host", "0", 0, std::nullopt},
       true},
      {"earlier generation, skipped", {host, "0", 0, "oldufrag"}, true},
      {"unknown mid", {host, "7", std::nullopt, std::nullopt}, false},
      {"index out of range", {host, std::nullopt, 3, std::nullopt}, false},
      {"malformed", {"candidate:1 1 udp", "0", 0, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b_.pc().AddIceCandidate(c.candidate).ok(), c.ok) << c.name;
  }

  Configuration config = b_.pc().GetConfiguration();
  ASSERT_EQ(config.certificates.size(), 1u);
  config.ice_servers.push_back({{"stun:127.0.0.1:3478"}, "", Secret()});
  EXPECT_FALSE(b_.pc().SetConfiguration(config));
  EXPECT_EQ(b_.pc().GetConfiguration().ice_servers.size(), 1u);
  auto other = DtlsCertificate::Generate();
  ASSERT_TRUE(other.ok());
  config.certificates = {*other};
  EXPECT_TRUE(b_.pc().SetConfiguration(config));
  b_.pc().Close();
  EXPECT_TRUE(b_.pc().SetConfiguration({}).Is(PeerConnection::ErrClosed()));
  EXPECT_TRUE(
      b_.pc().AddIceCandidate({host, "0", 0, std::nullopt}).Is(PeerConnection::ErrClosed()));
}

// Close while messages and events are in flight, from the application's thread and from the
// stack's own callbacks: nothing runs after Close returns and nothing is used after it is freed.
TEST_F(SelfTest, CloseRacesWithCallbacks) {
  auto ch = a_.Create("flood");
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(b_.WaitOpen("flood"));
  auto incoming = b_.Channel("flood");
  ASSERT_TRUE(incoming);
  std::atomic<int> seen{0};
  std::atomic<bool> after_close{false};
  // The answerer closes itself from a message callback on its SCTP worker.
  incoming->SetOnMessage(
      [&, weak = std::weak_ptr<PeerConnection>(b_.ptr())](std::span<const uint8_t>, bool) {
        if (after_close) ADD_FAILURE() << "message after Close returned";
        if (++seen == 20) {
          if (auto pc = weak.lock()) pc->Close();
        }
      });
  // The offerer closes itself from its event thread once the connection breaks down.
  a_.pc().OnConnectionStateChange([pc = std::weak_ptr<PeerConnection>(a_.ptr())](auto s) {
    if (s != PeerConnectionState::kConnected) {
      if (auto p = pc.lock()) p->Close();
    }
  });
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::vector<uint8_t> msg(1000, 1);
    while (!stop) {
      if (ch->Send(msg)) std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(b_.waiter().WaitFor([&] { return seen.load() >= 20; }));
  b_.pc().Close();
  after_close = true;
  a_.pc().Close();
  stop = true;
  sender.join();
  EXPECT_EQ(b_.pc().connection_state(), PeerConnectionState::kClosed);
  EXPECT_EQ(a_.pc().connection_state(), PeerConnectionState::kClosed);
}

// The last reference to a connection may go away inside one of its own callbacks.
TEST(PeerConnectionLifetime, ReleasedFromItsOwnCallback) {
  auto made = PeerConnection::New({}, LoopbackSettings());
  ASSERT_TRUE(made.ok());
  std::shared_ptr<PeerConnection> pc = std::move(*made);
  made = Error("moved");
  std::weak_ptr<PeerConnection> weak = pc;
  tavrin::rtc::testing::Waiter w;
  bool test_released = false;
  // The callback owns the connection (a cycle) and lets go of it once the test has.
  pc->OnIceCandidate([&, self = pc](const std::optional<IceCandidateInit>& c) mutable {
    if (c || !self) return;
    w.WaitFor([&] { return test_released; });
    self.reset();
  });
  ASSERT_TRUE(pc->CreateDataChannel("x").ok());
  auto offer = pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(pc->SetLocalDescription(*offer));
  pc.reset();
  w.Update([&] { test_released = true; });
  // Nothing signals the destruction itself; poll for it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tavrin::rtc::testing
