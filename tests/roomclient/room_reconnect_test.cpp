// The room's handling of the engine's reconnection events over a fake engine, with the events
// injected in the orders that matter: a resume or restart reported after the application has
// begun to leave, and a restart whose track the server does not confirm again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "roomclient/room/room.h"
#include "roomclient/track/local_track.h"
#include "tests/roomclient/track_published_slot.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;

using testing::TrackPublishedSlot;

// The server as the room and its local participant see it: every signal request is recorded
// (as "leave", "sync_state", "add_track", ...); add_track is confirmed while `confirm` is set.
class FakeServer {
 public:
  Error Send(const pb::SignalRequest& request) {
    std::shared_ptr<TrackPublishedSlot> slot;
    auto response = std::make_shared<pb::TrackPublishedResponse>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto* field = pb::SignalRequest::descriptor()->FindFieldByNumber(
          static_cast<int>(request.message_case()));
      requests_.push_back(field ? field->name() : "none");
      if (!request.has_add_track() || !confirm_) return Error();
      response->set_cid(request.add_track().cid());
      response->mutable_track()->set_sid("TR_" + std::to_string(++published_));
      auto it = listeners_.find(response->cid());
      if (it != listeners_.end()) slot = it->second;
    }
    if (slot) slot->Put(response);
    return Error();
  }
  std::shared_ptr<TrackPublishedWaiter> Listen(const std::string& cid) {
    auto slot = std::make_shared<TrackPublishedSlot>();
    std::lock_guard<std::mutex> lock(mu_);
    listeners_[cid] = slot;
    return slot;
  }
  void Unlisten(const std::string& cid) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.erase(cid);
  }
  void SetConfirm(bool confirm) {
    std::lock_guard<std::mutex> lock(mu_);
    confirm_ = confirm;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  bool confirm_ = true;
  int published_ = 0;
  std::vector<std::string> requests_;
  std::map<std::string, std::shared_ptr<TrackPublishedSlot>> listeners_;
};

class FakeParticipantEngine final : public LocalParticipantEngine {
 public:
  explicit FakeParticipantEngine(std::shared_ptr<FakeServer> server) : server_(std::move(server)) {}
  // A new publisher connection, as a full restart makes; the old one is closed.
  Error NewPublisher() {
    auto pc = rtc::PeerConnection::New({});
    if (!pc.ok()) return pc.error();
    std::shared_ptr<rtc::PeerConnection> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(pc_, *pc);
    }
    if (old) old->Close();
    return Error();
  }
  void ClosePublisher() {
    std::shared_ptr<rtc::PeerConnection> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(pc_, nullptr);
    }
    if (old) old->Close();
  }
  std::shared_ptr<rtc::PeerConnection> PublisherPeerConnection() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return pc_;
  }
  std::shared_ptr<rtc::PeerConnection> SubscriberPeerConnection() const override { return nullptr; }
  void NegotiatePublisher() override {}
  Error SendRequest(const pb::SignalRequest& request) override { return server_->Send(request); }
  std::shared_ptr<TrackPublishedWaiter> RegisterTrackPublishedListener(
      const std::string& cid) override {
    return server_->Listen(cid);
  }
  void UnregisterTrackPublishedListener(const std::string& cid) override { server_->Unlisten(cid); }
  Error EnsurePublisherConnected(bool) override { return Error(); }
  bool WaitForPublisherConnected(std::chrono::steady_clock::time_point) override {
    return PublisherPeerConnection() != nullptr;
  }
  Error SendData(pb::DataPacket::Kind, std::span<const uint8_t>) override { return Error(); }

 private:
  const std::shared_ptr<FakeServer> server_;
  mutable std::mutex mu_;
  std::shared_ptr<rtc::PeerConnection> pc_;
};

// An engine that joins at once and hands its event entries to the test.
class FakeRoomEngine final : public RoomEngine {
 public:
  explicit FakeRoomEngine(std::shared_ptr<FakeServer> server)
      : server_(server), participant_engine_(std::make_shared<FakeParticipantEngine>(server)) {}

  std::shared_ptr<LocalParticipantEngine> ParticipantEngine() const override {
    return participant_engine_;
  }
  void SetEvents(EngineEvents events) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_ = std::move(events);
  }
  EngineEvents Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  Result<Shared<pb::JoinResponse>> JoinContext(const net::ContextPtr&, const std::string&,
                                               const Secret&,
                                               const SignalClientConnectParams&) override {
    return Shared<pb::JoinResponse>(Join());
  }
  void Close() override {}
  void BeginLeave() override {}
  void WaitClosed() override {}
  Error SendRequest(const pb::SignalRequest& request) override { return server_->Send(request); }
  std::shared_ptr<SignalClient> Client() const override { return nullptr; }
  std::optional<SessionDescriptionInit> SubscriberAnswer() const override {
    return SessionDescriptionInit{SDPType::kAnswer, "v=0\r\n"};
  }
  std::vector<RoomDataChannelInfo> DataChannels() const override { return {}; }

  static std::shared_ptr<pb::JoinResponse> Join() {
    auto join = std::make_shared<pb::JoinResponse>();
    join->mutable_room()->set_sid("RM_room");
    join->mutable_participant()->set_sid("PA_self");
    join->mutable_participant()->set_identity("self");
    return join;
  }

 private:
  const std::shared_ptr<FakeServer> server_;

 public:
  const std::shared_ptr<FakeParticipantEngine> participant_engine_;

 private:
  std::mutex mu_;
  EngineEvents events_;
};

class RoomReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<FakeRoomEngine>(server_);
    ASSERT_FALSE(engine_->participant_engine_->NewPublisher());
    RoomCallback cb;
    cb.on_reconnecting = [this] { Add("reconnecting"); };
    cb.on_reconnected = [this] { Add("reconnected"); };
    cb.on_disconnected = [this] { Add("disconnected"); };
    RoomOptions options;
    options.logger = std::make_shared<log::DiscardLogger>();
    options.publish_timeout = 100ms;
    options.new_engine = [engine = engine_](const RoomEngineOptions&) { return engine; };
    room_ = NewRoom(&cb, std::move(options));
    ASSERT_FALSE(room_->JoinWithToken("ws://127.0.0.1:1", Secret("token")));
  }
  void TearDown() override {
    room_.reset();
    engine_->participant_engine_->ClosePublisher();
  }
  // What the engine does before it reports a restart: new peer connections, then OnRestarted.
  Error Restarted() {
    if (Error err = engine_->participant_engine_->NewPublisher()) return err;
    return engine_->Events().on_restarted(FakeRoomEngine::Join());
  }

  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Publishes an Opus track, confirmed by the fake server.
  void Publish() {
    auto track = NewLocalTrack({"audio/opus", 48000, 2, "", {}});
    ASSERT_TRUE(track.ok());
    auto pub = room_->LocalParticipant()->PublishTrack(*track);
    ASSERT_TRUE(pub.ok()) << pub.error().message();
  }
  // The requests the server saw after the first `n`.
  std::vector<std::string> RequestsAfter(size_t n) {
    auto all = server_->Requests();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(n, all.size())),
                                    all.end());
  }

  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<FakeRoomEngine> engine_;
  std::shared_ptr<Room> room_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(RoomReconnectTest, TheSidIsSetOnceAndTheLeaveKeepsIt) {
  EXPECT_EQ(room_->WaitSID(0ms), "RM_room");
  // A later room update is applied, but its SID does not replace the join's.
  auto update = std::make_shared<pb::Room>();
  update->set_sid("RM_other");
  update->set_metadata("after the join");
  engine_->Events().on_room_update(update);
  EXPECT_EQ(room_->Metadata(), "after the join");
  EXPECT_EQ(room_->SID(), "RM_room");
  room_->Disconnect();
  EXPECT_EQ(room_->SID(), "RM_room");
}

TEST_F(RoomReconnectTest, ReconnectionEventsAfterALocalLeaveChangeNothing) {
  struct Case {
    const char* name;
    // Injects the engine's event; returns what the engine would learn of it.
    std::function<Error(const EngineEvents&)> inject;
    bool fails_the_attempt;
  };
  const Case cases[] = {
      {"resuming",
       [](const EngineEvents& e) {
         e.on_resuming();
         return Error();
       },
       false},
      {"restarting",
       [](const EngineEvents& e) {
         e.on_restarting();
         return Error();
       },
       false},
      {"resumed",
       [](const EngineEvents& e) {
         e.on_resumed();
         return Error();
       },
       false},
      {"restarted", [this](const EngineEvents&) { return Restarted(); }, true},
  };
  Publish();
  room_->Disconnect();
  ASSERT_EQ(RequestsAfter(0), (std::vector<std::string>{"add_track", "leave"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.inject(engine_->Events());
    // A restart that completes after the leave is no success: the engine does not report it.
    EXPECT_EQ(static_cast<bool>(err), c.fails_the_attempt) << err.message();
    EXPECT_EQ(room_->ConnectionStateValue(), kConnectionStateDisconnected);
    EXPECT_TRUE(Events().empty()) << ::testing::PrintToString(Events());
    // No sync state, no republished track, nothing after the leave.
    EXPECT_EQ(RequestsAfter(2), std::vector<std::string>{});
  }
}

TEST_F(RoomReconnectTest, RestartIsReportedOnlyOnceTheTrackIsPublishedAgain) {
  Publish();
  const auto events = engine_->Events();
  events.on_restarting();
  // The server does not confirm the track on the new session: the attempt fails and the room
  // stays "reconnecting", without telling the application it is back.
  server_->SetConfirm(false);
  Error err = Restarted();
  EXPECT_EQ(err.message(), "could not republish track: timed out publishing track");
  EXPECT_EQ(room_->ConnectionStateValue(), kConnectionStateReconnecting);
  EXPECT_EQ(Events(), std::vector<std::string>{"reconnecting"});
  EXPECT_TRUE(room_->LocalParticipant()->TrackPublications().empty());
  // The next attempt publishes it again; only now is the room connected again.
  server_->SetConfirm(true);
  EXPECT_FALSE(Restarted());
  EXPECT_EQ(room_->ConnectionStateValue(), kConnectionStateConnected);
  EXPECT_EQ(Events(), (std::vector<std::string>{"reconnecting", "reconnected"}));
  EXPECT_EQ(room_->LocalParticipant()->TrackPublications().size(), 1u);
  EXPECT_EQ(RequestsAfter(0), (std::vector<std::string>{"add_track", "add_track", "add_track"}));
}

}  // namespace
}  // namespace tavrin::roomclient
