// Closing while traffic flows and callbacks run: nothing may crash, leak or run after its object
// is gone. Built for ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rtc/sctp/sctp_transport.h"
#include "tests/dtls/support/memory_pipe.h"
#include "tests/sctp/sctp_test_support.h"

namespace tavrin::rtc {
namespace {

using testing::MemoryEnd;
using testing::SctpPair;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct RaceCase {
  const char* name;
  bool close_channels_first;  // channel close races with sends, then the transports close
  bool close_from_callback;   // the receiving transport closes itself from a message callback
};

void PrintTo(const RaceCase& c, std::ostream* os) {
  *os << c.name;
}

class SctpRaceTest : public ::testing::TestWithParam<RaceCase> {};

// Closing both ends while both send: the peer's ABORT arrives while its own sends are in flight.
TEST_P(SctpRaceTest, CloseRacingWithTrafficIsSafe) {
  const RaceCase& c = GetParam();
  auto [pa, pb] = MemoryEnd::Pair();
  auto pair = std::make_unique<SctpPair>();
  pair->Connect(pa, pb);
  pair->Start();
  ASSERT_TRUE(pair->WaitConnected());
  auto a = pair->Create(pair->a_, "race");
  ASSERT_TRUE(a);
  ASSERT_TRUE(pair->WaitFor([&] { return pair->b_.announced.size() == 1; }));
  std::shared_ptr<DataChannel> b;
  {
    std::lock_guard lock(pair->mutex());
    b = pair->b_.channels["race"].channel;
  }
  std::atomic<int> received{0};
  std::weak_ptr<SctpTransport> b_transport = pair->b_.sctp;
  b->SetOnMessage([&, b_transport](std::span<const uint8_t>, bool) {
    if (++received == 20 && c.close_from_callback) {
      if (auto t = b_transport.lock()) t->Close();
    }
  });

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (auto ch : {a, b}) {
    senders.emplace_back([ch, &stop] {
      const std::string payload(3000, 'r');
      while (!stop) {
        Error err = ch->Send(Bytes(payload));
        if (err && !err.Is(DataChannel::ErrBufferFull())) break;  // closed
        std::this_thread::yield();
      }
    });
  }
  ASSERT_TRUE(pair->WaitFor([&] { return received.load() >= 20; }));
  if (c.close_channels_first) {
    a->Close();
    b->Close();
  }
  pair->a_.sctp->Close();
  pair->b_.sctp->Close();
  stop = true;
  for (auto& t : senders) t.join();

  EXPECT_EQ(a->ready_state(), DataChannelState::kClosed);
  EXPECT_EQ(b->ready_state(), DataChannelState::kClosed);
  EXPECT_TRUE(a->SendText("late").Is(DataChannel::ErrNotOpen()));
  {
    std::lock_guard lock(pair->mutex());
    EXPECT_EQ(pair->a_.channels["race"].closes, 1);
  }
  // Let go of everything while the lower pipes still run.
  pair.reset();
  a.reset();
  b.reset();
  pa->Close();
  pb->Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, SctpRaceTest,
                         ::testing::Values(RaceCase{"TransportClose", false, false},
                                           RaceCase{"ChannelThenTransportClose", true, false},
                                           RaceCase{"CloseFromOwnCallback", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Transports that are dropped without Close() clean up after themselves, and many come and go
// without leaking the shared SCTP stack.
TEST(SctpLifetimeTest, ManyAssociationsComeAndGo) {
  for (int round = 0; round < 5; ++round) {
    auto [pa, pb] = MemoryEnd::Pair();
    {
      SctpPair pair;
      pair.Connect(pa, pb);
      pair.Start();
      ASSERT_TRUE(pair.WaitConnected());
      auto ch = pair.Create(pair.a_, "x");
      ASSERT_TRUE(ch);
      ASSERT_FALSE(ch->SendText("hi"));
      if (round % 2 == 0) {
        // No Close(): once its worker lets go, the destructor closes the association. The
        // recorders stay alive until then, since callbacks may run until that moment.
        pair.a_.sctp.reset();
        // The association reports its end last; after that no callback of it runs.
        ASSERT_TRUE(pair.WaitFor([&] {
          const auto& st = pair.a_.states;
          return pair.a_.channels["x"].closes == 1 &&
                 std::find(st.begin(), st.end(), SctpState::kClosed) != st.end();
        }));
        EXPECT_EQ(ch->ready_state(), DataChannelState::kClosed);
      }
    }
    pa->Close();
    pb->Close();
  }
}

}  // namespace
}  // namespace tavrin::rtc
