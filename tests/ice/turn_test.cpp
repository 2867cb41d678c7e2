/*
 * Tests TURN relaying at two levels: TurnClient driven directly, and whole ICE agents that gather
 * and connect through a server. The tests based on TurnTest need a real coturn process, while the
 * others use an in-process TLS STUN server or a scripted TURN server. Direct client tests run the
 * client on an IoThread and pass control calls to it through Run, and results come back through a
 * promise or a mutex-guarded vector. Where lifetimes matter, a ManualClock replaces real time, so
 * minutes of protocol time pass at once, but the client acts on them only when Tick is called.
 */
#include <gtest/gtest.h>

#include <poll.h>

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

// Each test gets a server process object of its own, created in SetUp and released with the
// fixture.
class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing binary skips the test, while a binary that does not start fails it. Either way the
    // test body does not run, so the bodies can use server_ without checking it.
    if (!Coturn::Available())
      GTEST_SKIP() << "turnserver binary not installed (" << Coturn::kBinary << ")";
    std::string error;
    server_ = std::make_unique<Coturn>(error);
    ASSERT_TRUE(error.empty()) << error;
  }
  std::unique_ptr<Coturn> server_;
};

// The same transport in two forms: the enum for a TurnClient configured directly, and the scheme
// and transport parameter for building a server URL for an agent. TLS is written as scheme turns
// with transport tcp.
struct TransportCase {
  const char* name;
  TurnTransport transport;
  const char* scheme;
  const char* url_transport;
};

// The relay test picks entries by index, so the order UDP, TCP, TLS must stay.
const TransportCase kTransports[] = {
    {"Udp", TurnTransport::kUdp, "turn", "udp"},
    {"Tcp", TurnTransport::kTcp, "turn", "tcp"},
    {"Tls", TurnTransport::kTls, "turns", "tcp"},
};

// Waits for a client's allocation. While it is outstanding the manual clock moves on, so that a
// request lost on the way (coturn may listen on TCP a moment before it reads UDP) is sent again;
// a server that never answers fails the test instead of hanging it.
Result<Endpoint> AwaitAllocation(std::promise<Result<Endpoint>>& ready, ManualClock* clock) {
  // A promise hands out its future only once, so this can be called a single time for each
  // promise.
  auto done = ready.get_future();
  // 600 waits of 100 ms give the 60 s of real time named in the error. The manual clock moves 250
  // ms for each wait, so it runs two and a half times as fast and covers up to 150 s.
  for (int i = 0; i < 600; ++i) {
    if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
      return done.get();
    }
    // Null when the client under test reads the real clock, which moves by itself.
    if (clock != nullptr) clock->Advance(std::chrono::milliseconds(250));
  }
  return Error("no allocation within 60 s");
}

// Runs an io_context on a thread of its own for a TurnClient under test.
class IoThread {
 public:
  // Members are initialised in the order they are declared: io_, then the work guard, then the
  // thread. The guard must exist before run() starts, or run() would find nothing to do and
  // return.
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    // Dropping the guard lets run() return only after outstanding operations have finished, so a
    // client must be closed before its IoThread goes away, or the join would wait on it.
    work_.reset();
    thread_.join();
  }
  template <typename F>
  auto Run(F f) {
    // Blocks the caller until f has run on the io thread, then returns its result or rethrows its
    // exception. Calling it from the io thread itself would wait forever, since the posted task
    // could not start.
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
    // The TLS listener has a port of its own, and the plain port serves both UDP and TCP.
    const bool tls = tc.transport == TurnTransport::kTls;
    TurnClient::Config cfg;
    cfg.server =
        Endpoint(asio::ip::make_address("127.0.0.1"), tls ? server_->tls_port : server_->port);
    cfg.transport = tc.transport;
    cfg.host = "127.0.0.1";
    cfg.username = server_->user;
    cfg.password = Secret(server_->password);
    // The server uses a generated certificate, so the TLS case works only if that same file is
    // given as the trust anchor.
    cfg.ca_file = server_->cert_file;
    cfg.bind = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    cfg.channel_bindings = channels;

    // The receive callback runs on the io thread and the checks on the test thread, so the vector
    // is touched only under this mutex.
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
      // Started through Run so that the client begins its work on the io thread. The result
      // arrives later through the promise, not as a return value.
      client->Start([&](Result<Endpoint> r) { ready.set_value(std::move(r)); }, [] {});
      return 0;
    });
    auto relayed = AwaitAllocation(ready, clock.get());
    ASSERT_TRUE(relayed.ok()) << relayed.error().message();
    EXPECT_EQ(relayed->address().to_string(), "127.0.0.1");

    // A plain UDP peer on loopback talks to the relayed address.
    asio::io_context peer_io;
    asio::ip::udp::socket peer(peer_io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Endpoint peer_ep = peer.local_endpoint();
    const std::string hello = "hello through the relay";
    // Nothing has set up a permission for this peer yet, so the send must be accepted and
    // delivered once the client has arranged it with the server.
    ASSERT_TRUE(
        client->SendTo({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, peer_ep));
    char buf[1500];
    Endpoint from;
    size_t n = peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf, n), hello);
    // The sender must be the relayed address. A packet sent directly from the client's own socket
    // would carry the right text but fail here.
    EXPECT_EQ(from, *relayed);
    const std::string odd = "odd";  // not a multiple of 4: stream framing pads it
    // Goes to the relayed address, which the server forwards only because the earlier send created
    // a permission for this peer.
    peer.send_to(asio::buffer(odd), *relayed);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !received.empty(); }));
      // The client has to report the real peer as the source, not the server that delivered the
      // packet.
      EXPECT_EQ(received[0].first, peer_ep);
      EXPECT_EQ(received[0].second, odd);
    }

    // Near the end of the lifetime the allocation is refreshed.
    clock->Advance(std::chrono::seconds(545));
    // The refresh needs a real exchange with the server, so the loop ticks and waits up to 400 *
    // 50 ms = 20 s. The counter is read on the io thread, where the client changes it.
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
      // The second call checks that closing a closed client does no harm.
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
    auto relayed = AwaitAllocation(ready, nullptr);
    EXPECT_FALSE(relayed.ok());
    io.Run([&] {
      client->Close();
      return 0;
    });
  }
}

TEST_F(TurnTest, WrongPasswordEndsGatheringWithoutRelayCandidate) {
  AgentConfig config = LoopbackConfig();
  // Host and server-reflexive candidates are held back by this policy, so with the relay refused
  // the list must end up empty.
  config.transport_policy = TransportPolicy::kRelay;
  config.ice_servers.push_back(
      {{server_->Url("turn", "udp")}, server_->user, Secret("not-the-password")});
  Side a;
  a.Make(config, Role::kControlling);
  // A false result means no error. Gathering has only started here, and the wrong password shows
  // up later in the exchange with the server.
  ASSERT_FALSE(a.agent->GatherCandidates());
  // A rejected login must still bring gathering to its end. Waiting for that first gives the empty
  // list below its meaning, since the list is also empty before gathering has got anywhere.
  ASSERT_TRUE(a.observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; },
                                 std::chrono::seconds(60)));
  EXPECT_TRUE(a.candidates.texts().empty());
}

TEST_F(TurnTest, RelayOnlyAgentsConnectThroughTheServer) {
  // Only the first agent changes its transport to the server. The second stays on UDP, so the TCP
  // and TLS rounds also show two clients on different transports meeting through the relay.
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
    // Credentials are exchanged and both candidate paths connected before either agent starts to
    // gather.
    ExchangeCredentials(a, b);
    a.candidates.ForwardTo(b.agent);
    b.candidates.ForwardTo(a.agent);
    ASSERT_FALSE(a.agent->GatherCandidates());
    ASSERT_FALSE(b.agent->GatherCandidates());
    ASSERT_TRUE(a.observer.WaitState(ConnectionState::kConnected, std::chrono::seconds(60)));
    ASSERT_TRUE(b.observer.WaitState(ConnectionState::kConnected, std::chrono::seconds(60)));
    for (const auto& text : a.candidates.texts()) {
      // The leading space ties the match to the type field of the candidate line.
      EXPECT_NE(text.find(" typ relay"), std::string::npos) << text;
    }
    auto pa = a.agent->GetSelectedCandidatePair();
    ASSERT_TRUE(pa.ok());
    EXPECT_EQ(pa->local.type, CandidateType::kRelay);
    EXPECT_EQ(pa->remote.type, CandidateType::kRelay);
    // 3 is not a multiple of 4, so it exercises the padding on the way through the relay, and 1200
    // is close to the size of a full media packet.
    for (size_t size : {200u, 1200u, 3u}) {
      const auto p = MediaPacket(7, size);
      // Taken before sending, so the old count is also the index of the packet about to arrive.
      // With two packets in the sink, the new one is packets()[2].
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
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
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
        // Reports a repeated candidate without ending the test. The later one then replaces the
        // earlier.
        EXPECT_FALSE(srflx) << "second server-reflexive candidate " << text;
        srflx = *cand;
      }
    }
    ASSERT_TRUE(active);
    // In the refused cases the server must not have seen a request at all: the client has to give
    // up during the handshake, before it sends any STUN.
    EXPECT_EQ(server.answered(), c.expect_candidate ? 1 : 0);
    ASSERT_EQ(srflx.has_value(), c.expect_candidate);
    // The two refused cases end here, as there is no candidate to look into.
    if (!srflx) continue;
    EXPECT_EQ(srflx->protocol, Protocol::kTcp);
    EXPECT_EQ(srflx->tcp_type, TcpType::kActive);
    EXPECT_EQ(srflx->address, "127.0.0.2");
    // Port 9, not the mapped 40000: an active TCP candidate only opens connections, so it carries
    // the conventional placeholder port and no port to connect to.
    EXPECT_EQ(srflx->port, 9);
    // The related address of a server-reflexive candidate names the local candidate it was derived
    // from.
    EXPECT_EQ(srflx->related_address, active->address);
    EXPECT_LT(srflx->priority, active->priority);
  }
  std::error_code ec;
  // The error_code overload does not throw, so a cleanup problem cannot fail the test.
  std::filesystem::remove_all(dir, ec);
}

// A TURN server on a UDP socket of the test, scripted for what a real server will not do on
// request: it grants allocations and permissions without authentication, refuses every channel,
// and refuses permissions once told to.
class ScriptedTurnServer {
 public:
  ScriptedTurnServer() : socket_(io_, Endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // poll can report a datagram that is then not delivered. A non-blocking receive returns an
    // error in that case instead of blocking with the mutex held.
    socket_.non_blocking(true);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedTurnServer() {
    // Serve looks at this flag at least after each 50 ms poll, so the join is short.
    stop_ = true;
    thread_.join();
  }

  Endpoint endpoint() const { return socket_.local_endpoint(); }
  // Only announced to the client. No socket listens there, since this server records what it
  // should relay and forwards nothing.
  const Endpoint relayed{asio::ip::make_address("127.0.0.1"), 61000};
  // Set by the test thread while Serve reads it, hence atomic. It affects permission requests
  // handled from then on and takes nothing back.
  std::atomic<bool> refuse_permissions{false};
  std::atomic<int> permission_requests{0}, channel_requests{0};

  struct Indication {
    Endpoint peer;
    std::string data;
  };
  // Waits (bounded) for the n-th Send indication.
  std::optional<Indication> WaitIndication(size_t n) {
    // n starts at 1 and counts from the creation of the server, because sent_ is never emptied.
    // After one earlier packet and three more, the last is number 4.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_.size() >= n; }))
      return std::nullopt;
    return sent_[n - 1];
  }
  // A Data indication from `peer` to the client.
  void DataFrom(const Endpoint& peer, const std::string& data) {
    stun::StunBuilder b(stun::method::kData, stun::Class::kIndication, stun::NewTransactionId());
    b.AddXorAddress(stun::attr::kXorPeerAddress, peer);
    b.Add(stun::attr::kData, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    std::lock_guard lock(mu_);
    // client_ is the address the latest valid message came from, so the client must have sent
    // something before this is called.
    socket_.send_to(asio::buffer(b.bytes()), client_);
  }

 private:
  void Serve() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      // A timeout or an error leads back to the check of stop_. The mutex is not held during the
      // poll, which lets the test thread in while the server is idle.
      if (::poll(&p, 1, 50) <= 0) continue;
      std::lock_guard lock(mu_);
      Endpoint from;
      boost::system::error_code ec;
      const size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) continue;
      auto msg = stun::StunMessage::Parse(std::span<const uint8_t>(buf.data(), n));
      if (!msg.ok()) continue;
      client_ = from;
      // Indications get no reply, so the payload is stored, the waiting test woken and the loop
      // continued.
      if (msg->cls() == stun::Class::kIndication && msg->method() == stun::method::kSend) {
        auto peer = msg->GetXorAddress(stun::attr::kXorPeerAddress);
        auto data = msg->Get(stun::attr::kData);
        if (peer && data) sent_.push_back({*peer, std::string(data->begin(), data->end())});
        cv_.notify_all();
        continue;
      }
      if (msg->cls() != stun::Class::kRequest) continue;
      bool refuse = false;
      // Echoes the transaction id, by which the client matches an answer to its request. The
      // success answer is prepared first and is discarded if the switch below decides to refuse.
      stun::StunBuilder ok(msg->method(), stun::Class::kSuccess, msg->transaction_id());
      switch (msg->method()) {
        case stun::method::kAllocate:
          ok.AddXorAddress(stun::attr::kXorRelayedAddress, relayed);
          ok.AddU32(stun::attr::kLifetime, 600);
          break;
        case stun::method::kRefresh:
          ok.AddU32(stun::attr::kLifetime, 600);
          break;
        case stun::method::kCreatePermission:
          // Counted before the decision, so refused requests are included. The retry test depends
          // on that.
          ++permission_requests;
          refuse = refuse_permissions;
          break;
        case stun::method::kChannelBind:
          ++channel_requests;
          refuse = true;
          break;
        default:
          refuse = true;
      }
      stun::StunBuilder no(msg->method(), stun::Class::kError, msg->transaction_id());
      // Built for each request, though only one of the two answers is sent.
      no.AddErrorCode(403, "Forbidden");
      socket_.send_to(asio::buffer(refuse ? no.bytes() : ok.bytes()), from);
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Endpoint client_;
  std::vector<Indication> sent_;
  std::thread thread_;
};

// A server that refuses channels still relays: every packet goes as a Send indication once the
// permission is granted, and Data indications come back. A refused permission refresh is tried
// again 30 s later, not on every tick.
TEST(TurnIndications, RelayWithoutChannelsAndRetryRefusedRefreshes) {
  ScriptedTurnServer server;
  IoThread io;
  auto clock = std::make_shared<ManualClock>();
  TurnClient::Config cfg;
  cfg.server = server.endpoint();
  // The client needs credentials in its configuration, but this server never asks for them.
  cfg.username = "user";
  cfg.password = Secret("password");
  cfg.bind = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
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
  auto relayed = AwaitAllocation(ready, clock.get());
  ASSERT_TRUE(relayed.ok()) << relayed.error().message();
  EXPECT_EQ(*relayed, server.relayed);

  // Nothing listens on this port. The scripted server only notes the peer address it was asked to
  // send to.
  const Endpoint peer(asio::ip::make_address("127.0.0.1"), 45000);
  auto send = [&](const std::string& text) {
    return client->SendTo({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, peer);
  };
  // The first waits for the permission, the next ones go straight out; odd sizes are padded.
  ASSERT_TRUE(send("first"));
  auto first = server.WaitIndication(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer, peer);
  EXPECT_EQ(first->data, "first");
  // Lengths 6, 1 and 1201 are not multiples of 4, so each needs a different amount of padding: 2,
  // 3 and 3 bytes for the last two, and the recorded data must not include it.
  for (const std::string& text : {std::string("second"), std::string("x"), std::string(1201, 'y')})
    ASSERT_TRUE(send(text));
  auto last = server.WaitIndication(4);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, std::string(1201, 'y'));
  // Four packets have gone out and there was still one channel request, so the refusal is
  // remembered instead of being repeated for each packet.
  EXPECT_EQ(server.channel_requests.load(), 1);
  EXPECT_EQ(server.permission_requests.load(), 1);

  server.DataFrom(peer, "back");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].first, peer);
    EXPECT_EQ(received[0].second, "back");
  }

  // The manual clock stands still during these ten ticks, spread over about 200 ms of real time. A
  // client that asked on every tick would raise the counters several times, and the pauses give
  // the server time to answer.
  auto tick_a_while = [&] {
    for (int i = 0; i < 10; ++i) {
      io.Run([&] {
        client->Tick();
        return 0;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // Set before the clock moves, so the refresh about to fall due is the one that is refused.
  server.refuse_permissions = true;
  // Far enough for the permission to be due for renewal while the old one is still in force. The
  // count goes from 1, the original grant, to 2.
  clock->Advance(std::chrono::seconds(241));
  tick_a_while();
  EXPECT_EQ(server.permission_requests.load(), 2);
  // One second short of the 30 s retry delay, so the count must stay at 2. The next step of 2 s
  // makes it 31 s and allows exactly one more request.
  clock->Advance(std::chrono::seconds(29));
  tick_a_while();
  EXPECT_EQ(server.permission_requests.load(), 2) << "a refused refresh retried too soon";
  clock->Advance(std::chrono::seconds(2));
  tick_a_while();
  EXPECT_EQ(server.permission_requests.load(), 3);
  EXPECT_EQ(server.channel_requests.load(), 1) << "a refused channel asked for again";
  // Until the old permission runs out, packets still go.
  ASSERT_TRUE(send("later"));
  auto later = server.WaitIndication(5);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data, "later");
  io.Run([&] {
    // Ends the client's pending operations, which the destructor of io needs in order to join its
    // thread.
    client->Close();
    return 0;
  });
}

}  // namespace
}  // namespace tavrin::rtc::ice::testing
