/*
 * Runs SCTP data channels end to end between the two endpoints of an SctpPair, over an in-memory
 * packet pipe in the fixture tests and over DTLS on UDP sockets in the last one. A typical test
 * brings the association up, creates a channel on a_, waits until b_ has announced it, sends, and
 * then compares what each side logged under the channel's label. The logs change while the
 * transports run, so tests read them inside WaitFor predicates or while holding the pair's mutex.
 * An Error is true when something failed, so ASSERT_FALSE around a send means that it was
 * accepted. Drop rules on the pipes stand for packet loss and for a dead link.
 */
#include "rtc/sctp/sctp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtc/dtls/dtls_transport.h"
#include "rtc/sctp/usrsctp_context.h"
#include "tests/dtls/support/memory_pipe.h"
#include "tests/dtls/support/udp_transport.h"
#include "tests/sctp/sctp_test_support.h"

namespace tavrin::rtc {
namespace {

using testing::ChannelLog;
using testing::MemoryEnd;
using testing::Pattern;
using testing::SctpPair;

// Leaves max_packet_life_time unset: a channel may have one of the two limits, and setting both is
// refused (see RejectsInvalidChannelSettings).
DataChannelInit Unordered(uint16_t max_retransmits) {
  DataChannelInit init;
  init.ordered = false;
  init.max_retransmits = max_retransmits;
  return init;
}

// The id is optional so that a test can also ask for a negotiated channel without one, which
// CreateDataChannel must refuse.
DataChannelInit Negotiated(std::optional<uint16_t> id) {
  DataChannelInit init;
  init.negotiated = true;
  init.id = id;
  return init;
}

// The view does not own its bytes. A temporary may be passed, as in Send(Bytes(std::string(1001,
// 'x'))), because it lives until the whole call expression has ended; storing the span of a
// temporary would leave it dangling.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Gives each test a new pipe pair. Tests that need a channel before the association exists skip
// Connect here and call pair_.Connect and pair_.Start themselves.
class SctpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(pipe_a_, pipe_b_) = MemoryEnd::Pair(); }

  // ca configures side a_ and cb side b_. Returns once both steps, wiring and starting, have led
  // to a connected pair, so channels created afterwards can open at once.
  void Connect(SctpConfig ca = {}, SctpConfig cb = {}) {
    pair_.Connect(pipe_a_, pipe_b_, ca, cb);
    pair_.Start();
    ASSERT_TRUE(pair_.WaitConnected());
  }

  void TearDown() override {
    // The transports are closed before the pipes they send through, so nothing above still uses a
    // pipe when it goes.
    pair_.Close();
    pipe_a_->Close();
    pipe_b_->Close();
  }

  // Waits until `label` on `peer` has received `n` messages.
  bool WaitMessages(testing::PeerLog& peer, const std::string& label, size_t n) {
    return pair_.WaitFor([&] {
      // find rather than operator[], so that waiting for a label does not add an empty log for it.
      // The count is a minimum: a test that must rule out surplus messages compares the exact size
      // itself.
      auto it = peer.channels.find(label);
      return it != peer.channels.end() && it->second.messages.size() >= n;
    });
  }

  // A drop rule on pipe_a_ loses what a_ sends and leaves the other direction alone; to cut both,
  // set a rule on each pipe.
  std::shared_ptr<MemoryEnd> pipe_a_, pipe_b_;
  SctpPair pair_;
};

TEST_F(SctpTransportTest, ChannelsOpenedByEitherSideAreAnnouncedWithIdsOfTheOpenersParity) {
  Connect();
  auto from_a = pair_.Create(pair_.a_, "from-a");
  auto from_b = pair_.Create(pair_.b_, "from-b", Unordered(3));
  DataChannelInit timed;
  timed.max_packet_life_time = 150;
  timed.protocol = "chat";
  ASSERT_TRUE(pair_.Create(pair_.a_, "timed", timed));
  ASSERT_TRUE(from_a && from_b);
  // With even ids on one side and odd ids on the other, both can open channels at the same moment
  // and never pick the same stream.
  EXPECT_EQ(from_a->id() % 2, 0);  // DTLS client: even
  EXPECT_EQ(from_b->id() % 2, 1);  // DTLS server: odd
  // A side is told only of channels the other one opened: b_ hears of "from-a" and "timed", a_ of
  // "from-b" alone.
  ASSERT_TRUE(pair_.WaitFor(
      [&] { return pair_.b_.announced.size() == 2 && pair_.a_.announced.size() == 1; }));

  std::lock_guard lock(pair_.mutex());
  EXPECT_EQ(pair_.b_.announced[0], "from-a");
  const auto& remote_timed = pair_.b_.channels["timed"].channel;
  // The accepting end must rebuild the opener's settings from the announcement: the lifetime limit
  // is present, and the retransmit limit is absent rather than zero, which would mean something
  // else.
  EXPECT_TRUE(remote_timed->init().ordered);
  EXPECT_EQ(remote_timed->init().max_packet_life_time, std::optional<uint16_t>(150));
  EXPECT_FALSE(remote_timed->init().max_retransmits);
  EXPECT_EQ(remote_timed->init().protocol, "chat");
  EXPECT_EQ(pair_.a_.announced[0], "from-b");
  const auto& remote_b = pair_.a_.channels["from-b"].channel;
  EXPECT_EQ(remote_b->id(), from_b->id());
  EXPECT_FALSE(remote_b->init().ordered);
  EXPECT_EQ(remote_b->init().max_retransmits, std::optional<uint16_t>(3));
  EXPECT_EQ(remote_b->ready_state(), DataChannelState::kOpen);
  EXPECT_EQ(pair_.a_.channels["from-a"].opens, 1);
}

TEST_F(SctpTransportTest, ChannelMadeBeforeTheAssociationOpensWhenItComesUp) {
  // Wires the pair without starting it, so the channel below is created while there is no
  // association yet.
  pair_.Connect(pipe_a_, pipe_b_);
  auto early = pair_.Create(pair_.a_, "early");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->ready_state(), DataChannelState::kConnecting);
  // A send before the channel opens is refused, not kept for later. The check at the end relies on
  // this: the first message to arrive is "hello", not "too soon".
  EXPECT_TRUE(early->SendText("too soon").Is(DataChannel::ErrNotOpen()));
  pair_.Start();
  ASSERT_TRUE(pair_.WaitConnected());
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.a_.channels["early"].opens == 1; }));
  ASSERT_FALSE(early->SendText("hello"));
  ASSERT_TRUE(WaitMessages(pair_.b_, "early", 1));
  std::lock_guard lock(pair_.mutex());
  EXPECT_EQ(pair_.b_.channels["early"].messages[0].data, "hello");
}

TEST_F(SctpTransportTest, NegotiatedChannelsOpenWithoutAnnouncement) {
  Connect();
  // Both ends use the same id, 7, because nothing is sent to tell the peer which stream the
  // channel has.
  DataChannelInit init = Negotiated(7);
  auto a = pair_.Create(pair_.a_, "neg", init);
  auto b = pair_.Create(pair_.b_, "neg", init);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(pair_.WaitFor(
      [&] { return pair_.a_.channels["neg"].opens == 1 && pair_.b_.channels["neg"].opens == 1; }));
  // One side sends text and the other binary, so the checks below also show that the kind of a
  // message travels with it in both directions.
  ASSERT_FALSE(a->SendText("ping"));
  ASSERT_FALSE(b->Send(Bytes("pong")));
  ASSERT_TRUE(WaitMessages(pair_.b_, "neg", 1));
  ASSERT_TRUE(WaitMessages(pair_.a_, "neg", 1));
  std::lock_guard lock(pair_.mutex());
  EXPECT_TRUE(pair_.a_.announced.empty());
  EXPECT_TRUE(pair_.b_.announced.empty());
  EXPECT_EQ(pair_.b_.channels["neg"].messages[0].data, "ping");
  EXPECT_TRUE(pair_.b_.channels["neg"].messages[0].is_string);
  EXPECT_EQ(pair_.a_.channels["neg"].messages[0].data, "pong");
  EXPECT_FALSE(pair_.a_.channels["neg"].messages[0].is_string);
}

TEST_F(SctpTransportTest, RejectsInvalidChannelSettings) {
  Connect();
  // Both limits at once, retransmits and lifetime, contradict each other and are refused.
  DataChannelInit both = Unordered(1);
  both.max_packet_life_time = 5;
  EXPECT_FALSE(pair_.a_.sctp->CreateDataChannel("x", both).ok());
  EXPECT_FALSE(pair_.a_.sctp->CreateDataChannel("x", Negotiated(std::nullopt)).ok());
  // 65535 fits the uint16_t but is not a usable stream id.
  EXPECT_FALSE(pair_.a_.sctp->CreateDataChannel("x", Negotiated(65535)).ok());
  // The returned handle is dropped at once, yet id 4 must stay taken, so the next request for it
  // fails although its label differs.
  ASSERT_TRUE(pair_.a_.sctp->CreateDataChannel("x", Negotiated(4)).ok());
  EXPECT_FALSE(pair_.a_.sctp->CreateDataChannel("y", Negotiated(4)).ok());
}

// Every size in both directions, as string and as binary, on one ordered reliable channel.
TEST_F(SctpTransportTest, MessagesOfEverySizeArriveInOrderAndIntact) {
  SctpConfig config;
  // Equal to the largest size below, so the biggest message sits exactly on the limit and must
  // still pass.
  config.remote_max_message_size = 262144;
  Connect(config, config);
  auto a = pair_.Create(pair_.a_, "sizes");
  ASSERT_TRUE(a);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 1; }));
  // The peer's handle is copied out under the lock, and the sends below then run without holding
  // it.
  std::shared_ptr<DataChannel> b;
  {
    std::lock_guard lock(pair_.mutex());
    b = pair_.b_.channels["sizes"].channel;
  }
  // 0 is a case of its own: SCTP cannot carry an empty user message, so an empty string or buffer
  // needs a special form on the wire and must come out empty again.
  const std::vector<size_t> sizes = {0, 1, 1200, 65535, 262144};
  std::vector<testing::Message> expected;
  for (size_t size : sizes) {
    for (bool is_string : {true, false}) {
      // The running index, 0 to 9, goes into the pattern, so each message is built from different
      // arguments: the 1200-byte pair, for example, gets 4 for the string and 5 for the binary
      // one.
      expected.push_back({Pattern(size, static_cast<char>(expected.size())), is_string});
    }
  }
  // First a sends to b_, then b sends the same list back over the same channel. The lock taken
  // further down ends with each round, so it is not held during the sends of the next one.
  for (auto [sender, receiver] : {std::pair{a, &pair_.b_}, std::pair{b, &pair_.a_}}) {
    for (const auto& m : expected) {
      Error err = m.is_string ? sender->SendText(m.data) : sender->Send(Bytes(m.data));
      ASSERT_FALSE(err) << err.message();
    }
    ASSERT_TRUE(WaitMessages(*receiver, "sizes", expected.size()));
    std::lock_guard lock(pair_.mutex());
    const auto& got = receiver->channels["sizes"].messages;
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got[i].data.size(), expected[i].data.size()) << i;
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to 262144 bytes; the
      // sizes are reported by the check before it.
      EXPECT_TRUE(got[i].data == expected[i].data) << i;
      EXPECT_EQ(got[i].is_string, expected[i].is_string) << i;
    }
  }
}

TEST_F(SctpTransportTest, HonoursTheRemoteMaximumMessageSize) {
  SctpConfig ca;
  // The limit is what a_ believes its peer accepts, so it is enforced on a_'s sends before
  // anything leaves.
  ca.remote_max_message_size = 1000;
  Connect(ca, {});
  auto ch = pair_.Create(pair_.a_, "limited");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.a_.channels["limited"].opens == 1; }));
  Error err = ch->Send(Bytes(std::string(1001, 'x')));
  EXPECT_TRUE(err.Is(DataChannel::ErrMessageTooLarge()));
  // The error text has to name the limit that was exceeded.
  EXPECT_NE(err.message().find("1000"), std::string::npos) << err.message();
  EXPECT_FALSE(ch->Send(Bytes(std::string(1000, 'x'))));
  pair_.a_.sctp->SetRemoteMaxMessageSize(0);  // no limit
  // The new limit applies to a channel that is already open: 5000 bytes would have been refused
  // one line earlier.
  EXPECT_FALSE(ch->Send(Bytes(std::string(5000, 'x'))));
  // Two messages, of 1000 and 5000 bytes; the refused one of 1001 never counts.
  ASSERT_TRUE(WaitMessages(pair_.b_, "limited", 2));
}

// Loses about one packet in eight once the association is up.
void MakeLossy(MemoryEnd& end, uint32_t seed) {
  // The generator and its mutex are shared with the rule, which outlives this call. The lock keeps
  // the generator intact if packets are sent from several threads. A fixed seed repeats the
  // sequence of draws, though which packet meets which draw still depends on timing.
  auto rng = std::make_shared<std::mt19937>(seed);
  auto mu = std::make_shared<std::mutex>();
  end.SetDropRule([rng, mu](uint64_t, std::span<const uint8_t>) {
    std::lock_guard lock(*mu);
    return (*rng)() % 8 == 0;
  });
}

TEST_F(SctpTransportTest, OverALossyPathReliableDeliversAllAndPartialReliableDeliversIntactSubset) {
  Connect();
  auto reliable = pair_.Create(pair_.a_, "reliable");
  // Unordered with a single retransmission: a message whose two transmissions are both lost may be
  // given up.
  auto lossy = pair_.Create(pair_.a_, "lossy", Unordered(1));
  ASSERT_TRUE(reliable && lossy);
  // Loss starts only after both announcements have arrived, so it affects the messages and not the
  // setup.
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 2; }));
  MakeLossy(*pipe_a_, 1);
  MakeLossy(*pipe_b_, 2);
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    // The number before the colon lets the receiver rebuild the expected body: message 5 is "5:"
    // followed by Pattern(205, 5). Lengths differ from one message to the next, so a mix-up shows
    // as well.
    const std::string body = std::to_string(i) + ":" + Pattern(200 + i, static_cast<char>(i));
    ASSERT_FALSE(reliable->SendText(body));
    ASSERT_FALSE(lossy->SendText(body));
  }
  ASSERT_TRUE(WaitMessages(pair_.b_, "reliable", kCount));
  // Whatever of the partially reliable channel has arrived by now must be intact and unique.
  std::lock_guard lock(pair_.mutex());
  const auto& got = pair_.b_.channels["reliable"].messages;
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].data, std::to_string(i) + ":" + Pattern(200 + i, static_cast<char>(i)));
  }
  // No count is checked for this channel, since missing messages are allowed; a repeated or
  // damaged one is not.
  std::set<int> seen;
  for (const auto& m : pair_.b_.channels["lossy"].messages) {
    const int i = std::stoi(m.data.substr(0, m.data.find(':')));
    EXPECT_TRUE(seen.insert(i).second) << "duplicate " << i;
    EXPECT_EQ(m.data, std::to_string(i) + ":" + Pattern(200 + i, static_cast<char>(i)));
  }
}

// The library's timers keep running while an association is quiet: after more than a second
// without traffic, a message whose only transmission is lost still arrives by retransmission.
TEST_F(SctpTransportTest, RetransmitsAfterTheAssociationWasQuiet) {
  Connect();
  auto channel = pair_.Create(pair_.a_, "quiet");
  ASSERT_TRUE(channel);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 1; }));
  // Sleeps 300 ms longer than kLinger, so the send below starts from an idle association. The drop
  // rule is set only afterwards, so that it does not hit a packet from the setup.
  std::this_thread::sleep_for(UsrsctpContext::kLinger + std::chrono::milliseconds(300));
  auto dropped = std::make_shared<std::atomic<int>>(0);
  pipe_a_->SetDropRule([dropped](uint64_t, std::span<const uint8_t>) {
    int none = 0;
    // The exchange succeeds, and so drops the packet, only while the counter is 0. It sets the
    // counter to 1, and every later packet gets false and passes.
    return dropped->compare_exchange_strong(none, 1);  // only the first packet
  });
  ASSERT_FALSE(channel->SendText("after a quiet second"));
  ASSERT_TRUE(WaitMessages(pair_.b_, "quiet", 1));
  // Proves that a packet really was lost; without this the test could pass with no retransmission
  // at all.
  EXPECT_EQ(dropped->load(), 1);
  std::lock_guard lock(pair_.mutex());
  EXPECT_EQ(pair_.b_.channels["quiet"].messages.at(0).data, "after a quiet second");
}

// Who calls Close: a_, which opened the channel, or b_, which accepted it. The name becomes the
// suffix of the test's name.
struct CloseCase {
  const char* name;
  bool closer_is_opener;
};

class SctpCloseTest : public SctpTransportTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SctpCloseTest, ClosingFromEitherSideClosesBothEndsAndFreesTheId) {
  Connect();
  auto mine = pair_.Create(pair_.a_, "c");
  ASSERT_TRUE(mine);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 1; }));
  std::shared_ptr<DataChannel> theirs;
  {
    std::lock_guard lock(pair_.mutex());
    theirs = pair_.b_.channels["c"].channel;
  }
  // Sent right before the close, and checked further down to have arrived: closing must not throw
  // away what was already accepted.
  ASSERT_FALSE(mine->SendText("before close"));
  auto closer = GetParam().closer_is_opener ? mine : theirs;
  closer->Close();
  // Only "no longer open" can be asserted here, since the peer may or may not have done its part
  // of the close by now.
  EXPECT_NE(closer->ready_state(), DataChannelState::kOpen);
  closer->Close();  // idempotent
  // Exactly one close event on each side, although Close was called twice.
  ASSERT_TRUE(pair_.WaitFor(
      [&] { return pair_.a_.channels["c"].closes == 1 && pair_.b_.channels["c"].closes == 1; }));
  EXPECT_EQ(mine->ready_state(), DataChannelState::kClosed);
  EXPECT_EQ(theirs->ready_state(), DataChannelState::kClosed);
  EXPECT_TRUE(mine->SendText("after close").Is(DataChannel::ErrNotOpen()));
  {
    std::lock_guard lock(pair_.mutex());
    ASSERT_FALSE(pair_.b_.channels["c"].messages.empty());
    EXPECT_EQ(pair_.b_.channels["c"].messages[0].data, "before close");
  }
  // Both directions are reset, so the stream can carry a new channel.
  auto again = pair_.a_.sctp->CreateDataChannel("again", Negotiated(mine->id()));
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// The last argument names the instances by role, so a failure reads ".../Opener" or ".../Acceptor"
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Closers, SctpCloseTest,
                         ::testing::Values(CloseCase{"Opener", true}, CloseCase{"Acceptor", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SctpTransportTest, BufferedAmountDrainsAndReportsLow) {
  Connect();
  auto ch = pair_.Create(pair_.a_, "bulk");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.a_.channels["bulk"].opens == 1; }));
  ch->SetBufferedAmountLowThreshold(1024);
  const std::string chunk = Pattern(60000, 'q');
  // 40 chunks of 60000 bytes are 2,400,000 bytes, more than the library's 1 MiB send buffer takes,
  // so part of them must wait in the channel and buffered_amount stays above the threshold for the
  // next check.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(ch->Send(Bytes(chunk)));
  EXPECT_GT(ch->buffered_amount(), 1024u);
  // At least one event, not exactly one: the amount may cross the threshold more than once while
  // chunks are still being queued.
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.a_.channels["bulk"].low_events >= 1; }));
  ASSERT_TRUE(WaitMessages(pair_.b_, "bulk", 40));
  EXPECT_EQ(ch->buffered_amount(), 0u);
}

TEST_F(SctpTransportTest, ClosingTheTransportClosesItsChannels) {
  Connect();
  auto ch = pair_.Create(pair_.a_, "x");
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 1; }));
  pair_.a_.sctp->Close();
  // The second call must do nothing, which the single close event below confirms.
  pair_.a_.sctp->Close();
  // Checked without waiting: when Close returns, the channel and the transport are already in
  // their final state.
  EXPECT_EQ(ch->ready_state(), DataChannelState::kClosed);
  EXPECT_EQ(pair_.a_.sctp->state(), SctpState::kClosed);
  EXPECT_TRUE(ch->SendText("x").Is(DataChannel::ErrNotOpen()));
  std::lock_guard lock(pair_.mutex());
  EXPECT_EQ(pair_.a_.channels["x"].closes, 1);
  EXPECT_FALSE(pair_.a_.sctp->CreateDataChannel("y").ok());
}

// Drops every packet a side sends while `down` is set: a link that is out.
std::shared_ptr<std::atomic<bool>> AddOutage(MemoryEnd& end) {
  // Shared between the rule and the caller, so the rule stays valid even if the caller drops the
  // flag after setting it. It starts false: the link works until a test takes it down.
  auto down = std::make_shared<std::atomic<bool>>(false);
  end.SetDropRule([down](uint64_t, std::span<const uint8_t>) { return down->load(); });
  return down;
}

std::string Numbered(int i, size_t size) {
  // The prefix counts towards size: Numbered(12, 8192) is "12:" plus 8189 bytes of pattern. size
  // must be no less than the prefix, or the subtraction wraps around. The char argument repeats
  // after 256 values, so the leading number is what tells messages apart.
  std::string s = std::to_string(i) + ":";
  return s + Pattern(size - s.size(), static_cast<char>(i));
}

// Waits (bounded) until `pred` holds, checking it every millisecond.
bool Poll(const std::function<bool()>& pred) {
  // For conditions on a channel itself rather than on the logs, as the pair's mutex is not taken
  // here. The predicate runs at least once, and the deadline is looked at only after it has
  // failed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A producer faster than the link: SendWhenRoom holds it back at the high-water mark instead of
// refusing messages, our queue stays bounded, and once the link is back everything arrives.
TEST_F(SctpTransportTest, SendWhenRoomHoldsASenderBackAndLosesNothing) {
  SctpConfig config;
  config.send_high_water = 64 * 1024;
  config.max_buffered_amount = 256 * 1024;
  Connect(config);
  auto ch = pair_.Create(pair_.a_, "bulk");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 1; }));
  auto down = AddOutage(*pipe_a_);
  down->store(true);
  // Far more than the library's own send buffer (1 MiB) and our queue together.
  constexpr int kCount = 300;
  // 300 messages of 8 KiB are 2400 KiB, against 1024 KiB in the library and at most 256 KiB in our
  // queue, so the producer cannot finish while the link is out.
  constexpr size_t kSize = 8 * 1024;
  std::atomic<int> sent{0};
  // Written by the producer and read here only after the join, so it needs no lock; sent is read
  // while the producer runs and is therefore atomic.
  std::vector<Error> errors;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      if (Error err = ch->SendWhenRoom(Bytes(Numbered(i, kSize)))) {
        errors.push_back(err);
        return;
      }
      sent.fetch_add(1);
    }
  });
  size_t most = 0;
  // Samples the queue until it reaches the mark and keeps the highest value seen for the bound
  // below.
  const bool waiting = Poll([&] {
    most = std::max(most, ch->buffered_amount());
    return ch->buffered_amount() >= config.send_high_water;
  });
  EXPECT_TRUE(waiting);
  EXPECT_LT(sent.load(), kCount);  // held back: the link carries nothing
  // A message let in just below the mark may pass it by its own size: 64 KiB + 8 KiB = 72 KiB at
  // most.
  EXPECT_LE(most, config.send_high_water + kSize);
  // The link must come back before the join, since the producer waits for room that only a working
  // link can make.
  down->store(false);
  producer.join();
  EXPECT_TRUE(errors.empty()) << errors.front().message();
  ASSERT_TRUE(WaitMessages(pair_.b_, "bulk", kCount));
  std::lock_guard lock(pair_.mutex());
  const auto& got = pair_.b_.channels["bulk"].messages;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].data, Numbered(i, kSize)) << i;
}

// Closing the transport releases a sender that waits for room, and hands back what never
// reached the peer: the messages that never left this endpoint, in order, to be sent again
// elsewhere, and a count of those that were on the wire unacknowledged.
TEST_F(SctpTransportTest, CloseReleasesAWaitingSenderAndHandsBackWhatWasNotDelivered) {
  SctpConfig config;
  config.send_high_water = 64 * 1024;
  Connect(config);
  auto ch = pair_.Create(pair_.a_, "bulk");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 1; }));
  auto down = AddOutage(*pipe_a_);
  down->store(true);
  constexpr size_t kSize = 8 * 1024;
  std::atomic<int> sent{0};
  Error last;
  std::thread producer([&] {
    // 1000 messages are 8000 KiB, far more than the queues take during the outage, so the loop is
    // left through the error and not by running out.
    for (int i = 0; i < 1000; ++i) {
      if (Error err = ch->SendWhenRoom(Bytes(Numbered(i, kSize)))) {
        last = err;
        return;
      }
      sent.fetch_add(1);
    }
  });
  // Closed once our own queue is full and the library has taken more than it holds (the worker
  // that hands messages over may lag far behind the producer on a busy machine).
  ASSERT_TRUE(Poll([&] {
    // The second condition needs more than 128 KiB, so at least 17 accepted messages (136 KiB).
    // Our queue holds about 72 KiB of that, so the rest is already with the library.
    return ch->buffered_amount() >= config.send_high_water &&
           static_cast<size_t>(sent.load()) * kSize > 2 * config.send_high_water;
  }));
  pair_.a_.sctp->Close();
  producer.join();
  EXPECT_TRUE(last.Is(DataChannel::ErrNotOpen())) << last.message();
  const auto undelivered = ch->TakeUndelivered();
  // Final after the join. The message whose SendWhenRoom failed is in neither this count nor the
  // list handed back, which is why the sum below can be exact.
  const int total = sent.load();
  const int unsent = static_cast<int>(undelivered.unsent.size());
  // Nothing got through: every message is either handed back or counted.
  EXPECT_EQ(unsent + static_cast<int>(undelivered.unacknowledged), total);
  EXPECT_GT(undelivered.unacknowledged, 0u);  // the first ones were on the wire
  // More than our own queue held: the library reported back what it never sent.
  EXPECT_GT(static_cast<size_t>(unsent) * kSize, config.send_high_water + kSize);
  // The unsent ones are the newest, in order.
  for (int k = 0; k < unsent; ++k) {
    // With 40 accepted and 30 handed back, k = 0 is message 10: the ten oldest are the
    // unacknowledged ones.
    const int i = total - unsent + k;
    const auto& m = undelivered.unsent[k];
    ASSERT_EQ(std::string(m.data.begin(), m.data.end()), Numbered(i, kSize)) << i;
    EXPECT_FALSE(m.is_string);
  }
  EXPECT_TRUE(ch->TakeUndelivered().unsent.empty());  // handed over once
}

// WaitUntilAcknowledged returns only once the peer's association holds every message: after it,
// the peer delivers them all even if the link goes down for good.
TEST_F(SctpTransportTest, WaitUntilAcknowledgedMeansThePeerHasEverything) {
  Connect();
  auto ch = pair_.Create(pair_.a_, "reliable");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 1; }));
  MakeLossy(*pipe_a_, 3);
  MakeLossy(*pipe_b_, 4);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(ch->Send(Bytes(Numbered(i, 300))));
  ASSERT_FALSE(
      ch->WaitUntilAcknowledged(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // From here on nothing crosses in either direction, so whatever b_ still delivers must already
  // have been in its association when the wait returned.
  pipe_a_->SetDropRule([](uint64_t, std::span<const uint8_t>) { return true; });
  pipe_b_->SetDropRule([](uint64_t, std::span<const uint8_t>) { return true; });
  ASSERT_TRUE(WaitMessages(pair_.b_, "reliable", kCount));
  std::lock_guard lock(pair_.mutex());
  const auto& got = pair_.b_.channels["reliable"].messages;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].data, Numbered(i, 300)) << i;
}

TEST_F(SctpTransportTest, WaitUntilAcknowledgedEndsAtItsDeadlineOrWhenTheTransportCloses) {
  Connect();
  auto ch = pair_.Create(pair_.a_, "reliable");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 1; }));
  // Only the channel's announcement was sent: acknowledged soon.
  EXPECT_FALSE(
      ch->WaitUntilAcknowledged(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  // The flag is not kept: the link stays down for the rest of the test.
  AddOutage(*pipe_a_)->store(true);
  ASSERT_FALSE(ch->SendText("stuck"));
  // Running into the deadline gives its own error and leaves the channel open, so the same message
  // can be waited for again below.
  EXPECT_TRUE(
      ch->WaitUntilAcknowledged(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))
          .Is(DataChannel::ErrNotAcknowledged()));
  Error waited;
  std::thread waiter([&] {
    // The deadline is far away so that only Close can end this wait. The thread may not have
    // started waiting when Close runs; ErrNotOpen is expected in either order.
    waited = ch->WaitUntilAcknowledged(std::chrono::steady_clock::now() + std::chrono::minutes(5));
  });
  pair_.a_.sctp->Close();
  waiter.join();
  EXPECT_TRUE(waited.Is(DataChannel::ErrNotOpen())) << waited.message();
}

// A channel given messages to send first sends them ahead of everything else once it opens.
TEST_F(SctpTransportTest, MessagesQueuedBeforeOpenGoFirst) {
  DataChannelInit init;
  init.queued_before_open.emplace_back(std::vector<uint8_t>{'o', 'l', 'd'}, true);
  // An empty binary message after a text one: neither the kind nor an empty body may get lost in
  // the queue.
  init.queued_before_open.emplace_back(std::vector<uint8_t>{}, false);
  pair_.Connect(pipe_a_, pipe_b_);
  auto ch = pair_.Create(pair_.a_, "again", init);  // before the association is up
  ASSERT_TRUE(ch);
  // Sends from the open handler, the earliest moment at which a send is accepted, and still has to
  // come third.
  ch->SetOnOpen([ch] { (void)ch->SendText("new"); });
  pair_.Start();
  ASSERT_TRUE(pair_.WaitConnected());
  ASSERT_TRUE(WaitMessages(pair_.b_, "again", 3));
  std::lock_guard lock(pair_.mutex());
  const auto& got = pair_.b_.channels["again"].messages;
  EXPECT_EQ(got[0].data, "old");
  EXPECT_TRUE(got[0].is_string);
  EXPECT_EQ(got[1].data, "");
  EXPECT_FALSE(got[1].is_string);
  EXPECT_EQ(got[2].data, "new");
}

// A channel closed before its association ever came up hands its first messages back.
TEST_F(SctpTransportTest, MessagesQueuedBeforeOpenComeBackIfTheChannelNeverOpens) {
  DataChannelInit init;
  init.queued_before_open.emplace_back(std::vector<uint8_t>{'a'}, false);
  init.queued_before_open.emplace_back(std::vector<uint8_t>{'b'}, true);
  // pair_.Start is never called, so the channel stays unopened until Close.
  pair_.Connect(pipe_a_, pipe_b_);
  auto ch = pair_.Create(pair_.a_, "never", init);
  ASSERT_TRUE(ch);
  pair_.a_.sctp->Close();
  const auto back = ch->TakeUndelivered();
  ASSERT_EQ(back.unsent.size(), 2u);
  EXPECT_EQ(back.unsent[0].data, std::vector<uint8_t>{'a'});
  EXPECT_FALSE(back.unsent[0].is_string);
  EXPECT_EQ(back.unsent[1].data, std::vector<uint8_t>{'b'});
  EXPECT_TRUE(back.unsent[1].is_string);
  // Nothing was ever on the wire, so no message can be in doubt.
  EXPECT_EQ(back.unacknowledged, 0u);
}

// A handler that throws on the worker thread fails the association; the process goes on, and the
// other end is unaffected until it notices.
TEST_F(SctpTransportTest, AHandlerThatThrowsFailsTheAssociationInsteadOfTheProcess) {
  Connect();
  auto ch = pair_.Create(pair_.a_, "x");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(pair_.WaitFor([&] { return pair_.b_.announced.size() == 1; }));
  // Set on a_'s end, so it throws when b_'s "boom" arrives.
  ch->SetOnMessage(
      [](std::span<const uint8_t>, bool) { throw std::runtime_error("handler failed"); });
  std::shared_ptr<DataChannel> theirs;
  {
    std::lock_guard lock(pair_.mutex());
    theirs = pair_.b_.channels["x"].channel;
  }
  ASSERT_FALSE(theirs->SendText("boom"));
  ASSERT_TRUE(pair_.WaitFor([&] {
    // Searches the whole history of states, so the failure is found even if another state has
    // followed it.
    const auto& s = pair_.a_.states;
    return std::find(s.begin(), s.end(), SctpState::kFailed) != s.end() &&
           pair_.a_.channels["x"].closes == 1;
  }));
  EXPECT_EQ(ch->ready_state(), DataChannelState::kClosed);
  EXPECT_TRUE(ch->SendText("after").Is(DataChannel::ErrNotOpen()));
  pair_.a_.sctp->Close();  // still safe
}

// The whole data path: SCTP over DTLS over UDP sockets on 127.0.0.1.
TEST(SctpOverDtlsTest, LargeMessagesCrossARealSocketBothWays) {
  auto [ua, ub] = testing::UdpTransport::Pair();
  ASSERT_TRUE(ua && ub);
  auto ca = DtlsCertificate::Generate();
  auto cb = DtlsCertificate::Generate();
  ASSERT_TRUE(ca.ok() && cb.ok());
  DtlsConfig da;
  da.role = DtlsRole::kClient;
  da.certificate = *ca;
  // Each side is told the other's fingerprint, so both certificates have to exist before either
  // config is filled in.
  da.remote_fingerprint = (*cb)->fingerprint();
  // No SRTP profiles: this connection carries data only.
  da.srtp_profiles = {};
  // Copies a's config and replaces role, certificate and fingerprint; the empty profile list
  // carries over.
  DtlsConfig db = da;
  db.role = DtlsRole::kServer;
  db.certificate = *cb;
  db.remote_fingerprint = (*ca)->fingerprint();
  auto dtls_a = DtlsTransport::Create(ua, da);
  auto dtls_b = DtlsTransport::Create(ub, db);
  ASSERT_TRUE(dtls_a.ok() && dtls_b.ok());

  SctpPair pair;
  SctpConfig config;
  config.remote_max_message_size = 262144;
  pair.Connect(*dtls_a, *dtls_b, config, config);
  for (auto& [dtls, sctp] : {std::pair{*dtls_a, pair.a_.sctp}, std::pair{*dtls_b, pair.b_.sctp}}) {
    // The callback is set before the handshake starts, so the connected state cannot be missed. It
    // takes the place of pair.Start: SCTP packets travel inside DTLS, so each side may start only
    // once its own DTLS is up. The weak pointer keeps the DTLS transport from holding the SCTP
    // transport alive.
    dtls->SetStateCallback([sctp = std::weak_ptr<SctpTransport>(sctp)](DtlsState s) {
      if (s != DtlsState::kConnected) return;
      if (auto t = sctp.lock()) (void)t->Start();
    });
  }
  ASSERT_FALSE((*dtls_a)->Start());
  ASSERT_FALSE((*dtls_b)->Start());
  ASSERT_TRUE(pair.WaitConnected());
  auto ch = pair.Create(pair.a_, "_reliable");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(pair.WaitFor([&] { return pair.b_.announced.size() == 1; }));
  std::shared_ptr<DataChannel> back;
  {
    std::lock_guard lock(pair.mutex());
    back = pair.b_.channels["_reliable"].channel;
  }
  // As large as the configured limit, so each message has to be split over many datagrams.
  const std::string big = Pattern(262144, 'z');
  ASSERT_FALSE(ch->Send(Bytes(big)));
  ASSERT_FALSE(back->SendText(big));
  ASSERT_TRUE(pair.WaitFor([&] {
    return pair.b_.channels["_reliable"].messages.size() == 1 &&
           pair.a_.channels["_reliable"].messages.size() == 1;
  }));
  {
    std::lock_guard lock(pair.mutex());
    EXPECT_TRUE(pair.b_.channels["_reliable"].messages[0].data == big);
    EXPECT_TRUE(pair.a_.channels["_reliable"].messages[0].data == big);
    EXPECT_TRUE(pair.a_.channels["_reliable"].messages[0].is_string);
  }
  // Closed from the top down, SCTP, then DTLS, then the sockets, so each layer still has the one
  // below it while it shuts down.
  pair.Close();
  (*dtls_a)->Close();
  (*dtls_b)->Close();
  ua->Close();
  ub->Close();
}

}  // namespace
}  // namespace tavrin::rtc
