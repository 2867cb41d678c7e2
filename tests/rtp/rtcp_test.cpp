/*
 * Exercises RTCP encoding and decoding in both directions. Marshal turns a list of Packet variants
 * into one compound buffer, and Unmarshal cuts such a buffer at each header's length field and
 * picks the variant from the type and format. Valid packets must survive the trip through both,
 * while malformed bytes and values too large for their wire field must return a specific error.
 * Each test builds its own input, so the tests share no state and can run in any order.
 */
#include "rtc/rtp/rtcp.h"

#include <gtest/gtest.h>

namespace tavrin::rtc::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Rtcp, ParsesKnownReceiverReportAndSenderReportBytes) {
  // The length field counts 32-bit words minus one. The receiver report says 7, so it spans 8
  // words or 32 bytes, and the sender report's 6 gives 28 bytes. The low five bits of the first
  // byte hold the block count, 1 in 0x81 and 0 in 0x80.
  const Bytes raw = {                                                 // RR, one block
                     0x81, 0xC9, 0x00, 0x07, 0x90, 0x2F, 0x9E, 0x2E,  // ssrc
                     0xBC, 0x5E, 0x9A, 0x40,                          // block ssrc
                     0x00, 0xFF, 0xFF, 0xFE,                          // fraction 0, lost -2
                     0x00, 0x01, 0x46, 0x1D,                          // ext highest seq
                     0x00, 0x00, 0x01, 0x30,                          // jitter
                     0x00, 0x00, 0x00, 0x00,                          // LSR
                     0x00, 0x00, 0x00, 0x00,                          // DLSR
                                                                      // SR, no blocks
                     0x80, 0xC8, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07, 0xDA, 0x8B, 0xD1, 0xFC, 0xDD,
                     0xDD, 0xA0, 0x5A, 0xAA, 0xF4, 0xED, 0xD5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                     0x00, 0x02};
  auto pkts = Unmarshal(raw);
  ASSERT_TRUE(pkts.ok()) << pkts.error().message();
  ASSERT_EQ(pkts->size(), 2u);
  const auto& rr = std::get<ReceiverReport>((*pkts)[0]);
  EXPECT_EQ(rr.ssrc, 0x902F9E2Eu);
  ASSERT_EQ(rr.reports.size(), 1u);
  // The loss count is a signed 24-bit field, so 0xFFFFFE must be sign-extended. Read as unsigned
  // it would come out as 16777214.
  EXPECT_EQ(rr.reports[0].total_lost, -2);
  EXPECT_EQ(rr.reports[0].last_sequence_number, 0x1461Du);
  EXPECT_EQ(rr.reports[0].jitter, 0x130u);
  const auto& sr = std::get<SenderReport>((*pkts)[1]);
  EXPECT_EQ(sr.ssrc, 7u);
  EXPECT_EQ(sr.ntp_time, 0xDA8BD1FCDDDDA05AULL);
  EXPECT_EQ(sr.rtp_time, 0xAAF4EDD5u);
  EXPECT_EQ(sr.packet_count, 1u);
  EXPECT_EQ(sr.octet_count, 2u);
  // Byte equality also proves that Marshal derives the count and length fields correctly, because
  // the parsed structs are filled from the report list and not from a stored header.
  auto back = Marshal(*pkts);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, raw);
}

TEST(Rtcp, EveryPacketTypeRoundTrips) {
  TransportLayerCC cc;
  cc.sender_ssrc = 1;
  cc.media_ssrc = 2;
  // The 22 statuses starting at 65530 run past 65535 and end at sequence number 15, so the round
  // trip covers the wrap.
  cc.base_sequence_number = 65530;
  cc.packet_status_count = 22;
  // A negative reference time checks sign extension of another 24-bit field.
  cc.reference_time = -5;
  cc.fb_pkt_count = 9;
  // The run covers 14 statuses and the two-bit vector 7, which leaves one for the last chunk. Its
  // other 13 symbols are only fill, since a one-bit vector has 14 slots on the wire.
  cc.packet_chunks = {
      RunLengthChunk{StatusSymbol::kSmallDelta, 14},
      StatusVectorChunk{
          true,
          {StatusSymbol::kLargeDelta, StatusSymbol::kNotReceived, StatusSymbol::kSmallDelta,
           StatusSymbol::kNotReceived, StatusSymbol::kNotReceived, StatusSymbol::kNotReceived,
           StatusSymbol::kNotReceived}},
      StatusVectorChunk{false, std::vector<StatusSymbol>(14, StatusSymbol::kNotReceived)},
  };
  // Deltas travel in 250 us ticks, one for each received status and in the same order: 14 for the
  // run, then one large and one small for the vector. The values stay multiples of 250 so that
  // they compare equal afterwards. The last one, 63750, is 255 ticks, the most a small delta can
  // hold.
  for (int i = 0; i < 14; ++i) cc.recv_deltas.push_back({StatusSymbol::kSmallDelta, 250 * i});
  cc.recv_deltas.push_back({StatusSymbol::kLargeDelta, -8000});
  cc.recv_deltas.push_back({StatusSymbol::kSmallDelta, 63750});

  // The entries lean towards edge values: a loss count of 0x7FFFFF is the largest positive signed
  // 24-bit number, and there are also an empty SDES item, a chunk without items and a Goodbye
  // without a reason. The raw packet needs a length field that matches its 8 bytes, or Unmarshal
  // would not cut it at the right place.
  const std::vector<Packet> table = {
      SenderReport{1,
                   0x0102030405060708ULL,
                   3,
                   4,
                   5,
                   {ReceptionReport{9, 10, -1, 11, 12, 13, 14}},
                   {1, 2, 3, 4}},
      ReceiverReport{1, {ReceptionReport{9, 255, 0x7FFFFF, 11, 12, 13, 14}}, {}},
      SourceDescription{
          {SdesChunk{1, {SdesItem{kSdesCname, "abc"}, SdesItem{kSdesTool, ""}}}, SdesChunk{2, {}}}},
      Goodbye{{1, 2, 3}, "bye now"},
      Goodbye{{4}, ""},
      TransportLayerNack{1, 2, {NackPair{100, 0x8001}, NackPair{65535, 0}}},
      PictureLossIndication{1, 2},
      FullIntraRequest{1, 0, {FirEntry{5, 7}, FirEntry{6, 8}}},
      ReceiverEstimatedMaximumBitrate{1, 8000001, {7, 8}},
      cc,
      ExtendedReport{5,
                     {ReceiverReferenceTimeBlock{0x1122334455667788ULL},
                      DlrrBlock{{DlrrReport{1, 2, 3}, DlrrReport{4, 5, 6}}},
                      UnknownReportBlock{42, 7, {1, 2, 3, 4}}}},
      RawPacket{{0x80, 0xCC, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD}},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    // Marshalling one entry at a time ties a failure to its index in the table.
    auto bytes = Marshal(std::span<const Packet>(&table[i], 1));
    ASSERT_TRUE(bytes.ok()) << i << ": " << bytes.error().message();
    // The header can only state lengths in whole 32-bit words, so each encoder has to pad its
    // packet.
    EXPECT_EQ(bytes->size() % 4, 0u) << i;
    auto back = Unmarshal(*bytes);
    ASSERT_TRUE(back.ok()) << i << ": " << back.error().message();
    ASSERT_EQ(back->size(), 1u) << i;
    if (const auto* remb = std::get_if<ReceiverEstimatedMaximumBitrate>(&table[i])) {
      // The 18-bit mantissa keeps the leading bits only.
      const auto& got = std::get<ReceiverEstimatedMaximumBitrate>((*back)[0]);
      // 8000001 does not fit 18 bits, so it is shifted right by 5 to 250000 and comes back as
      // 8000000. The result may fall below the input but never above it, and the bound allows a
      // loss of about 80.
      EXPECT_LE(got.bitrate, remb->bitrate);
      EXPECT_GT(got.bitrate, remb->bitrate - remb->bitrate / 100000);
      EXPECT_EQ(got.ssrcs, remb->ssrcs);
      continue;
    }
    EXPECT_EQ((*back)[0], table[i]) << i;
  }
  // The whole table as one compound packet.
  auto compound = Marshal(table);
  ASSERT_TRUE(compound.ok());
  auto back = Unmarshal(*compound);
  ASSERT_TRUE(back.ok());
  // The transport feedback packet takes 20 + 6 + 17 = 43 bytes and is padded to 44, so padding in
  // the middle of a compound must not upset the packets behind it. Contents were compared above,
  // which leaves only the count to check.
  EXPECT_EQ(back->size(), table.size());
}

TEST(Rtcp, TransportCCStatusesAndPadding) {
  // base 5, 4 statuses: received small, lost, received large, received small.
  TransportLayerCC cc;
  cc.base_sequence_number = 5;
  cc.packet_status_count = 4;
  // Just four of the seven slots are given. Marshal has to fill the rest, and packet_status_count
  // tells the reader where the real statuses end.
  cc.packet_chunks = {StatusVectorChunk{true,
                                        {StatusSymbol::kSmallDelta, StatusSymbol::kNotReceived,
                                         StatusSymbol::kLargeDelta, StatusSymbol::kSmallDelta}}};
  // The lost packet has no delta, so three deltas belong to four statuses. They are 4, -1 and 0
  // ticks, and the large one takes two bytes.
  cc.recv_deltas = {{StatusSymbol::kSmallDelta, 1000},
                    {StatusSymbol::kLargeDelta, -250},
                    {StatusSymbol::kSmallDelta, 0}};
  auto bytes = Marshal(std::vector<Packet>{cc});
  ASSERT_TRUE(bytes.ok());
  // 20 fixed + 2 chunk + 1 + 2 + 1 deltas = 26 -> padded to 28 with the P bit.
  ASSERT_EQ(bytes->size(), 28u);
  EXPECT_EQ((*bytes)[0] & 0x20, 0x20);
  // The last padding byte holds the padding length and counts itself.
  EXPECT_EQ(bytes->back(), 2);
  auto back = Unmarshal(*bytes);
  ASSERT_TRUE(back.ok());
  const auto& got = std::get<TransportLayerCC>((*back)[0]);
  // The chunks are compared in expanded form, because the wire chunk has seven slots and only the
  // first four carry statuses.
  EXPECT_EQ(ExpandStatuses(got),
            (std::vector<StatusSymbol>{StatusSymbol::kSmallDelta, StatusSymbol::kNotReceived,
                                       StatusSymbol::kLargeDelta, StatusSymbol::kSmallDelta}));
  EXPECT_EQ(got.recv_deltas, cc.recv_deltas);

  // Deltas that do not fit their symbol are refused.
  cc.recv_deltas[0].delta_us = 256 * 250;
  // 256 ticks is one more than the unsigned byte of a small delta can hold.
  EXPECT_FALSE(Marshal(std::vector<Packet>{cc}).ok());
}

TEST(Rtcp, RejectsMalformedCompounds) {
  struct Case {
    const char* name;
    Bytes raw;
    Error want;
  };
  // ErrBadLength means a header claims more bytes than the buffer has left: length 2 needs 12
  // bytes where 8 exist. When the packet itself fits but its contents do not, the error is
  // ErrPacketTooShort, as with a count of 1 and no room for the block. A padding count includes
  // its own byte, so 0 is invalid, and 9 is more than the whole 8-byte packet.
  const Case cases[] = {
      {"empty", {}, ErrEmptyCompound()},
      {"short header", {0x80, 0xC9, 0x00}, ErrPacketTooShort()},
      {"version 1", {0x40, 0xC9, 0x00, 0x01, 0, 0, 0, 0}, ErrBadVersion()},
      {"length beyond end", {0x80, 0xC9, 0x00, 0x02, 0, 0, 0, 0}, ErrBadLength()},
      {"report block missing", {0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 0}, ErrPacketTooShort()},
      {"padding zero", {0xA0, 0xC9, 0x00, 0x01, 0, 0, 0, 0}, ErrBadPadding()},
      {"padding too large", {0xA0, 0xC9, 0x00, 0x01, 0, 0, 0, 9}, ErrBadPadding()},
      {"nack too short", {0x81, 0xCD, 0x00, 0x01, 0, 0, 0, 1}, ErrPacketTooShort()},
      {"sdes item overruns",
       {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 9, 'a', 'b'},
       ErrPacketTooShort()},
      {"bye reason overruns",
       {0x81, 0xCB, 0x00, 0x02, 0, 0, 0, 1, 7, 'a', 'b', 'c'},
       ErrPacketTooShort()},
      {"twcc chunks missing",
       {0x8F, 0xCD, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 5, 0, 0, 0, 0},
       ErrPacketTooShort()},
      {"xr block overruns", {0x80, 0xCF, 0x00, 0x02, 0, 0, 0, 1, 4, 0, 0, 2}, ErrPacketTooShort()},
      {"second packet truncated",
       {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 1, 0x80, 0xC9, 0x00, 0x01, 0, 0},
       ErrBadLength()},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(c.raw);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().message();
  }
}

TEST(Rtcp, UnknownTypesAndFormatsStayRaw) {
  const Bytes app = {0x80, 0xCC, 0x00, 0x02, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  const Bytes psfb_unknown = {0x83, 0xCE, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2};
  for (const Bytes& raw : {app, psfb_unknown}) {
    auto r = Unmarshal(raw);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(std::holds_alternative<RawPacket>((*r)[0]));
    // The raw form keeps the header along with the body, which lets Marshal write the packet back
    // unchanged.
    EXPECT_EQ(std::get<RawPacket>((*r)[0]).bytes, raw);
  }
}

TEST(Rtcp, RefusesCountsTheHeaderCannotCarry) {
  ReceiverReport rr;
  // The count field has five bits, so 31 is the limit and 32 would be written as 0.
  rr.reports.resize(32);
  EXPECT_TRUE(Marshal(std::vector<Packet>{rr}).error().Is(ErrTooManyItems()));
  // An SDES item stores its length in one byte, so 256 characters would be written as length 0.
  SourceDescription sdes{{SdesChunk{1, {SdesItem{kSdesCname, std::string(256, 'x')}}}}};
  EXPECT_TRUE(Marshal(std::vector<Packet>{sdes}).error().Is(ErrBadFormat()));
}

TEST(Rtcp, RefusesTransportCCValuesItCannotEncode) {
  const auto two_bit = [](StatusSymbol s) { return StatusVectorChunk{true, {s}}; };
  struct Case {
    const char* name;
    std::vector<PacketStatusChunk> chunks;
    std::vector<RecvDelta> deltas;
  };
  // Each value sits just past a limit of its field: 0x2000 is one more than 13 bits hold, a
  // two-bit vector has seven slots, and 32768 ticks is one above the signed 16-bit maximum. A
  // one-bit symbol can only tell a small delta from a lost packet, so a large delta has no
  // encoding there.
  const std::vector<Case> cases = {
      {"run longer than 13 bits", {RunLengthChunk{StatusSymbol::kSmallDelta, 0x2000}}, {}},
      // Symbols are 2 bits: a larger one must not spill into the chunk type bit.
      {"run symbol out of range", {RunLengthChunk{static_cast<StatusSymbol>(4), 1}}, {}},
      {"two-bit symbol out of range", {two_bit(static_cast<StatusSymbol>(5))}, {}},
      {"one-bit symbol large delta", {StatusVectorChunk{false, {StatusSymbol::kLargeDelta}}}, {}},
      {"too many two-bit symbols",
       {StatusVectorChunk{true, std::vector<StatusSymbol>(8, StatusSymbol::kNotReceived)}},
       {}},
      {"negative small delta", {}, {RecvDelta{StatusSymbol::kSmallDelta, -250}}},
      {"small delta beyond 8 bits", {}, {RecvDelta{StatusSymbol::kSmallDelta, 256 * 250}}},
      {"large delta beyond 16 bits", {}, {RecvDelta{StatusSymbol::kLargeDelta, 32768 * 250}}},
      {"delta of a lost packet", {}, {RecvDelta{StatusSymbol::kNotReceived, 0}}},
  };
  for (const auto& c : cases) {
    TransportLayerCC cc;
    cc.packet_status_count = 1;
    cc.packet_chunks = c.chunks;
    cc.recv_deltas = c.deltas;
    auto r = Marshal(std::vector<Packet>{cc});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadFormat())) << c.name << ": " << r.error().message();
  }
}

TEST(Rtcp, DestinationSsrcs) {
  EXPECT_EQ(DestinationSsrcs(TransportLayerNack{1, 2, {}}), std::vector<uint32_t>{2});
  EXPECT_EQ(DestinationSsrcs(ReceiverReport{1, {ReceptionReport{7}, ReceptionReport{8}}, {}}),
            (std::vector<uint32_t>{7, 8}));
  // The targets of a FIR come from its entries, not from the media SSRC in its header, which is 0
  // here.
  EXPECT_EQ(DestinationSsrcs(FullIntraRequest{1, 0, {FirEntry{9, 1}}}), std::vector<uint32_t>{9});
}

}  // namespace
}  // namespace tavrin::rtc::rtcp
