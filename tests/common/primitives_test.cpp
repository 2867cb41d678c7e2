// The shared primitives of common/: byte order, ASCII case and trimming, the thread owner, the
// one-shot signal, the callback holder and the manual monotonic clock.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/callback.h"
#include "common/monotonic_clock.h"
#include "common/one_shot.h"
#include "common/owned_thread.h"
#include "common/strings.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// ---- byte order ----

TEST(ByteOrderTest, BigEndianRoundTripsAtTheEdges) {
  // Values with the top bit set catch a read that shifts a promoted int into its sign bit.
  for (const uint64_t v :
       {uint64_t{0}, uint64_t{1}, uint64_t{0x7F}, uint64_t{0x80}, uint64_t{0xFF}, uint64_t{0x7FFF},
        uint64_t{0x8000}, uint64_t{0xFFFF}, uint64_t{0x800000}, uint64_t{0xFFFFFF},
        uint64_t{0x80000000}, uint64_t{0xFFFFFFFF}, uint64_t{0x8000000000000000}, ~uint64_t{0}}) {
    SCOPED_TRACE(v);
    std::array<uint8_t, 9> b{};
    b.fill(0xEE);
    PutBe16(b.data(), static_cast<uint16_t>(v));
    EXPECT_EQ(GetBe16(b.data()), static_cast<uint16_t>(v));
    EXPECT_EQ(b[2], 0xEE);  // nothing written past the field
    PutBe24(b.data(), static_cast<uint32_t>(v & 0xFFFFFF));
    EXPECT_EQ(GetBe24(b.data()), v & 0xFFFFFF);
    EXPECT_EQ(b[3], 0xEE);
    PutBe32(b.data(), static_cast<uint32_t>(v));
    EXPECT_EQ(GetBe32(b.data()), static_cast<uint32_t>(v));
    EXPECT_EQ(b[4], 0xEE);
    PutBe64(b.data(), v);
    EXPECT_EQ(GetBe64(b.data()), v);
    EXPECT_EQ(b[8], 0xEE);

    std::vector<uint8_t> out;
    AppendBe16(out, static_cast<uint16_t>(v));
    AppendBe32(out, static_cast<uint32_t>(v));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(GetBe16(out.data()), static_cast<uint16_t>(v));
    EXPECT_EQ(GetBe32(out.data() + 2), static_cast<uint32_t>(v));

    out.clear();
    AppendLe16(out, static_cast<uint16_t>(v));
    AppendLe32(out, static_cast<uint32_t>(v));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(GetLe16(out.data()), static_cast<uint16_t>(v));
    EXPECT_EQ(GetLe32(out.data() + 2), static_cast<uint32_t>(v));
  }
}

TEST(ByteOrderTest, LayoutOfEachForm) {
  const std::array<uint8_t, 8> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(GetBe16(bytes.data()), 0x0102);
  EXPECT_EQ(GetBe24(bytes.data()), 0x010203u);
  EXPECT_EQ(GetBe32(bytes.data()), 0x01020304u);
  EXPECT_EQ(GetBe64(bytes.data()), 0x0102030405060708u);
  EXPECT_EQ(GetLe16(bytes.data()), 0x0201);
  EXPECT_EQ(GetLe32(bytes.data()), 0x04030201u);

  std::array<uint8_t, 8> b{};
  PutBe64(b.data(), 0x0102030405060708u);
  EXPECT_EQ(b, bytes);
  std::vector<uint8_t> out;
  AppendBe32(out, 0x01020304u);
  AppendLe32(out, 0x01020304u);
  AppendBe16(out, 0x0102);
  AppendLe16(out, 0x0102);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 4, 3, 2, 1, 1, 2, 2, 1}));
}

// ---- ASCII case and trimming ----

TEST(StringsTest, CaseRulesAreAsciiOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"audio/OPUS", "AUDIO/opus", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"@[\\]^_", "`{|}~\x7f", false},  // a bit-flip lower-casing would take these as equal
      {"\xC4", "\xE4", false},          // Latin-1 letters are not ASCII letters
      {"Z", "z", true},
      {"A", "a", true},
      {"1", "!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(ToLowerAscii(c.a) == ToLowerAscii(c.b), c.equal);
    EXPECT_EQ(ToUpperAscii(c.a) == ToUpperAscii(c.b), c.equal);
  }
  EXPECT_EQ(ToLowerAscii("Hello, World @[`{"), "hello, world @[`{");
  EXPECT_EQ(ToUpperAscii("Hello, World @[`{"), "HELLO, WORLD @[`{");

  EXPECT_TRUE(StartsWithIgnoreCase("Candidate:1 1 udp", "candidate:"));
  EXPECT_FALSE(StartsWithIgnoreCase("cand", "candidate:"));
  EXPECT_TRUE(EndsWithIgnoreCase("host.LOCAL", ".local"));
  EXPECT_FALSE(EndsWithIgnoreCase("local", ".local"));
  EXPECT_TRUE(EndsWithIgnoreCase(".local", ".local"));
}

TEST(StringsTest, TrimRules) {
  struct Case {
    std::string in, blanks, whitespace;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {" a b ", "a b", "a b"},
      {"\r\n x \v\f", "\r\n x \v\f", "x"},
      {"\tx\r\n", "x\r\n", "x"},
      {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimBlanks(c.in), c.blanks);
    EXPECT_EQ(TrimWhitespace(c.in), c.whitespace);
  }
}

TEST(OwnedThreadTest, ReleaseJoinsTheThread) {
  int value = 0;  // plain on purpose: only a join makes the read below safe
  {
    OwnedThread t([&] {
      std::this_thread::sleep_for(20ms);
      value = 1;
    });
    EXPECT_TRUE(t.Holds());
    EXPECT_FALSE(t.IsCurrent());
  }
  EXPECT_EQ(value, 1);

  OwnedThread t([&] {
    std::this_thread::sleep_for(20ms);
    value = 2;
  });
  t.JoinOrDetach();
  EXPECT_FALSE(t.Holds());
  EXPECT_EQ(value, 2);
  t.JoinOrDetach();  // nothing held any more
}

TEST(OwnedThreadTest, DestroyedOnItsOwnThreadDetaches) {
  // The last reference to the owner goes on the thread it owns: a join there would throw (and,
  // from the destructor, end the process).
  auto owner = std::make_shared<OwnedThread>();
  std::weak_ptr<OwnedThread> weak = owner;
  std::promise<void> go;
  std::promise<bool> was_current;
  std::promise<void> released;
  *owner =
      OwnedThread([self = owner, started = go.get_future(), &was_current, &released]() mutable {
        started.wait();
        was_current.set_value(self->IsCurrent());
        self.reset();  // the destructor runs here
        released.set_value();
      });
  owner.reset();
  go.set_value();
  EXPECT_TRUE(was_current.get_future().get());
  released.get_future().wait();
  EXPECT_TRUE(weak.expired());
}

TEST(OwnedThreadTest, MoveAssignmentReleasesTheThreadHeldBefore) {
  int first = 0;
  OwnedThread t([&] {
    std::this_thread::sleep_for(20ms);
    first = 1;
  });
  std::atomic<bool> second{false};
  t = OwnedThread([&] { second = true; });
  EXPECT_EQ(first, 1);
  t.JoinOrDetach();
  EXPECT_TRUE(second);
}

// ---- one-shot signal ----

TEST(OneShotTest, FiresOnceForEveryWaiter) {
  OneShot s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitUntil(std::chrono::steady_clock::now()));
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      s.Wait();
      ++woken;
    });
  }
  s.Fire();
  s.Fire();  // idempotent
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::now() - 1h));
}

TEST(OneShotTest, WaiterMayDestroyTheSignalAsSoonAsItReturns) {
  // Fire notifies under the lock, so the firing thread touches nothing of the signal once a
  // waiter can return (and free it).
  for (int i = 0; i < 50; ++i) {
    auto s = std::make_unique<OneShot>();
    OneShot* raw = s.get();
    std::thread t([raw] { raw->Fire(); });
    s->Wait();
    s.reset();
    t.join();
  }
}

// ---- callback holder ----

TEST(CallbackTest, CallsReportWhetherAFunctionRan) {
  Callback<void(int)> slot;
  EXPECT_TRUE(slot.empty());
  EXPECT_FALSE(slot(1));
  int got = 0;
  slot = [&](int v) { got = v; };
  EXPECT_TRUE(static_cast<bool>(slot));
  EXPECT_TRUE(slot(7));
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(slot.Call(8));
  EXPECT_EQ(got, 8);
  slot = nullptr;
  EXPECT_FALSE(slot(9));
  EXPECT_EQ(got, 8);

  Callback<int(int)> with_result;
  EXPECT_EQ(with_result(3), 0);  // none set: the default value
  with_result = [](int v) { return v * 2; };
  EXPECT_EQ(with_result(3), 6);
  EXPECT_EQ(with_result.Get()(4), 8);
}

TEST(CallbackTest, SetWaitsForCallsOnOtherThreads) {
  Callback<void()> slot;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> old_running{false};
  slot.Set([&, r = release.get_future().share()] {
    old_running = true;
    entered.set_value();
    r.wait();
    old_running = false;
  });
  std::thread caller([&] { slot(); });
  entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  slot.Set([] {});
  EXPECT_FALSE(old_running);  // Set returned only after the old function had
  caller.join();
  releaser.join();
}

TEST(CallbackTest, ReplacingOneselfFromTheCallbackDoesNotWait) {
  Callback<void()> slot;
  int calls = 0;
  slot.Set([&] {
    ++calls;
    slot.Set([&] { calls += 10; });  // would wait for itself if its own call counted
  });
  EXPECT_TRUE(slot());
  EXPECT_TRUE(slot());
  EXPECT_EQ(calls, 11);
}

TEST(CallbackTest, TheCallbackMayDestroyItsHolder) {
  auto holder = std::make_unique<Callback<void()>>();
  *holder = [&] { holder.reset(); };
  EXPECT_TRUE((*holder)());
  EXPECT_EQ(holder, nullptr);
}

// ---- manual monotonic clock ----

TEST(ManualMonotonicClockTest, MovesOnlyWhenAdvanced) {
  ManualMonotonicClock clock;
  const MonotonicClock& c = clock;
  const auto start = c.Now();
  EXPECT_EQ(c.Now(), start);
  clock.Advance(1500us);
  clock.Advance(2s);
  EXPECT_EQ(c.Now() - start, 2001500us);
}

}  // namespace
}  // namespace tavrin
