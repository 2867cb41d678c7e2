// The program's room client (the seam filled with the real room client) against the local room
// server: a room is left once, through Disconnect only, and dropping it neither leaves nor tears
// it down (the program ends without waiting for that).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/room_seam.h"
#include "tests/support/room_server.h"

namespace tavrin::bridge {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kRoom[] = "seam";

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class RoomClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::RoomServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
    RoomClientSettings settings;
    settings.ice_interfaces = {"lo"};
    client_ = NewRoomClient(settings);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  std::shared_ptr<Room> Connect(const std::string& identity) {
    auto token = server_->Token(identity, kRoom);
    EXPECT_TRUE(token.ok());
    if (!token.ok()) return nullptr;
    RoomEvents events;
    events.on_disconnected = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      disconnected_ = true;
    };
    auto room = client_->Connect(server_->signal_url(), Secret(*token), std::move(events));
    EXPECT_TRUE(room.ok()) << room.error().message();
    return room.ok() ? *room : nullptr;
  }
  bool Disconnected() {
    std::lock_guard<std::mutex> lock(mu_);
    return disconnected_;
  }
  int Leaves(const std::string& identity) {
    auto r = server_->Control("GET", "/requests");
    int n = 0;
    if (!r.ok()) return -1;
    for (const auto& e : Json::parse(r->body)) {
      if (e.value("identity", "") == identity && e["request"].contains("leave")) ++n;
    }
    return n;
  }
  bool InRoom(const std::string& identity) {
    auto r = server_->Control("GET", "/rooms");
    if (!r.ok()) return false;
    for (const auto& rm : Json::parse(r->body)) {
      for (const auto& p : rm.value("participants", Json::array())) {
        if (p.value("identity", "") == identity) return true;
      }
    }
    return false;
  }

  std::unique_ptr<testing::RoomServer> server_;
  std::unique_ptr<RoomClient> client_;
  std::mutex mu_;
  bool disconnected_ = false;
};

// As after a failed start (no track published): the program drops the room and ends.
TEST_F(RoomClientTest, ADroppedRoomNeitherLeavesNorEnds) {
  auto room = Connect("alice");
  ASSERT_NE(room, nullptr);
  room.reset();
  // Still in the room, still reading: the server's own leave reaches the room's callback.
  auto left =
      server_->Control("POST", std::string("/participant/leave?room=") + kRoom + "&identity=alice",
                       R"({"reason":"ROOM_CLOSED"})");
  ASSERT_TRUE(left.ok() && left->status == 204) << (left.ok() ? left->body : "no answer");
  EXPECT_TRUE(WaitFor([&] { return Disconnected(); }));
  client_.reset();  // waits for the room's teardown, the end of the signalling connection
  EXPECT_EQ(Leaves("alice"), 0);
}

TEST_F(RoomClientTest, DisconnectSendsTheOneLeave) {
  auto room = Connect("alice");
  ASSERT_NE(room, nullptr);
  room->Disconnect();
  room->Disconnect();
  room.reset();
  client_.reset();
  EXPECT_TRUE(WaitFor([&] { return !InRoom("alice"); }));
  EXPECT_EQ(Leaves("alice"), 1);
  EXPECT_FALSE(Disconnected());  // a local leave reports nothing
}

}  // namespace
}  // namespace tavrin::bridge
