#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "rtc/ice/turn_client.h"
#include "tests/ice/coturn_fixture.h"
#include "tests/ice/ice_test_util.h"
#include "tests/ice/tls_stun_server.h"

namespace tavrin::rtc::ice::testing {
namespace {

namespace asio = boost::asio;

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Coturn::Available())
      GTEST_SKIP() << "turnserver binary not installed (" << Coturn::kBinary << ")";
    std::string error;
    server_ = std::make_unique<Coturn>(error);
    ASSERT_TRUE(error.empty()) << error;
  }
  std::unique_ptr<Coturn> server_;
};

struct TransportCase {
  const char* name;
  TurnTransport transport;
  const char* scheme;
  const char* url_transport;
};

const TransportCase kTransports[] = {
    {"Udp", TurnTransport::kUdp, "turn", "udp"},
    {"Tcp", TurnTransport::kTcp, "turn", "tcp"},
    {"Tls", TurnTransport::kTls, "turns", "tcp"},
};

// Runs an io_context on a thread of its own for a TurnClient under test.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    thread_.join();
  }
  template <typename F>
  auto Run(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }
  asio::io_context io_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// With channels, and without them (Send and Data indications carry every packet).
TEST_F(TurnTest, ClientAllocatesRelaysBothWaysAndRefreshes) {
  for (const auto& [tc, channels] :
       {std::pair{kTransports[0], true}, std::pair{kTransports[1], true},
        std::pair{kTransports[2], true}, std::pair{kTransports[0], false},
        std::pair{kTransports[2], false}}) {
    SCOPED_TRACE(std::string(tc.name) + (channels ? " with channels" : " with indications"));
    IoThread io;
    auto clock = std::make_shared<ManualClock>();
    const bool tls = tc.transport == TurnTransport::kTls;
    TurnClient::Config cfg;
    cfg.server =
        Endpoint(asio::ip::make_address("127.0.0.1"), tls ? server_->tls_port : server_->port);
    cfg.transport = tc.transport;
    cfg.host = "127.0.0.1";
    cfg.username = server_->user;
    cfg.password = Secret(server_->password);
    cfg.ca_file = server_->cert_file;
    cfg.bind = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    cfg.channel_bindings = channels;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<Endpoint, std::string>> received;
    auto client = std::make_shared<TurnClient>(
        io.io_, cfg, [clock] { return clock->Now(); },
        std::make_shared<LoggerFactory>()->NewLogger("turn"),
        [&](Link*, const Endpoint& from, std::span<uint8_t> data) {
          std::lock_guard lock(mu);
          received.emplace_back(from, std::string(data.begin(), data.end()));
          cv.notify_all();
        });
    std::promise<Result<Endpoint>> ready;
    io.Run([&] {
      client->Start([&](Result<Endpoint> r) { ready.set_value(std::move(r)); }, [] {});
      return 0;
    });
    auto relayed = ready.get_future().get();
    ASSERT_TRUE(relayed.ok()) << relayed.error().message();
    EXPECT_EQ(relayed->address().to_string(), "127.0.0.1");

    // A plain UDP peer on loopback talks to the relayed address.
    asio::io_context peer_io;
    asio::ip::udp::socket peer(peer_io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Endpoint peer_ep = peer.local_endpoint();
    const std::string hello = "hello through the relay";
    ASSERT_TRUE(
        client->SendTo({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, peer_ep));
    char buf[1500];
    Endpoint from;
    size_t n = peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf, n), hello);
    EXPECT_EQ(from, *relayed);
    const std::string odd = "odd";  // not a multiple of 4: stream framing pads it
    peer.send_to(asio::buffer(odd), *relayed);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !received.empty(); }));
      EXPECT_EQ(received[0].first, peer_ep);
      EXPECT_EQ(received[0].second, odd);
    }

    // Near the end of the lifetime the allocation is refreshed.
    clock->Advance(std::chrono::seconds(545));
    for (int i = 0; i < 400 && io.Run([&] { return client->refresh_count(); }) == 0; ++i) {
      io.Run([&] {
        client->Tick();
        return 0;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(io.Run([&] { return client->refresh_count(); }), 1);
    // Still relaying after the refresh and the channel rebinding.
    io.Run([&] {
      client->Tick();
      return 0;
    });
    ASSERT_TRUE(
        client->SendTo({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, peer_ep));
    n = peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf, n), hello);
    io.Run([&] {
      client->Close();
      client->Close();
      return 0;
    });
  }
}

TEST_F(TurnTest, TlsServerMustPresentATrustedCertificateForItsName) {
  struct Case {
    const char* name;
    const char* host;
    bool trust_test_ca;
  };
  // The generated certificate is for 127.0.0.1 and trusted only through the test's CA file.
  for (const Case& c :
       {Case{"untrusted", "127.0.0.1", false}, Case{"wrong name", "turn.example.org", true}}) {
    SCOPED_TRACE(c.name);
    IoThread io;
    TurnClient::Config cfg;
    cfg.server = Endpoint(asio::ip::make_address("127.0.0.1"), server_->tls_port);
    cfg.transport = TurnTransport::kTls;
    cfg.host = c.host;
    cfg.username = server_->user;
    cfg.password = Secret(server_->password);
    if (c.trust_test_ca) cfg.ca_file = server_->cert_file;
    cfg.bind = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto client = std::make_shared<TurnClient>(
        io.io_, cfg, [] { return std::chrono::steady_clock::now(); },
        std::make_shared<LoggerFactory>()->NewLogger("turn"),
        [](Link*, const Endpoint&, std::span<uint8_t>) {});
    std::promise<Result<Endpoint>> ready;
    io.Run([&] {
      client->Start([&](Result<Endpoint> r) { ready.set_value(std::move(r)); }, [] {});
      return 0;
    });
    auto relayed = ready.get_future().get();
    EXPECT_FALSE(relayed.ok());
    io.Run([&] {
      client->Close();
      return 0;
    });
  }
}

TEST_F(TurnTest, WrongPasswordEndsGatheringWithoutRelayCandidate) {
  AgentConfig config = LoopbackConfig();
  config.transport_policy = TransportPolicy::kRelay;
  config.ice_servers.push_back(
      {{server_->Url("turn", "udp")}, server_->user, Secret("not-the-password")});
  Side a;
  a.Make(config, Role::kControlling);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_TRUE(a.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; },
                                 std::chrono::seconds(60)));
  EXPECT_TRUE(a.candidates.texts().empty());
}

TEST_F(TurnTest, RelayOnlyAgentsConnectThroughTheServer) {
  for (const auto& tc : kTransports) {
    SCOPED_TRACE(tc.name);
    AgentConfig ca = LoopbackConfig();
    ca.transport_policy = TransportPolicy::kRelay;
    ca.tls_ca_file = server_->cert_file;
    ca.ice_servers.push_back(
        {{server_->Url(tc.scheme, tc.url_transport)}, server_->user, Secret(server_->password)});
    AgentConfig cb = LoopbackConfig();
    cb.transport_policy = TransportPolicy::kRelay;
    cb.ice_servers.push_back(
        {{server_->Url("turn", "udp")}, server_->user, Secret(server_->password)});
    Side a, b;
    a.Make(ca, Role::kControlling);
    b.Make(cb, Role::kControlled);
    ExchangeCredentials(a, b);
    a.candidates.ForwardTo(b.agent);
    b.candidates.ForwardTo(a.agent);
    ASSERT_FALSE(a.agent->GatherCandidates());
    ASSERT_FALSE(b.agent->GatherCandidates());
    ASSERT_TRUE(a.observer.WaitState(ConnectionState::kConnected, std::chrono::seconds(60)));
    ASSERT_TRUE(b.observer.WaitState(ConnectionState::kConnected, std::chrono::seconds(60)));
    for (const auto& text : a.candidates.texts()) {
      EXPECT_NE(text.find(" typ relay"), std::string::npos) << text;
    }
    auto pa = a.agent->GetSelectedCandidatePair();
    ASSERT_TRUE(pa.ok());
    EXPECT_EQ(pa->local.type, CandidateType::kRelay);
    EXPECT_EQ(pa->remote.type, CandidateType::kRelay);
    for (size_t size : {200u, 1200u, 3u}) {
      const auto p = MediaPacket(7, size);
      const size_t before_b = b.sink.count(), before_a = a.sink.count();
      ASSERT_FALSE(a.agent->Send(p));
      ASSERT_FALSE(b.agent->Send(p));
      ASSERT_TRUE(b.sink.WaitCount(before_b + 1));
      ASSERT_TRUE(a.sink.WaitCount(before_a + 1));
      EXPECT_EQ(b.sink.packets()[before_b], p);
      EXPECT_EQ(a.sink.packets()[before_a], p);
    }
  }
}

// stuns: gives the server-reflexive form of the active ICE-TCP candidate, and only from a server
// whose certificate is trusted and names the host of the URL.
TEST(StunOverTls, ServerReflexiveTcpCandidateFromAVerifiedServer) {
  char dir_template[] = "/tmp/tavrin-stuns-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, cert = dir + "/cert.pem", key = dir + "/key.pem";
  ASSERT_TRUE(Coturn::MakeCertificate(cert, key));
  struct Case {
    const char* name;
    const char* host;  // in the URL
    bool trust_test_ca;
    bool expect_candidate;
  };
  for (const Case& c :
       {Case{"trusted", "127.0.0.1", true, true}, Case{"untrusted", "127.0.0.1", false, false},
        Case{"wrong name", "localhost", true, false}}) {
    SCOPED_TRACE(c.name);
    TlsStunServer server(cert, key, {asio::ip::make_address("127.0.0.2"), 40000});
    AgentConfig config = LoopbackConfig();
    if (c.trust_test_ca) config.tls_ca_file = cert;
    config.ice_servers.push_back(
        {{std::string("stuns:") + c.host + ":" + std::to_string(server.port())}, "", {}});
    Side a;
    a.Make(config, Role::kControlling);
    ASSERT_FALSE(a.agent->GatherCandidates());
    ASSERT_TRUE(a.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; }));
    std::optional<Candidate> active, srflx;
    for (const auto& text : a.candidates.texts()) {
      auto cand = ParseCandidate(text);
      ASSERT_TRUE(cand.ok()) << text;
      if (cand->type == CandidateType::kHost && cand->tcp_type == TcpType::kActive) active = *cand;
      if (cand->type == CandidateType::kServerReflexive) {
        EXPECT_FALSE(srflx) << "second server-reflexive candidate " << text;
        srflx = *cand;
      }
    }
    ASSERT_TRUE(active);
    EXPECT_EQ(server.answered(), c.expect_candidate ? 1 : 0);
    ASSERT_EQ(srflx.has_value(), c.expect_candidate);
    if (!srflx) continue;
    EXPECT_EQ(srflx->protocol, Protocol::kTcp);
    EXPECT_EQ(srflx->tcp_type, TcpType::kActive);
    EXPECT_EQ(srflx->address, "127.0.0.2");
    EXPECT_EQ(srflx->port, 9);
    EXPECT_EQ(srflx->related_address, active->address);
    EXPECT_LT(srflx->priority, active->priority);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavrin::rtc::ice::testing
