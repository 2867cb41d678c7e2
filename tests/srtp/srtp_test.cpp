/*
 * Checks SRTP protection in three layers: two SrtpSession objects with mirrored keys, two full
 * DTLS-SRTP stacks joined by an in-memory pipe, and the demuxer under them. The session tests
 * protect a packet on a_ and unprotect the bytes on b_, so a failure points at the cipher code and
 * not at the transport. The stack tests take their keys from a real handshake, and callbacks
 * record what arrives through a Waiter that the test thread blocks on. Both parameterised suites
 * run once for AES-GCM and once for AES-CM with HMAC-SHA1.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/srtp/srtp_session.h"
#include "rtc/srtp/srtp_transport.h"
#include "tests/dtls/support/memory_pipe.h"
#include "tests/dtls/support/wait.h"

namespace tavrin::rtc {
namespace {

using testing::MemoryEnd;
using testing::Waiter;

// Keys for both ends of a session: b receives what a sends and the other way round.
std::pair<SrtpKeyingMaterial, SrtpKeyingMaterial> MirroredKeys(SrtpProfile profile) {
  // The fixed seed gives the same keys on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  SrtpKeyingMaterial a;
  a.profile = profile;
  a.local_key = bytes(SrtpKeyLength(profile));
  a.local_salt = bytes(SrtpSaltLength(profile));
  a.remote_key = bytes(SrtpKeyLength(profile));
  a.remote_salt = bytes(SrtpSaltLength(profile));
  // Local and remote change places: what a encrypts with is what b decrypts with. Without the swap
  // b could not authenticate packets from a.
  SrtpKeyingMaterial b{profile, a.remote_key, a.remote_salt, a.local_key, a.local_salt};
  return {a, b};
}

// An RTP packet (version 2, payload type 111) with a payload of `payload` bytes, in a buffer with
// room for the trailer.
std::vector<uint8_t> RtpPacket(uint16_t seq, uint32_t ssrc, size_t payload, size_t* length) {
  // Protection happens in place and appends to the packet, so the buffer is longer than the
  // packet. The caller must use *length, not p.size(), as the plain length: a 160-byte payload
  // gives 172.
  std::vector<uint8_t> p(12 + payload + SrtpSession::kMaxTrailer);
  p[0] = 0x80;
  p[1] = 111;
  PutBe16(&p[2], seq);
  p[4] = 0, p[5] = 0, p[6] = 0x12, p[7] = 0x34;
  PutBe32(&p[8], ssrc);
  // The pattern depends on seq, so packets with different numbers usually differ in payload too.
  // For seq 1000 the first byte is 1000 mod 256 = 232.
  for (size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<uint8_t>(i * 7 + seq);
  *length = 12 + payload;
  return p;
}

// A receiver report (RTCP type 201) without report blocks.
std::vector<uint8_t> RtcpPacket(uint32_t ssrc, size_t* length) {
  std::vector<uint8_t> p(8 + SrtpSession::kMaxTrailer);
  p[0] = 0x80;
  p[1] = 201;
  p[2] = 0;
  // RTCP counts its length in 32-bit words minus one: 8 bytes are two words, hence 1.
  p[3] = 1;
  PutBe32(&p[4], ssrc);
  *length = 8;
  return p;
}

class SrtpSessionTest : public ::testing::TestWithParam<SrtpProfile> {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use a_ and b_ without
  // null checks.
  void SetUp() override {
    auto [ka, kb] = MirroredKeys(GetParam());
    auto a = SrtpSession::Create(ka);
    auto b = SrtpSession::Create(kb);
    ASSERT_TRUE(a.ok() && b.ok());
    a_ = std::move(*a);
    b_ = std::move(*b);
  }
  std::unique_ptr<SrtpSession> a_, b_;
};

TEST_P(SrtpSessionTest, RtpRoundTripsAndRejectsReplaysAndTampering) {
  size_t len = 0;
  auto plain = RtpPacket(1000, 0xdeadbeef, 160, &len);
  auto packet = plain;
  auto protected_len = a_->ProtectRtp(packet, len);
  ASSERT_TRUE(protected_len.ok()) << protected_len.error().message();
  EXPECT_GT(*protected_len, len);
  // The comparison starts at byte 12 because the RTP header stays readable; the payload is the
  // part that must have changed.
  EXPECT_NE(std::vector<uint8_t>(packet.begin() + 12, packet.begin() + len),
            std::vector<uint8_t>(plain.begin() + 12, plain.begin() + len));

  // Cut to the protected length, since the unprotect call takes the size of its buffer as the
  // packet size. It also decrypts in place, so it gets a copy and wire stays intact for the replay
  // below.
  std::vector<uint8_t> wire(packet.begin(), packet.begin() + *protected_len);
  auto copy = wire;
  auto n = b_->UnprotectRtp(copy);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_EQ(*n, len);
  EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + len, plain.begin()));

  // The copy now holds plaintext; restoring the wire bytes makes this a true repeat of an accepted
  // packet.
  copy = wire;
  EXPECT_TRUE(b_->UnprotectRtp(copy).error().Is(SrtpSession::ErrReplay()));

  // A later packet with one bit flipped in the payload fails authentication.
  auto next = RtpPacket(1001, 0xdeadbeef, 160, &len);
  auto next_len = a_->ProtectRtp(next, len);
  ASSERT_TRUE(next_len.ok());
  // Byte 20 is payload byte 8, behind the 12-byte header. The sequence number 1001 is new to b_,
  // so the replay check has no reason to refuse the packet and the tag must do it.
  next[20] ^= 1;
  EXPECT_TRUE(b_->UnprotectRtp(std::span<uint8_t>(next.data(), *next_len))
                  .error()
                  .Is(SrtpSession::ErrAuthentication()));
}

TEST_P(SrtpSessionTest, RefusesPacketsOlderThanTheReplayWindow) {
  std::vector<std::vector<uint8_t>> wire;
  // The second number is kReplayWindow + 10 ahead of the first, which puts the first clearly
  // outside the window. The braces make the compiler reject a window size that would not fit 16
  // bits.
  for (uint16_t seq : {uint16_t{1}, uint16_t{1 + SrtpSession::kReplayWindow + 10}}) {
    size_t len = 0;
    auto p = RtpPacket(seq, 42, 20, &len);
    auto n = a_->ProtectRtp(p, len);
    ASSERT_TRUE(n.ok());
    // Drops the unused trailer room, so that the vector's size is the packet's size on the wire.
    p.resize(*n);
    wire.push_back(p);
  }
  // The newer packet goes first and moves the window forward. The older one was not received
  // before, yet it is reported as a replay, because b_ can no longer tell.
  ASSERT_TRUE(b_->UnprotectRtp(wire[1]).ok());
  EXPECT_TRUE(b_->UnprotectRtp(wire[0]).error().Is(SrtpSession::ErrReplay()));
}

TEST_P(SrtpSessionTest, RtcpRoundTripsAndRejectsReplays) {
  size_t len = 0;
  auto plain = RtcpPacket(0x01020304, &len);
  auto packet = plain;
  auto protected_len = a_->ProtectRtcp(packet, len);
  ASSERT_TRUE(protected_len.ok()) << protected_len.error().message();
  // As for RTP, the wire bytes are kept apart from the buffer that is decrypted in place, and are
  // used again for the replay.
  std::vector<uint8_t> wire(packet.begin(), packet.begin() + *protected_len);
  auto copy = wire;
  auto n = b_->UnprotectRtcp(copy);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_EQ(*n, len);
  EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + len, plain.begin()));
  copy = wire;
  EXPECT_TRUE(b_->UnprotectRtcp(copy).error().Is(SrtpSession::ErrReplay()));
}

TEST_P(SrtpSessionTest, RefusesBuffersWithoutRoomAndTruncatedPackets) {
  size_t len = 0;
  auto p = RtpPacket(5, 1, 10, &len);
  // Four spare bytes are too few for either profile: the GCM tag takes 16 bytes and the
  // HMAC-SHA1-80 tag 10. Here the span has 26 bytes for a 22-byte packet.
  EXPECT_TRUE(a_->ProtectRtp(std::span<uint8_t>(p.data(), len + 4), len)
                  .error()
                  .Is(SrtpSession::ErrNoRoom()));
  // Five bytes are less than an RTP header and four less than the 8-byte start of an RTCP packet.
  // The test asks for a refusal but does not fix which error it is.
  EXPECT_FALSE(b_->UnprotectRtp(std::span<uint8_t>(p.data(), 5)).ok());
  EXPECT_FALSE(b_->UnprotectRtcp(std::span<uint8_t>(p.data(), 4)).ok());
}

TEST(SrtpSessionCreateTest, RefusesKeysOfTheWrongLength) {
  auto [ka, kb] = MirroredKeys(SrtpProfile::kAes128CmHmacSha1_80);
  // One missing salt byte is enough; the keys and the remote salt keep their proper lengths.
  ka.local_salt.pop_back();
  EXPECT_FALSE(SrtpSession::Create(ka).ok());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpSessionTest,
                         ::testing::Values(SrtpProfile::kAeadAes128Gcm,
                                           SrtpProfile::kAes128CmHmacSha1_80),
                         [](const auto& info) {
                           // Gives the test names a readable suffix in place of the parameter's
                           // index; gtest accepts letters, digits and underscores here.
                           return info.param == SrtpProfile::kAeadAes128Gcm
                                      ? std::string("Gcm")
                                      : std::string("CmSha1_80");
                         });

// One side of a DTLS-SRTP connection over an in-memory pipe.
struct Side {
  std::shared_ptr<PacketDemuxer> demux;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SrtpTransport> srtp;
  // Filled from the receive callbacks through waiter_, so tests read them inside a wait condition
  // or after the wait has succeeded.
  std::vector<std::vector<uint8_t>> rtp, rtcp;
  bool connected = false;
};

class DtlsSrtpTest : public ::testing::TestWithParam<SrtpProfile> {
 protected:
  void SetUp() override {
    std::tie(pipe_a_, pipe_b_) = MemoryEnd::Pair();
    auto ca = DtlsCertificate::Generate();
    auto cb = DtlsCertificate::Generate();
    ASSERT_TRUE(ca.ok() && cb.ok());
    // Each side is given the fingerprint of the other's certificate. The client offers just the
    // profile under test while the server accepts both, so the client's offer decides the outcome.
    Make(a_, pipe_a_, DtlsRole::kClient, *ca, (*cb)->fingerprint(), {GetParam()});
    Make(b_, pipe_b_, DtlsRole::kServer, *cb, (*ca)->fingerprint(),
         {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmHmacSha1_80});
  }

  // The callbacks keep references to s and to the fixture, so s must be a member that outlives the
  // transports, as a_ and b_ do.
  void Make(Side& s, std::shared_ptr<PacketTransport> pipe, DtlsRole role,
            std::shared_ptr<const DtlsCertificate> cert, DtlsFingerprint remote,
            std::vector<SrtpProfile> profiles) {
    s.demux = PacketDemuxer::Create(std::move(pipe));
    DtlsConfig cfg;
    cfg.role = role;
    cfg.certificate = std::move(cert);
    cfg.remote_fingerprint = std::move(remote);
    cfg.srtp_profiles = std::move(profiles);
    auto dtls = DtlsTransport::Create(s.demux->dtls(), cfg);
    ASSERT_TRUE(dtls.ok());
    s.dtls = *dtls;
    s.srtp = SrtpTransport::Create(s.demux->media());
    // Keys are installed before connected is set, so a test that has seen the flag may send at
    // once. If an assertion fails here the flag stays false and the test's wait times out.
    s.dtls->SetStateCallback([this, &s](DtlsState st) {
      if (st != DtlsState::kConnected) return;
      auto keys = s.dtls->ExportSrtpKeyingMaterial();
      ASSERT_TRUE(keys.ok());
      // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
      ASSERT_FALSE(s.srtp->SetKeys(*keys));
      waiter_.Update([&] { s.connected = true; });
    });
    s.srtp->SetRtpReceiver([this, &s](std::span<uint8_t> p) {
      waiter_.Update([&] { s.rtp.emplace_back(p.begin(), p.end()); });
    });
    s.srtp->SetRtcpReceiver([this, &s](std::span<uint8_t> p) {
      waiter_.Update([&] { s.rtcp.emplace_back(p.begin(), p.end()); });
    });
  }

  // Runs even when SetUp failed half way, hence the null checks. Closing goes from the top layer
  // down to the pipes.
  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      if (s->srtp) s->srtp->Close();
      if (s->dtls) s->dtls->Close();
      if (s->demux) s->demux->Close();
    }
    pipe_a_->Close();
    pipe_b_->Close();
  }

  // Declared before the sides, so it is destroyed after them and their callbacks do not outlive
  // it.
  Waiter waiter_;
  std::shared_ptr<MemoryEnd> pipe_a_, pipe_b_;
  Side a_, b_;
};

TEST_P(DtlsSrtpTest, MediaFlowsBothWaysKeyedFromTheHandshake) {
  size_t len = 0;
  auto before = RtpPacket(1, 9, 10, &len);
  // No handshake has started, so there are no keys yet and the send must be refused rather than go
  // out in clear.
  EXPECT_TRUE(a_.srtp->SendRtp(before, len).Is(SrtpTransport::ErrNotKeyed()));

  ASSERT_FALSE(a_.dtls->Start());
  ASSERT_FALSE(b_.dtls->Start());
  // The two ends finish the handshake at different moments, and both send below, so both flags are
  // needed.
  ASSERT_TRUE(waiter_.WaitFor([&] { return a_.connected && b_.connected; }));
  EXPECT_EQ(a_.dtls->ExportSrtpKeyingMaterial()->profile, GetParam());

  size_t rtp_len = 0, rtcp_len = 0;
  auto rtp = RtpPacket(77, 0xabcdef01, 200, &rtp_len);
  // The plain bytes are saved before the send, so the comparison does not depend on what the send
  // leaves in the buffer.
  const std::vector<uint8_t> rtp_plain(rtp.begin(), rtp.begin() + rtp_len);
  auto rtcp = RtcpPacket(0xabcdef01, &rtcp_len);
  const std::vector<uint8_t> rtcp_plain(rtcp.begin(), rtcp.begin() + rtcp_len);
  ASSERT_FALSE(a_.srtp->SendRtp(rtp, rtp_len));
  ASSERT_FALSE(a_.srtp->SendRtcp(rtcp, rtcp_len));
  // Reuses rtp_len, which becomes 12 + 50 = 62; the earlier packet of 212 bytes has already been
  // sent and saved.
  auto back = RtpPacket(78, 0x11111111, 50, &rtp_len);
  const std::vector<uint8_t> back_plain(back.begin(), back.begin() + rtp_len);
  ASSERT_FALSE(b_.srtp->SendRtp(back, rtp_len));

  ASSERT_TRUE(waiter_.WaitFor(
      [&] { return b_.rtp.size() == 1 && b_.rtcp.size() == 1 && a_.rtp.size() == 1; }));
  EXPECT_EQ(b_.rtp[0], rtp_plain);
  EXPECT_EQ(b_.rtcp[0], rtcp_plain);
  EXPECT_EQ(a_.rtp[0], back_plain);
  // Shows that b_ discarded nothing on the way, which the counts above would not reveal.
  EXPECT_EQ(b_.srtp->dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, DtlsSrtpTest,
                         ::testing::Values(SrtpProfile::kAeadAes128Gcm,
                                           SrtpProfile::kAes128CmHmacSha1_80),
                         [](const auto& info) {
                           return info.param == SrtpProfile::kAeadAes128Gcm
                                      ? std::string("Gcm")
                                      : std::string("CmSha1_80");
                         });

}  // namespace
// A DTLS flight that arrives before the DTLS transport is installed is handed over when it is,
// in order; the number held is bounded.
TEST(PacketDemuxerTest, HoldsEarlyDtlsRecords) {
  auto [near, far] = MemoryEnd::Pair();
  auto demux = PacketDemuxer::Create(near);
  Waiter w;
  std::vector<std::vector<uint8_t>> dtls, media;
  demux->media()->SetReceiver([&](std::span<const uint8_t> p) {
    w.Update([&] { media.emplace_back(p.begin(), p.end()); });
  });
  // The first byte, 22, marks a DTLS handshake record and sends it to the DTLS side. The last byte
  // carries the record's number, so that order and loss can be checked.
  for (uint8_t i = 0; i < 20; ++i) {
    const std::vector<uint8_t> record = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, i};
    ASSERT_FALSE(far->Send(record));
  }
  // The pipe keeps order: once this arrives, every record before it was demultiplexed.
  const std::vector<uint8_t> rtp = {0x80, 0x6f, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_FALSE(far->Send(rtp));
  ASSERT_TRUE(w.WaitFor([&] { return media.size() == 1; }));
  // Installing the receiver must hand over the held records before it returns, because the check
  // below does not wait.
  demux->dtls()->SetReceiver([&](std::span<const uint8_t> p) {
    w.Update([&] { dtls.emplace_back(p.begin(), p.end()); });
  });
  {
    std::lock_guard lock(w.mutex());
    // Of the 20 records, numbers 0 to 15 are kept and 16 to 19 are dropped: a full queue refuses
    // new records and keeps the old ones.
    ASSERT_EQ(dtls.size(), 16u) << "the first 16 early records, in order";
    for (size_t i = 0; i < dtls.size(); ++i) EXPECT_EQ(dtls[i].back(), i);
  }
  const std::vector<uint8_t> later = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 99};
  ASSERT_FALSE(far->Send(later));
  // 16 held records plus this one make 17, so later records pass straight through and the dropped
  // ones do not reappear.
  EXPECT_TRUE(w.WaitFor([&] { return dtls.size() == 17 && dtls.back().back() == 99; }));
  // The receivers refer to local variables of this test, so the demuxer is closed before those go
  // out of scope.
  demux->Close();
  near->Close();
  far->Close();
}

}  // namespace tavrin::rtc
