// The program end to end when the media server goes away for good: ten failed reconnection
// attempts (61.2 s of pauses), then the loss, while the parent keeps being served.
#include <gtest/gtest.h>

#include "tests/bridge/e2e_support.h"

namespace tavrin::bridge::e2e {
namespace {

TEST(ProgramGiveUp, ReportsTheLossAfterTenAttemptsAndKeepsServingTheParent) {
  auto server = testing::RoomServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto token = (*server)->Token("alice", "e2e");
  ASSERT_TRUE(token.ok());
  Publisher publisher({"--url", (*server)->signal_url(), "--addr", "127.0.0.1:0"}, *token);
  const std::string address = publisher.ReadyAddress();
  ASSERT_FALSE(address.empty());
  ASSERT_FALSE(publisher.WaitLine("STATE CONNECTED").empty());
  Parent parent(address);
  ASSERT_TRUE(parent.connected());
  parent.StartPaced();

  (*server)->Stop();
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_FALSE(publisher.WaitLine("STATE RECONNECTING", false, 1, 30s).empty());
  ASSERT_FALSE(publisher.WaitLine("STATE DISCONNECTED", false, 1, 180s).empty());
  // Ten attempts, with pauses of n² × 300 ms after attempts 0 to 8: at least 61.2 s.
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 61s);
  EXPECT_EQ(publisher.WaitLine("STATE CONNECTED", false, 2, 0ms), "");

  // Still pumping: the parent's frames keep being taken until it closes.
  const uint32_t at_loss = parent.audio_sent();
  ASSERT_TRUE(Eventually([&] { return parent.audio_sent() >= at_loss + 25; }));
  EXPECT_TRUE(publisher.Running());
  parent.StopPaced();
  parent.Close();
  EXPECT_EQ(publisher.Wait(30s), 0);
  const auto lines = publisher.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "LOG parent socket closed; disconnecting");
}

}  // namespace
}  // namespace tavrin::bridge::e2e
