/*
 * Runs pairs of DTLS transports against each other in one process and checks fingerprints,
 * handshakes, exported SRTP keys, data, loss and closing. In the fixture, Connect makes the
 * certificates, gives each side the other's fingerprint and has Make attach the callbacks, after
 * which StartBoth begins the handshake. The callbacks append states and packets to an Endpoint
 * under waiter_'s lock, and the tests wait for those records instead of sleeping. The last test
 * does without the fixture, because its server must be created after the client's first packets
 * have arrived.
 */
#include "rtc/dtls/dtls_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/dtls/support/memory_pipe.h"
#include "tests/dtls/support/udp_transport.h"
#include "tests/dtls/support/wait.h"

namespace tavrin::rtc {
namespace {

using testing::MemoryEnd;
using testing::UdpTransport;
using testing::Waiter;

// Parse normalises the algorithm to lower case and the value to upper case. Matches ignores the
// case of the value but needs both the algorithm and every byte to agree.
TEST(DtlsFingerprintTest, ParsesAndMatchesCaseInsensitively) {
  auto fp = DtlsFingerprint::Parse("SHA-256 ab:CD:0f");
  ASSERT_TRUE(fp.ok()) << fp.error().message();
  EXPECT_EQ(fp->algorithm, "sha-256");
  EXPECT_EQ(fp->value, "AB:CD:0F");
  EXPECT_TRUE(fp->Matches({"sha-256", "ab:cd:0f"}));
  EXPECT_FALSE(fp->Matches({"sha-1", "AB:CD:0F"}));
  EXPECT_FALSE(fp->Matches({"sha-256", "AB:CD:0E"}));
}

TEST(DtlsFingerprintTest, RejectsMalformedAttributes) {
  // Covers missing parts, half a byte, a wrong or absent separator, a trailing colon and digits
  // that are not hexadecimal.
  for (const char* bad : {"", "sha-256", "sha-256 ", " AB:CD", "sha-256 AB:C", "sha-256 AB-CD",
                          "sha-256 ABCD", "sha-256 AB:CD:", "sha-256 XY:CD"}) {
    EXPECT_FALSE(DtlsFingerprint::Parse(bad).ok()) << bad;
  }
}

TEST(DtlsCertificateTest, GeneratesDistinctCertificatesWithSha256Fingerprints) {
  auto a = DtlsCertificate::Generate();
  auto b = DtlsCertificate::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  const auto& fp = (*a)->fingerprint();
  EXPECT_EQ(fp.algorithm, "sha-256");
  // 32 digest bytes as two hex digits and a colon each, less the last colon: 95 characters.
  EXPECT_EQ(fp.value.size(), 32u * 3 - 1);
  EXPECT_TRUE(DtlsFingerprint::Parse(fp.ToString()).ok());
  EXPECT_FALSE(fp.Matches((*b)->fingerprint()));
  auto again = ComputeFingerprint((*a)->cert(), "sha-256");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Matches(fp));
}

// One endpoint of a test connection: a DTLS transport and what it reported.
struct Endpoint {
  std::shared_ptr<DtlsTransport> dtls;
  std::vector<DtlsState> states;
  std::vector<std::string> received;
};

class DtlsPairTest : public ::testing::Test {
 protected:
  struct Options {
    DtlsRole a_role = DtlsRole::kClient;
    std::vector<SrtpProfile> a_profiles = {SrtpProfile::kAeadAes128Gcm,
                                           SrtpProfile::kAes128CmHmacSha1_80};
    // Follows a_profiles unless it is set, so a test that changes only a_profiles changes both
    // sides.
    std::vector<SrtpProfile> b_profiles = a_profiles;
    bool b_expects_wrong_fingerprint = false;
    bool udp = false;
  };

  // All certificates come first, because each side's config needs the fingerprint of the other
  // side's certificate.
  void Connect(const Options& o) {
    auto ca = DtlsCertificate::Generate();
    auto cb = DtlsCertificate::Generate();
    // Belongs to neither side, so its fingerprint is well formed but cannot match what a_
    // presents.
    auto other = DtlsCertificate::Generate();
    ASSERT_TRUE(ca.ok() && cb.ok() && other.ok());
    std::shared_ptr<PacketTransport> la, lb;
    if (o.udp) {
      auto [ua, ub] = UdpTransport::Pair();
      ASSERT_TRUE(ua && ub);
      la = ua;
      lb = ub;
    } else {
      // Set only when udp is false. Tests that use drop rules need the memory pipe, and TearDown
      // has to check both pointers for null.
      std::tie(mem_a_, mem_b_) = MemoryEnd::Pair();
      la = mem_a_;
      lb = mem_b_;
    }
    // Keeps the lower transports referenced until the fixture is destroyed.
    lower_a_ = la;
    lower_b_ = lb;
    DtlsConfig cfg_a;
    cfg_a.role = o.a_role;
    cfg_a.certificate = *ca;
    cfg_a.remote_fingerprint = (*cb)->fingerprint();
    cfg_a.srtp_profiles = o.a_profiles;
    DtlsConfig cfg_b;
    // b_ takes the role that a_ does not have, so there is one client and one server.
    cfg_b.role = o.a_role == DtlsRole::kClient ? DtlsRole::kServer : DtlsRole::kClient;
    cfg_b.certificate = *cb;
    cfg_b.remote_fingerprint =
        o.b_expects_wrong_fingerprint ? (*other)->fingerprint() : (*ca)->fingerprint();
    cfg_b.srtp_profiles = o.b_profiles;
    Make(a_, la, std::move(cfg_a));
    Make(b_, lb, std::move(cfg_b));
  }

  void Make(Endpoint& ep, std::shared_ptr<PacketTransport> lower, DtlsConfig cfg) {
    auto t = DtlsTransport::Create(std::move(lower), std::move(cfg));
    ASSERT_TRUE(t.ok()) << t.error().message();
    ep.dtls = *t;
    // Attached after Create but before StartBoth, so the records cover the handshake. The lambdas
    // hold references to the fixture and to ep, which must therefore be a_ or b_ or live as long.
    ep.dtls->SetStateCallback(
        [this, &ep](DtlsState s) { waiter_.Update([&] { ep.states.push_back(s); }); });
    ep.dtls->SetReceiver([this, &ep](std::span<const uint8_t> p) {
      // Copies the bytes, so the record does not depend on the memory behind the span. Each packet
      // becomes one string.
      waiter_.Update([&] { ep.received.emplace_back(p.begin(), p.end()); });
    });
  }

  void StartBoth() {
    // Start returns an Error that tests true when it is set, so ASSERT_FALSE means that it
    // succeeded.
    ASSERT_FALSE(a_.dtls->Start());
    ASSERT_FALSE(b_.dtls->Start());
  }

  bool WaitState(Endpoint& ep, DtlsState s) {
    // Searches the whole history, not just the latest state, so a state that was already left
    // again still counts.
    return waiter_.WaitFor([&] { return std::count(ep.states.begin(), ep.states.end(), s) > 0; });
  }

  void TearDown() override {
    // The DTLS layers close first, while the pipe beneath them can still carry what they send. The
    // null checks cover a setup that stopped early.
    if (a_.dtls) a_.dtls->Close();
    if (b_.dtls) b_.dtls->Close();
    if (mem_a_) mem_a_->Close();
    if (mem_b_) mem_b_->Close();
  }

  // Declared before the endpoints and so destroyed after them, because their callbacks lock it.
  Waiter waiter_;
  Endpoint a_, b_;
  std::shared_ptr<MemoryEnd> mem_a_, mem_b_;
  std::shared_ptr<PacketTransport> lower_a_, lower_b_;
};

// What one side uses to protect, the other must use to unprotect, so local on one end equals
// remote on the other.
void ExpectKeysMirror(const SrtpKeyingMaterial& a, const SrtpKeyingMaterial& b) {
  EXPECT_EQ(a.profile, b.profile);
  EXPECT_EQ(a.local_key, b.remote_key);
  EXPECT_EQ(a.local_salt, b.remote_salt);
  EXPECT_EQ(a.remote_key, b.local_key);
  EXPECT_EQ(a.remote_salt, b.local_salt);
  // If both directions had the same key, the comparisons above could not tell a swapped pair from
  // a correct one.
  EXPECT_NE(a.local_key, a.remote_key);
  EXPECT_EQ(a.local_key.size(), SrtpKeyLength(a.profile));
  EXPECT_EQ(a.local_salt.size(), SrtpSaltLength(a.profile));
}

struct HandshakeCase {
  const char* name;
  DtlsRole a_role;
  std::vector<SrtpProfile> a_profiles, b_profiles;
  SrtpProfile expected;
  bool udp;
};

// GoogleTest finds this by argument type and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const HandshakeCase& c, std::ostream* os) {
  *os << c.name;
}

class DtlsHandshakeTest : public DtlsPairTest,
                          public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(DtlsHandshakeTest, ConnectsExportsMirroredKeysAndCarriesData) {
  const auto& c = GetParam();
  Connect(
      {.a_role = c.a_role, .a_profiles = c.a_profiles, .b_profiles = c.b_profiles, .udp = c.udp});
  StartBoth();
  ASSERT_TRUE(WaitState(a_, DtlsState::kConnected));
  ASSERT_TRUE(WaitState(b_, DtlsState::kConnected));
  auto ka = a_.dtls->ExportSrtpKeyingMaterial();
  auto kb = b_.dtls->ExportSrtpKeyingMaterial();
  ASSERT_TRUE(ka.ok() && kb.ok());
  // Checking one side is enough here, as ExpectKeysMirror requires the other to have the same
  // profile.
  EXPECT_EQ(ka->profile, c.expected);
  ExpectKeysMirror(*ka, *kb);

  const std::string ping = "ping", pong = "pong";
  ASSERT_FALSE(a_.dtls->Send({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}));
  ASSERT_FALSE(b_.dtls->Send({reinterpret_cast<const uint8_t*>(pong.data()), pong.size()}));
  ASSERT_TRUE(waiter_.WaitFor([&] { return !a_.received.empty() && !b_.received.empty(); }));
  EXPECT_EQ(b_.received.front(), ping);
  EXPECT_EQ(a_.received.front(), pong);
}

const std::vector<SrtpProfile> kBoth = {SrtpProfile::kAeadAes128Gcm,
                                        SrtpProfile::kAes128CmHmacSha1_80};
const std::vector<SrtpProfile> kCmOnly = {SrtpProfile::kAes128CmHmacSha1_80};

// Covers a_ in both roles, and each role limited to the CM profile. There the result must be the
// one profile both sides list, although the other side puts GCM first. The lambda turns the case
// name into the test name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DtlsHandshakeTest,
    ::testing::Values(HandshakeCase{"AClientGcm", DtlsRole::kClient, kBoth, kBoth,
                                    SrtpProfile::kAeadAes128Gcm, false},
                      HandshakeCase{"AServerGcm", DtlsRole::kServer, kBoth, kBoth,
                                    SrtpProfile::kAeadAes128Gcm, false},
                      HandshakeCase{"PeerOnlyCm", DtlsRole::kClient, kBoth, kCmOnly,
                                    SrtpProfile::kAes128CmHmacSha1_80, false},
                      HandshakeCase{"ServerOnlyCm", DtlsRole::kServer, kCmOnly, kBoth,
                                    SrtpProfile::kAes128CmHmacSha1_80, false},
                      HandshakeCase{"UdpLoopback", DtlsRole::kClient, kBoth, kBoth,
                                    SrtpProfile::kAeadAes128Gcm, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DtlsPairTest, FingerprintMismatchFailsTheConnection) {
  // a_ is the client by default, so the side that refuses is the server, b_.
  Connect({.b_expects_wrong_fingerprint = true});
  StartBoth();
  ASSERT_TRUE(WaitState(b_, DtlsState::kFailed));
  // The client learns of the refusal through the alert and fails too.
  ASSERT_TRUE(WaitState(a_, DtlsState::kFailed));
  // Not even a brief kConnected is allowed, since data could be sent or keys exported in that
  // moment.
  EXPECT_EQ(std::count(b_.states.begin(), b_.states.end(), DtlsState::kConnected), 0);
  EXPECT_TRUE(b_.dtls->ExportSrtpKeyingMaterial().error().Is(DtlsTransport::ErrNotConnected()));
  const uint8_t byte = 1;
  EXPECT_TRUE(b_.dtls->Send({&byte, 1}).Is(DtlsTransport::ErrNotConnected()));
}

TEST_F(DtlsPairTest, HandshakeSurvivesLostFlights) {
  Connect({});
  // Lose the first two datagrams in each direction: both the first flight and its first
  // retransmission.
  mem_a_->SetDropRule([](uint64_t i, auto) { return i < 2; });
  mem_b_->SetDropRule([](uint64_t i, auto) { return i < 2; });
  // Started only once both rules are in place, or the first datagrams could slip through. Indexes
  // 0 and 1 are lost and index 2 is the first to arrive.
  StartBoth();
  ASSERT_TRUE(WaitState(a_, DtlsState::kConnected));
  ASSERT_TRUE(WaitState(b_, DtlsState::kConnected));
}

TEST_F(DtlsPairTest, CloseSendsCloseNotifyAndIsIdempotent) {
  Connect({});
  StartBoth();
  ASSERT_TRUE(WaitState(a_, DtlsState::kConnected));
  ASSERT_TRUE(WaitState(b_, DtlsState::kConnected));
  a_.dtls->Close();
  a_.dtls->Close();
  // b_ never calls Close here, so its kClosed can only come from what a_ sent on closing.
  ASSERT_TRUE(WaitState(b_, DtlsState::kClosed));
  EXPECT_EQ(a_.dtls->state(), DtlsState::kClosed);
  const uint8_t byte = 1;
  EXPECT_TRUE(a_.dtls->Send({&byte, 1}).Is(DtlsTransport::ErrNotConnected()));
  // The callbacks write states under this lock, so counting needs it too. The count of 1 shows
  // that the second Close reported nothing.
  std::lock_guard lock(waiter_.mutex());
  EXPECT_EQ(std::count(a_.states.begin(), a_.states.end(), DtlsState::kClosed), 1);
}

// With no profiles offered the handshake still completes; only the export reports an error.
TEST_F(DtlsPairTest, NoSrtpProfilesMeansNoKeyingMaterial) {
  Connect({.a_profiles = {}, .b_profiles = {}});
  StartBoth();
  ASSERT_TRUE(WaitState(a_, DtlsState::kConnected));
  EXPECT_FALSE(a_.dtls->ExportSrtpKeyingMaterial().ok());
}

// A lower transport that keeps what arrives before the layer above is attached and hands it
// over inside SetReceiver, as the connection's demultiplexer does with an early DTLS flight.
class HoldingLower : public PacketTransport {
 public:
  explicit HoldingLower(std::shared_ptr<MemoryEnd> end) : end_(std::move(end)) {}
  // The receiver set by Listen captures this, so it has to be removed before the object goes away.
  ~HoldingLower() override { end_->SetReceiver(nullptr); }

  // Separate from the constructor: the end's thread must not reach a half-made object.
  void Listen() {
    end_->SetReceiver([this](std::span<const uint8_t> p) {
      // The receiver is copied under the lock but called after it is released, so it may call back
      // into this object without deadlock.
      Receiver to;
      waiter_.Update([&] {
        if (receiver_) {
          to = receiver_;
        } else {
          held_.emplace_back(p.begin(), p.end());
        }
      });
      if (to) to(p);
    });
  }

  Error Send(std::span<const uint8_t> packet) override { return end_->Send(packet); }

  void SetReceiver(Receiver receiver) override {
    std::vector<std::vector<uint8_t>> held;
    // Setting the receiver and taking the held packets is one step under the lock, so a packet is
    // either in held or goes straight to the receiver, and none is lost. Passing null discards
    // what was held, and later packets are held again.
    waiter_.Update([&] {
      receiver_ = receiver;
      held.swap(held_);
    });
    if (receiver) {
      for (const auto& p : held) receiver(std::span<const uint8_t>(p));
    }
  }

  bool WaitHeld() {
    return waiter_.WaitFor([&] { return !held_.empty(); });
  }

 private:
  const std::shared_ptr<MemoryEnd> end_;
  Waiter waiter_;
  Receiver receiver_;
  std::vector<std::vector<uint8_t>> held_;
};

// The client's first flight waits at the server's lower transport before the server exists.
// The server answers it while it is being attached, inside Create, and the client's next flight
// may complete the handshake before the caller gets the transport back: the state callback given
// to Create sees every transition, from the first.
TEST(DtlsEarlyFlightTest, CallbackGivenToCreateSeesTheTransitionsOfAHeldFlight) {
  auto client_cert = DtlsCertificate::Generate();
  auto server_cert = DtlsCertificate::Generate();
  ASSERT_TRUE(client_cert.ok() && server_cert.ok());
  auto [client_end, server_end] = MemoryEnd::Pair();
  auto holding = std::make_shared<HoldingLower>(server_end);
  holding->Listen();

  DtlsConfig client_cfg;
  client_cfg.role = DtlsRole::kClient;
  client_cfg.certificate = *client_cert;
  client_cfg.remote_fingerprint = (*server_cert)->fingerprint();
  auto client = DtlsTransport::Create(client_end, std::move(client_cfg));
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_FALSE((*client)->Start());
  // Makes sure the flight is really being held. Otherwise the server might be attached first, and
  // the case under test would not occur.
  ASSERT_TRUE(holding->WaitHeld());

  // Declared before server, and so destroyed after it, because the state callback refers to both
  // waiter and states.
  Waiter waiter;
  std::vector<DtlsState> states;
  DtlsConfig server_cfg;
  server_cfg.role = DtlsRole::kServer;
  server_cfg.certificate = *server_cert;
  server_cfg.remote_fingerprint = (*client_cert)->fingerprint();
  // The callback goes in as an argument because one set after Create returns could miss
  // transitions that happen inside it.
  auto server = DtlsTransport::Create(holding, std::move(server_cfg), [&](DtlsState s) {
    waiter.Update([&] { states.push_back(s); });
  });
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_TRUE(waiter.WaitFor(
      [&] { return std::count(states.begin(), states.end(), DtlsState::kConnected) > 0; }));
  ASSERT_FALSE((*server)->Start());  // late, and changes nothing
  {
    std::lock_guard lock(waiter.mutex());
    // Comparing the whole list also rules out repeated or extra transitions, including any caused
    // by the late Start.
    EXPECT_EQ(states, (std::vector<DtlsState>{DtlsState::kConnecting, DtlsState::kConnected}));
  }
  (*client)->Close();
  (*server)->Close();
  client_end->Close();
  server_end->Close();
}

}  // namespace
}  // namespace tavrin::rtc
