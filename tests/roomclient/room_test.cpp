// The room against the local room server: joining fills the room and its registry, participants
// come and go with their tracks, remote tracks are subscribed, speakers, connection quality, room
// metadata, the server's mute and unpublish of the local track, data, DTMF and transcriptions
// reach the callbacks, a dropped signalling connection is resumed with a sync state, a leave that
// allows reconnecting restarts the session and republishes the local track, a final server leave
// ends the room, a local disconnect sends its leave before it returns, a remote participant's
// key-frame request goes out on the subscriber connection, and the join's region attempts on a
// hosted-service URL.
#include "roomclient/room/room.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "roomclient/track/local_track.h"
#include "tests/roomclient/support.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using roomtest::LoopbackOnly;
using roomtest::WaitFor;

// What the application's callbacks saw, in order, and the room they belong to.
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
  void SetRoom(const std::shared_ptr<Room>& room) {
    std::lock_guard<std::mutex> lock(mu_);
    room_ = room;
  }
  // The room's connection state at the moment of the call ("none" before SetRoom).
  std::string State() {
    std::shared_ptr<Room> room;
    {
      std::lock_guard<std::mutex> lock(mu_);
      room = room_.lock();
    }
    return room ? room->ConnectionStateValue() : "none";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::weak_ptr<Room> room_;
};

std::string Who(const std::shared_ptr<Participant>& p) {
  return p ? p->Identity() : "none";
}

std::string Names(const std::vector<std::shared_ptr<Participant>>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : ",") + Who(p);
  return out;
}

// A callback record that records every room-level event and the participant events under test.
// The reconnection entries record the room's state at the moment they run.
RoomCallback Recording(const std::shared_ptr<Events>& ev) {
  RoomCallback cb;
  cb.on_disconnected = [ev] { ev->Add("disconnected"); };
  cb.on_disconnected_with_reason = [ev](const DisconnectionReason& r) { ev->Add("reason:" + r); };
  cb.on_participant_connected = [ev](std::shared_ptr<RemoteParticipant> p) {
    ev->Add("connected:" + p->Identity());
  };
  cb.on_participant_disconnected = [ev](std::shared_ptr<RemoteParticipant> p) {
    ev->Add("left:" + p->Identity());
  };
  cb.on_active_speakers_changed = [ev](const std::vector<std::shared_ptr<Participant>>& list) {
    ev->Add("speakers:" + Names(list));
  };
  cb.on_room_metadata_changed = [ev](const std::string& m) { ev->Add("roommeta:" + m); };
  cb.on_reconnecting = [ev] { ev->Add("reconnecting:" + ev->State()); };
  cb.on_reconnected = [ev] { ev->Add("reconnected:" + ev->State()); };

  auto& pc = cb.participant_callback;
  pc.on_track_subscribed = [ev](std::shared_ptr<RemoteTrack>,
                                std::shared_ptr<RemoteTrackPublication> pub,
                                std::shared_ptr<RemoteParticipant> p) {
    ev->Add("subscribed:" + p->Identity() + ":" + pub->SID());
  };
  pc.on_track_unsubscribed = [ev](std::shared_ptr<RemoteTrack>,
                                  std::shared_ptr<RemoteTrackPublication> pub,
                                  std::shared_ptr<RemoteParticipant> p) {
    ev->Add("unsubscribed:" + p->Identity() + ":" + pub->SID());
  };
  pc.on_track_published = [ev](std::shared_ptr<RemoteTrackPublication> pub,
                               std::shared_ptr<RemoteParticipant> p) {
    ev->Add("published:" + p->Identity() + ":" + pub->SID());
  };
  pc.on_track_unpublished = [ev](std::shared_ptr<RemoteTrackPublication> pub,
                                 std::shared_ptr<RemoteParticipant> p) {
    ev->Add("unpublished:" + p->Identity() + ":" + pub->SID());
  };
  pc.on_local_track_published = [ev](std::shared_ptr<LocalTrackPublication> pub,
                                     std::shared_ptr<LocalParticipant>) {
    ev->Add("localpub:" + pub->SID());
  };
  pc.on_local_track_unpublished = [ev](std::shared_ptr<LocalTrackPublication> pub,
                                       std::shared_ptr<LocalParticipant>) {
    ev->Add("localunpub:" + pub->SID());
  };
  pc.on_track_muted = [ev](std::shared_ptr<TrackPublication> pub, std::shared_ptr<Participant> p) {
    ev->Add("muted:" + Who(p) + ":" + pub->SID() + (pub->IsMuted() ? "" : ":not muted yet"));
  };
  pc.on_track_unmuted = [ev](std::shared_ptr<TrackPublication> pub,
                             std::shared_ptr<Participant> p) {
    ev->Add("unmuted:" + Who(p) + ":" + pub->SID() + (pub->IsMuted() ? ":still muted" : ""));
  };
  pc.on_is_speaking_changed = [ev](std::shared_ptr<Participant> p) {
    ev->Add("speaking:" + Who(p) + ":" + (p->IsSpeaking() ? "1" : "0"));
  };
  pc.on_connection_quality_changed = [ev](const pb::ConnectionQualityInfo& q,
                                          std::shared_ptr<Participant> p) {
    ev->Add("quality:" + Who(p) + ":" + pb::ConnectionQuality_Name(q.quality()));
  };
  pc.on_data_received = [ev](const std::vector<uint8_t>& payload, const DataReceiveParams& params) {
    ev->Add("data:" + params.sender_identity + ":" + (params.sender ? "known" : "unknown") + ":" +
            params.topic + ":" + std::string(payload.begin(), payload.end()));
  };
  pc.on_data_packet = [ev](std::shared_ptr<const DataPacket> packet,
                           const DataReceiveParams& params) {
    if (auto dtmf = std::dynamic_pointer_cast<const SipDTMF>(packet)) {
      ev->Add("dtmf:" + params.sender_identity + ":" + (params.sender ? "known" : "unknown") + ":" +
              std::to_string(dtmf->code) + ":" + dtmf->digit + ":" + params.topic);
      return;
    }
    ev->Add("packet:" + params.sender_identity);
  };
  pc.on_transcription_received = [ev](const std::vector<TranscriptionSegment>& segments,
                                      std::shared_ptr<Participant> p,
                                      std::shared_ptr<TrackPublication> pub) {
    std::string e = "transcription:" + Who(p) + ":" + (pub ? pub->SID() : "none");
    for (const auto& s : segments) {
      e += ":" + s.id + "/" + s.text + "/" + s.language + "/" + std::to_string(s.start_time) + "/" +
           std::to_string(s.end_time) + "/" + (s.final ? "final" : "partial");
    }
    ev->Add(e);
  };
  return cb;
}

// A participant's own record that records the entries whose order against the room's matters.
ParticipantCallback OwnRecording(const std::shared_ptr<Events>& ev) {
  ParticipantCallback cb;
  cb.on_connection_quality_changed = [ev](const pb::ConnectionQualityInfo& q,
                                          std::shared_ptr<Participant> p) {
    ev->Add("own-quality:" + Who(p) + ":" + pb::ConnectionQuality_Name(q.quality()));
  };
  cb.on_data_received = [ev](const std::vector<uint8_t>&, const DataReceiveParams& params) {
    ev->Add("own-data:" + params.sender_identity);
  };
  cb.on_data_packet = [ev](std::shared_ptr<const DataPacket>, const DataReceiveParams& params) {
    ev->Add("own-packet:" + params.sender_identity);
  };
  cb.on_transcription_received =
      [ev](const std::vector<TranscriptionSegment>&, std::shared_ptr<Participant> p,
           std::shared_ptr<TrackPublication>) { ev->Add("own-transcription:" + Who(p)); };
  return cb;
}

// A scripted participant as the server describes it, with audio tracks of the given SIDs.
Json ParticipantJSON(const std::string& sid, const std::string& identity,
                     const std::vector<std::string>& track_si_ds = {},
                     const std::string& state = "ACTIVE") {
  Json tracks = Json::array();
  for (const auto& t : track_si_ds) {
    tracks.push_back({{"sid", t}, {"type", "AUDIO"}, {"mimeType", "audio/opus"}});
  }
  return {{"sid", sid}, {"identity", identity}, {"state", state}, {"tracks", tracks}};
}

class RoomTest : public roomtest::RoomServerTest {
 protected:
  void TearDown() override {
    for (auto& r : rooms_) r->Disconnect();
    rooms_.clear();
    for (auto& e : engines_) roomtest::CloseAndRelease(e);
    engines_.clear();
    RoomServerTest::TearDown();
  }

  // Keeps the room's engine until TearDown, which releases it once the room has gone.
  void KeepEngine(const std::shared_ptr<Room>& room) { engines_.push_back(room->Engine()); }

  virtual RoomOptions Options() {
    RoomOptions o;
    o.engine.adjust_stack_settings = LoopbackOnly;
    o.logger = std::make_shared<log::DiscardLogger>();
    return o;
  }

  // Joins `identity` with auto-subscription off; events go to `ev`.
  std::shared_ptr<Room> Join(const std::string& identity, const std::shared_ptr<Events>& ev) {
    auto token = Token(identity);
    EXPECT_TRUE(token.ok());
    if (!token.ok()) return nullptr;
    RoomCallback cb = Recording(ev);
    auto room = ConnectToRoomWithToken(server_->signal_url(), Secret(*token), &cb,
                                       {.auto_subscribe = false}, Options());
    EXPECT_TRUE(room.ok()) << room.error().message();
    if (!room.ok()) return nullptr;
    rooms_.push_back(*room);
    KeepEngine(*room);
    ev->SetRoom(*room);
    return *room;
  }

  // Sends `response` (protobuf JSON of a SignalResponse) to `identity`'s signal connection.
  Error Send(const std::string& identity, const Json& response) {
    return Post("/participant/send", identity, {{"response", response}});
  }

  // Scripts participants that only exist in `identity`'s view and waits until `room` knows them.
  void Announce(const std::shared_ptr<Room>& room, const std::string& identity,
                const std::vector<Json>& participants) {
    ASSERT_FALSE(Send(identity, {{"update", {{"participants", participants}}}}));
    for (const auto& p : participants) {
      const std::string sid = p["sid"];
      ASSERT_TRUE(WaitFor([&] { return room->GetParticipantBySID(sid) != nullptr; })) << sid;
    }
  }

  // Publishes an Opus track on the room's local participant.
  std::shared_ptr<LocalTrackPublication> PublishOpus(
      const std::shared_ptr<Room>& room, std::shared_ptr<LocalTrack>* track_out = nullptr) {
    auto t = NewLocalTrack({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
    EXPECT_TRUE(t.ok());
    if (!t.ok()) return nullptr;
    TrackPublicationOptions opts;
    opts.name = "mic";
    auto pub = room->LocalParticipant()->PublishTrack(*t, &opts);
    EXPECT_TRUE(pub.ok()) << pub.error().message();
    if (!pub.ok()) return nullptr;
    if (track_out) *track_out = *t;
    return *pub;
  }

  std::vector<std::shared_ptr<Room>> rooms_;
  std::vector<std::shared_ptr<RoomEngine>> engines_;
};

TEST_F(RoomTest, JoinFillsTheRoomAndPresentParticipantsThenOthersComeAndGo) {
  auto alice_ev = std::make_shared<Events>();
  auto alice = Join("alice", alice_ev);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->ConnectionStateValue(), kConnectionStateConnected);
  EXPECT_FALSE(alice->SID().empty());
  EXPECT_EQ(alice->Name(), room_);
  EXPECT_EQ(alice->LocalParticipant()->Identity(), "alice");
  EXPECT_FALSE(alice->LocalParticipant()->SID().empty());
  EXPECT_TRUE(alice->GetRemoteParticipants().empty());

  // Bob finds alice at his join, silently; alice hears of bob.
  auto bob_ev = std::make_shared<Events>();
  auto bob = Join("bob", bob_ev);
  ASSERT_NE(bob, nullptr);
  auto present = bob->GetParticipantByIdentity("alice");
  ASSERT_NE(present, nullptr);
  EXPECT_EQ(present->SID(), alice->LocalParticipant()->SID());
  EXPECT_EQ(bob->GetParticipantBySID(present->SID()), present);
  EXPECT_EQ(bob->SID(), alice->SID());
  EXPECT_TRUE(bob_ev->With("connected:").empty());
  ASSERT_TRUE(WaitFor([&] { return alice_ev->Has("connected:bob"); }));
  auto remote_bob = alice->GetParticipantByIdentity("bob");
  ASSERT_NE(remote_bob, nullptr);
  EXPECT_EQ(alice->GetParticipantBySID(bob->LocalParticipant()->SID()), remote_bob);

  // Bob leaves: alice forgets him after having heard of him.
  bob->Disconnect();
  EXPECT_EQ(bob->ConnectionStateValue(), kConnectionStateDisconnected);
  EXPECT_TRUE(bob_ev->With("disconnected").empty());  // a local leave fires nothing
  ASSERT_TRUE(WaitFor([&] { return alice_ev->Has("left:bob"); }));
  EXPECT_EQ(alice_ev->With("connected:").size(), 1u);
  EXPECT_EQ(alice_ev->With("left:").size(), 1u);
  const auto all = alice_ev->All();
  EXPECT_LT(std::find(all.begin(), all.end(), "connected:bob"),
            std::find(all.begin(), all.end(), "left:bob"));
  EXPECT_EQ(alice->GetParticipantByIdentity("bob"), nullptr);
  EXPECT_EQ(alice->GetParticipantBySID(bob->LocalParticipant()->SID()), nullptr);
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
  const Json update = {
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
  auto pub = owner->GetRemotePublication("TR_server");
  ASSERT_NE(pub, nullptr);
  EXPECT_NE(pub->Track().Remote(), nullptr);
}

TEST_F(RoomTest, DroppedSignallingIsResumedWithASyncState) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  // The server's channels on the subscriber open after the join, once SCTP is up.
  // (A channel the server opens is open from the start and has its ID.)
  auto engine = alice->Engine();
  ASSERT_TRUE(WaitFor([&] {
    int opened = 0;
    for (const auto& dc : engine->DataChannels()) {
      opened += dc.target == pb::SignalTarget::SUBSCRIBER &&
                (dc.label == RTCEngine::kReliableLabel || dc.label == RTCEngine::kLossyLabel);
    }
    return opened == 2;
  }));
  ASSERT_FALSE(Post("/participant/drop", "alice"));
  ASSERT_TRUE(WaitFor([&] { return !ev->With("reconnected:").empty(); }));
  // The state changes before each callback; the sync state follows OnReconnected.
  EXPECT_EQ(ev->All(),
            (std::vector<std::string>{"reconnecting:reconnecting", "reconnected:connected"}));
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
  // Only channels that have an ID are listed, each with its side: the publisher has never been
  // negotiated (the subscriber is primary and nothing was published), so only the two channels
  // that the server opened on the subscriber have one.
  ASSERT_TRUE(sync.contains("dataChannels")) << sync.dump();
  std::vector<std::string> channels;
  for (const auto& dc : sync["dataChannels"]) {
    channels.push_back(dc.value("label", "") + ":" + dc.value("target", "PUBLISHER"));
  }
  EXPECT_EQ(channels, (std::vector<std::string>{"_reliable:SUBSCRIBER", "_lossy:SUBSCRIBER"}))
      << sync.dump();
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

TEST_F(RoomTest, TheApplicationMayDropTheRoomInOnDisconnected) {
  // The room's last reference then goes on the engine's thread that reported the loss.
  struct Holder {
    std::mutex mu;
    std::shared_ptr<Room> room;
  };
  auto holder = std::make_shared<Holder>();
  auto ev = std::make_shared<Events>();
  RoomCallback cb = Recording(ev);
  cb.on_disconnected = [holder, ev] {
    std::shared_ptr<Room> last;
    {
      std::lock_guard<std::mutex> lock(holder->mu);
      last = std::move(holder->room);
    }
    ev->Add("disconnected");
  };
  auto token = Token("alice");
  ASSERT_TRUE(token.ok());
  auto room = ConnectToRoomWithToken(server_->signal_url(), Secret(*token), &cb,
                                     {.auto_subscribe = false}, Options());
  ASSERT_TRUE(room.ok()) << room.error().message();
  KeepEngine(*room);
  std::weak_ptr<Room> weak = *room;
  {
    std::lock_guard<std::mutex> lock(holder->mu);
    holder->room = std::move(*room);
  }
  ASSERT_FALSE(Post("/participant/leave", "alice", {{"reason", "ROOM_CLOSED"}}));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("reason:room closed"); }));
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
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

TEST_F(RoomTest, SpeakersAreListedLoudestFirst) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  Announce(alice, "alice",
           {ParticipantJSON("PA_bob", "bob"), ParticipantJSON("PA_carol", "carol")});
  const std::string self = alice->LocalParticipant()->SID();
  auto speakers = [](std::vector<std::tuple<std::string, double, bool>> list) {
    Json out = Json::array();
    for (const auto& [sid, level, active] : list) {
      out.push_back({{"sid", sid}, {"level", level}, {"active", active}});
    }
    return Json{{"speakersChanged", {{"speakers", out}}}};
  };

  struct Step {
    const char* name;
    Json update;
    std::string list;                   // identities, loudest first
    std::vector<std::string> speaking;  // OnIsSpeakingChanged entries of this step, in order
  };
  const Step steps[] = {
      {"three speakers, the local one among them, and an unknown SID",
       speakers({{"PA_bob", 0.2, true},
                 {self, 0.9, true},
                 {"PA_nobody", 1.0, true},
                 {"PA_carol", 0.5, true}}),
       "alice,carol,bob",
       {"speaking:bob:1", "speaking:alice:1", "speaking:carol:1"}},
      {"carol stops, bob gets louder",
       speakers({{"PA_carol", 0.0, false}, {"PA_bob", 0.95, true}}),
       "bob,alice",
       {"speaking:carol:0"}},
      {"only an unknown SID: the list stays and the callback still fires",
       speakers({{"PA_nobody", 0.5, true}}),
       "bob,alice",
       {}},
  };
  size_t seen = 0;
  std::shared_ptr<const std::vector<std::shared_ptr<Participant>>> previous;
  std::string previous_names;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t before = ev->With("speaking:").size();
    ASSERT_FALSE(Send("alice", step.update));
    ASSERT_TRUE(WaitFor([&] { return ev->With("speakers:").size() == seen + 1; }));
    ++seen;
    EXPECT_EQ(ev->With("speakers:").back(), "speakers:" + step.list);
    auto current = alice->ActiveSpeakers();
    EXPECT_EQ(Names(*current), step.list);
    const auto speaking = ev->With("speaking:");
    EXPECT_EQ(
        std::vector<std::string>(speaking.begin() + static_cast<long>(before), speaking.end()),
        step.speaking);
    // The list handed out before is not changed by this update.
    if (previous) {
      EXPECT_NE(previous, current);
      EXPECT_EQ(Names(*previous), previous_names);
    }
    previous = current;
    previous_names = step.list;
  }
  EXPECT_TRUE(alice->LocalParticipant()->IsSpeaking());
  EXPECT_FLOAT_EQ(alice->LocalParticipant()->AudioLevel(), 0.9f);
  EXPECT_FLOAT_EQ(alice->GetParticipantBySID("PA_bob")->AudioLevel(), 0.95f);
  EXPECT_FALSE(alice->GetParticipantBySID("PA_carol")->IsSpeaking());
}

TEST_F(RoomTest, ConnectionQualityReachesLocalAndRemoteParticipants) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  Announce(alice, "alice", {ParticipantJSON("PA_bob", "bob")});
  auto bob = alice->GetParticipantBySID("PA_bob");
  bob->SetCallback(OwnRecording(ev));
  const std::string self = alice->LocalParticipant()->SID();
  EXPECT_EQ(alice->LocalParticipant()->ConnectionQualityInfo(), nullptr);

  auto update = [&](const std::string& bob_quality) {
    return Json{{"connectionQuality",
                 {{"updates",
                   {{{"participantSid", self}, {"quality", "EXCELLENT"}, {"score", 4.5}},
                    {{"participantSid", "PA_nobody"}, {"quality", "LOST"}},
                    {{"participantSid", "PA_bob"}, {"quality", bob_quality}, {"score", 1.5}}}}}}};
  };
  ASSERT_FALSE(Send("alice", update("POOR")));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("quality:bob:POOR"); }));
  // The same qualities again fire again: every entry that finds its participant does.
  ASSERT_FALSE(Send("alice", update("POOR")));
  ASSERT_TRUE(WaitFor([&] { return ev->With("quality:bob:").size() == 2; }));
  ASSERT_FALSE(Send("alice", update("GOOD")));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("quality:bob:GOOD"); }));
  const std::vector<std::string> once = {"quality:alice:EXCELLENT", "own-quality:bob:POOR",
                                         "quality:bob:POOR"};
  std::vector<std::string> expected;
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), once.begin(), once.end());
  expected.insert(expected.end(),
                  {"quality:alice:EXCELLENT", "own-quality:bob:GOOD", "quality:bob:GOOD"});
  std::vector<std::string> got;
  for (const auto& e : ev->All()) {
    if (e.find("quality:") != std::string::npos) got.push_back(e);
  }
  EXPECT_EQ(got, expected);

  auto local = alice->LocalParticipant()->ConnectionQualityInfo();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->quality(), pb::EXCELLENT);
  EXPECT_FLOAT_EQ(local->score(), 4.5f);
  auto remote = bob->ConnectionQualityInfo();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->quality(), pb::GOOD);
  EXPECT_FLOAT_EQ(remote->score(), 1.5f);
}

TEST_F(RoomTest, RoomUpdateChangesTheMetadataButNotTheSid) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  const std::string sid = alice->SID();
  EXPECT_EQ(alice->Metadata(), "");
  auto update = [&](const std::string& room_sid, const std::string& metadata) {
    return Json{{"roomUpdate", {{"room", {{"sid", room_sid}, {"metadata", metadata}}}}}};
  };
  ASSERT_FALSE(Send("alice", update(sid, "m1")));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("roommeta:m1"); }));
  EXPECT_EQ(alice->Metadata(), "m1");
  // Unchanged metadata fires nothing; a SID other than the first one is not taken.
  ASSERT_FALSE(Send("alice", update("RM_other", "m1")));
  ASSERT_FALSE(Send("alice", update(sid, "m2")));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("roommeta:m2"); }));
  EXPECT_EQ(ev->With("roommeta:"), (std::vector<std::string>{"roommeta:m1", "roommeta:m2"}));
  EXPECT_EQ(alice->Metadata(), "m2");
  EXPECT_EQ(alice->SID(), sid);
}

TEST_F(RoomTest, UpdatesDuringTheJoinNeverMakeTheLocalParticipantRemote) {
  // The server's peer connections stay silent, so the join waits for connectivity after the
  // signal connection has started reading.
  auto block = [&](int ms) {
    auto r = server_->Control("POST", "/faults/block-ice", Json{{"ms", ms}}.dump());
    return r.ok() && r->status == 204;
  };
  ASSERT_TRUE(block(60000));
  auto ev = std::make_shared<Events>();
  RoomCallback cb = Recording(ev);
  auto room = NewRoom(&cb, Options());
  ev->SetRoom(room);
  auto token = Token("alice");
  ASSERT_TRUE(token.ok());
  Error join_err;
  std::thread joiner([&] {
    join_err =
        room->JoinWithToken(server_->signal_url(), Secret(*token), {.auto_subscribe = false});
  });
  // The client answers the server's first subscriber offer once it reads signalling, that is
  // after the join response; alice's SID is then in the server's registry.
  EXPECT_TRUE(WaitFor([&] { return CountRequests("alice", "answer") >= 1; }));
  std::string sid;
  if (auto r = server_->Control("GET", "/rooms"); r.ok()) {
    for (const auto& rm : Json::parse(r->body)) {
      for (const auto& p : rm["participants"]) {
        if (p["identity"] == "alice") sid = p["sid"];
      }
    }
  }
  EXPECT_FALSE(sid.empty());  // no ASSERT before the joiner is joined
  // An update that names the joining participant itself (as a server does when it turns ACTIVE)
  // and one other participant, new room metadata, then a speaker update, whose callback shows
  // that the room has been handed everything before it.
  EXPECT_FALSE(
      Send("alice", {{"update",
                      {{"participants",
                        {ParticipantJSON(sid, "alice"), ParticipantJSON("PA_early", "early")}}}}}));
  EXPECT_FALSE(Send("alice", {{"roomUpdate", {{"room", {{"metadata", "early news"}}}}}}));
  EXPECT_FALSE(Send("alice", {{"speakersChanged", {{"speakers", Json::array()}}}}));
  EXPECT_TRUE(WaitFor([&] { return ev->Has("speakers:"); }));
  EXPECT_TRUE(block(0));
  joiner.join();
  rooms_.push_back(room);
  KeepEngine(room);
  ASSERT_FALSE(join_err) << join_err.message();

  EXPECT_TRUE(room->GetParticipantByIdentity("alice") == nullptr);
  EXPECT_TRUE(room->GetParticipantBySID(sid) == nullptr);
  EXPECT_EQ(room->LocalParticipant()->SID(), sid);
  ASSERT_TRUE(WaitFor([&] { return ev->Has("connected:early"); }));
  auto remotes = room->GetRemoteParticipants();
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0]->Identity(), "early");
  EXPECT_EQ(ev->With("connected:"), std::vector<std::string>{"connected:early"});
  // The metadata that came after the join response is kept, not the join response's.
  EXPECT_EQ(room->Metadata(), "early news");
  ASSERT_TRUE(WaitFor([&] { return ev->Has("roommeta:early news"); }));
}

TEST_F(RoomTest, ServerMutesUnmutesAndUnpublishesTheLocalTrack) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  auto pub = PublishOpus(alice);
  ASSERT_NE(pub, nullptr);
  const std::string sid = pub->SID();
  ASSERT_TRUE(WaitFor([&] { return ev->Has("localpub:" + sid); }));

  auto mute = [&](const std::string& track_sid, bool muted) {
    return Json{{"mute", {{"sid", track_sid}, {"muted", muted}}}};
  };
  // The publication is muted before the callback runs, so the callback sees the new state.
  ASSERT_FALSE(Send("alice", mute("TR_unknown", true)));
  ASSERT_FALSE(Send("alice", mute(sid, true)));
  ASSERT_TRUE(WaitFor([&] { return !ev->With("muted:").empty(); }));
  EXPECT_EQ(ev->With("muted:"), std::vector<std::string>{"muted:alice:" + sid});
  EXPECT_TRUE(pub->IsMuted());
  ASSERT_FALSE(Send("alice", mute(sid, false)));
  ASSERT_TRUE(WaitFor([&] { return !ev->With("unmuted:").empty(); }));
  EXPECT_EQ(ev->With("unmuted:"), std::vector<std::string>{"unmuted:alice:" + sid});
  EXPECT_FALSE(pub->IsMuted());
  // A mute that came from the server is not sent back to it: the one mute request the server
  // reads is the application's own, sent after both of the server's.
  pub->SetMuted(true);
  ASSERT_TRUE(WaitFor([&] { return CountRequests("alice", "mute") >= 1; }));
  const Json mutes = Requests("alice", "mute");
  ASSERT_EQ(mutes.size(), 1u) << mutes.dump();
  EXPECT_EQ(mutes[0].value("sid", ""), sid);
  EXPECT_TRUE(mutes[0].value("muted", false));

  ASSERT_FALSE(Send("alice", {{"trackUnpublished", {{"trackSid", sid}}}}));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("localunpub:" + sid); }));
  EXPECT_TRUE(alice->LocalParticipant()->TrackPublications().empty());
  EXPECT_EQ(alice->LocalParticipant()->GetPublication(sid), nullptr);
}

TEST_F(RoomTest, DataChannelPacketsReachTheCallbacksWithTheirSender) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  Announce(alice, "alice", {ParticipantJSON("PA_bob", "bob", {"TR_bobmic"})});
  // OnParticipantConnected runs on a task of its own; it must not land inside a case.
  ASSERT_TRUE(WaitFor([&] { return ev->Has("connected:bob"); }));
  alice->GetParticipantBySID("PA_bob")->SetCallback(OwnRecording(ev));
  alice->LocalParticipant()->SetCallback(OwnRecording(ev));

  const Json segments = {
      {{"id", "s1"},
       {"text", "hello"},
       {"language", "en"},
       {"startTime", "100"},
       {"endTime", "200"},
       {"final", true}},
      {{"id", "s2"}, {"text", "wor"}, {"startTime", "200"}, {"endTime", "250"}},
  };
  struct Case {
    const char* name;
    Json packet;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"user data from a participant in the room, with a topic",
       {{"participantIdentity", "bob"}, {"user", {{"payload", "aGk="}, {"topic", "t"}}}},
       {"own-data:bob", "data:bob:known:t:hi", "own-packet:bob", "packet:bob"}},
      {"user data from an identity the room does not know",
       {{"participantIdentity", "zed"}, {"user", {{"payload", "aGk="}}}},
       {"data:zed:unknown::hi", "packet:zed"}},
      {"user data from the local identity: dropped",
       {{"participantIdentity", "alice"}, {"user", {{"payload", "aGk="}}}},
       {}},
      {"a DTMF tone from a participant in the room",
       {{"participantIdentity", "bob"}, {"sipDtmf", {{"code", 1}, {"digit", "1"}}}},
       {"own-packet:bob", "dtmf:bob:known:1:1:"}},
      {"a DTMF tone from an identity the room does not know",
       {{"participantIdentity", "zed"}, {"sipDtmf", {{"code", 11}, {"digit", "#"}}}},
       {"dtmf:zed:unknown:11:#:"}},
      {"a transcription of a remote track: only the room's record hears it",
       {{"transcription",
         {{"transcribedParticipantIdentity", "bob"},
          {"trackId", "TR_bobmic"},
          {"segments", segments}}}},
       {"transcription:bob:TR_bobmic:s1/hello/en/100/200/final:s2/wor//200/250/partial"}},
      {"a transcription of the local participant for a track it does not have",
       {{"transcription",
         {{"transcribedParticipantIdentity", "alice"},
          {"trackId", "TR_none"},
          {"segments", {segments[0]}}}}},
       {"transcription:alice:none:s1/hello/en/100/200/final"}},
      {"a transcription of an unknown identity: dropped",
       {{"transcription", {{"transcribedParticipantIdentity", "zed"}, {"segments", segments}}}},
       {}},
  };
  // The server refuses data until the subscriber's data channel is open.
  ASSERT_TRUE(WaitFor([&] {
    return !Post("/participant/data", "alice",
                 {{"packet", {{"participantIdentity", "opener"}, {"user", {{"payload", ""}}}}}});
  }));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("packet:opener"); }));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = "mark" + std::to_string(n++);
    const size_t before = ev->All().size();
    ASSERT_FALSE(Post("/participant/data", "alice", {{"packet", c.packet}}));
    // A marker packet after each case shows that everything before it was handled (one reliable
    // channel keeps the order).
    ASSERT_FALSE(Post("/participant/data", "alice",
                      {{"packet", {{"participantIdentity", mark}, {"user", {{"payload", ""}}}}}}));
    ASSERT_TRUE(WaitFor([&] { return ev->Has("packet:" + mark); }));
    const auto all = ev->All();
    std::vector<std::string> got;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].find(mark) == std::string::npos) got.push_back(all[i]);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(RoomTest, ParticipantsComeAndGoWithTheirTracks) {
  auto alice_ev = std::make_shared<Events>();
  auto alice = Join("alice", alice_ev);
  ASSERT_NE(alice, nullptr);

  // Bob joins and publishes: alice hears of him, then of his track, which she may subscribe to.
  auto bob_ev = std::make_shared<Events>();
  auto bob = Join("bob", bob_ev);
  ASSERT_NE(bob, nullptr);
  auto bob_pub = PublishOpus(bob);
  ASSERT_NE(bob_pub, nullptr);
  const std::string bobTrack = bob_pub->SID();
  ASSERT_TRUE(WaitFor([&] { return alice_ev->Has("published:bob:" + bobTrack); }));
  ASSERT_TRUE(WaitFor([&] { return alice_ev->Has("connected:bob"); }));
  auto remote_bob = alice->GetParticipantByIdentity("bob");
  ASSERT_NE(remote_bob, nullptr);
  auto remote_pub = remote_bob->GetRemotePublication(bobTrack);
  ASSERT_NE(remote_pub, nullptr);
  EXPECT_EQ(remote_pub->Kind().String(), "audio");
  EXPECT_EQ(remote_pub->Name(), "mic");
  EXPECT_FALSE(remote_pub->IsSubscribed());
  ASSERT_FALSE(remote_pub->SetSubscribed(true));
  ASSERT_TRUE(WaitFor([&] { return CountRequests("alice", "subscription") == 1; }));
  const Json sub = Requests("alice", "subscription")[0];
  EXPECT_EQ(sub.value("participantTracks", Json::array()),
            Json::array({{{"participantSid", remote_bob->SID()}, {"trackSids", {bobTrack}}}}))
      << sub.dump();
  EXPECT_TRUE(sub.value("subscribe", false)) << sub.dump();

  // A participant of the server's own lists its track before the track arrives: the track is
  // subscribed at once, without being deferred.
  Announce(alice, "alice", {ParticipantJSON("ST_server", "server", {"TR_server"})});
  // Its OnParticipantConnected runs on a task of its own; the count of events below must not
  // depend on when.
  ASSERT_TRUE(WaitFor([&] { return alice_ev->Has("connected:server"); }));
  ASSERT_FALSE(Post("/participant/media", "alice", {{"packets", 500}}));
  ASSERT_TRUE(WaitFor([&] { return alice_ev->Has("subscribed:server:TR_server"); }));
  auto server = alice->GetParticipantBySID("ST_server");
  ASSERT_NE(server, nullptr);
  auto server_pub = server->GetRemotePublication("TR_server");
  ASSERT_NE(server_pub, nullptr);
  EXPECT_TRUE(server_pub->IsSubscribed());
  EXPECT_NE(server_pub->TrackRemote(), nullptr);

  // It leaves: its subscribed track goes first, then the participant.
  ASSERT_FALSE(Send(
      "alice", {{"update",
                 {{"participants",
                   {ParticipantJSON("ST_server", "server", {"TR_server"}, "DISCONNECTED")}}}}}));
  ASSERT_TRUE(WaitFor([&] { return alice_ev->Has("left:server"); }));
  EXPECT_EQ(alice->GetParticipantBySID("ST_server"), nullptr);
  auto all = alice_ev->All();
  auto at = [&](const std::string& e) { return std::find(all.begin(), all.end(), e); };
  EXPECT_LT(at("unsubscribed:server:TR_server"), at("left:server"));

  // Bob leaves.
  bob->Disconnect();
  ASSERT_TRUE(WaitFor([&] { return alice_ev->Has("left:bob"); }));
  EXPECT_EQ(alice->GetParticipantByIdentity("bob"), nullptr);
  EXPECT_TRUE(alice->GetRemoteParticipants().empty());
  // An update for someone who already left changes nothing.
  const size_t before = alice_ev->All().size();
  ASSERT_FALSE(
      Send("alice",
           {{"update",
             {{"participants", {ParticipantJSON("ST_server", "server", {}, "DISCONNECTED")}}}}}));
  ASSERT_FALSE(Send("alice", {{"roomUpdate", {{"room", {{"metadata", "after"}}}}}}));
  ASSERT_TRUE(WaitFor([&] { return alice_ev->Has("roommeta:after"); }));
  all = alice_ev->All();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            std::vector<std::string>{"roommeta:after"});
}

TEST_F(RoomTest, LeaveThatAllowsReconnectingRestartsAndRepublishes) {
  auto ev = std::make_shared<Events>();
  auto alice = Join("alice", ev);
  ASSERT_NE(alice, nullptr);
  auto bob = Join("bob", std::make_shared<Events>());
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(WaitFor([&] { return ev->Has("connected:bob"); }));
  std::shared_ptr<LocalTrack> track;
  auto pub = PublishOpus(alice, &track);
  ASSERT_NE(pub, nullptr);
  const std::string old_track_sid = pub->SID();
  const std::string old_sid = alice->LocalParticipant()->SID();
  ASSERT_TRUE(WaitFor([&] { return ev->Has("localpub:" + old_track_sid); }));

  ASSERT_FALSE(Post("/participant/leave", "alice", {{"canReconnect", true}}));
  ASSERT_TRUE(WaitFor([&] { return !ev->With("reconnected:").empty(); }, 30s));
  // Bob was dropped at the start and came back with the new join.
  ASSERT_TRUE(WaitFor([&] { return ev->With("connected:bob").size() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return ev->Has("left:bob"); }));

  const auto pubs = alice->LocalParticipant()->TrackPublications();
  ASSERT_EQ(pubs.size(), 1u);
  const std::string new_track_sid = pubs[0]->SID();
  EXPECT_NE(new_track_sid, old_track_sid);
  EXPECT_EQ(pubs[0]->Track().Local(), track);
  EXPECT_NE(alice->LocalParticipant()->SID(), old_sid);
  EXPECT_EQ(alice->ConnectionStateValue(), kConnectionStateConnected);
  // The work in its order: the state turns to reconnecting before OnReconnecting, the track is
  // dropped and published again, the state is connected before OnReconnected.
  std::vector<std::string> sequence;
  for (const auto& e : ev->All()) {
    if (e.rfind("reconnect", 0) == 0 || e.rfind("local", 0) == 0) sequence.push_back(e);
  }
  EXPECT_EQ(sequence,
            (std::vector<std::string>{"localpub:" + old_track_sid, "reconnecting:reconnecting",
                                      "localunpub:" + old_track_sid, "localpub:" + new_track_sid,
                                      "reconnected:connected"}));
  // A second add_track for the same track, answered with the new SID.
  const Json adds = Requests("alice", "addTrack");
  ASSERT_EQ(adds.size(), 2u) << adds.dump();
  EXPECT_EQ(adds[1].value("cid", ""), track->ID());
  auto registry = server_->Control("GET", "/rooms");
  ASSERT_TRUE(registry.ok());
  EXPECT_NE(registry->body.find(alice->LocalParticipant()->SID()), std::string::npos);
  EXPECT_TRUE(ev->With("disconnected").empty());
}

// The room's engine with the subscriber's RTCP writes recorded on their way to the real one.
class RecordingEngine final : public RoomEngine {
 public:
  explicit RecordingEngine(std::shared_ptr<RoomEngine> inner) : inner_(std::move(inner)) {}

  struct Write {
    std::vector<rtc::rtcp::Packet> packets;
    Result<size_t> result;
  };
  std::vector<Write> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

  Result<size_t> WriteSubscriberRTCP(std::span<const rtc::rtcp::Packet> packets) override {
    auto result = inner_->WriteSubscriberRTCP(packets);
    std::lock_guard<std::mutex> lock(mu_);
    writes_.push_back({{packets.begin(), packets.end()}, result});
    return result;
  }

  std::shared_ptr<LocalParticipantEngine> ParticipantEngine() const override {
    return inner_->ParticipantEngine();
  }
  void SetEvents(EngineEvents events) override { inner_->SetEvents(std::move(events)); }
  Result<Shared<pb::JoinResponse>> JoinContext(const net::ContextPtr& ctx, const std::string& url,
                                               const Secret& token,
                                               const SignalClientConnectParams& params) override {
    return inner_->JoinContext(ctx, url, token, params);
  }
  void Close() override { inner_->Close(); }
  void BeginLeave() override { inner_->BeginLeave(); }
  void WaitClosed() override { inner_->WaitClosed(); }
  Error SendRequest(const pb::SignalRequest& request) override {
    return inner_->SendRequest(request);
  }
  std::shared_ptr<SignalClient> Client() const override { return inner_->Client(); }
  std::optional<SessionDescriptionInit> SubscriberAnswer() const override {
    return inner_->SubscriberAnswer();
  }
  std::vector<RoomDataChannelInfo> DataChannels() const override { return inner_->DataChannels(); }

 private:
  const std::shared_ptr<RoomEngine> inner_;
  mutable std::mutex mu_;
  std::vector<Write> writes_;
};

class RoomPLITest : public RoomTest {
 protected:
  RoomOptions Options() override {
    RoomOptions o = RoomTest::Options();
    o.new_engine = [this](const RoomEngineOptions& options) {
      engine_ = std::make_shared<RecordingEngine>(NewRoomEngine(options));
      return engine_;
    };
    return o;
  }
  void TearDown() override {
    engine_.reset();  // the room's engine is released once the room has gone
    RoomTest::TearDown();
  }
  std::shared_ptr<RecordingEngine> engine_;
};

// A remote participant's key-frame request becomes one picture loss indication (sender and
// media SSRC both the stream's) written on the subscriber connection; once the engine is closed
// the connection refuses it and the request is only logged.
TEST_F(RoomPLITest, KeyFrameRequestIsWrittenOnTheSubscriberConnection) {
  auto alice = Join("alice", std::make_shared<Events>());
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(engine_, nullptr);
  Announce(alice, "alice", {ParticipantJSON("PA_bob", "bob")});
  auto bob = alice->GetParticipantBySID("PA_bob");
  ASSERT_NE(bob, nullptr);

  bob->WritePLI(0x1234abcd);
  auto writes = engine_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(
      writes[0].packets,
      (std::vector<rtc::rtcp::Packet>{rtc::rtcp::PictureLossIndication{0x1234abcd, 0x1234abcd}}));
  ASSERT_TRUE(writes[0].result) << writes[0].result.error().message();
  EXPECT_EQ(*writes[0].result, 12u);

  alice->Disconnect();
  engine_->WaitClosed();
  bob->WritePLI(7);
  writes = engine_->Writes();
  ASSERT_EQ(writes.size(), 2u);
  ASSERT_FALSE(writes[1].result) << "written on a closed engine";
  const Error& err = writes[1].result.error();
  EXPECT_TRUE(err.Is(RoomEngine::ErrNoSubscriber()) || err.Is(rtc::PeerConnection::ErrClosed()))
      << err.message();
}

// A loopback TCP port that refuses connections: bound, never listening, held until destroyed.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string SecureURL() const { return "wss://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Keeps the entries at error level: message and error text.
class ErrorLog final : public log::Logger {
 public:
  void Log(log::Level level, std::string_view msg, const tavrin::Error* err,
           const log::Fields& fields) override {
    if (level != log::Level::kError) return;
    std::string e = std::string(msg) + ": " + (err ? err->message() : "");
    for (const auto& f : fields) {
      if (f.key == "retrying in") e += " (retrying in " + f.value.Render() + ")";
    }
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(e));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// The room on a URL that counts as the hosted service (every 127.0.0.1 URL does here). The
// region settings come from the room server's control interface: the test's HTTP hook sends the
// room's request for https://127.0.0.1/settings/regions there. Back-off pauses are recorded, not
// slept.
class RoomRegionTest : public RoomTest {
 protected:
  RoomOptions Options() override {
    RoomOptions o = RoomTest::Options();
    o.logger = log_;
    o.engine.logger = std::make_shared<log::DiscardLogger>();
    o.cloud.cloud_domain_suffixes = {suffix_};
    o.region_backoff_sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    const std::string control = server_->control_url();
    o.region_http_get = [this, control](const net::ContextPtr& ctx, const std::string& url,
                                        const net::HttpGetOptions& options) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        fetched_.push_back(url);
      }
      return net::HttpGet(ctx, control + "/settings/regions", options);
    };
    return o;
  }

  void SetRegions(int status, const std::vector<std::string>& urls) {
    Json regions = Json::array();
    int i = 0;
    for (const auto& u : urls) {
      regions.push_back({{"region", "r" + std::to_string(i)}, {"url", u}, {"distance", i}});
      ++i;
    }
    const Json answer = {{"status", status}, {"body", Json{{"regions", regions}}.dump()}};
    auto r = server_->Control("PUT", "/settings/regions", answer.dump());
    ASSERT_TRUE(r.ok() && r->status == 204) << (r.ok() ? r->body : r.error().message());
  }

  std::vector<int64_t> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  std::vector<std::string> fetched() {
    std::lock_guard<std::mutex> lock(mu_);
    return fetched_;
  }

  const std::shared_ptr<ErrorLog> log_ = std::make_shared<ErrorLog>();
  std::string suffix_ = "127.0.0.1";
  std::mutex mu_;
  std::vector<int64_t> sleeps_;
  std::vector<std::string> fetched_;
};

TEST_F(RoomRegionTest, JoinTriesTheRegionsInOrderThenTheGivenURL) {
  DeadPort dead1, dead2, dead3;
  ASSERT_TRUE(dead1.ok() && dead2.ok() && dead3.ok());
  const std::string real = server_->signal_url();
  const std::string no_regions = "failed to get best url: no regions available";
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> regions;
    std::string url;  // given to JoinWithToken
    bool joins;
    std::vector<int64_t> sleeps;
    std::vector<std::string> errors;  // error-level log lines, with the error text
  };
  // The local room server speaks plain WebSocket, and a region URL is used only with TLS: the
  // regions here are refused (dead ports) or skipped (not wss://).
  const Case cases[] = {
      {"a region that is not wss:// is never dialled", 200, {real}, real, true, {}, {no_regions}},
      {"every region fails, then the given URL answers",
       200,
       {dead1.SecureURL(), dead2.SecureURL()},
       real,
       true,
       {1, 2},
       {"failed to join room (retrying in 1s)", "failed to join room (retrying in 2s)",
        no_regions}},
      {"every region and the given URL fail",
       200,
       {dead1.SecureURL()},
       dead3.url(),
       false,
       {1},
       {"failed to join room (retrying in 1s)", no_regions}},
      {"the region settings cannot be fetched",
       500,
       {real},
       real,
       true,
       {},
       {"failed to get best url: refreshRegionSettings failed to fetch region settings. http "
        "status: 500 Internal Server Error"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetRegions(c.status, c.regions);
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.clear();
      fetched_.clear();
    }
    const size_t logged = log_->entries().size();
    // Each case is a new room, so no region list is left over from the one before.
    const std::string identity = "p" + std::to_string(n++);
    auto token = Token(identity);
    ASSERT_TRUE(token.ok());
    auto room = NewRoom(nullptr, Options());
    KeepEngine(room);
    Error err = room->JoinWithToken(c.url, Secret(*token), {.auto_subscribe = false});
    EXPECT_EQ(!err, c.joins) << err.message();
    EXPECT_EQ(room->ConnectionStateValue(),
              c.joins ? kConnectionStateConnected : kConnectionStateDisconnected);
    EXPECT_EQ(fetched(), std::vector<std::string>{"https://127.0.0.1/settings/regions"});
    EXPECT_EQ(sleeps(), c.sleeps);
    auto entries = log_->entries();
    // A failed join's own error text depends on the socket layer; keep the message and delay.
    std::vector<std::string> got;
    for (size_t i = logged; i < entries.size(); ++i) {
      std::string e = entries[i];
      if (e.rfind("failed to join room: ", 0) == 0) {
        e = "failed to join room" + e.substr(e.find(" (retrying in"));
      }
      got.push_back(e);
    }
    EXPECT_EQ(got, c.errors);
    if (c.joins) {
      EXPECT_FALSE(room->LocalParticipant()->SID().empty());
      EXPECT_EQ(room->Name(), room_);
      room->Disconnect();
    } else {
      room->Disconnect();  // nothing to leave: only the clean-up runs
    }
  }
}

TEST_F(RoomRegionTest, NoRegionLookupWithoutAHostedURLOrWithDiscoveryDisabled) {
  SetRegions(200, {});
  struct Case {
    const char* name;
    std::string suffix;
    bool disable;
  };
  const Case cases[] = {
      {"not a hosted-service host", "hosted.invalid", false},
      {"region discovery disabled", "127.0.0.1", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    suffix_ = c.suffix;
    auto token = Token("q" + std::to_string(n++));
    ASSERT_TRUE(token.ok());
    auto room = NewRoom(nullptr, Options());
    KeepEngine(room);
    SignalClientConnectParams params;
    params.auto_subscribe = false;
    params.disable_region_discovery = c.disable;
    Error err = room->JoinWithToken(server_->signal_url(), Secret(*token), params);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(fetched().empty());
    EXPECT_TRUE(sleeps().empty());
    EXPECT_TRUE(log_->entries().empty());
    room->Disconnect();
  }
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
    const auto [participant, track] = UnpackStreamID(c.stream);
    EXPECT_EQ(participant, c.participant);
    EXPECT_EQ(track, c.track);
  }
}

TEST(RoomUnit, ARoomThatNeverJoinedHasNoSidAndLeavesTwice) {
  RoomOptions o;
  o.logger = std::make_shared<log::DiscardLogger>();
  auto room = NewRoom(nullptr, o);
  EXPECT_EQ(room->ConnectionStateValue(), kConnectionStateDisconnected);
  EXPECT_EQ(room->WaitSID(0ms), "");
  // Leaving a room that never joined: the leave cannot be sent, the clean-up runs, twice.
  room->Disconnect();
  room->Disconnect();
  EXPECT_EQ(room->SID(), "");
  EXPECT_EQ(room->ConnectionStateValue(), kConnectionStateDisconnected);
  auto engine = room->Engine();
  room.reset();
  roomtest::CloseAndRelease(engine);
}

}  // namespace
}  // namespace tavrin::roomclient
