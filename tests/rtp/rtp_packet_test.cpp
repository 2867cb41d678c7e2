/*
 * Checks RTP packet parsing and writing, the two header extension forms, 16-bit sequence
 * arithmetic and NTP time conversion. Parsing tests feed hand-built bytes to Unmarshal, and some
 * send the result through Marshal or MarshalTo and parse it again to show that nothing was lost.
 * The serial and NTP tests are independent of the packet code and check fixed values around
 * wrap-around and rounding.
 */
#include "rtc/rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include "rtc/rtp/ntp.h"
#include "rtc/rtp/serial.h"

namespace tavrin::rtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtpHeader, ParsesFixedHeaderCsrcsAndOneByteExtensions) {
  // In the one-byte form the high nibble is the id and the low nibble is the data length minus
  // one, so 0x10 carries one byte and 0x21 two. The elements and their padding fill the declared 2
  // words: 2 + 1 + 3 + 2 = 8 bytes.
  const Bytes raw = {
      0xB1, 0xE0, 0x12, 0x34,  // V=2 P=1 X=1 CC=1, M=1 PT=96, seq
      0x00, 0x00, 0x03, 0xC0,  // timestamp 960
      0xDE, 0xAD, 0xBE, 0xEF,  // ssrc
      0x01, 0x02, 0x03, 0x04,  // csrc
      0xBE, 0xDE, 0x00, 0x02,  // one-byte profile, 2 words
      0x10, 0xAA,              // id 1, len 1
      0x00,                    // padding byte between elements
      0x21, 0xBB, 0xCC,        // id 2, len 2
      0x00, 0x00,              // padding to 32 bits
      0x55, 0x66,              // payload
      0x00, 0x02,              // RTP padding, 2 bytes
  };
  Packet p;
  // An Error is true when something failed, so ASSERT_FALSE here means that parsing succeeded.
  ASSERT_FALSE(p.Unmarshal(raw));
  EXPECT_TRUE(p.header.marker);
  EXPECT_EQ(p.header.payload_type, 96);
  EXPECT_EQ(p.header.sequence_number, 0x1234);
  EXPECT_EQ(p.header.timestamp, 960u);
  EXPECT_EQ(p.header.ssrc, 0xDEADBEEFu);
  EXPECT_EQ(p.header.csrc, std::vector<uint32_t>{0x01020304});
  EXPECT_EQ(p.header.extension_profile, kOneByteProfile);
  ASSERT_EQ(p.header.extensions.size(), 2u);
  EXPECT_EQ(Bytes(p.header.GetExtension(1)->begin(), p.header.GetExtension(1)->end()), Bytes{0xAA});
  EXPECT_EQ(Bytes(p.header.GetExtension(2)->begin(), p.header.GetExtension(2)->end()),
            (Bytes{0xBB, 0xCC}));
  EXPECT_EQ(p.payload, (Bytes{0x55, 0x66}));
  // The final byte counts itself, so 2 of the 4 bytes after the extensions are cut off and 2
  // remain as payload.
  EXPECT_EQ(p.padding_size, 2);

  // Marshalling drops the in-between padding byte but keeps everything else.
  auto out = p.Marshal();
  ASSERT_TRUE(out.ok());
  Packet again;
  ASSERT_FALSE(again.Unmarshal(*out));
  // Packets are compared instead of bytes, since the dropped padding byte moves the second element
  // forward.
  EXPECT_EQ(again, p);
}

TEST(RtpHeader, ParsesTwoByteExtensionsAndStopsOneByteParsingAtId15) {
  // The two-byte form stores the plain length, not length minus one, which is why id 32 can be
  // empty.
  const Bytes two = {0x90, 0x60, 0x00, 0x01, 0,    0,    0,    1,
                     0,    0,    0,    2,    0x10, 0x00, 0x00, 0x02,  // two-byte profile, 2 words
                     0x20, 0x00,                                      // id 32, empty
                     0x05, 0x03, 1,    2,    3,    0,                 // id 5, len 3, padding
                     0x77};
  Packet p;
  ASSERT_FALSE(p.Unmarshal(two));
  ASSERT_EQ(p.header.extensions.size(), 2u);
  EXPECT_EQ(p.header.extensions[0].id, 32);
  EXPECT_TRUE(p.header.extensions[0].payload.empty());
  EXPECT_EQ(p.header.extensions[1].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(p.payload, Bytes{0x77});

  // A byte with id 0 is padding whatever its length field says.
  const Bytes id0 = {0x90, 0x60, 0x00, 0x01, 0,    0,    0,    1,    0,    0,
                     0,    2,    0xBE, 0xDE, 0x00, 0x01, 0x01, 0x10, 0xAA, 0x00};
  ASSERT_FALSE(p.Unmarshal(id0));
  // If the length nibble of 0x01 were honoured, the parser would skip 0x10 and 0xAA and miss id 1.
  // The count of 1 also shows that reusing the packet discards its two earlier extensions.
  ASSERT_EQ(p.header.extensions.size(), 1u);
  EXPECT_EQ(p.header.extensions[0].id, 1);

  // 0xF0 has id 15, which ends parsing. Otherwise 0x31 would become the data of a second element.
  const Bytes stop = {0x90, 0x60, 0x00, 0x01, 0,    0,    0,    1,    0,    0,
                      0,    2,    0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0xF0, 0x31};
  ASSERT_FALSE(p.Unmarshal(stop));
  ASSERT_EQ(p.header.extensions.size(), 1u);
  EXPECT_EQ(p.header.extensions[0].id, 1);
}

TEST(RtpHeader, RejectsMalformedInput) {
  struct Case {
    const char* name;
    Bytes raw;
    Error want;
  };
  const Bytes base = {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
  auto with = [&](std::initializer_list<uint8_t> tail, uint8_t first) {
    Bytes b = base;
    b[0] = first;
    b.insert(b.end(), tail);
    return b;
  };
  // A declared area that runs past the buffer gives ErrHeaderTooShort, while an element that runs
  // past its own area gives ErrBadExtension. For example, 0x13 announces 4 data bytes at the very
  // end of the area.
  const Case cases[] = {
      {"short", Bytes(base.begin(), base.begin() + 11), ErrHeaderTooShort()},
      {"version 1", with({}, 0x40), ErrBadVersion()},
      {"csrc beyond end", with({0, 0}, 0x81), ErrHeaderTooShort()},
      {"extension header missing", with({0xBE, 0xDE}, 0x90), ErrHeaderTooShort()},
      {"extension length beyond end", with({0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0}, 0x90),
       ErrHeaderTooShort()},
      {"one-byte element overruns", with({0xBE, 0xDE, 0, 1, 0x00, 0x00, 0x00, 0x13}, 0x90),
       ErrBadExtension()},
      {"two-byte element overruns", with({0x10, 0x00, 0, 1, 0x01, 0x09, 0, 0}, 0x90),
       ErrBadExtension()},
      {"padding count zero", with({0x11, 0x00}, 0xA0), ErrBadPadding()},
      {"padding beyond payload", with({0x11, 0x05}, 0xA0), ErrBadPadding()},
      {"padding flag without bytes", with({}, 0xA0), ErrBadPadding()},
  };
  for (const auto& c : cases) {
    Packet p;
    Error err = p.Unmarshal(c.raw);
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.message();
  }
}

TEST(RtpHeader, SetExtensionChoosesAndUpgradesTheForm) {
  Header h;
  const Bytes level = {0x7F};
  ASSERT_FALSE(h.SetExtension(3, level));
  EXPECT_EQ(h.extension_profile, kOneByteProfile);
  // One id and length byte plus one data byte make 2, padded to 4, behind the 4-byte extension
  // header.
  EXPECT_EQ(h.MarshalSize(), kHeaderSize + 4 + 4);
  // Replacing keeps one element.
  ASSERT_FALSE(h.SetExtension(3, Bytes{0x10}));
  EXPECT_EQ(h.extensions.size(), 1u);
  // An id above 14 needs the two-byte form.
  ASSERT_FALSE(h.SetExtension(20, Bytes{1, 2}));
  // The profile applies to the whole header, so id 3 has to move to the two-byte form as well.
  EXPECT_EQ(h.extension_profile, kTwoByteProfile);
  Bytes buf(h.MarshalSize());
  auto n = h.MarshalTo(buf);
  ASSERT_TRUE(n.ok());
  Header back;
  ASSERT_TRUE(back.Unmarshal(buf).ok());
  EXPECT_EQ(back, h);
  // Id 0 marks padding on the wire and so cannot name an element.
  EXPECT_TRUE(h.SetExtension(0, level).Is(ErrBadExtensionId()));
  h.DelExtension(3);
  h.DelExtension(20);
  // Removing the last element must also clear the flag, or an empty 4-byte extension header would
  // still be written.
  EXPECT_FALSE(h.extension);
  EXPECT_EQ(h.MarshalSize(), kHeaderSize);
}

TEST(RtpHeader, MarshalIntoSmallBufferFails) {
  Packet p;
  p.payload = Bytes(10, 1);
  Bytes small(p.MarshalSize() - 1);
  EXPECT_TRUE(p.MarshalTo(small).error().Is(ErrBufferTooSmall()));
}

TEST(SerialArithmetic, Table) {
  struct Case {
    uint16_t a, b;
    bool newer;
    int32_t diff;
  };
  // Differences are taken modulo 65536 and read as signed, so 65534 to 1 is 3. At exactly half the
  // range, 32768, the direction is ambiguous and the result counts as not newer.
  const Case cases[] = {
      {10, 11, true, 1},       {65534, 1, true, 3},       {1, 65534, false, -3},
      {0, 32767, true, 32767}, {0, 32768, false, -32768}, {5, 5, false, 0},
  };
  for (const auto& c : cases) {
    // The argument order differs: SeqIsNewer takes the candidate first, SeqDiff the starting
    // point.
    EXPECT_EQ(SeqIsNewer(c.b, c.a), c.newer) << c.a << "->" << c.b;
    EXPECT_EQ(SeqDiff(c.a, c.b), c.diff) << c.a << "->" << c.b;
  }
  SeqUnwrapper u;
  EXPECT_EQ(u.Unwrap(65535), 65535);
  EXPECT_EQ(u.Unwrap(0), 65536);
  // A late packet from before the wrap must map back to 65534 and must not start another cycle, so
  // the following 2 still gives 65538.
  EXPECT_EQ(u.Unwrap(65534), 65534);
  EXPECT_EQ(u.Unwrap(2), 65538);
}

TEST(Ntp, ConversionAndRoundTrip) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1'700'000'000) + milliseconds(500)};
  const uint64_t ntp = ToNtpTime(t);
  EXPECT_EQ(ntp >> 32, 1'700'000'000ULL + kNtpUnixOffsetSeconds);
  // The low 32 bits are a binary fraction of a second, so 500 ms is half of 2^32.
  EXPECT_EQ(ntp & 0xFFFFFFFFULL, 0x80000000ULL);
  EXPECT_EQ(duration_cast<milliseconds>(FromNtpTime(ntp) - t).count(), 0);
  // 1.5 s in compact form is 0x18000; rounding goes up to whole milliseconds.
  EXPECT_EQ(RoundTripFromCompactNtp(0x20000, 0x8000, 0).ms, 1500u);
  // The compact form counts 1/65536 s, so a difference of 1 is about 0.015 ms and rounds up to 1.
  EXPECT_EQ(RoundTripFromCompactNtp(0x10001, 0x10000, 0).ms, 1u);
  EXPECT_FALSE(RoundTripFromCompactNtp(0x20000, 0, 0).valid);
  // The elapsed time would be negative here, and unsigned subtraction would turn it into a huge
  // round trip.
  EXPECT_FALSE(RoundTripFromCompactNtp(0x10000, 0x20000, 0).valid);
}

}  // namespace
}  // namespace tavrin::rtc::rtp
