/*
 * Feeds small generated frames to the RTP payloaders and the packetizer and compares the resulting
 * bytes, sizes and header fields with values worked out by hand. The payloader tests check how one
 * frame is split under a size limit and what codec descriptor goes before each piece. The
 * packetizer tests then check the RTP headers put around such pieces. The VP8, VP9 and packetizer
 * cases reuse one object across calls, so their order matters: picture IDs, sequence numbers and
 * timestamps carry over from call to call.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "rtc/rtp/packetizer.h"
#include "rtc/rtp/payloader.h"

namespace tavrin::rtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// Counting bytes make a lost, repeated or reordered piece show up in a comparison. Values wrap
// after 255, so Seq(320) runs through 0 to 255 and then 0 to 63.
Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

TEST(Payloaders, AudioPayloaders) {
  OpusPayloader opus;
  EXPECT_TRUE(opus.Payload(1188, {}).empty());
  auto one = opus.Payload(1188, Seq(120));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], Seq(120));

  struct Case {
    size_t mtu, size;
    std::vector<size_t> want;
  };
  // Each case gives the limit, the frame size and the expected piece sizes: 250 bytes at a limit
  // of 100 give 100, 100 and 50, and an empty frame gives no pieces.
  const Case cases[] = {{160, 320, {160, 160}}, {100, 250, {100, 100, 50}}, {100, 0, {}}};
  for (const auto& c : cases) {
    G711Payloader g711;
    G722Payloader g722;
    for (Payloader* p : std::initializer_list<Payloader*>{&g711, &g722}) {
      auto out = p->Payload(c.mtu, Seq(c.size));
      std::vector<size_t> sizes;
      Bytes joined;
      for (const auto& o : out) {
        sizes.push_back(o.size());
        joined.insert(joined.end(), o.begin(), o.end());
      }
      EXPECT_EQ(sizes, c.want);
      EXPECT_EQ(joined, Seq(c.size));
    }
  }
}

TEST(Payloaders, H264SingleStapAndFragmentation) {
  H264Payloader h264;
  // AUD dropped; SPS and PPS aggregated into one STAP-A ahead of the IDR slice.
  const Bytes stream = {0, 0, 0, 1,    0x09, 0xF0,         // AUD
                        0, 0, 0, 1,    0x67, 0x42, 0x1F,   // SPS
                        0, 0, 1, 0x68, 0xCE,               // PPS
                        0, 0, 1, 0x65, 0x88, 0x84, 0x21};  // IDR
  auto out = h264.Payload(1188, stream);
  ASSERT_EQ(out.size(), 2u);
  // 0x78 is NRI 3 with type 24 (STAP-A); each NAL unit follows its 16-bit big-endian length, here
  // 3 and 2.
  EXPECT_EQ(out[0], (Bytes{0x78, 0, 3, 0x67, 0x42, 0x1F, 0, 2, 0x68, 0xCE}));
  EXPECT_EQ(out[1], (Bytes{0x65, 0x88, 0x84, 0x21}));

  // A NAL unit larger than the mtu becomes FU-A fragments that reassemble to it.
  Bytes big = {0x41};
  Bytes body = Seq(25, 1);
  big.insert(big.end(), body.begin(), body.end());
  Bytes with_code = {0, 0, 1};
  with_code.insert(with_code.end(), big.begin(), big.end());
  auto frags = h264.Payload(10, with_code);
  ASSERT_EQ(frags.size(), 4u);  // 25 body bytes, 8 per fragment
  // The NAL header byte is not sent as such: its top bits come from the FU indicator and its type
  // from the FU header, so 0x5C and type 1 give back 0x41.
  Bytes rebuilt = {static_cast<uint8_t>((frags[0][0] & 0xE0) | (frags[0][1] & 0x1F))};
  for (size_t i = 0; i < frags.size(); ++i) {
    EXPECT_EQ(frags[i][0], 0x5C);  // NRI 2, type 28
    EXPECT_EQ((frags[i][1] & 0x80) != 0, i == 0);
    EXPECT_EQ((frags[i][1] & 0x40) != 0, i + 1 == frags.size());
    EXPECT_LE(frags[i].size(), 10u);
    // The two FU bytes are skipped, leaving body pieces of 8, 8, 8 and 1 bytes.
    rebuilt.insert(rebuilt.end(), frags[i].begin() + 2, frags[i].end());
  }
  EXPECT_EQ(rebuilt, big);
  // Input without start codes is one NAL unit.
  EXPECT_EQ(h264.Payload(100, Bytes{0x41, 1, 2}), std::vector<Bytes>{(Bytes{0x41, 1, 2})});
}

TEST(Payloaders, VP8DescriptorCarriesPictureId) {
  VP8Payloader vp8(126);
  auto f1 = vp8.Payload(10, Seq(10));  // 3-byte descriptor, 7 bytes of frame each
  ASSERT_EQ(f1.size(), 2u);
  EXPECT_EQ(f1[0][0], 0x90);  // X, S
  EXPECT_EQ(f1[1][0], 0x80);  // X only
  EXPECT_EQ(f1[0][1], 0x80);  // I
  EXPECT_EQ(f1[0][2], 126);
  auto f2 = vp8.Payload(10, Seq(3));
  EXPECT_EQ(f2[0][2], 127);
  auto f3 = vp8.Payload(10, Seq(3));  // picture ID 128 needs the 15-bit form
  // Four descriptor bytes plus 3 bytes of frame.
  ASSERT_EQ(f3[0].size(), 7u);
  EXPECT_EQ(f3[0][2], 0x80);
  EXPECT_EQ(f3[0][3], 128);
  VP8Payloader wrap(0x7FFF);
  wrap.Payload(100, Seq(1));
  // The ID after 0x7FFF is 0, which fits the one-byte form again; the 15-bit form would put 0x80
  // here.
  EXPECT_EQ(wrap.Payload(100, Seq(1))[0][2], 0);
}

TEST(Payloaders, VP9FlagsMarkFrameBoundariesAndInterFrames) {
  VP9Payloader vp9(5);
  Bytes key = Seq(12);
  key[0] = 0x80;                   // frame marker 2, profile 0, show_existing 0, frame_type 0 (key)
  auto out = vp9.Payload(8, key);  // 5 bytes of frame per packet
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0][0], 0x88);  // I, B
  EXPECT_EQ(out[1][0], 0x80);
  EXPECT_EQ(out[2][0], 0x84);  // I, E
  EXPECT_EQ(out[0][2], 5);
  Bytes inter = Seq(4);
  inter[0] = 0x84;  // frame_type 1
  auto p = vp9.Payload(100, inter);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0][0], 0xCC);  // I, P, B, E
  EXPECT_EQ(p[0][2], 6);
}

TEST(Packetizer, NumbersStampsAndMarksPackets) {
  auto seq = std::make_shared<Sequencer>(65534);
  Packetizer pz(1200, 111, 0x1234, std::make_unique<G711Payloader>(), seq, 48000, 1000);
  // 1200 less the 12-byte fixed RTP header.
  EXPECT_EQ(pz.PayloadRoom(), 1188u);
  auto a = pz.Packetize(Seq(2000), 960);
  ASSERT_EQ(a.size(), 2u);
  // The sequencer's start value counts as already used, so 65534 yields 65535 first and the next
  // packet wraps to 0.
  EXPECT_EQ(a[0].header.sequence_number, 65535);
  EXPECT_EQ(a[1].header.sequence_number, 0);
  EXPECT_EQ(seq->RollOverCount(), 1);
  EXPECT_FALSE(a[0].header.marker);
  EXPECT_TRUE(a[1].header.marker);
  EXPECT_EQ(a[0].payload.size(), 1188u);
  for (const auto& p : a) {
    EXPECT_EQ(p.header.timestamp, 1000u);
    EXPECT_EQ(p.header.payload_type, 111);
    EXPECT_EQ(p.header.ssrc, 0x1234u);
    EXPECT_EQ(p.header.version, 2);
  }
  // An empty frame takes neither a timestamp step nor a sequence number: the clock stays at 1000 +
  // 960, and the next packet below is numbered 1.
  EXPECT_TRUE(pz.Packetize({}, 960).empty());
  EXPECT_EQ(pz.Timestamp(), 1960u);
  pz.SkipSamples(1920);
  auto b = pz.Packetize(Seq(10), 960);
  ASSERT_EQ(b.size(), 1u);
  // 1960 plus the 1920 skipped samples.
  EXPECT_EQ(b[0].header.timestamp, 3880u);
  EXPECT_EQ(b[0].header.sequence_number, 1);
}

TEST(Packetizer, RandomSequencerStartsInLowerHalf) {
  // The start is random, so repeated draws sample the range. A start of at most 32767 leaves at
  // least 32768 more numbers before the first wrap.
  for (int i = 0; i < 50; ++i) {
    const uint16_t first = Sequencer::NewRandom()->NextSequenceNumber();
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 32767);
  }
}

}  // namespace
}  // namespace tavrin::rtc::rtp
