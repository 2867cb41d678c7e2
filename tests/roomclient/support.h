// Shared helpers of the room client's tests: loopback-only stack settings, a bounded wait, and a
// fixture that runs the local room server and talks to its control interface.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "roomclient/engine/rtc_engine.h"
#include "roomclient/room/room_engine.h"
#include "rtc/pc/peer_connection.h"
#include "tests/pc/pc_test_support.h"
#include "tests/support/room_server.h"

namespace tavrin::roomclient::roomtest {

// Restricts candidate gathering to loopback UDP host candidates (the stack settings hook of the
// engine and the transports).
inline void LoopbackOnly(rtc::Settings& s) {
  const rtc::Settings loopback = rtc::testing::LoopbackSettings();
  s.include_loopback = loopback.include_loopback;
  s.ice_tcp = loopback.ice_tcp;
  s.interface_filter = loopback.interface_filter;
}

// Polls `pred` until it holds or `limit` has passed; the limit only bounds a hanging test.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Closes the engine and drops `engine` once it holds the last reference, so that the engine's
// destructor, which joins the engine's threads, runs on this thread. (Dropped on the engine's own
// close task, the destructor would finish in the background while the test moves on or the
// process ends.)
inline void CloseAndRelease(std::shared_ptr<RTCEngine>& engine) {
  if (!engine) return;
  engine->Close();
  engine->WaitClosed();
  EXPECT_TRUE(WaitFor([&] { return engine.use_count() == 1; })) << "the engine is still held";
  engine.reset();
}

// The same for the room's view of its engine: it is dropped once nothing else holds it or the
// participant's view of the engine, so that the engine goes with it on this thread. (WaitClosed
// returns once the close task has ended and let go of the engine.)
inline void CloseAndRelease(std::shared_ptr<RoomEngine>& engine) {
  if (!engine) return;
  engine->Close();
  engine->WaitClosed();
  EXPECT_TRUE(WaitFor([&] {
    // The participant's view: held by the room's view and by this copy only.
    return engine.use_count() == 1 && engine->ParticipantEngine().use_count() <= 2;
  })) << "the engine is still held";
  engine.reset();
}

// Runs the local room server for each test, with helpers for its control interface. Fixtures
// that close sessions in TearDown call RoomServerTest::TearDown afterwards.
class RoomServerTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    auto s = tavrin::testing::RoomServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }
  void TearDown() override { server_.reset(); }

  // Join response settings for later joins (PUT /join).
  void SetJoin(const json& options) {
    auto r = server_->Control("PUT", "/join", options.dump());
    ASSERT_TRUE(r.ok() && r->status == 204) << (r.ok() ? r->body : r.error().message());
  }

  // A join token for `identity` in the test's room.
  Result<std::string> Token(const std::string& identity) { return server_->Token(identity, room_); }

  // A POST to a /participant/... action of `identity`; an error unless the server answers 204.
  Error Post(const std::string& path, const std::string& identity,
             const json& body = json::object()) {
    auto r =
        server_->Control("POST", path + "?room=" + room_ + "&identity=" + identity, body.dump());
    if (!r.ok()) return r.error();
    if (r->status != 204) return Error(std::to_string(r->status) + " " + r->body);
    return Error();
  }

  // The signalling requests of `identity` whose variant is `key` ("offer", "leave", ...), in the
  // protobuf JSON form, in the order the server read them.
  json Requests(const std::string& identity, const std::string& key) {
    json out = json::array();
    auto r = server_->Control("GET", "/requests");
    if (!r.ok()) return out;
    for (const auto& e : json::parse(r->body)) {
      if (e["identity"] == identity && e["request"].contains(key)) out.push_back(e["request"][key]);
    }
    return out;
  }
  int CountRequests(const std::string& identity, const std::string& key) {
    return static_cast<int>(Requests(identity, key).size());
  }

  // What the server recorded of received media and data (GET /records).
  json Records() {
    auto r = server_->Control("GET", "/records");
    return r.ok() ? json::parse(r->body) : json::object();
  }

  std::unique_ptr<tavrin::testing::RoomServer> server_;
  const std::string room_ = "room1";
};

}  // namespace tavrin::roomclient::roomtest
