// Our SRTP against the reference implementation in libsrtp2 (linked into this test only): the
// same keys must give the same bytes, and each side must accept what the other protects.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "rtc/base/srtp_keying.h"
#include "rtc/srtp/srtp_session.h"

namespace tavrin::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// One direction of a libsrtp2 session.
class Oracle {
 public:
  // `rtcp_encrypted` false makes SRTCP authenticated only (E flag 0).
  Oracle(SrtpProfile profile, const Bytes& key, const Bytes& salt, bool outbound,
         bool rtcp_encrypted = true) {
    static std::once_flag once;
    std::call_once(once, [] { EXPECT_EQ(srtp_init(), srtp_err_status_ok); });
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (profile == SrtpProfile::kAeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    if (!rtcp_encrypted) policy.rtcp.sec_serv = sec_serv_auth;
    Bytes master = key;
    master.insert(master.end(), salt.begin(), salt.end());
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = master.data();
    policy.window_size = SrtpSession::kReplayWindow;
    policy.allow_repeat_tx = outbound ? 1 : 0;
    EXPECT_EQ(srtp_create(&ctx_, &policy), srtp_err_status_ok);
  }
  ~Oracle() {
    if (ctx_ != nullptr) srtp_dealloc(ctx_);
  }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // The protected packet; empty on failure.
  Bytes Protect(const Bytes& plain, bool rtcp) {
    Bytes buf(plain.size() + SRTP_MAX_TRAILER_LEN + 4);
    std::memcpy(buf.data(), plain.data(), plain.size());
    int len = static_cast<int>(plain.size());
    const auto s =
        rtcp ? srtp_protect_rtcp(ctx_, buf.data(), &len) : srtp_protect(ctx_, buf.data(), &len);
    if (s != srtp_err_status_ok) return {};
    buf.resize(static_cast<size_t>(len));
    return buf;
  }
  // The plain packet, or the libsrtp status.
  srtp_err_status_t Unprotect(Bytes wire, bool rtcp, Bytes* plain = nullptr) {
    int len = static_cast<int>(wire.size());
    const auto s = rtcp ? srtp_unprotect_rtcp(ctx_, wire.data(), &len)
                        : srtp_unprotect(ctx_, wire.data(), &len);
    if (s == srtp_err_status_ok && plain != nullptr) {
      wire.resize(static_cast<size_t>(len));
      *plain = wire;
    }
    return s;
  }

 private:
  srtp_t ctx_ = nullptr;
};

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void Put16(Bytes& p, size_t at, uint16_t v) {
  PutBe16(p.data() + at, v);
}
void Put32(Bytes& p, size_t at, uint32_t v) {
  PutBe32(p.data() + at, v);
}

// The shapes of RTP packet whose headers SRTP must leave in the clear and authenticate.
struct Shape {
  const char* name;
  int csrcs;
  int extension;  // 0 none, 1 one-byte (RFC 8285 0xBEDE), 2 two-byte (0x100x)
  int padding;    // bytes of RTP padding, 0 for none
  size_t payload;
};
constexpr Shape kShapes[] = {
    {"plain", 0, 0, 0, 120},       {"csrcs", 3, 0, 0, 50},   {"one_byte_ext", 0, 1, 0, 97},
    {"two_byte_ext", 2, 2, 0, 33}, {"padding", 1, 1, 4, 61}, {"empty_payload", 0, 0, 0, 0},
    {"large", 15, 2, 0, 1100},
};

Bytes RtpPacket(const Shape& shape, uint16_t seq, uint32_t ssrc, std::mt19937& rng) {
  Bytes p(12);
  p[0] = static_cast<uint8_t>(0x80 | (shape.padding ? 0x20 : 0) | (shape.extension ? 0x10 : 0) |
                              shape.csrcs);
  p[1] = 111;
  Put16(p, 2, seq);
  Put32(p, 4, 0x12345678u + seq * 960u);
  Put32(p, 8, ssrc);
  for (int i = 0; i < shape.csrcs; ++i) {
    Bytes c = RandomBytes(rng, 4);
    p.insert(p.end(), c.begin(), c.end());
  }
  if (shape.extension == 1) {
    // One element: ID 3, 2 bytes (audio level style), padded to a word.
    const Bytes ext = {0xBE, 0xDE, 0x00, 0x01, 0x31, 0xAA, 0xBB, 0x00};
    p.insert(p.end(), ext.begin(), ext.end());
  } else if (shape.extension == 2) {
    // One element: ID 7, 5 bytes, padded to two words.
    const Bytes ext = {0x10, 0x00, 0x00, 0x02, 0x07, 0x05, 1, 2, 3, 4, 5, 0};
    p.insert(p.end(), ext.begin(), ext.end());
  }
  Bytes payload = RandomBytes(rng, shape.payload);
  p.insert(p.end(), payload.begin(), payload.end());
  if (shape.padding) {
    for (int i = 1; i < shape.padding; ++i) p.push_back(0);
    p.push_back(static_cast<uint8_t>(shape.padding));
  }
  return p;
}

// A sender report with one report block and some trailing SDES-like bytes.
Bytes RtcpPacket(uint32_t ssrc, std::mt19937& rng) {
  Bytes p = RandomBytes(rng, 52);
  p[0] = 0x81;
  p[1] = 200;
  Put16(p, 2, 12);
  Put32(p, 4, ssrc);
  return p;
}

struct Keys {
  Bytes key, salt;
};

class SrtpOracleTest : public ::testing::TestWithParam<SrtpProfile> {
 protected:
  void SetUp() override {
    std::mt19937 rng(1234);
    const SrtpProfile profile = GetParam();
    k1_ = {RandomBytes(rng, SrtpKeyLength(profile)), RandomBytes(rng, SrtpSaltLength(profile))};
    k2_ = {RandomBytes(rng, SrtpKeyLength(profile)), RandomBytes(rng, SrtpSaltLength(profile))};
    // a sends with k1 and receives with k2, b the other way round.
    auto a = SrtpSession::Create({profile, k1_.key, k1_.salt, k2_.key, k2_.salt});
    auto b = SrtpSession::Create({profile, k2_.key, k2_.salt, k1_.key, k1_.salt});
    ASSERT_TRUE(a.ok() && b.ok());
    a_ = std::move(*a);
    b_ = std::move(*b);
  }

  Oracle LibSender() { return Oracle(GetParam(), k1_.key, k1_.salt, true); }
  Oracle LibReceiver() { return Oracle(GetParam(), k1_.key, k1_.salt, false); }

  // Ours protects `plain` on a_; empty on failure.
  Bytes Protect(SrtpSession& s, const Bytes& plain, bool rtcp, Error* error = nullptr) {
    Bytes buf(plain.size() + SrtpSession::kMaxTrailer);
    std::memcpy(buf.data(), plain.data(), plain.size());
    auto n = rtcp ? s.ProtectRtcp(buf, plain.size()) : s.ProtectRtp(buf, plain.size());
    if (error != nullptr) *error = n.error();
    if (!n) return {};
    buf.resize(*n);
    return buf;
  }
  // Ours unprotects `wire` on b_: the plain packet or the error.
  Result<Bytes> Unprotect(SrtpSession& s, Bytes wire, bool rtcp) {
    auto n = rtcp ? s.UnprotectRtcp(wire) : s.UnprotectRtp(wire);
    if (!n) return n.error();
    wire.resize(*n);
    return wire;
  }

  Keys k1_, k2_;
  std::unique_ptr<SrtpSession> a_, b_;
};

// Every shape of packet, two SSRCs interleaved, across the sequence number wrap (ROC 0 to 1):
// the same bytes as libsrtp2, and each side unprotects the other's packets.
TEST_P(SrtpOracleTest, RtpMatchesTheReferenceAcrossShapesSsrcsAndTheWrap) {
  Oracle lib_tx = LibSender();
  Oracle lib_rx = LibReceiver();
  auto ours_rx = SrtpSession::Create({GetParam(), k2_.key, k2_.salt, k1_.key, k1_.salt});
  ASSERT_TRUE(ours_rx.ok());
  std::mt19937 rng(99);
  int count = 0;
  for (uint32_t n = 0; n < 24; ++n) {
    const uint16_t seq = static_cast<uint16_t>(65524 + n);  // wraps after 12 packets
    for (uint32_t ssrc : {0x11223344u, 0xcafef00du}) {
      for (const Shape& shape : kShapes) {
        // Different shapes of one SSRC use different sequence numbers.
        const uint16_t s = static_cast<uint16_t>(seq * 8 + (&shape - kShapes));
        SCOPED_TRACE(std::string(shape.name) + " seq " + std::to_string(s) + " ssrc " +
                     std::to_string(ssrc));
        const Bytes plain = RtpPacket(shape, s, ssrc, rng);
        const Bytes ours = Protect(*a_, plain, false);
        const Bytes theirs = lib_tx.Protect(plain, false);
        ASSERT_FALSE(ours.empty());
        ASSERT_FALSE(theirs.empty());
        ASSERT_EQ(ours, theirs);
        Bytes out;
        ASSERT_EQ(lib_rx.Unprotect(ours, false, &out), srtp_err_status_ok);
        EXPECT_EQ(out, plain);
        auto back = Unprotect(**ours_rx, theirs, false);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, plain);
        ++count;
      }
    }
  }
  EXPECT_EQ(count, 24 * 2 * 7);
}

// Sequence numbers that wrap within one SSRC: 65533, 65534, 65535, 0, 1, 2 (ROC 1 from 0 on),
// then a late 65535 from before the wrap.
TEST_P(SrtpOracleTest, RolloverCounterFollowsTheWrapBothWays) {
  Oracle lib_tx = LibSender();
  std::mt19937 rng(5);
  const Shape& shape = kShapes[0];
  std::vector<Bytes> wire;
  for (uint16_t seq : {65533, 65534, 65535, 0, 1, 2}) {
    const Bytes plain = RtpPacket(shape, seq, 7, rng);
    const Bytes ours = Protect(*a_, plain, false);
    ASSERT_EQ(ours, lib_tx.Protect(plain, false)) << seq;
    wire.push_back(ours);
  }
  // Deliver out of order around the wrap: 65533, 0, 65534, 2, 65535, 1.
  for (size_t i : {0u, 3u, 1u, 5u, 2u, 4u}) {
    auto r = Unprotect(*b_, wire[i], false);
    EXPECT_TRUE(r.ok()) << i << ": " << r.error().message();
  }
  for (const Bytes& w : wire) {
    EXPECT_TRUE(Unprotect(*b_, w, false).error().Is(SrtpSession::ErrReplay()));
  }
}

TEST_P(SrtpOracleTest, RtcpMatchesTheReferenceForSeveralSsrcs) {
  Oracle lib_tx = LibSender();
  Oracle lib_rx = LibReceiver();
  std::mt19937 rng(3);
  for (int i = 0; i < 20; ++i) {
    const uint32_t ssrc = i % 3 == 0 ? 0x0a0b0c0du : 0x01020304u;
    const Bytes plain = RtcpPacket(ssrc, rng);
    const Bytes ours = Protect(*a_, plain, true);
    ASSERT_FALSE(ours.empty());
    ASSERT_EQ(ours, lib_tx.Protect(plain, true)) << i;
    Bytes out;
    ASSERT_EQ(lib_rx.Unprotect(ours, true, &out), srtp_err_status_ok) << i;
    EXPECT_EQ(out, plain);
    auto back = Unprotect(*b_, ours, true);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

// SRTCP with the E flag clear (authenticated, not encrypted), as a peer may send it.
TEST_P(SrtpOracleTest, UnencryptedSrtcpIsAcceptedAndStillAuthenticated) {
  Oracle lib_tx(GetParam(), k1_.key, k1_.salt, true, /*rtcp_encrypted=*/false);
  std::mt19937 rng(8);
  const Bytes plain = RtcpPacket(0x55667788, rng);
  Bytes wire = lib_tx.Protect(plain, true);
  ASSERT_FALSE(wire.empty());
  // The payload travels in the clear.
  ASSERT_TRUE(std::equal(plain.begin(), plain.end(), wire.begin()));
  Bytes tampered = wire;
  tampered[20] ^= 0x01;
  EXPECT_TRUE(Unprotect(*b_, tampered, true).error().Is(SrtpSession::ErrAuthentication()));
  auto back = Unprotect(*b_, wire, true);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, plain);
}

// A flipped bit anywhere (header, payload, tag, SRTCP index word) fails authentication, and the
// authentic packet is still accepted afterwards: a forgery commits nothing.
TEST_P(SrtpOracleTest, TamperedPacketsFailAuthentication) {
  Oracle lib_tx = LibSender();
  std::mt19937 rng(11);
  for (bool rtcp : {false, true}) {
    const Bytes plain = rtcp ? RtcpPacket(77, rng) : RtpPacket(kShapes[4], 4000, 77, rng);
    const Bytes wire = lib_tx.Protect(plain, rtcp);
    ASSERT_FALSE(wire.empty());
    for (size_t at : {size_t{1}, size_t{9}, plain.size() - 1, plain.size(), wire.size() - 1}) {
      Bytes t = wire;
      t[at] ^= 0x10;
      auto r = Unprotect(*b_, t, rtcp);
      EXPECT_TRUE(r.error().Is(SrtpSession::ErrAuthentication()))
          << (rtcp ? "rtcp" : "rtp") << " byte " << at << ": " << r.error().message();
    }
    EXPECT_TRUE(Unprotect(*b_, wire, rtcp).ok());
    EXPECT_TRUE(Unprotect(*b_, wire, rtcp).error().Is(SrtpSession::ErrReplay()));
  }
}

// Late packets: inside the window they are accepted once, outside refused; libsrtp2 agrees.
TEST_P(SrtpOracleTest, LatePacketsInsideTheWindowOnceOutsideNever) {
  Oracle lib_tx = LibSender();
  Oracle lib_rx = LibReceiver();
  std::mt19937 rng(21);
  const uint16_t first = 100;
  std::vector<Bytes> wire;
  for (uint16_t seq = first; seq <= first + 1600; ++seq) {
    wire.push_back(lib_tx.Protect(RtpPacket(kShapes[5], seq, 9, rng), false));
  }
  auto at = [&](uint16_t seq) { return wire[seq - first]; };
  const uint16_t top = first + 1600;
  struct Step {
    uint16_t seq;
    bool accepted;
  };
  const Step steps[] = {
      {top, true},
      {top - 500, true},
      {top - 500, false},                                                   // replay
      {static_cast<uint16_t>(top - SrtpSession::kReplayWindow + 1), true},  // oldest in window
      {static_cast<uint16_t>(top - SrtpSession::kReplayWindow), false},     // just outside
      {first, false},
      {top, false},
      {top - 1, true},
  };
  for (const Step& s : steps) {
    auto r = Unprotect(*b_, at(s.seq), false);
    const bool lib_ok = lib_rx.Unprotect(at(s.seq), false) == srtp_err_status_ok;
    EXPECT_EQ(r.ok(), s.accepted) << s.seq << ": " << r.error().message();
    EXPECT_EQ(lib_ok, s.accepted) << s.seq;
    if (!s.accepted) {
      EXPECT_TRUE(r.error().Is(SrtpSession::ErrReplay())) << s.seq;
    }
  }
}

// SRTCP has its own window of kReplayWindow indices per SSRC.
TEST_P(SrtpOracleTest, SrtcpReplayWindow) {
  std::mt19937 rng(31);
  std::vector<Bytes> wire;
  for (int i = 0; i < 1100; ++i) wire.push_back(Protect(*a_, RtcpPacket(42, rng), true));
  ASSERT_TRUE(Unprotect(*b_, wire[1099], true).ok());  // index 1100
  EXPECT_TRUE(Unprotect(*b_, wire[1099 - 1023], true).ok());
  EXPECT_TRUE(Unprotect(*b_, wire[1099 - 1023], true).error().Is(SrtpSession::ErrReplay()));
  EXPECT_TRUE(Unprotect(*b_, wire[1099 - 1024], true).error().Is(SrtpSession::ErrReplay()));
  // Another SSRC has a window of its own.
  const Bytes other = Protect(*a_, RtcpPacket(43, rng), true);
  EXPECT_TRUE(Unprotect(*b_, other, true).ok());
}

// The sender may protect the same packet again (a resend without a retransmission stream) and
// produces the same bytes; an index older than the window is refused.
TEST_P(SrtpOracleTest, SenderAllowsTheSameIndexAgainButNotAnAncientOne) {
  std::mt19937 rng(41);
  const Bytes p1 = RtpPacket(kShapes[0], 10, 5, rng);
  const Bytes w1 = Protect(*a_, p1, false);
  for (uint16_t seq = 11; seq < 11 + SrtpSession::kReplayWindow; ++seq) {
    ASSERT_FALSE(Protect(*a_, RtpPacket(kShapes[5], seq, 5, rng), false).empty());
  }
  // 10 is now exactly kReplayWindow behind the highest (1034).
  Error err;
  EXPECT_TRUE(Protect(*a_, p1, false, &err).empty());
  EXPECT_TRUE(err.Is(SrtpSession::ErrReplay()));
  const Bytes p2 = RtpPacket(kShapes[0], 500, 5, rng);
  const Bytes w2 = Protect(*a_, p2, false);
  EXPECT_EQ(Protect(*a_, p2, false), w2);
  ASSERT_TRUE(Unprotect(*b_, w2, false).ok());
  EXPECT_TRUE(Unprotect(*b_, w2, false).error().Is(SrtpSession::ErrReplay()));
}

TEST_P(SrtpOracleTest, TooSmallBuffersAndTruncatedPackets) {
  std::mt19937 rng(51);
  for (bool rtcp : {false, true}) {
    Bytes plain = rtcp ? RtcpPacket(1, rng) : RtpPacket(kShapes[2], 1, 1, rng);
    Bytes buf(plain.size() + SrtpSession::kMaxTrailer - 1);
    std::memcpy(buf.data(), plain.data(), plain.size());
    auto n = rtcp ? a_->ProtectRtcp(buf, plain.size()) : a_->ProtectRtp(buf, plain.size());
    EXPECT_TRUE(n.error().Is(SrtpSession::ErrNoRoom()));
    EXPECT_TRUE(a_->ProtectRtp(buf, buf.size() + 1).error().Is(SrtpSession::ErrNoRoom()));
  }
  // An RTP header that claims more CSRCs or extension words than the packet holds.
  Bytes lying = RtpPacket(kShapes[2], 2, 1, rng);
  lying[0] |= 0x0f;
  Bytes buf(lying.size() + SrtpSession::kMaxTrailer);
  std::memcpy(buf.data(), lying.data(), lying.size());
  auto n = a_->ProtectRtp(buf, 20);
  EXPECT_FALSE(n.ok());
  EXPECT_FALSE(n.error().Is(SrtpSession::ErrNoRoom()));

  const Bytes wire = Protect(*a_, RtpPacket(kShapes[0], 3, 1, rng), false);
  const Bytes rtcp_wire = Protect(*a_, RtcpPacket(1, rng), true);
  for (size_t cut : {size_t{0}, size_t{11}, size_t{12}, size_t{27}}) {
    EXPECT_FALSE(Unprotect(*b_, Bytes(wire.begin(), wire.begin() + cut), false).ok()) << cut;
  }
  for (size_t cut : {size_t{0}, size_t{7}, size_t{21}, size_t{27}}) {
    EXPECT_FALSE(Unprotect(*b_, Bytes(rtcp_wire.begin(), rtcp_wire.begin() + cut), true).ok())
        << cut;
  }
  // The intact packets still pass: nothing was recorded for the broken ones.
  EXPECT_TRUE(Unprotect(*b_, wire, false).ok());
  EXPECT_TRUE(Unprotect(*b_, rtcp_wire, true).ok());
}

// Both directions of one session in use at once, as the sending thread and the ICE thread do.
TEST_P(SrtpOracleTest, DirectionsRunConcurrently) {
  std::mt19937 rng(61);
  std::vector<Bytes> incoming;
  for (uint16_t seq = 0; seq < 400; ++seq) {
    incoming.push_back(Protect(*b_, RtpPacket(kShapes[0], seq, 3, rng), false));
  }
  const Bytes out_rtp = RtpPacket(kShapes[0], 0, 4, rng);
  const Bytes out_rtcp = RtcpPacket(4, rng);
  int received = 0, sent = 0;
  std::thread rx([&] {
    for (const Bytes& w : incoming) received += Unprotect(*a_, w, false).ok() ? 1 : 0;
  });
  std::thread tx([&] {
    Bytes p = out_rtp;
    for (uint16_t seq = 0; seq < 400; ++seq) {
      Put16(p, 2, seq);
      sent += Protect(*a_, p, false).empty() ? 0 : 1;
      if (seq % 10 == 0) sent += Protect(*a_, out_rtcp, true).empty() ? 0 : 1;
    }
  });
  rx.join();
  tx.join();
  EXPECT_EQ(received, 400);
  EXPECT_EQ(sent, 440);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpOracleTest,
                         ::testing::Values(SrtpProfile::kAeadAes128Gcm,
                                           SrtpProfile::kAes128CmHmacSha1_80),
                         [](const auto& info) {
                           return info.param == SrtpProfile::kAeadAes128Gcm
                                      ? std::string("Gcm")
                                      : std::string("CmSha1_80");
                         });

}  // namespace
}  // namespace tavrin::rtc
