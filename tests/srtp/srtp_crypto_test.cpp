// The building blocks of our SRTP: the published test vectors of the key derivation, AES-CM and
// AES-GCM, the replay window and the estimation of the rollover counter.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rtc/srtp/srtp_crypto.h"
#include "rtc/srtp/srtp_replay.h"

namespace tavrin::rtc::srtp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string s) {
  std::erase(s, ' ');
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// RFC 3711 appendix B.3.
TEST(SrtpKeyDerivationTest, Rfc3711Vectors) {
  const Bytes master_key = Hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const Bytes master_salt = Hex("0EC675AD498AFEEBB6960B3AABE6");
  struct Case {
    KeyLabel label;
    const char* expected;
  };
  const Case cases[] = {
      {KeyLabel::kRtpEncryption, "C61E7A93744F39EE10734AFE3FF7A087"},
      {KeyLabel::kRtpSalt, "30CBBC08863D8C85D49DB34A9AE1"},
      {KeyLabel::kRtpAuthentication, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"},
  };
  for (const Case& c : cases) {
    const Bytes want = Hex(c.expected);
    Bytes got(want.size());
    ASSERT_FALSE(DeriveSessionKey(master_key, master_salt, c.label, got));
    EXPECT_EQ(got, want) << static_cast<int>(c.label);
  }
  Bytes out(16);
  EXPECT_TRUE(DeriveSessionKey(Bytes(15), master_salt, KeyLabel::kRtpEncryption, out));
  EXPECT_TRUE(DeriveSessionKey(master_key, Bytes(15), KeyLabel::kRtpEncryption, out));
}

// RFC 3711 appendix B.2: the first key stream blocks of AES-CM.
TEST(SrtpAesCtrTest, Rfc3711KeyStream) {
  AesCtr ctr;
  ASSERT_FALSE(ctr.Init(Hex("2B7E151628AED2A6ABF7158809CF4F3C")));
  const Bytes iv = Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  Bytes ks(48);
  ASSERT_TRUE(ctr.Apply(iv.data(), ks.data(), ks.size()));
  EXPECT_EQ(ks, Hex("E03EAD0935C95E80E166B16DD92B4EB4"
                    "D23513162B02D0F72A43A2FE4A5F97AB"
                    "41E95B3BB0A2E8DD477901E4FCA894C0"));
  // Applying it again with the same counter restores the data (the state starts afresh).
  ASSERT_TRUE(ctr.Apply(iv.data(), ks.data(), ks.size()));
  EXPECT_EQ(ks, Bytes(48));
}

// RFC 7714 section 16: AEAD_AES_128_GCM over an SRTP and an SRTCP packet. The IVs are the salt
// XOR (SSRC, ROC, SEQ) and (SSRC, SRTCP index) as in sections 8.1 and 9.1.
TEST(SrtpAesGcmTest, Rfc7714Vectors) {
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    const char* name;
    const char* iv;
    size_t header;  // additional data at the start of the packet
    const char* trailer_aad;
    const char* plain;
    const char* sealed;  // ciphertext and tag
  };
  const Case cases[] = {
      {"srtp", "51753c6580c2726f20718414", 12, "",
       "8040f17b8041f8d35501a0b2 47616c6c696120657374206f6d6e697320646976697361"
       "20696e207061727465732074726573",
       "8040f17b8041f8d35501a0b2 f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a"
       "51c7d19b36de3adf8833899d7f27beb16a9152cf765ee4390cce"},
      {"srtcp", "517524055203726f207170bb", 8, "800005d4",
       "81c8000d4d617273 4e5450314e545032525450200000042a0000e9304c756e61"
       "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef",
       "81c8000d4d617273 63e94885dcdab67ca727d7662f6b7e997ff5c0f76c06f32dc676a5f1730d6fda"
       "4ce09b4686303ded0bb9275bc84aa45896cf4d2fc5abf87245d9eade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AesGcm seal, open;
    ASSERT_FALSE(seal.Init(key, true));
    ASSERT_FALSE(open.Init(key, false));
    const Bytes iv = Hex(c.iv);
    const Bytes aad2 = Hex(c.trailer_aad);
    Bytes p = Hex(c.plain);
    const Bytes want = Hex(c.sealed);
    const size_t n = p.size() - c.header;
    p.resize(p.size() + kGcmTagLength);
    ASSERT_TRUE(seal.Seal(iv.data(), std::span<const uint8_t>(p.data(), c.header), aad2,
                          p.data() + c.header, n, p.data() + c.header + n));
    EXPECT_EQ(p, want);
    ASSERT_TRUE(open.Open(iv.data(), std::span<const uint8_t>(p.data(), c.header), aad2,
                          p.data() + c.header, n, p.data() + c.header + n));
    EXPECT_EQ(Bytes(p.begin(), p.begin() + static_cast<long>(c.header + n)), Hex(c.plain));
    // A different header fails; so does a context of the wrong direction.
    Bytes forged = want;
    forged[0] ^= 1;
    EXPECT_FALSE(open.Open(iv.data(), std::span<const uint8_t>(forged.data(), c.header), aad2,
                           forged.data() + c.header, n, forged.data() + c.header + n));
    EXPECT_FALSE(seal.Open(iv.data(), std::span<const uint8_t>(p.data(), c.header), aad2,
                           p.data() + c.header, n, p.data() + c.header + n));
  }
}

// RFC 2202 test case 2 ("Jefe") and a 20-byte key as SRTP uses, in two pieces.
TEST(SrtpHmacSha1Test, Rfc2202Vectors) {
  HmacSha1 jefe;
  const std::string k = "Jefe", m = "what do ya want for nothing?";
  ASSERT_FALSE(
      jefe.Init(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()), k.size())));
  uint8_t out[kHmacSha1Length];
  const auto* md = reinterpret_cast<const uint8_t*>(m.data());
  ASSERT_TRUE(jefe.Compute(std::span<const uint8_t>(md, 10),
                           std::span<const uint8_t>(md + 10, m.size() - 10), out));
  EXPECT_EQ(Bytes(out, out + sizeof out), Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
  HmacSha1 k20;
  ASSERT_FALSE(k20.Init(Bytes(20, 0x0b)));
  const std::string hi = "Hi There";
  ASSERT_TRUE(k20.Compute(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()), {}, out));
  EXPECT_EQ(Bytes(out, out + sizeof out), Hex("b617318655057264e28bc0b6fb378c8ef146be00"));
}

// The window against a plain set of every index accepted so far, over random walks with gaps
// of every size (including shifts by whole and partial words).
TEST(SrtpReplayWindowTest, AgreesWithAPlainRecordOfIndices) {
  constexpr size_t kSize = 256;
  std::mt19937 rng(17);
  for (int walk = 0; walk < 20; ++walk) {
    ReplayWindow<kSize> w;
    std::vector<bool> seen(20000, false);
    uint64_t highest = 0;
    bool any = false;
    for (int i = 0; i < 2000; ++i) {
      // Mostly forwards with various steps, sometimes back into or beyond the window.
      int64_t step = static_cast<int64_t>(rng() % 3 == 0 ? rng() % 300 : rng() % 70) -
                     static_cast<int64_t>(rng() % 2 == 0 ? 0 : rng() % 400);
      int64_t next = static_cast<int64_t>(highest) + step;
      if (next < 0) next = 0;
      if (next >= 20000) break;
      const uint64_t index = static_cast<uint64_t>(next);
      const bool expected = !any || index > highest || (highest - index < kSize && !seen[index]);
      ASSERT_EQ(w.Check(index), expected)
          << "walk " << walk << " step " << i << " index " << index << " highest " << highest;
      if (expected) {
        w.Accept(index);
        seen[index] = true;
        if (!any || index > highest) highest = index;
        any = true;
      }
      ASSERT_EQ(w.highest(), highest);
    }
  }
}

// RFC 3711 appendix A, with the highest index seen (ROC * 65536 + s_l) before each packet.
TEST(SrtpIndexTest, EstimatesTheRolloverCounter) {
  struct Case {
    uint64_t highest;
    uint16_t seq;
    uint64_t index;
  };
  const Case cases[] = {
      {(5ull << 16) | 100, 101, (5ull << 16) | 101},        // next in order
      {(5ull << 16) | 100, 90, (5ull << 16) | 90},          // a little late
      {(5ull << 16) | 100, 65000, (4ull << 16) | 65000},    // late, from before the wrap
      {(5ull << 16) | 65530, 3, (6ull << 16) | 3},          // after the wrap
      {(5ull << 16) | 65530, 40000, (5ull << 16) | 40000},  // late
      {(5ull << 16) | 32768, 0, (5ull << 16) | 0},          // s_l - 2^15 > SEQ is just false
      {(5ull << 16) | 32769, 0, (6ull << 16) | 0},
      {(5ull << 16) | 32767, 65535, (5ull << 16) | 65535},  // SEQ - s_l > 2^15 is just false
      {(5ull << 16) | 32766, 65535, (4ull << 16) | 65535},
      {30000, 65000, 65000},  // early on, never ROC -1
      {40000, 1000, (1ull << 16) | 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateIndex(true, c.highest, c.seq), c.index)
        << "highest " << c.highest << " seq " << c.seq;
  }
  EXPECT_EQ(EstimateIndex(false, 0, 65000), 65000u);
}

}  // namespace
}  // namespace tavrin::rtc::srtp
