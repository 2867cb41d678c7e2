// The check list seen from the wire: one agent against plain UDP sockets on loopback that play
// the remote candidates, so that the test decides which checks are answered and how.
#include <gtest/gtest.h>
#include <poll.h>

#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtc/ice/stun.h"
#include "tests/ice/ice_test_util.h"

namespace tavrin::rtc::ice::testing {
namespace {

namespace asio = boost::asio;

constexpr const char* kPeerUfrag = "rawpeer";
constexpr const char* kPeerPwd = "rawpeer-password-0123456789";

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lets an agent's 50 ms pacing run a few rounds at the current manual time.
void Settle() {
  std::this_thread::sleep_for(300ms);
}

// One remote candidate: a UDP socket on 127.0.0.1 that reports what reaches it.
class RawPeer {
 public:
  RawPeer() : socket_(io_, stun::Endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    socket_.non_blocking(true);
  }

  uint16_t port() const { return socket_.local_endpoint().port(); }
  stun::Endpoint endpoint() const { return socket_.local_endpoint(); }

  std::string CandidateText(const char* foundation, uint32_t priority) const {
    return std::string("candidate:") + foundation + " 1 udp " + std::to_string(priority) +
           " 127.0.0.1 " + std::to_string(port()) + " typ host";
  }

  struct Received {
    std::vector<uint8_t> bytes;
    stun::Endpoint from;
    std::optional<stun::StunMessage> stun;  // set for STUN messages
  };

  // The next datagram, waiting for it (bounded: a missing packet fails the test instead of
  // hanging it) when `wait`; nullopt if none.
  std::optional<Received> Next(bool wait) {
    if (wait) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
    }
    std::vector<uint8_t> buf(2048);
    Received r;
    boost::system::error_code ec;
    const size_t n = socket_.receive_from(asio::buffer(buf), r.from, 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    auto parsed = stun::StunMessage::Parse(buf);
    if (parsed.ok()) r.stun = std::move(*parsed);
    r.bytes = std::move(buf);
    return r;
  }

  // The next Binding request (other datagrams are skipped), or nullopt.
  std::optional<Received> NextRequest() {
    while (auto r = Next(true)) {
      if (r->stun && r->stun->cls() == stun::Class::kRequest &&
          r->stun->method() == stun::method::kBinding) {
        return r;
      }
    }
    return std::nullopt;
  }

  // Number of Binding requests queued right now, without waiting.
  int PendingRequests() {
    int n = 0;
    while (auto r = Next(false)) {
      if (r->stun && r->stun->cls() == stun::Class::kRequest) ++n;
    }
    return n;
  }

  // A success answer to `request`, signed with the password the agent used, reporting `mapped`
  // as the address the request came from.
  void Answer(const Received& request, const stun::Endpoint& mapped) {
    stun::StunBuilder b(stun::method::kBinding, stun::Class::kSuccess,
                        request.stun->transaction_id());
    b.AddXorAddress(stun::attr::kXorMappedAddress, mapped);
    b.AddIntegrity(Bytes(kPeerPwd)).AddFingerprint();
    socket_.send_to(asio::buffer(b.bytes()), request.from);
  }

  // A check of our own towards the agent, as a controlled peer would send it or, when
  // `controlling`, as a controlling one.
  stun::TransactionId Check(Agent& agent, const stun::Endpoint& to, bool controlling = false) {
    auto [ufrag, pwd] = agent.LocalCredentials();
    const auto tid = stun::NewTransactionId();
    stun::StunBuilder b(stun::method::kBinding, stun::Class::kRequest, tid);
    b.AddString(stun::attr::kUsername, ufrag + ":" + kPeerUfrag);
    b.AddU32(stun::attr::kPriority, 1862270975);
    b.AddU64(controlling ? stun::attr::kIceControlling : stun::attr::kIceControlled, 1);
    b.AddIntegrity(Bytes(pwd.Reveal())).AddFingerprint();
    socket_.send_to(asio::buffer(b.bytes()), to);
    return tid;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

// A controlling agent with one host candidate and a manual clock, checking three remote
// candidates: `same_high_` and `same_low_` share a foundation, `other_` has one of its own.
class CheckList : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    AgentConfig config = LoopbackConfig();
    config.gather_tcp_active = false;
    config.clock = clock_;
    side_.Make(config, Role::kControlling);
    Agent& agent = *side_.agent;
    ASSERT_FALSE(agent.SetRemoteCredentials(kPeerUfrag, Secret(kPeerPwd)));
    // The lower one first: the better pair of the foundation must still be the one that waits.
    ASSERT_FALSE(agent.AddRemoteCandidate(same_low_.CandidateText("f1", 2130706000)));
    ASSERT_FALSE(agent.AddRemoteCandidate(same_high_.CandidateText("f1", 2130706431)));
    ASSERT_FALSE(agent.AddRemoteCandidate(other_.CandidateText("f2", 1694498815)));
    ASSERT_FALSE(agent.GatherCandidates());
  }

  std::shared_ptr<ManualClock> clock_;
  RawPeer same_high_, same_low_, other_;
  Side side_;
};

enum class Release { kSuccessOfItsFoundation, kEveryOtherCheckFails, kRequestFromThePeer };

class FrozenPair : public CheckList, public ::testing::WithParamInterface<Release> {};

TEST_P(FrozenPair, IsCheckedOnlyOnceReleased) {
  auto high = same_high_.NextRequest();
  auto other = other_.NextRequest();
  ASSERT_TRUE(high && other) << "the first pair of each foundation is checked at once";
  Settle();
  EXPECT_EQ(same_low_.PendingRequests(), 0) << "a frozen pair was checked";
  switch (GetParam()) {
    case Release::kSuccessOfItsFoundation:
      same_high_.Answer(*high, high->from);
      break;
    case Release::kEveryOtherCheckFails:
      // Seven sends over about eight seconds, then the checks of both foundations fail.
      for (int i = 0; i < 6; ++i) {
        clock_->Advance(2s);
        Settle();
        EXPECT_EQ(same_low_.PendingRequests(), 0) << "checked while its foundation was busy";
      }
      for (int i = 0; i < 4; ++i) {
        clock_->Advance(2s);
        Settle();
      }
      break;
    case Release::kRequestFromThePeer:
      (void)same_low_.Check(*side_.agent, high->from);
      break;
  }
  auto low = same_low_.NextRequest();
  ASSERT_TRUE(low) << "the frozen pair was never checked";
  EXPECT_EQ(low->from, high->from);
  EXPECT_TRUE(low->stun->VerifyIntegrity(Bytes(kPeerPwd)));
}

INSTANTIATE_TEST_SUITE_P(Releases, FrozenPair,
                         ::testing::Values(Release::kSuccessOfItsFoundation,
                                           Release::kEveryOtherCheckFails,
                                           Release::kRequestFromThePeer),
                         [](const auto& info) {
                           switch (info.param) {
                             case Release::kSuccessOfItsFoundation:
                               return "SuccessOfItsFoundation";
                             case Release::kEveryOtherCheckFails:
                               return "EveryOtherCheckFails";
                             case Release::kRequestFromThePeer:
                               return "RequestFromThePeer";
                           }
                           return "";
                         });

// A request on a pair whose own check is still unanswered proves the path now: the agent checks
// it again at once instead of waiting for the retransmission (the clock never moves here).
TEST_F(CheckList, RequestOnPairInProgressTriggersAFreshCheck) {
  auto first = same_high_.NextRequest();
  ASSERT_TRUE(first);
  (void)same_high_.Check(*side_.agent, first->from);
  auto again = same_high_.NextRequest();
  ASSERT_TRUE(again) << "no triggered check";
  EXPECT_NE(again->stun->transaction_id(), first->stun->transaction_id());
}

// The peer sees our checks come from another address than our host candidate (as behind a
// NAT): the valid pair, and so the selected pair, has a peer-reflexive local candidate with that
// address, based on the host candidate whose socket still carries the packets.
TEST_F(CheckList, PeerReflexiveLocalCandidateFromTheAnswer) {
  const stun::Endpoint mapped(asio::ip::make_address("127.0.0.3"), 5555);
  std::optional<stun::Endpoint> agent_address;
  bool nominated = false;
  for (int i = 0; i < 20 && !nominated; ++i) {
    auto request = same_high_.NextRequest();
    ASSERT_TRUE(request);
    agent_address = request->from;
    same_high_.Answer(*request, mapped);
    nominated = request->stun->Has(stun::attr::kUseCandidate);
  }
  ASSERT_TRUE(nominated);
  ASSERT_TRUE(side_.observer.WaitState(ConnectionState::kConnected));
  auto pair = side_.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->local.type, CandidateType::kPeerReflexive);
  EXPECT_EQ(pair->local.address, "127.0.0.3");
  EXPECT_EQ(pair->local.port, 5555);
  EXPECT_EQ(pair->local.related_address, "127.0.0.1");
  EXPECT_EQ(pair->local.related_port, agent_address->port());
  EXPECT_EQ(
      pair->local.priority,
      ComputePriority(TypePreference(CandidateType::kPeerReflexive, Protocol::kUdp), 65535, 1));
  EXPECT_EQ(pair->remote.port, same_high_.port());
  for (const auto& text : side_.candidates.texts()) {
    EXPECT_EQ(text.find("prflx"), std::string::npos) << "trickled: " << text;
  }
  // Media leaves from the base, the host socket.
  const auto media = MediaPacket(5);
  ASSERT_FALSE(side_.agent->Send(media));
  std::optional<RawPeer::Received> got;
  while ((got = same_high_.Next(true)) && got->stun) {
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, media);
  EXPECT_EQ(got->from, *agent_address);
}

// Once a pair is selected the check list is complete: the checks still unanswered elsewhere are
// not sent again, however long the clock runs; only the selected pair is kept alive.
TEST_F(CheckList, SelectionEndsTheOtherChecks) {
  ASSERT_TRUE(other_.NextRequest());
  bool nominated = false;
  for (int i = 0; i < 20 && !nominated; ++i) {
    auto request = same_high_.NextRequest();
    ASSERT_TRUE(request);
    same_high_.Answer(*request, request->from);
    nominated = request->stun->Has(stun::attr::kUseCandidate);
  }
  ASSERT_TRUE(nominated);
  ASSERT_TRUE(side_.observer.WaitState(ConnectionState::kConnected));
  Settle();
  (void)other_.PendingRequests();
  (void)same_low_.PendingRequests();
  int keepalives = 0;
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(2s);
    Settle();
    EXPECT_EQ(other_.PendingRequests(), 0) << "retransmitted after the selection";
    EXPECT_EQ(same_low_.PendingRequests(), 0) << "checked after the selection";
    while (auto r = same_high_.Next(false)) {
      if (!r->stun || r->stun->cls() != stun::Class::kRequest) continue;
      ++keepalives;
      same_high_.Answer(*r, r->from);
    }
  }
  EXPECT_GE(keepalives, 4);
  EXPECT_EQ(side_.agent->connection_state(), ConnectionState::kConnected);
}

// A controlled agent keeps its ordinary checks back for a moment, so that the peer learns our
// candidates from signalling before a check from an unknown address reaches it. The peer's own
// check ends the wait at once; without one, the wait ends after 100 ms of the agent's clock.
TEST(ControlledHold, OrdinaryChecksWaitForThePeerOrForTheHoldToPass) {
  for (const bool peer_checks : {true, false}) {
    SCOPED_TRACE(peer_checks ? "the peer checks first" : "the peer stays silent");
    auto clock = std::make_shared<ManualClock>();
    AgentConfig config = LoopbackConfig();
    config.gather_tcp_active = false;
    config.clock = clock;
    Side side;
    side.Make(config, Role::kControlled);
    RawPeer peer, other;
    ASSERT_FALSE(side.agent->SetRemoteCredentials(kPeerUfrag, Secret(kPeerPwd)));
    ASSERT_FALSE(side.agent->AddRemoteCandidate(peer.CandidateText("f1", 2130706431)));
    ASSERT_FALSE(side.agent->AddRemoteCandidate(other.CandidateText("f2", 2130706000)));
    ASSERT_FALSE(side.agent->GatherCandidates());
    ASSERT_TRUE(side.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; }));
    Settle();
    EXPECT_EQ(peer.PendingRequests() + other.PendingRequests(), 0) << "checked before the peer";
    EXPECT_EQ(side.agent->connection_state(), ConnectionState::kChecking);

    if (peer_checks) {
      const auto host = side.candidates.texts();
      ASSERT_FALSE(host.empty());
      auto local = ParseCandidate(host.front());
      ASSERT_TRUE(local.ok());
      const stun::Endpoint agent_at(asio::ip::make_address(local->address), local->port);
      (void)peer.Check(*side.agent, agent_at, /*controlling=*/true);
      // The answer, then the triggered check back; the other candidate's check follows on
      // the pacing, all without the clock moving.
      auto back = peer.NextRequest();
      ASSERT_TRUE(back) << "no triggered check";
      EXPECT_TRUE(back->stun->Has(stun::attr::kIceControlled));
      EXPECT_TRUE(other.NextRequest()) << "the ordinary checks still wait";
    } else {
      clock->Advance(100ms);
      EXPECT_TRUE(peer.NextRequest()) << "the hold never ended";
    }
  }
}

}  // namespace
}  // namespace tavrin::rtc::ice::testing
