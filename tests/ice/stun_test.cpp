/*
 * Checks the STUN codec, the candidate text parser and formatter, and the ICE URL parser
 * in-process, with no sockets and no shared state between tests. The STUN tests work from both
 * ends: one parses a fixed published message, while others build messages with StunBuilder, feed
 * the bytes to StunMessage::Parse and query the result. Parsing and verifying are separate steps,
 * so a message may parse and still fail its integrity or fingerprint check. The candidate and URL
 * tests are mostly tables of text with the expected value, or of text that must be refused, and
 * print the offending entry on failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtc/ice/candidate.h"
#include "rtc/ice/ice_url.h"
#include "rtc/ice/stun.h"

namespace tavrin::rtc {
namespace {

using ice::Candidate;
using ice::CandidateType;
using ice::Protocol;
using ice::TcpType;
using stun::Class;
using stun::StunBuilder;
using stun::StunMessage;

// The result is a view into the string's own storage, not a copy. A temporary built from a literal
// lives until the end of the full expression, so passing Bytes("...") straight into a call works,
// but storing the span from a temporary would leave it dangling.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 5769 section 2.1: a sample Binding request with the short-term password
// "VOkJxbRl1RmTxUk/WvJxBt", username "evtj:h6vY" and SOFTWARE "STUN test client".
const uint8_t kRfc5769Request[] = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// Parses bytes this code did not produce, so an error made the same way in builder and parser
// cannot hide here as it could in a round trip. The header length 0x0058 is 88, which with the
// 20-byte header makes the 108 bytes of the array.
TEST(Stun, KnownAnswerRequest) {
  auto msg = StunMessage::Parse(kRfc5769Request);
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(msg->method(), stun::method::kBinding);
  EXPECT_EQ(msg->cls(), Class::kRequest);
  // The attribute length says 9, and the three 0x20 bytes after it are padding. The string must
  // stop at "evtj:h6vY" even though the padding is printable.
  EXPECT_EQ(msg->GetString(stun::attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(msg->GetU32(stun::attr::kPriority), 0x6e0001ffu);
  EXPECT_EQ(msg->GetU64(stun::attr::kIceControlled), 0x932ff9b151263b36ull);
  EXPECT_TRUE(msg->VerifyFingerprint());
  EXPECT_TRUE(msg->VerifyIntegrity(Bytes("VOkJxbRl1RmTxUk/WvJxBt")));
  // Only the last character of the password differs, which shows that the key really takes part in
  // the check.
  EXPECT_FALSE(msg->VerifyIntegrity(Bytes("VOkJxbRl1RmTxUk/WvJxBu")));
}

// IPv4 and IPv6 take different paths: the IPv4 address is masked with the magic cookie alone, the
// IPv6 one with the cookie followed by the transaction id. A parser that ignored the id would
// therefore pass the first address and fail the second.
TEST(Stun, BuildParseRoundTripWithXorAddresses) {
  const auto tid = stun::NewTransactionId();
  const std::string key = "a-password-of-some-length";
  for (const char* addr : {"192.0.2.1", "2001:db8:1234:5678:11:2233:4455:6677"}) {
    const stun::Endpoint ep(boost::asio::ip::make_address(addr), 32853);
    StunBuilder b(stun::method::kBinding, Class::kSuccess, tid);
    b.AddXorAddress(stun::attr::kXorMappedAddress, ep).AddString(stun::attr::kUsername, "abc");
    // The order matters. The integrity value covers the attributes before it, and the fingerprint
    // covers the message up to itself, including the integrity attribute, so it has to be added
    // last.
    b.AddIntegrity(Bytes(key)).AddFingerprint();
    auto msg = StunMessage::Parse(b.bytes());
    ASSERT_TRUE(msg.ok()) << addr;
    EXPECT_EQ(msg->cls(), Class::kSuccess);
    EXPECT_EQ(msg->transaction_id(), tid);
    EXPECT_EQ(msg->GetXorAddress(stun::attr::kXorMappedAddress), ep);
    EXPECT_EQ(msg->GetString(stun::attr::kUsername), "abc");  // padding not part of the value
    EXPECT_TRUE(msg->VerifyIntegrity(Bytes(key)));
    EXPECT_TRUE(msg->VerifyFingerprint());
  }
}

// The two class bits are not adjacent to each other but sit at 0x0010 and 0x0100, in between the
// method bits. For method 1, success sets 0x0100 and gives 0x0101, and error sets both and gives
// 0x0111. Send is method 6, so as an indication it becomes 0x0006 | 0x0010 = 0x0016.
TEST(Stun, MessageTypeEncodesMethodAndClass) {
  EXPECT_EQ(stun::MessageType(stun::method::kBinding, Class::kRequest), 0x0001);
  EXPECT_EQ(stun::MessageType(stun::method::kBinding, Class::kSuccess), 0x0101);
  EXPECT_EQ(stun::MessageType(stun::method::kBinding, Class::kError), 0x0111);
  EXPECT_EQ(stun::MessageType(stun::method::kSend, Class::kIndication), 0x0016);
  EXPECT_EQ(stun::MessageType(stun::method::kChannelBind, Class::kRequest), 0x0009);
  EXPECT_EQ(stun::MessageType(stun::method::kData, Class::kIndication), 0x0017);
}

TEST(Stun, TamperingBreaksIntegrityAndFingerprint) {
  StunBuilder b(stun::method::kBinding, Class::kRequest, stun::NewTransactionId());
  b.AddString(stun::attr::kUsername, "user:peer").AddU32(stun::attr::kPriority, 12345);
  b.AddIntegrity(Bytes("secret-secret-secret-22")).AddFingerprint();
  const std::vector<uint8_t> good = b.bytes();
  // Flip a byte of the PRIORITY value: both checks must fail.
  std::vector<uint8_t> bad = good;
  // The index walks the layout: 20 bytes of header, 4 of USERNAME header, 12 of value ("user:peer"
  // is 9 bytes, padded to 12), 4 of PRIORITY header, then offset 3 for the last value byte. That
  // is byte 43, and the flip turns 12345 into 12344. Changing the username length means working
  // this out again.
  bad[20 + 4 + 12 + 4 + 3] ^= 1;
  auto msg = StunMessage::Parse(bad);
  // The layout is still intact, so parsing succeeds. Parse does not check the fingerprint by
  // itself, and a caller that depends on it has to ask.
  ASSERT_TRUE(msg.ok());
  EXPECT_FALSE(msg->VerifyIntegrity(Bytes("secret-secret-secret-22")));
  EXPECT_FALSE(msg->VerifyFingerprint());
  // Without the attributes the checks fail rather than pass.
  StunBuilder bare(stun::method::kBinding, Class::kRequest, stun::NewTransactionId());
  // With no attributes added, the message is just a header with a zero length, which is still a
  // valid message to parse.
  auto plain = StunMessage::Parse(bare.bytes());
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->VerifyIntegrity(Bytes("x")));
  EXPECT_FALSE(plain->VerifyFingerprint());
}

TEST(Stun, MalformedMessagesAreRejected) {
  StunBuilder b(stun::method::kBinding, Class::kRequest, stun::NewTransactionId());
  // The four-character username needs no padding, which keeps the offsets used below simple:
  // USERNAME takes bytes 20 to 27, the integrity attribute 24 bytes from 28, and the fingerprint
  // the last 8. The body is 40 bytes, so the low length byte v[3] is 40 and can grow by 4 without
  // a carry.
  b.AddString(stun::attr::kUsername, "abcd").AddIntegrity(Bytes("k")).AddFingerprint();
  const std::vector<uint8_t> good = b.bytes();
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  };
  // Each mutation aims at one rule. Adding 1 to v[3] gives length 41, which is not a multiple of
  // 4. Adding 4 gives 44, more than the 40 body bytes present. Offset 20 + 3 is the low length
  // byte of USERNAME, and 20 + 8 + 3 that of the integrity attribute, whose 20 becomes 16.
  const Case cases[] = {
      {"truncated header", [](auto& v) { v.resize(12); }},
      {"top bits set", [](auto& v) { v[0] |= 0x80; }},
      {"bad cookie", [](auto& v) { v[4] ^= 0xFF; }},
      {"length not multiple of 4", [](auto& v) { v[3] += 1; }},
      {"length beyond datagram", [](auto& v) { v[3] += 4; }},
      {"trailing bytes",
       [](auto& v) {
         // The header length stays at 40, so the datagram is now longer than the message it
         // declares.
         v.insert(v.end(), {0, 0, 0, 0});
       }},
      {"attribute overruns", [](auto& v) { v[20 + 3] = 0xF0; }},
      {"attribute after fingerprint",
       [](auto& v) {
         // An empty attribute is appended and the header length raised to match, so the sizes
         // agree and the only thing wrong is that something follows the fingerprint.
         v.insert(v.end(), {0x80, 0x22, 0, 0});
         v[3] += 4;
       }},
      {"integrity of wrong size", [](auto& v) { v[20 + 8 + 3] = 16; }},
  };
  // Proves the starting message is valid. Without this, a builder that produced garbage would make
  // every case below pass.
  ASSERT_TRUE(StunMessage::Parse(good).ok());
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one mutation from leaking into the next.
    std::vector<uint8_t> v = good;
    c.mutate(v);
    EXPECT_FALSE(StunMessage::Parse(v).ok()) << c.name;
  }
}

TEST(Stun, ErrorCodeAndUnknownAttributes) {
  StunBuilder b(stun::method::kBinding, Class::kError, stun::NewTransactionId());
  // Attribute types below 0x8000 must be understood by the receiver, and those from 0x8000 up may
  // be skipped. So 0x7777 has to be reported as unknown while 0xC001 is not, and the error code
  // attribute is left out of the list because the parser knows it.
  b.AddErrorCode(487, "Role Conflict").AddU32(0x7777, 1).AddU32(0xC001, 2);
  auto msg = StunMessage::Parse(b.bytes());
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->GetErrorCode(), 487);
  EXPECT_EQ(msg->UnknownRequired(), std::vector<uint16_t>{0x7777});
}

TEST(Stun, LongTermKeyIsMd5OfUserRealmPassword) {
  // RFC 5769 section 2.4 uses the same construction; MD5("user:realm:pass").
  const auto key = stun::LongTermKey("user", "realm", "pass");
  const uint8_t expected[] = {0x84, 0x93, 0xfb, 0xc5, 0x3b, 0xa5, 0x82, 0xfb,
                              0x4c, 0x04, 0x4c, 0x45, 0x6b, 0xdc, 0x40, 0xeb};
  // The key is the 16 raw digest bytes, not their hexadecimal text.
  EXPECT_EQ(key, std::vector<uint8_t>(std::begin(expected), std::end(expected)));
}

// Tells a stream reader how many bytes the next frame takes, judging by its first four. A positive
// result is the whole frame with header and padding, 0 means too few bytes to decide yet, and -1
// means the bytes start neither a STUN message nor channel data.
TEST(Stun, FrameSizeOnStream) {
  const uint8_t stun_head[] = {0x00, 0x01, 0x00, 0x08};
  const uint8_t channel_head[] = {0x40, 0x00, 0x00, 0x05};
  const uint8_t other[] = {0x80, 0x00, 0x00, 0x05};
  // 20 bytes of header plus the declared length of 8.
  EXPECT_EQ(stun::FrameSizeOnStream(stun_head), 28);
  // 4 bytes of header plus 5 of data make 9, rounded up to 12. A reader that consumed only 9 would
  // take the padding for the start of the next frame.
  EXPECT_EQ(stun::FrameSizeOnStream(channel_head), 12);  // padded to 4 on a stream
  EXPECT_EQ(stun::FrameSizeOnStream(other), -1);
  EXPECT_EQ(stun::FrameSizeOnStream(std::span(stun_head, 3)), 0);
}

// ---- candidates ----------------------------------------------------------------------------

Candidate Make(const char* foundation, Protocol proto, uint32_t priority, const char* address,
               uint16_t port, CandidateType type, const char* raddr = "", uint16_t rport = 0,
               TcpType tcp = TcpType::kNone, const char* ufrag = "") {
  // Fields not set here keep the defaults of Candidate, so a parser that wrote an unexpected value
  // into one that takes part in the comparison would fail the test.
  Candidate c;
  c.foundation = foundation;
  c.protocol = proto;
  c.priority = priority;
  c.address = address;
  c.port = port;
  c.type = type;
  c.related_address = raddr;
  c.related_port = rport;
  c.tcp_type = tcp;
  c.ufrag = ufrag;
  return c;
}

TEST(CandidateText, ParsesTheStandardForms) {
  struct Case {
    const char* text;
    Candidate want;
  };
  // The entries vary the prefix ("candidate:", "a=candidate:" or none), the case of the protocol,
  // the address family and the optional fields. The second carries generation, network-id and
  // network-cost, yet must equal a candidate built without them.
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host",
       Make("1", Protocol::kUdp, 2130706431, "192.0.2.1", 5000, CandidateType::kHost)},
      {"a=candidate:abc 1 UDP 1694498815 203.0.113.7 61000 typ srflx raddr 10.0.0.2 rport 5000 "
       "generation 0 network-id 1 network-cost 10",
       Make("abc", Protocol::kUdp, 1694498815, "203.0.113.7", 61000,
            CandidateType::kServerReflexive, "10.0.0.2", 5000)},
      {"2 1 tcp 1518280447 2001:db8::5 9 typ host tcptype active",
       Make("2", Protocol::kTcp, 1518280447, "2001:db8::5", 9, CandidateType::kHost, "", 0,
            TcpType::kActive)},
      {"candidate:3 1 udp 16777215 198.51.100.9 40000 typ relay raddr 0.0.0.0 rport 0 ufrag Xy12",
       Make("3", Protocol::kUdp, 16777215, "198.51.100.9", 40000, CandidateType::kRelay, "0.0.0.0",
            0, TcpType::kNone, "Xy12")},
  };
  for (const auto& c : cases) {
    auto got = ice::ParseCandidate(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
    // Formatting and parsing again gives the same candidate.
    auto again = ice::ParseCandidate(ice::FormatCandidate(*got));
    ASSERT_TRUE(again.ok()) << ice::FormatCandidate(*got);
    // Compares candidates, not text: the inputs differ in prefix and letter case, so the formatted
    // line need not match the line that was read.
    EXPECT_EQ(*again, *got);
  }
}

TEST(CandidateText, RejectsMalformedAndFlagsMdns) {
  // Limits are crossed as well as syntax: component 0, a priority above 4294967295, a port above
  // 65535. Others leave a field incomplete, such as raddr without a value or a TCP candidate
  // without tcptype.
  const char* bad[] = {
      "",
      "candidate:1 1 udp 1 192.0.2.1 5000",
      "candidate:1 1 sctp 1 192.0.2.1 5000 typ host",
      "candidate:1 0 udp 1 192.0.2.1 5000 typ host",
      "candidate:1 1 udp 99999999999 192.0.2.1 5000 typ host",
      "candidate:1 1 udp 1 192.0.2.1 70000 typ host",
      "candidate:1 1 udp 1 192.0.2.1 5000 typ nat",
      "candidate:1 1 udp 1 192.0.2.1 5000 typ host raddr",
      "candidate:1 1 tcp 1 192.0.2.1 5000 typ host",
      "candidate:1 1 udp 1 192.0.2.1 5000 typ host rport x",
      "candidate:1 1 udp 1 bad/addr 5000 typ host",
  };
  for (const char* text : bad) {
    auto got = ice::ParseCandidate(text);
    EXPECT_FALSE(got.ok()) << text;
    // The mDNS error is kept apart from plain syntax errors, so that a caller can treat a ".local"
    // candidate differently from a malformed one.
    EXPECT_FALSE(got.error().Is(ice::MdnsCandidateError())) << text;
  }
  auto mdns = ice::ParseCandidate("candidate:1 1 udp 1 1f4712db-ea17-4bcf.local 5000 typ host");
  ASSERT_FALSE(mdns.ok());
  EXPECT_TRUE(mdns.error().Is(ice::MdnsCandidateError()));
}

// A field from the wire must never carry what could break a line of SDP, a log or the status
// output: each field below holds one character (or length) its grammar does not allow.
TEST(CandidateText, RejectsFieldsOutsideTheirGrammar) {
  // Ends after a complete raddr and rport pair, so an extension can be appended directly. The
  // accepted case at the end of the test uses the same base, which shows that the rejections come
  // from what was appended.
  const std::string base = "candidate:1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.2 rport 9";
  struct Case {
    const char* field;
    // A std::string and not a char pointer, because one case holds a NUL byte and would be cut
    // short there.
    std::string text;
  };
  // Lengths are tested one step outside the limit: 33 characters for a foundation, and 3 and 257
  // for a ufrag, whose accepted range is 4 to 256.
  const Case cases[] = {
      {"foundation with '-'", "candidate:a-b 1 udp 1 192.0.2.1 5000 typ host"},
      {"foundation of 33 chars",
       "candidate:" + std::string(33, 'a') + " 1 udp 1 192.0.2.1 5 typ host"},
      {"address with CR", "candidate:1 1 udp 1 192.0.2.1\r 5000 typ host"},
      {"address with a non-ASCII byte", "candidate:1 1 udp 1 h\xC3\xA9st 5000 typ host"},
      {"raddr with LF", "candidate:1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.2\n rport 9"},
      {"ufrag with CR", base + " ufrag abcd\rX"},
      {"ufrag with non-ASCII", base + " ufrag ra\x9E\x8B"},
      {"ufrag with '-'", base + " ufrag ab-cd"},
      {"ufrag of 3 chars", base + " ufrag abc"},
      {"ufrag of 257 chars", base + " ufrag " + std::string(257, 'u')},
      {"extension name with a tab", base + " net\twork-id 1"},
      {"extension value with DEL", base + " network-id 1\x7F"},
      {"extension value with NUL", base + " network-id " + std::string("1\0", 2)},
      {"a CR between fields", base + " \r generation 1"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ice::ParseCandidate(c.text).ok()) << c.field;
  }
  // Found by the fuzzer: a srflx candidate whose ufrag holds two non-ASCII bytes and a run of
  // carriage returns parsed, and its formatted form did not parse back the same.
  const std::string found =
      "cac 1 UDP 1694 214889503.0.113.7 61000 typ srflx raddr 10.0.0e3. ufrag ra\x9E\x8B" +
      std::string(40, '\r') + "i\r\rd" + std::string(10, '\r') + "  \r\r 1";
  EXPECT_FALSE(ice::ParseCandidate(found).ok());
  // The longest legal ufrag still passes, and a trailing CR LF (a whole SDP line) is no field.
  auto ok = ice::ParseCandidate(base + " ufrag " + std::string(256, 'u') + "\r\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The ufrag must come back without the line ending that followed it.
  EXPECT_EQ(ok->ufrag, std::string(256, 'u'));
}

TEST(CandidateText, PriorityFormula) {
  // The type preference is shifted left by 24 bits, the local preference by 8, and 256 minus the
  // component is added: 126 * 16777216 + 65535 * 256 + 255 = 2130706431. With a type preference of
  // 0 only the lower part remains, 16777215.
  EXPECT_EQ(ice::ComputePriority(126, 65535, 1), 2130706431u);
  EXPECT_EQ(ice::ComputePriority(0, 65535, 1), 16777215u);
  // Only the order is fixed here, not the numbers: UDP host ahead of TCP host, and
  // server-reflexive ahead of relay.
  EXPECT_GT(ice::TypePreference(CandidateType::kHost, Protocol::kUdp),
            ice::TypePreference(CandidateType::kHost, Protocol::kTcp));
  EXPECT_GT(ice::TypePreference(CandidateType::kServerReflexive, Protocol::kUdp),
            ice::TypePreference(CandidateType::kRelay, Protocol::kUdp));
}

TEST(IceUrls, ParsesSchemesPortsAndTransports) {
  using ice::IceUrl;
  struct Case {
    const char* text;
    IceUrl::Scheme scheme;
    const char* host;
    uint16_t port;
    IceUrl::Transport transport;
  };
  // Without a port the scheme decides, 3478 for stun and turn and 5349 for turns. A turns URL
  // gives kTls even when it says transport=tcp, and an IPv6 host loses its brackets.
  const Case cases[] = {
      {"stun:stun.example.org", IceUrl::Scheme::kStun, "stun.example.org", 3478,
       IceUrl::Transport::kUdp},
      {"turn:198.51.100.1:3479?transport=tcp", IceUrl::Scheme::kTurn, "198.51.100.1", 3479,
       IceUrl::Transport::kTcp},
      {"turn:[2001:db8::1]?transport=udp", IceUrl::Scheme::kTurn, "2001:db8::1", 3478,
       IceUrl::Transport::kUdp},
      {"turns:turn.example.org", IceUrl::Scheme::kTurns, "turn.example.org", 5349,
       IceUrl::Transport::kTls},
      {"turns:turn.example.org:443?transport=tcp", IceUrl::Scheme::kTurns, "turn.example.org", 443,
       IceUrl::Transport::kTls},
  };
  for (const auto& c : cases) {
    auto u = ice::ParseIceUrl(c.text);
    ASSERT_TRUE(u.ok()) << c.text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->transport, c.transport) << c.text;
  }
  // Some of these are well formed but ask for a combination that is not accepted, such as turns
  // over UDP or a transport on a stun URL. The rest hold characters that do not belong in a host,
  // including line breaks, a zone id and a percent escape.
  for (const char* bad :
       {"http://x", "turn:", "turn:host:0", "turn:host:99999", "turns:h?transport=udp",
        "stun:h?transport=tcp", "turn:a:b:c", "turn:user@host", "turn:host\r\nX:3478",
        "stun:h\xC3\xA9:3478", "turn:ho st", "turn:[2001:db8::1\n]", "turn:[fe80::1%eth0]",
        "turn:a/b", "stun:h%41"}) {
    EXPECT_FALSE(ice::ParseIceUrl(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tavrin::rtc
