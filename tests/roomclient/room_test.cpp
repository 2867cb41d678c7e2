// The room against the local room server: joining fills the room and its registry, participants
// come and go, a remote track is subscribed, data reaches the callbacks with the sender's identity,
// a dropped signalling connection is resumed with a sync state, a server leave ends the room, and a
// local disconnect sends its leave before it returns.
#include "roomclient/room.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/room_server.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool IsLoopback(const std::string& a) {
  return a.rfind("127.", 0) == 0 || a == "::1";
}

void LoopbackOnly(rtc::Settings& s) {
  s.include_loopback = true;
  s.ice_tcp = false;
  s.interface_filter = [](const std::string&, const std::string& address) {
    return IsLoopback(address);
  };
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the application's callbacks saw, in order.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  bool Has(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  // The recorded events that begin with `prefix`, in order.
  std::vector<std::string> With(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A callback record that records every room-level event and the participant events under test.
RoomCallback Recording(const std::shared_ptr<Events>& ev) {
  RoomCallback cb;
  cb.OnDisconnected = [ev] { ev->Add("disconnected"); };
  cb.OnDisconnectedWithReason = [ev](const DisconnectionReason& r) { ev->Add("reason:" + r); };
  cb.OnParticipantConnected = [ev](std::shared_ptr<RemoteParticipant> p) {
    ev->Add("connected:" + p->Identity());
  };
  cb.OnParticipantDisconnected = [ev](std::shared_ptr<RemoteParticipant> p) {
    ev->Add("left:" + p->Identity());
  };
  cb.OnReconnecting = [ev] { ev->Add("reconnecting"); };
  cb.OnReconnected = [ev] { ev->Add("reconnected"); };
  cb.ParticipantCallback.OnTrackSubscribed = [ev](std::shared_ptr<RemoteTrack>,
                                                  std::shared_ptr<RemoteTrackPublication> pub,
                                                  std::shared_ptr<RemoteParticipant> p) {
    ev->Add("subscribed:" + p->Identity() + ":" + pub->SID());
  };
  cb.ParticipantCallback.OnDataReceived = [ev](const std::vector<uint8_t>& payload,
                                               const DataReceiveParams& params) {
    ev->Add("data:" + params.SenderIdentity + ":" + (params.Sender ? "known" : "unknown") + ":" +
            params.Topic + ":" + std::string(payload.begin(), payload.end()));
  };
  cb.ParticipantCallback.OnDataPacket = [ev](std::shared_ptr<const DataPacket>,
                                             const DataReceiveParams& params) {
    ev->Add("packet:" + params.SenderIdentity);
  };
  return cb;
}

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::RoomServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }
  void TearDown() override {
    for (auto& r : rooms_) r->Disconnect();
    rooms_.clear();
    server_.reset();
  }

  RoomOptions Options() {
    RoomOptions o;
    o.Engine.AdjustStackSettings = LoopbackOnly;
    o.Logger = std::make_shared<log::DiscardLogger>();
    return o;
  }

  // Joins `identity` with auto-subscription off; events go to `ev`.
  std::shared_ptr<Room> Join(const std::string& identity, const std::shared_ptr<Events>& ev) {
    auto token = server_->Token(identity, room_);
    EXPECT_TRUE(token.ok());
    if (!token.ok()) return nullptr;
    RoomCallback cb = Recording(ev);
    auto room = ConnectToRoomWithToken(server_->signal_url(), Secret(*token), &cb,
                                       {WithAutoSubscribe(false)}, Options());
    EXPECT_TRUE(room.ok()) << room.error().message();
    if (!room.ok()) return nullptr;
    rooms_.push_back(*room);
    return *room;
  }

  Error Post(const std::string& path, const std::string& identity,
             const json& body = json::object()) {
    auto r =
        server_->Control("POST", path + "?room=" + room_ + "&identity=" + identity, body.dump());
    if (!r.ok()) return r.error();
    if (r->status != 204) return Error(std::to_string(r->status) + " " + r->body);
    return Error();
  }

  int CountRequests(const std::string& identity, const std::string& key) {
    auto r = server_->Control("GET", "/requests");
    if (!r.ok()) return -1;
    int n = 0;
    for (const auto& e : json::parse(r->body)) {
      if (e["identity"] == identity && e["request"].contains(key)) ++n;
    }
    return n;
  }

  json Requests(const std::string& identity, const std::string& key) {
    json out = json::array();
    auto r = server_->Control("GET", "/requests");
    if (!r.ok()) return out;
    for (const auto& e : json::parse(r->body)) {
      if (e["identity"] == identity && e["request"].contains(key)) out.push_back(e["request"][key]);
    }
    return out;
  }

  std::unique_ptr<testing::RoomServer> server_;
  std::vector<std::shared_ptr<Room>> rooms_;
  const std::string room_ = "room1";
};

TEST_F(RoomTest, JoinFillsTheRoomAndPresentParticipantsThenOthersComeAndGo) {
  auto aliceEv = std::make_shared<Events>();
  auto alice = Join("alice", aliceEv);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->ConnectionStateValue(), kConnectionStateConnected);
  EXPECT_FALSE(alice->SID().empty());
  EXPECT_EQ(alice->Name(), room_);
  EXPECT_EQ(alice->LocalParticipant->Identity(), "alice");
  EXPECT_FALSE(alice->LocalParticipant->SID().empty());
  EXPECT_TRUE(alice->GetRemoteParticipants().empty());

  // Bob finds alice at his join, silently; alice hears of bob.
  auto bobEv = std::make_shared<Events>();
  auto bob = Join("bob", bobEv);
  ASSERT_NE(bob, nullptr);
  auto present = bob->GetParticipantByIdentity("alice");
  ASSERT_NE(present, nullptr);
  EXPECT_EQ(present->SID(), alice->LocalParticipant->SID());
  EXPECT_EQ(bob->GetParticipantBySID(present->SID()), present);
  EXPECT_EQ(bob->SID(), alice->SID());
  EXPECT_TRUE(bobEv->With("connected:").empty());
  ASSERT_TRUE(WaitFor([&] { return aliceEv->Has("connected:bob"); }));
  auto remoteBob = alice->GetParticipantByIdentity("bob");
  ASSERT_NE(remoteBob, nullptr);
  EXPECT_EQ(alice->GetParticipantBySID(bob->LocalParticipant->SID()), remoteBob);

  // Bob leaves: alice forgets him after having heard of him.
  bob->Disconnect();
  EXPECT_EQ(bob->ConnectionStateValue(), kConnectionStateDisconnected);
  EXPECT_TRUE(bobEv->With("disconnected").empty());  // a local leave fires nothing
  ASSERT_TRUE(WaitFor([&] { return aliceEv->Has("left:bob"); }));
  EXPECT_EQ(aliceEv->With("connected:").size(), 1u);
  EXPECT_EQ(aliceEv->With("left:").size(), 1u);
  const auto all = aliceEv->All();
  EXPECT_LT(std::find(all.begin(), all.end(), "connected:bob"),
            std::find(all.begin(), all.end(), "left:bob"));
  EXPECT_EQ(alice->GetParticipantByIdentity("bob"), nullptr);
  EXPECT_EQ(alice->GetParticipantBySID(bob->LocalParticipant->SID()), nullptr);
}

TEST_F(RoomTest, RemoteTrackWaitsForItsParticipantThenIsSubscribed) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  // The room server's own track (stream "ST_server", track "TR_server") belongs to nobody the
  // room knows yet: it is kept until a participant with that SID lists the track.
  ASSERT_FALSE(Post("/participant/media", "alice", {{"packets", 500}}));
  std::this_thread::sleep_for(500ms);  // lets the track arrive first; either order must work
  EXPECT_TRUE(ev->With("subscribed:").empty());
  const json update = {
      {"update",
       {{"participants",
         {{{"sid", "ST_server"},
           {"identity", "server"},
           {"state", "ACTIVE"},
           {"tracks",
            {{{"sid", "TR_server"}, {"type", "AUDIO"}, {"mimeType", "audio/opus"}}}}}}}}}};
  ASSERT_FALSE(Post("/participant/send", "alice", {{"response", update}}));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("subscribed:server:TR_server"); }))
      << ::testing::PrintToString(ev->All());
  EXPECT_EQ(ev->With("subscribed:").size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return ev->Has("connected:server"); }));
  auto owner = alice->GetParticipantBySID("ST_server");
  ASSERT_NE(owner, nullptr);
  auto pub = owner->getRemotePublication("TR_server");
  ASSERT_NE(pub, nullptr);
  EXPECT_NE(pub->Track().Remote(), nullptr);
}

TEST_F(RoomTest, DataReachesTheCallbacksWithTheSendersIdentity) {
  auto aliceEv = std::make_shared<Events>();
  auto alice = Join("alice", aliceEv);
  ASSERT_NE(alice, nullptr);
  auto bob = Join("bob", std::make_shared<Events>());
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(WaitFor([&] { return alice->GetParticipantByIdentity("bob") != nullptr; }));

  struct Case {
    const char* name;
    json packet;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"from a participant in the room, with a topic",
       {{"participantIdentity", "bob"}, {"user", {{"payload", "aGk="}, {"topic", "t"}}}},
       {"data:bob:known:t:hi", "packet:bob"}},
      {"from an identity the room does not know",
       {{"participantIdentity", "zed"}, {"user", {{"payload", "aGk="}}}},
       {"data:zed:unknown::hi", "packet:zed"}},
      {"from the local identity: dropped",
       {{"participantIdentity", "alice"}, {"user", {{"payload", "aGk="}}}},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = "mark" + std::to_string(n++);
    const size_t before = aliceEv->All().size();
    ASSERT_FALSE(Post("/participant/data", "alice", {{"packet", c.packet}}));
    // A marker packet after each case shows that everything before it was handled (one reliable
    // channel keeps the order).
    ASSERT_FALSE(Post("/participant/data", "alice",
                      {{"packet", {{"participantIdentity", mark}, {"user", {{"payload", ""}}}}}}));
    ASSERT_TRUE(WaitFor([&] { return aliceEv->Has("packet:" + mark); }));
    const auto all = aliceEv->All();
    std::vector<std::string> got;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].find(mark) == std::string::npos) got.push_back(all[i]);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(RoomTest, DroppedSignallingIsResumedWithASyncState) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  ASSERT_FALSE(Post("/participant/drop", "alice"));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("reconnected"); }));
  EXPECT_EQ(ev->All(), (std::vector<std::string>{"reconnecting", "reconnected"}));
  EXPECT_EQ(alice->ConnectionStateValue(), kConnectionStateConnected);
  ASSERT_TRUE(WaitFor([&] { return CountRequests("alice", "syncState") == 1; }));
  const auto sync = Requests("alice", "syncState")[0];
  // Auto-subscription off and nothing subscribed: no tracks, and "subscribe" set.
  EXPECT_TRUE(sync["answer"].contains("sdp")) << sync.dump();
  EXPECT_EQ(sync["subscription"].value("subscribe", false), true) << sync.dump();
  EXPECT_FALSE(sync["subscription"].contains("trackSids") &&
               !sync["subscription"]["trackSids"].empty())
      << sync.dump();
  EXPECT_EQ(sync["answer"].value("type", ""), "answer") << sync.dump();
  // Only channels that have an ID are listed, each with its side.
  if (sync.contains("dataChannels")) {
    for (const auto& dc : sync["dataChannels"]) {
      const auto label = dc.value("label", "");
      EXPECT_TRUE(label == "_reliable" || label == "_lossy") << sync.dump();
    }
  }
}

TEST_F(RoomTest, ServerLeaveEndsTheRoomWithItsReason) {
  struct Case {
    const char* reason;
    const char* text;
  };
  const Case cases[] = {
      {"DUPLICATE_IDENTITY", "duplicate identity"},
      {"ROOM_CLOSED", "room closed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto ev = std::make_shared<Events>();
    const std::string identity = "leaver" + std::to_string(n++);
    auto room = Join(identity, ev);
    ASSERT_NE(room, nullptr);
    ASSERT_FALSE(Post("/participant/leave", identity, {{"reason", c.reason}}));
    ASSERT_TRUE(WaitFor([&] { return ev->All().size() >= 2; }));
    EXPECT_EQ(ev->All(),
              (std::vector<std::string>{"disconnected", std::string("reason:") + c.text}));
    ASSERT_TRUE(
        WaitFor([&] { return room->ConnectionStateValue() == kConnectionStateDisconnected; }));
  }
}

TEST_F(RoomTest, DisconnectWithReasonSendsTheLeaveBeforeItReturns) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  alice->DisconnectWithReason(pb::DisconnectReason::CLIENT_INITIATED);
  EXPECT_EQ(alice->ConnectionStateValue(), kConnectionStateDisconnected);
  // The server records a request when it reads it; the write happened before the return.
  ASSERT_TRUE(WaitFor([&] { return CountRequests("alice", "leave") == 1; }));
  EXPECT_EQ(Requests("alice", "leave")[0].value("reason", ""), "CLIENT_INITIATED");
  // A second disconnect finds no connection and does no harm; no callback fires.
  alice->Disconnect();
  EXPECT_EQ(CountRequests("alice", "leave"), 1);
  EXPECT_TRUE(ev->All().empty());
}

TEST(RoomUnit, UnpackStreamID) {
  struct Case {
    const char* stream;
    const char* participant;
    const char* track;
  };
  const Case cases[] = {
      {"PA_x|TR_y", "PA_x", "TR_y"},
      {"PA_x|TR_y|z", "PA_x", "TR_y|z"},  // only the first bar splits
      {"ST_server", "ST_server", ""},
      {"", "", ""},
      {"|TR_y", "", "TR_y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const auto [participant, track] = Room::unpackStreamID(c.stream);
    EXPECT_EQ(participant, c.participant);
    EXPECT_EQ(track, c.track);
  }
}

TEST(RoomUnit, SidIsSetOnceAndCleanUpKeepsIt) {
  RoomOptions o;
  o.Logger = std::make_shared<log::DiscardLogger>();
  auto room = NewRoom(nullptr, o);
  EXPECT_EQ(room->ConnectionStateValue(), kConnectionStateDisconnected);
  room->setSid("", false);  // neither set nor forced
  EXPECT_EQ(room->WaitSID(0ms), "");
  room->setSid("RM_a", false);
  room->setSid("RM_b", false);
  room->setSid("", true);
  EXPECT_EQ(room->SID(), "RM_a");
  // Leaving a room that never joined: the leave cannot be sent, the clean-up runs, twice.
  room->Disconnect();
  room->Disconnect();
  EXPECT_EQ(room->SID(), "RM_a");
  EXPECT_EQ(room->ConnectionStateValue(), kConnectionStateDisconnected);
}

}  // namespace
}  // namespace tavrin::roomclient
