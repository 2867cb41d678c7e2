// The shared primitives of common/: the thread owner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/owned_thread.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace tavrin
