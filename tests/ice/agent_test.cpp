#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/byte_order.h"
#include "rtc/ice/stun.h"
#include "tests/ice/ice_test_util.h"

namespace tavrin::rtc::ice::testing {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Connects two sides: candidates trickle straight across, credentials go across either before
// gathering starts or only once both sides have finished gathering.
// With `one_way`, the second side's candidates never reach the first, which learns them from the
// checks it receives (peer-reflexive) and answers with triggered checks.
void Connect(Side& a, Side& b, bool credentials_first, bool one_way = false) {
  if (credentials_first) ExchangeCredentials(a, b);
  a.candidates.ForwardTo(b.agent);
  if (!one_way) b.candidates.ForwardTo(a.agent);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  if (!credentials_first) {
    ASSERT_TRUE(a.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; }));
    ASSERT_TRUE(b.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; }));
    ExchangeCredentials(a, b);
  }
  ASSERT_TRUE(a.observer.WaitState(ConnectionState::kConnected)) << "first side never connected";
  ASSERT_TRUE(b.observer.WaitState(ConnectionState::kConnected)) << "second side never connected";
}

void ExpectMediaBothWays(Side& a, Side& b, size_t size = 200) {
  const size_t before_b = b.sink.count(), before_a = a.sink.count();
  const auto pa = MediaPacket(1, size), pb = MediaPacket(2, size);
  ASSERT_FALSE(a.agent->Send(pa));
  ASSERT_FALSE(b.agent->Send(pb));
  ASSERT_TRUE(b.sink.WaitCount(before_b + 1));
  ASSERT_TRUE(a.sink.WaitCount(before_a + 1));
  EXPECT_EQ(b.sink.packets()[before_b], pa);
  EXPECT_EQ(a.sink.packets()[before_a], pb);
}

struct ConnectCase {
  const char* name;
  Role a_role, b_role;
  bool credentials_first;
  bool one_way = false;
};

class LoopbackConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(LoopbackConnect, ConnectsAndCarriesPackets) {
  const ConnectCase& c = GetParam();
  Side a, b;
  a.Make(LoopbackConfig(), c.a_role);
  b.Make(LoopbackConfig(), c.b_role);
  Connect(a, b, c.credentials_first, c.one_way);

  auto pa = a.agent->GetSelectedCandidatePair();
  auto pb = b.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pa.ok());
  ASSERT_TRUE(pb.ok());
  EXPECT_EQ(pa->local.type, CandidateType::kHost);
  EXPECT_EQ(pa->local.protocol, Protocol::kUdp);
  EXPECT_EQ(pa->local.address, "127.0.0.1");
  EXPECT_EQ(pa->local.port, pb->remote.port);
  EXPECT_EQ(pb->local.port, pa->remote.port);
  EXPECT_EQ(pa->remote.type, c.one_way ? CandidateType::kPeerReflexive : CandidateType::kHost);
  // After any role conflict exactly one side controls.
  EXPECT_NE(a.agent->role(), b.agent->role());
  ExpectMediaBothWays(a, b);
  EXPECT_EQ(a.observer.states().front(), ConnectionState::kChecking);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, LoopbackConnect,
    ::testing::Values(
        ConnectCase{"ControllingCredentialsFirst", Role::kControlling, Role::kControlled, true},
        ConnectCase{"ControlledCredentialsFirst", Role::kControlled, Role::kControlling, true},
        ConnectCase{"ControllingCandidatesFirst", Role::kControlling, Role::kControlled, false},
        ConnectCase{"ControlledCandidatesFirst", Role::kControlled, Role::kControlling, false},
        ConnectCase{"BothControlling", Role::kControlling, Role::kControlling, true},
        ConnectCase{"BothControlled", Role::kControlled, Role::kControlled, true},
        ConnectCase{"ControllingLearnsPeerReflexive", Role::kControlling, Role::kControlled, true,
                    true},
        ConnectCase{"ControlledLearnsPeerReflexive", Role::kControlled, Role::kControlling, true,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// Remote candidates may name their address instead of writing it: the agent resolves the name
// (here through the hosts file) and pairs the address; malformed names are refused at once.
TEST(AgentRemoteCandidates, HostNameIsResolved) {
  Side a, b;
  AgentConfig config = LoopbackConfig();
  config.gather_tcp_active = false;
  a.Make(config, Role::kControlling);
  b.Make(config, Role::kControlled);
  ExchangeCredentials(a, b);
  // b learns a's address from a's checks only: were a's candidates forwarded, b's checks could
  // reach a before the name resolves, and a would pair what it learned from them instead.
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_TRUE(b.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; }));
  size_t named = 0;
  for (auto text : b.candidates.texts()) {
    const size_t at = text.find(" 127.0.0.1 ");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 11, " localhost ");
    ASSERT_FALSE(a.agent->AddRemoteCandidate(text)) << text;
    ++named;
  }
  ASSERT_GT(named, 0u);
  ASSERT_TRUE(a.observer.WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(b.observer.WaitState(ConnectionState::kConnected));
  auto pair = a.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.type, CandidateType::kHost);  // learned from the named candidate
  ExpectMediaBothWays(a, b);

  for (const char* bad : {"-bad-.example", "a..b", "1.2.3", "under_score.example"}) {
    Candidate c;
    c.foundation = "1";
    c.priority = 1;
    c.address = bad;
    c.port = 5000;
    EXPECT_TRUE(a.agent->AddRemoteCandidate(c)) << bad;
  }
  Candidate mdns;
  mdns.foundation = "1";
  mdns.address = "5d1f-4e.LOCAL";
  mdns.port = 5000;
  EXPECT_FALSE(a.agent->AddRemoteCandidate(mdns));
}

// Both agents on ::1 only, over UDP and over ICE-TCP.
TEST(AgentIpv6, ConnectsOnLoopback) {
  {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::udp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no ::1 on this machine: " << ec.message();
  }
  AgentConfig v6 = LoopbackConfig();
  v6.interface_filter = [](const std::string&, const std::string& address) {
    return address == "::1";
  };
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    AgentConfig ca = v6, cb = v6;
    if (tcp) {
      ca.gather_udp = cb.gather_udp = false;
      cb.gather_tcp_active = false;
      cb.gather_tcp_passive = true;
    }
    Side a, b;
    a.Make(ca, Role::kControlling);
    b.Make(cb, Role::kControlled);
    Connect(a, b, true);
    auto pa = a.agent->GetSelectedCandidatePair();
    ASSERT_TRUE(pa.ok());
    EXPECT_EQ(pa->local.address, "::1");
    EXPECT_EQ(pa->remote.address, "::1");
    EXPECT_EQ(pa->local.protocol, tcp ? Protocol::kTcp : Protocol::kUdp);
    for (const auto& text : a.candidates.texts()) {
      EXPECT_NE(text.find(" ::1 "), std::string::npos) << text;
    }
    ExpectMediaBothWays(a, b);
  }
}

TEST(AgentApi, StateBeforeAndAfterClose) {
  Side a;
  a.Make(LoopbackConfig(), Role::kControlling);
  EXPECT_TRUE(a.agent->GetSelectedCandidatePair().error().Is(ErrNoSelectedPair()));
  EXPECT_TRUE(a.agent->Send(MediaPacket(1)).Is(ErrNoSelectedPair()));
  EXPECT_EQ(a.agent->connection_state(), ConnectionState::kNew);
  EXPECT_FALSE(a.agent->AddRemoteCandidate("candidate:1 1 udp 1 5d1f-4e.local 5000 typ host"));
  EXPECT_FALSE(
      a.agent->AddRemoteCandidate("1 1 udp 2130706431 127.0.0.1 5000 typ host x-unknown 7"));
  EXPECT_TRUE(a.agent->AddRemoteCandidate("candidate:1 1 udp"));
  EXPECT_TRUE(a.agent->SetRemoteCredentials("ab", Secret("short")));
  auto [ufrag, pwd] = a.agent->LocalCredentials();
  EXPECT_GE(ufrag.size(), 4u);
  EXPECT_GE(pwd.Reveal().size(), 22u);
  a.agent->Close();
  a.agent->Close();
  EXPECT_EQ(a.agent->connection_state(), ConnectionState::kClosed);
  EXPECT_TRUE(a.agent->Send(MediaPacket(1)).Is(ErrClosed()));
  EXPECT_TRUE(a.agent->GatherCandidates().Is(ErrClosed()));
}

TEST(AgentApi, CloseFromItsOwnCallback) {
  Side a, b;
  a.Make(LoopbackConfig(), Role::kControlling);
  b.Make(LoopbackConfig(), Role::kControlled);
  Agent* raw = a.agent.get();
  std::atomic<bool> closed_in_callback{false};
  a.agent->OnSelectedCandidatePairChange([raw, &closed_in_callback](const CandidatePair&) {
    raw->Close();  // on the agent's own thread: must not deadlock or join itself
    closed_in_callback = true;
  });
  ExchangeCredentials(a, b);
  a.candidates.ForwardTo(b.agent);
  b.candidates.ForwardTo(a.agent);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  // b may never see the connection complete: a closes as soon as it has selected its pair.
  for (int i = 0; i < 2000 && !closed_in_callback; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(closed_in_callback);
  EXPECT_EQ(a.agent->connection_state(), ConnectionState::kClosed);
  EXPECT_TRUE(a.agent->Send(MediaPacket(1)).Is(ErrClosed()));
  a.agent.reset();  // destroying it afterwards is fine too
}

TEST(AgentGathering, LoopbackOnlyWhenAskedAndRelayPolicyGathersNoHost) {
  struct Case {
    const char* name;
    bool include_loopback;
    TransportPolicy policy;
  };
  for (const Case& c : {Case{"default", false, TransportPolicy::kAll},
                        Case{"relay", true, TransportPolicy::kRelay}}) {
    AgentConfig config;
    config.include_loopback = c.include_loopback;
    config.transport_policy = c.policy;
    config.logger_factory = std::make_shared<LoggerFactory>();
    if (c.include_loopback) {
      config.interface_filter = [](const std::string&, const std::string& a) {
        return a == "127.0.0.1";
      };
    }
    Side a;
    a.Make(config, Role::kControlling);
    ASSERT_FALSE(a.agent->GatherCandidates());
    ASSERT_TRUE(a.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; }))
        << c.name;
    for (const auto& text : a.candidates.texts()) {
      auto cand = ParseCandidate(text);
      ASSERT_TRUE(cand.ok()) << text;
      if (c.policy == TransportPolicy::kRelay) {
        ADD_FAILURE() << c.name << ": relay policy gathered " << text;
      }
      EXPECT_NE(cand->address.rfind("127.", 0), 0u) << c.name << ": " << text;
      EXPECT_NE(cand->address, "::1") << c.name;
    }
  }
}

TEST(AgentGathering, TrickledCandidatesAreWellFormedAndComplete) {
  AgentConfig config = LoopbackConfig();
  config.gather_tcp_passive = true;
  Side a;
  a.Make(config, Role::kControlling);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_TRUE(a.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; }));
  std::vector<std::string> kinds;
  for (const auto& text : a.candidates.texts()) {
    auto cand = ParseCandidate(text);
    ASSERT_TRUE(cand.ok()) << text;
    EXPECT_EQ(cand->address, "127.0.0.1");
    EXPECT_EQ(cand->type, CandidateType::kHost);
    kinds.push_back(std::string(ToString(cand->protocol)) + ToString(cand->tcp_type));
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"tcpactive", "tcppassive", "udp"}));
}

// A STUN server on loopback that answers like one behind a NAT would: the mapped address it
// reports (127.0.0.2, on loopback too) differs from the agent's socket address.
TEST(AgentGathering, ServerReflexiveCandidateFromStunServer) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket server(
      io, stun::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const stun::Endpoint mapped(boost::asio::ip::make_address("127.0.0.2"), 40000);
  const timeval limit{20, 0};  // the responder gives up if no query ever comes
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::thread responder([&] {
    std::vector<uint8_t> buf(1500);
    stun::Endpoint from;
    boost::system::error_code ec;
    const size_t n = server.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) return;
    auto req = stun::StunMessage::Parse(std::span(buf.data(), n));
    if (!req.ok()) return;
    stun::StunBuilder b(stun::method::kBinding, stun::Class::kSuccess, req->transaction_id());
    b.AddXorAddress(stun::attr::kXorMappedAddress, mapped).AddFingerprint();
    server.send_to(boost::asio::buffer(b.bytes()), from);
  });
  AgentConfig config = LoopbackConfig();
  config.gather_tcp_active = false;
  config.ice_servers.push_back(
      {{"stun:127.0.0.1:" + std::to_string(server.local_endpoint().port())}, "", {}});
  Side a;
  a.Make(config, Role::kControlling);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_TRUE(a.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; }));
  responder.join();
  std::optional<Candidate> host, srflx;
  for (const auto& text : a.candidates.texts()) {
    auto c = ParseCandidate(text);
    ASSERT_TRUE(c.ok()) << text;
    if (c->type == CandidateType::kHost) host = *c;
    if (c->type == CandidateType::kServerReflexive) srflx = *c;
  }
  ASSERT_TRUE(host && srflx);
  EXPECT_EQ(srflx->address, "127.0.0.2");
  EXPECT_EQ(srflx->port, 40000);
  EXPECT_EQ(srflx->related_address, host->address);
  EXPECT_EQ(srflx->related_port, host->port);
  EXPECT_LT(srflx->priority, host->priority);
}

TEST(AgentStun, MalformedAndUnauthenticatedStunIsDropped) {
  Side a, b;
  a.Make(LoopbackConfig(), Role::kControlling);
  b.Make(LoopbackConfig(), Role::kControlled);
  Connect(a, b, true);
  auto pair = a.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair.ok());
  const stun::Endpoint target(boost::asio::ip::make_address("127.0.0.1"), pair->local.port);
  auto [a_ufrag, a_pwd] = a.agent->LocalCredentials();
  auto [b_ufrag, b_pwd] = b.agent->LocalCredentials();

  boost::asio::io_context io;
  boost::asio::ip::udp::socket raw(io,
                                   stun::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto request = [&](const std::string& username, const std::string& pwd, bool fingerprint) {
    const auto tid = stun::NewTransactionId();
    stun::StunBuilder m(stun::method::kBinding, stun::Class::kRequest, tid);
    m.AddString(stun::attr::kUsername, username).AddU32(stun::attr::kPriority, 1);
    m.AddU64(stun::attr::kIceControlled, 1);
    m.AddIntegrity(Bytes(pwd));
    if (fingerprint) m.AddFingerprint();
    raw.send_to(boost::asio::buffer(m.bytes()), target);
    return tid;
  };
  const std::string user = a_ufrag + ":" + b_ufrag;
  // Not STUN at all but in the STUN range, a truncated header, a wrong password, a wrong user,
  // no fingerprint, a bad fingerprint: none of them may get an answer.
  const uint8_t garbage[] = {0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3};
  raw.send_to(boost::asio::buffer(garbage), target);
  raw.send_to(boost::asio::buffer(garbage, 4), target);
  request(user, "this-is-not-the-password!", true);
  request("nobody:" + b_ufrag, a_pwd.Reveal(), true);
  request(user, a_pwd.Reveal(), false);
  {
    stun::StunBuilder m(stun::method::kBinding, stun::Class::kRequest, stun::NewTransactionId());
    m.AddString(stun::attr::kUsername, user).AddIntegrity(Bytes(a_pwd.Reveal())).AddFingerprint();
    auto bytes = m.Take();
    bytes.back() ^= 0xFF;
    raw.send_to(boost::asio::buffer(bytes), target);
  }
  // A media packet from an address that is no candidate pair must not reach the receiver.
  const auto stray = MediaPacket(99);
  raw.send_to(boost::asio::buffer(stray), target);
  // The valid request is answered, and it is the first answer to arrive.
  const auto good = request(user, a_pwd.Reveal(), true);
  std::vector<uint8_t> buf(1500);
  stun::Endpoint from;
  const size_t n = raw.receive_from(boost::asio::buffer(buf), from);
  auto answer = stun::StunMessage::Parse(std::span(buf.data(), n));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->transaction_id(), good);
  EXPECT_EQ(answer->cls(), stun::Class::kSuccess);
  EXPECT_TRUE(answer->VerifyIntegrity(Bytes(a_pwd.Reveal())));
  EXPECT_EQ(answer->GetXorAddress(stun::attr::kXorMappedAddress), raw.local_endpoint());

  const size_t before = a.sink.count();
  ExpectMediaBothWays(a, b);
  EXPECT_EQ(a.sink.packets()[before], MediaPacket(2));  // the stray packet never arrived
  EXPECT_EQ(a.agent->connection_state(), ConnectionState::kConnected);
}

// The consent timers, driven by a manual clock and a blocked path.
class AgentTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    AgentConfig ca = LoopbackConfig();
    ca.clock = clock_;
    ca.packet_filter = [this](bool outbound, std::span<const uint8_t>) {
      return outbound || !blocked_;
    };
    AgentConfig cb = LoopbackConfig();
    cb.clock = clock_;
    a_.Make(ca, Role::kControlling);
    b_.Make(cb, Role::kControlled);
    Connect(a_, b_, true);
  }

  // Lets the agent's periodic work run at the current (manual) time, so that packets in flight
  // are accounted for before the clock moves: longer than one tick of a settled agent (500 ms),
  // so that at least one tick falls in every wait.
  static void Settle() { std::this_thread::sleep_for(700ms); }

  std::shared_ptr<ManualClock> clock_;
  std::atomic<bool> blocked_{false};
  Side a_, b_;
};

TEST_F(AgentTimers, DisconnectedAfterTenSecondsThenFailedAfterFiveMore) {
  blocked_ = true;
  Settle();
  clock_->Advance(9s);
  Settle();
  EXPECT_EQ(a_.agent->connection_state(), ConnectionState::kConnected);
  clock_->Advance(1s);
  ASSERT_TRUE(a_.observer.WaitState(ConnectionState::kDisconnected));
  clock_->Advance(4s);
  Settle();
  EXPECT_EQ(a_.agent->connection_state(), ConnectionState::kDisconnected);
  clock_->Advance(1s);
  ASSERT_TRUE(a_.observer.WaitState(ConnectionState::kFailed));
  const auto states = a_.observer.states();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(
      std::vector<ConnectionState>(states.end() - 3, states.end()),
      (std::vector<ConnectionState>{ConnectionState::kConnected, ConnectionState::kDisconnected,
                                    ConnectionState::kFailed}));

  // An ICE restart on both sides is the way back once the path works again.
  blocked_ = false;
  a_.candidates.Hold();
  b_.candidates.Hold();
  ASSERT_FALSE(a_.agent->Restart());
  ASSERT_FALSE(b_.agent->Restart());
  ExchangeCredentials(a_, b_);
  a_.candidates.ForwardTo(b_.agent);
  b_.candidates.ForwardTo(a_.agent);
  ASSERT_TRUE(a_.observer.WaitState(ConnectionState::kConnected));
  ExpectMediaBothWays(a_, b_);
}

TEST_F(AgentTimers, KeepalivesHoldAnIdlePairAndTrafficBringsItBack) {
  // No media at all: the keep-alive checks every 2 s alone keep the pair connected.
  for (int i = 0; i < 10; ++i) {
    clock_->Advance(2s);
    Settle();
  }
  EXPECT_EQ(a_.agent->connection_state(), ConnectionState::kConnected);
  blocked_ = true;
  Settle();
  clock_->Advance(10s);
  ASSERT_TRUE(a_.observer.WaitState(ConnectionState::kDisconnected));
  blocked_ = false;
  clock_->Advance(2s);  // the next keep-alive gets through
  ASSERT_TRUE(a_.observer.WaitState(ConnectionState::kConnected));
  ExpectMediaBothWays(a_, b_);
}

TEST(AgentRestart, MediaKeepsFlowingUntilTheNewPairIsSelected) {
  Side a, b;
  a.Make(LoopbackConfig(), Role::kControlling);
  b.Make(LoopbackConfig(), Role::kControlled);
  Connect(a, b, true);
  const auto old_ufrag = a.agent->LocalCredentials().first;

  std::atomic<bool> stop{false};
  std::atomic<int> send_errors{0};
  std::thread sender([&] {
    for (uint32_t i = 0; !stop; ++i) {
      if (a.agent->Send(MediaPacket(i))) ++send_errors;
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(b.sink.WaitCount(20));

  a.candidates.Hold();
  b.candidates.Hold();
  ASSERT_FALSE(a.agent->Restart());
  ASSERT_FALSE(b.agent->Restart());
  EXPECT_NE(a.agent->LocalCredentials().first, old_ufrag);
  ExchangeCredentials(a, b);
  a.candidates.ForwardTo(b.agent);
  b.candidates.ForwardTo(a.agent);

  ASSERT_TRUE(a.observer.WaitFor([](Observer& o) { return o.selections_.size() >= 2; }));
  ASSERT_TRUE(b.observer.WaitFor([](Observer& o) { return o.selections_.size() >= 2; }));
  const size_t after_switch = b.sink.count();
  ASSERT_TRUE(b.sink.WaitCount(after_switch + 20));
  stop = true;
  sender.join();
  EXPECT_EQ(send_errors.load(), 0);
  EXPECT_EQ(a.agent->connection_state(), ConnectionState::kConnected);
  // None was corrupted or duplicated on the way (across the switch they may arrive out of
  // order: the old and the new pair are different sockets).
  std::set<uint32_t> seen;
  for (const auto& p : b.sink.packets()) {
    ASSERT_EQ(p.size(), 200u);
    ASSERT_EQ(p[0], 0x80);
    const uint32_t n = GetBe32(&p[4]);
    EXPECT_TRUE(seen.insert(n).second) << "duplicate packet " << n;
  }
}

// The PacketTransport contract: once SetReceiver returns, the previous receiver is never
// called again, even while packets keep arriving.
TEST(AgentTransport, ReplacedReceiverIsNotCalledAfterSetReceiverReturns) {
  Side a, b;
  a.Make(LoopbackConfig(), Role::kControlling);
  b.Make(LoopbackConfig(), Role::kControlled);
  Connect(a, b, true);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (uint32_t i = 0; !stop; ++i) {
      (void)a.agent->Send(MediaPacket(i));
      std::this_thread::sleep_for(200us);
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> calls{0};
    std::atomic<bool> replaced{false};
    std::atomic<int> late_calls{0};
    b.agent->SetReceiver([&](std::span<const uint8_t>) {
      if (replaced) ++late_calls;
      ++calls;
      std::this_thread::sleep_for(100us);  // widen the window in which a delivery is in flight
    });
    while (calls < 3) std::this_thread::sleep_for(1ms);
    b.agent->SetReceiver([](std::span<const uint8_t>) {});
    replaced = true;
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(late_calls.load(), 0) << "round " << round;
  }
  stop = true;
  sender.join();
}

TEST(AgentTcp, ActiveConnectsToPassive) {
  AgentConfig ca = LoopbackConfig();
  ca.gather_udp = false;
  AgentConfig cb = LoopbackConfig();
  cb.gather_udp = false;
  cb.gather_tcp_active = false;
  cb.gather_tcp_passive = true;
  for (Role a_role : {Role::kControlling, Role::kControlled}) {
    Side a, b;
    a.Make(ca, a_role);
    b.Make(cb, a_role == Role::kControlling ? Role::kControlled : Role::kControlling);
    Connect(a, b, true);
    auto pa = a.agent->GetSelectedCandidatePair();
    ASSERT_TRUE(pa.ok());
    EXPECT_EQ(pa->local.protocol, Protocol::kTcp);
    EXPECT_EQ(pa->local.tcp_type, TcpType::kActive);
    EXPECT_EQ(pa->remote.tcp_type, TcpType::kPassive);
    auto pb = b.agent->GetSelectedCandidatePair();
    ASSERT_TRUE(pb.ok());
    EXPECT_EQ(pb->local.tcp_type, TcpType::kPassive);
    ExpectMediaBothWays(a, b, 1200);
    ExpectMediaBothWays(a, b, 1);
  }
}

}  // namespace
}  // namespace tavrin::rtc::ice::testing
