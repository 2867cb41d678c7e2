// Long frames on streams, TURN servers that accept connections and then never answer, and
// exceptions on the agent's thread.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "rtc/ice/links.h"
#include "rtc/ice/stun.h"
#include "rtc/ice/turn_client.h"
#include "tests/ice/ice_test_util.h"

namespace tavrin::rtc::ice::testing {
namespace {

namespace asio = boost::asio;

// A message of exactly `total` bytes: DATA of the size that makes it so, PRIORITY,
// MESSAGE-INTEGRITY and FINGERPRINT, in this order.
std::vector<uint8_t> LongMessage(size_t total, std::span<const uint8_t> key) {
  const size_t data = total - stun::kHeaderSize - 4 - 8 - 24 - 8;
  std::vector<uint8_t> payload(data);
  for (size_t i = 0; i < data; ++i) payload[i] = static_cast<uint8_t>(i * 7);
  stun::StunBuilder b(stun::method::kData, stun::Class::kIndication, stun::NewTransactionId());
  b.Add(stun::attr::kData, payload);
  b.AddU32(stun::attr::kPriority, 0x11223344);
  b.AddIntegrity(key);
  b.AddFingerprint();
  EXPECT_TRUE(b.ok());
  EXPECT_EQ(b.bytes().size(), total);
  return b.Take();
}

// Over TCP and TLS a message comes near 64 KiB: attributes past offset 65535 read as they are,
// and both checks hold, also for a FINGERPRINT whose value begins exactly at 65536.
TEST(StunLongMessages, AttributesPastSixtyFourKiBReadTrue) {
  const std::vector<uint8_t> key = stun::LongTermKey("user", "realm", "pass");
  struct Case {
    const char* name;
    size_t total;
  };
  for (const Case& c : {Case{"fingerprint value at 65536", 65540},
                        Case{"the longest message", stun::kMaxMessageSize}}) {
    SCOPED_TRACE(c.name);
    const auto bytes = LongMessage(c.total, key);
    auto msg = stun::StunMessage::Parse(bytes);
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(msg->GetU32(stun::attr::kPriority), 0x11223344u);
    auto data = msg->Get(stun::attr::kData);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), c.total - 64);
    EXPECT_EQ((*data)[data->size() - 1], static_cast<uint8_t>((data->size() - 1) * 7));
    EXPECT_TRUE(msg->VerifyIntegrity(key));
    EXPECT_TRUE(msg->VerifyFingerprint());
    EXPECT_GT(msg->attributes().back().offset, 0xFFFFu);
  }
}

// The builder never lets a 16-bit length wrap: a message that would pass the longest one is
// refused, the longest one is not.
TEST(StunLongMessages, BuilderRefusesMessagesLongerThanTheLengthFieldAllows) {
  struct Case {
    size_t value;
    bool ok;
  };
  const size_t room = stun::kMaxMessageSize - stun::kHeaderSize - 4;  // one attribute fills it
  for (const Case& c :
       {Case{room, true}, Case{room + 1, false}, Case{0xFFFF, false}, Case{70000, false}}) {
    SCOPED_TRACE(c.value);
    stun::StunBuilder b(stun::method::kData, stun::Class::kIndication, stun::NewTransactionId());
    b.Add(stun::attr::kData, std::vector<uint8_t>(c.value, 1));
    EXPECT_EQ(b.ok(), c.ok);
    EXPECT_LE(b.bytes().size(), stun::kMaxMessageSize);
    if (c.ok) {
      EXPECT_TRUE(stun::StunMessage::Parse(b.bytes()).ok());
    }
  }
}

// Feeds `stream` to a framer in pieces of `piece` bytes and collects the frames.
struct Framed {
  bool ok = true;
  std::vector<std::vector<uint8_t>> frames;
};
Framed Frame(Framing framing, const std::vector<uint8_t>& stream, size_t piece) {
  StreamFramer framer(framing);
  Framed out;
  for (size_t pos = 0; pos < stream.size() && out.ok;) {
    auto space = framer.Space();
    if (space.empty()) {
      out.ok = false;
      break;
    }
    const size_t n = std::min({piece, space.size(), stream.size() - pos});
    std::copy_n(stream.begin() + static_cast<long>(pos), n, space.begin());
    pos += n;
    out.ok = framer.Push(n, [&](std::span<uint8_t> f) {
      out.frames.emplace_back(f.begin(), f.end());
      return true;
    });
  }
  return out;
}

// Every legal frame fits, the longest of each kind included, however the stream cuts it; a
// head that is neither STUN nor ChannelData, or a STUN length that is not a multiple of 4, ends
// the stream.
TEST(StreamFraming, LongestLegalFramesAndBrokenHeads) {
  const std::vector<uint8_t> key = stun::LongTermKey("u", "r", "p");
  const auto longest_stun = LongMessage(stun::kMaxMessageSize, key);
  std::vector<uint8_t> longest_channel_data = {0x40, 0x00, 0xFF, 0xFF};
  longest_channel_data.resize(4 + 0xFFFF + 1, 0xAB);  // padded to 4 on a stream
  std::vector<uint8_t> rfc4571 = {0xFF, 0xFF};
  rfc4571.resize(2 + 0xFFFF, 0xCD);
  const std::vector<uint8_t> empty4571 = {0x00, 0x00};

  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Framing framing;
    std::vector<uint8_t> stream;
    bool ok;
    std::vector<size_t> frame_sizes;
  };
  std::vector<uint8_t> odd_stun(24, 0);
  odd_stun[3] = 2;  // length 2
  const Case cases[] = {
      {"longest STUN, then ChannelData",
       Framing::kStunAndChannelData,
       cat({longest_stun, longest_channel_data, longest_stun}),
       true,
       {stun::kMaxMessageSize, 4 + 0xFFFF + 1, stun::kMaxMessageSize}},
      {"longest RFC 4571 frame, empty frames skipped",
       Framing::kRfc4571,
       cat({empty4571, rfc4571, empty4571, rfc4571}),
       true,
       {0xFFFF, 0xFFFF}},
      {"STUN length not a multiple of 4", Framing::kStunAndChannelData, odd_stun, false, {}},
      {"neither STUN nor ChannelData",
       Framing::kStunAndChannelData,
       {0x80, 0, 0, 4, 1, 2, 3, 4},
       false,
       {}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{1500}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Framed got = Frame(c.framing, c.stream, piece);
      EXPECT_EQ(got.ok, c.ok);
      std::vector<size_t> sizes;
      for (const auto& f : got.frames) sizes.push_back(f.size());
      EXPECT_EQ(sizes, c.frame_sizes);
      if (c.ok && !got.frames.empty() && c.framing == Framing::kStunAndChannelData) {
        EXPECT_EQ(got.frames.front(), longest_stun);
      }
    }
  }
}

// A TCP listener on 127.0.0.1 that never accepts. The kernel completes connections into its
// backlog, so a client's connect succeeds and then hears nothing; with `fill` the backlog is
// full first, and a further connect never completes.
class SilentListener {
 public:
  explicit SilentListener(bool fill) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, fill ? 0 : 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (fill) {
      filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
  }
  ~SilentListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  Endpoint endpoint() const { return Endpoint(asio::ip::make_address("127.0.0.1"), port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// An io_context run on a thread of its own, stopped and joined on every way out of a test.
struct IoThread {
  IoThread() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~IoThread() {
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

// A TURN server that accepts and then stalls, in the TCP connect or in the TLS handshake: the
// client fails once the connect time has passed on its clock, instead of waiting for ever.
TEST(TurnStall, StalledConnectOrHandshakeFailsTheClient) {
  struct Case {
    const char* name;
    TurnTransport transport;
    bool fill_backlog;
  };
  for (const Case& c : {Case{"TLS handshake never answered", TurnTransport::kTls, false},
                        Case{"TCP connect never completed", TurnTransport::kTcp, true}}) {
    SCOPED_TRACE(c.name);
    SilentListener server(c.fill_backlog);
    IoThread io_thread;
    asio::io_context& io = io_thread.io;
    auto clock = std::make_shared<ManualClock>();
    TurnClient::Config cfg;
    cfg.server = server.endpoint();
    cfg.transport = c.transport;
    cfg.host = "127.0.0.1";
    cfg.username = "user";
    cfg.password = Secret("password");
    cfg.bind = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto client = std::make_shared<TurnClient>(
        io, cfg, [clock] { return clock->Now(); },
        std::make_shared<LoggerFactory>()->NewLogger("turn"), Link::PacketHandler());
    std::promise<Result<Endpoint>> ready;
    auto run = [&](auto f) {
      std::packaged_task<void()> task(f);
      auto done = task.get_future();
      asio::post(io, [&task] { task(); });
      done.wait();
    };
    run([&] { client->Start([&](Result<Endpoint> r) { ready.set_value(std::move(r)); }, [] {}); });
    auto result = ready.get_future();
    bool busy = false;
    run([&] { busy = client->busy(); });
    EXPECT_TRUE(busy) << "the agent would not tick for the connect";
    // Ticks on, as the agent's timer would, while the clock passes the connect time.
    for (int i = 0;
         i < 200 && result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++i) {
      clock->Advance(std::chrono::milliseconds(500));
      run([&] { client->Tick(); });
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the client still waits for the server";
    auto r = result.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
    EXPECT_TRUE(client->closed());
    run([&] { client->Close(); });
  }
}

// An agent whose only TURN server stalls in the TLS handshake still completes its gathering once
// the connect time has passed.
TEST(TurnStall, AgentGatheringEndsDespiteAStalledServer) {
  SilentListener server(false);
  AgentConfig config = LoopbackConfig();
  auto clock = std::make_shared<ManualClock>();
  config.clock = clock;
  config.ice_servers.push_back(
      {{"turns:127.0.0.1:" + std::to_string(server.port()) + "?transport=tcp"}, "u", Secret("p")});
  auto agent = Agent::New(config, Role::kControlling);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  Observer observer;
  observer.Attach(**agent);
  ASSERT_FALSE((*agent)->GatherCandidates());
  bool complete = false;
  for (int i = 0; i < 200 && !complete; ++i) {
    clock->Advance(std::chrono::milliseconds(500));
    complete = observer.WaitFor([](Observer& o) { return o.gathering_complete_ > 0; },
                                std::chrono::seconds(0));
    if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(complete) << "gathering still waits for the TURN server";
  (*agent)->Close();
}

// A callback that throws on the agent's thread fails the connection; the process lives, and the
// agent still closes.
TEST(AgentExceptions, ThrowingCallbackFailsTheConnection) {
  auto agent = Agent::New(LoopbackConfig(), Role::kControlling);
  ASSERT_TRUE(agent.ok());
  Observer observer;
  observer.Attach(**agent);
  (*agent)->OnCandidate([](const Candidate&) { throw std::runtime_error("handler failed"); });
  ASSERT_FALSE((*agent)->GatherCandidates());
  EXPECT_TRUE(observer.WaitState(ConnectionState::kFailed));
  EXPECT_TRUE((*agent)->GetSelectedCandidatePair().error().Is(ErrNoSelectedPair()));
  (*agent)->Close();
  EXPECT_EQ((*agent)->connection_state(), ConnectionState::kClosed);
}

}  // namespace
}  // namespace tavrin::rtc::ice::testing
