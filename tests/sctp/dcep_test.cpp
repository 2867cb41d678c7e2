/*
 * Checks the data channel OPEN and ACK messages by writing them with the two Serialize functions
 * and reading them with ParseDcep, which returns a variant holding one or the other. Writing an
 * OPEN can fail because its strings have a length limit, while an ACK is returned directly as
 * bytes. Exact layouts, empty strings and malformed input are covered too.
 */
#include "rtc/sctp/dcep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::rtc {
namespace {

TEST(DcepTest, OpenRoundTripsForEveryChannelType) {
  for (auto type :
       {DcepChannelType::kReliable, DcepChannelType::kReliableUnordered,
        DcepChannelType::kPartialReliableRexmit, DcepChannelType::kPartialReliableRexmitUnordered,
        DcepChannelType::kPartialReliableTimed, DcepChannelType::kPartialReliableTimedUnordered}) {
    // 256 needs more than one byte and 70000 more than two, so a field narrowed by mistake would
    // not compare equal.
    DcepOpen open{type, 256, 70000, "_reliable", "proto"};
    auto bytes = SerializeDcepOpen(open);
    ASSERT_TRUE(bytes.ok());
    auto parsed = ParseDcep(*bytes);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    ASSERT_TRUE(std::holds_alternative<DcepOpen>(*parsed));
    EXPECT_EQ(std::get<DcepOpen>(*parsed), open);
    // The top bit of the channel type marks unordered delivery.
    EXPECT_EQ(open.ordered(), (static_cast<uint8_t>(type) & 0x80) == 0);
  }
}

TEST(DcepTest, OpenHasTheWireLayoutOfRfc8832) {
  auto bytes = SerializeDcepOpen(
      {DcepChannelType::kPartialReliableRexmitUnordered, 0x0102, 0x03040506, "ab", "c"});
  ASSERT_TRUE(bytes.ok());
  // Numbers are big-endian, and both string lengths, 2 and 1, come before the first string.
  const std::vector<uint8_t> expected = {0x03, 0x81, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                         0x00, 0x02, 0x00, 0x01, 'a',  'b',  'c'};
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(SerializeDcepAck(), std::vector<uint8_t>{0x02});
  auto ack = ParseDcep(SerializeDcepAck());
  ASSERT_TRUE(ack.ok());
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*ack));
  // Peers that pad the ACK to four bytes are understood too.
  auto padded = ParseDcep(std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00});
  ASSERT_TRUE(padded.ok());
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*padded));
}

TEST(DcepTest, EmptyLabelAndProtocolAreAllowed) {
  auto bytes = SerializeDcepOpen({});
  ASSERT_TRUE(bytes.ok());
  // The fixed part is 1 + 1 + 2 + 4 + 2 + 2 = 12 bytes.
  EXPECT_EQ(bytes->size(), 12u);
  auto parsed = ParseDcep(*bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(std::get<DcepOpen>(*parsed).label, "");
}

TEST(DcepTest, RejectsMalformedMessages) {
  // The two lengths must account for exactly the bytes after the fixed part, so one byte too few
  // and one too many both fail.
  const std::vector<std::vector<uint8_t>> bad = {
      {},                                                      // empty
      {0x04},                                                  // unknown type
      {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // truncated header
      {0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},              // unknown channel type
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a'},         // label runs past the end
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'},    // trailing bytes
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},  // huge lengths
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(ParseDcep(bad[i]).ok()) << "case " << i;
  }
  // The label length has 16 bits, and 70000 cut to that size would be written as 4464.
  EXPECT_FALSE(
      SerializeDcepOpen({DcepChannelType::kReliable, 0, 0, std::string(70000, 'x'), ""}).ok());
}

}  // namespace
}  // namespace tavrin::rtc
