// Background work of the room client that throws: the exception is logged and ends that piece
// of work, never the process, and the owner goes on (later tasks run, Stop joins).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "roomclient/base/task_group.h"
#include "roomclient/engine/pc_transport.h"
#include "roomclient/track/local_track.h"
#include "tests/roomclient/support.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;
using roomtest::WaitFor;

struct Thrower {
  const char* name;
  std::function<void()> fn;
};

const Thrower kThrowers[] = {
    {"a standard exception", [] { throw std::runtime_error("broken"); }},
    {"anything else", [] { throw 42; }},
};

TEST(BackgroundWork, AThrowingTaskOfAGroupEndsAloneAndTheGroupGoesOn) {
  for (const auto& t : kThrowers) {
    SCOPED_TRACE(t.name);
    TaskGroup group;
    ASSERT_TRUE(group.Run(t.fn));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(group.Run([&] { ran = true; }));
    EXPECT_TRUE(WaitFor([&] { return ran.load() && group.Running() == 0; }));
    group.Stop();
  }
}

// A local track's tasks: a group joined with JoinAll (not stopped), which takes tasks again.
TEST(BackgroundWork, AThrowingTrackTaskEndsAloneAndTheRunnerGoesOn) {
  for (const auto& t : kThrowers) {
    SCOPED_TRACE(t.name);
    TaskGroup runner("local track");
    ASSERT_TRUE(runner.Run(t.fn));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(runner.Run([&] { ran = true; }));
    runner.JoinAll();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(runner.Running(), 0u);
    std::atomic<bool> ran_again{false};
    ASSERT_TRUE(runner.Run([&] { ran_again = true; }));
    runner.JoinAll();
    EXPECT_TRUE(ran_again.load());
  }
}

TEST(BackgroundWork, AThrowingNegotiationLeavesTheDebouncerRunning) {
  for (const auto& t : kThrowers) {
    SCOPED_TRACE(t.name);
    auto d = std::make_shared<Debouncer>(1ms);
    d->Call(t.fn);
    EXPECT_TRUE(WaitFor([&] { return !d->Pending(); }));
    std::atomic<bool> ran{false};
    d->Call([&] { ran = true; });
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
    d->Stop();
  }
}

}  // namespace
}  // namespace tavrin::roomclient
