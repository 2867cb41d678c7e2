// The local participant over a fake engine: what it asks of the server, what it does to the
// publisher peer connection (a real one that is never negotiated, so nothing leaves the host) and
// which callbacks it fires.
#include "roomclient/participant/local_participant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/roomclient/track_published_slot.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;

rtc::RtpCodecCapability Opus() {
  return {"audio/opus", 48000, 2, "", {}};
}
rtc::RtpCodecCapability VP8() {
  return {"video/VP8", 90000, 0, "", {}};
}

using testing::TrackPublishedSlot;

// How the fake server answers an AddTrackRequest.
enum class Answer { kConfirm, kNever, kOtherCid };

// Stands in for the signalling connection and for the owner of the peer connections. A test sets
// the public fields first, calls the participant, then reads what was recorded. The answer to an
// add-track request is delivered inside SendRequest itself, on the caller's thread, so no server
// thread is needed.
class FakeEngine final : public LocalParticipantEngine {
 public:
  std::shared_ptr<rtc::PeerConnection> PublisherPeerConnection() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return publisher;
  }
  std::shared_ptr<rtc::PeerConnection> SubscriberPeerConnection() const override { return nullptr; }
  void NegotiatePublisher() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++negotiations;
  }
  // Works in two steps: under the lock it records the request, builds the reply and looks up the
  // waiting slot; after the lock is released it fills that slot. The reply copies cid, name, type
  // and source from the request, so a test sees in the publication what was asked for.
  Error SendRequest(const signal::SignalRequest& request) override {
    std::shared_ptr<TrackPublishedSlot> slot;
    auto response = std::make_shared<signal::TrackPublishedResponse>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (send_error) return send_error;
      requests.push_back(request);
      // With kNever the request is recorded and reported as sent, but no slot is filled; the
      // participant has to end the wait itself. Requests of other types succeed without a reply in
      // each mode.
      if (!request.has_add_track() || answer == Answer::kNever) return Error();
      const auto& add = request.add_track();
      // For kOtherCid the reply names an id that no test registers, so the lookup below misses and
      // the reply reaches nobody. The number in the sid still goes up.
      response->set_cid(answer == Answer::kOtherCid ? "TR_someoneelse" : add.cid());
      auto* info = response->mutable_track();
      info->set_sid("TR_server" + std::to_string(++published));
      info->set_name(add.name());
      info->set_type(add.type());
      info->set_source(add.source());
      auto it = listeners.find(response->cid());
      // Copying the shared pointer keeps the slot alive after the lock is dropped, even if the
      // listener is unregistered in between.
      if (it != listeners.end()) slot = it->second;
    }
    if (slot) slot->Put(response);
    return Error();
  }
  std::shared_ptr<TrackPublishedWaiter> RegisterTrackPublishedListener(
      const std::string& cid) override {
    auto slot = std::make_shared<TrackPublishedSlot>();
    std::lock_guard<std::mutex> lock(mu_);
    listeners[cid] = slot;
    ++registrations;
    return slot;
  }
  void UnregisterTrackPublishedListener(const std::string& cid) override {
    std::lock_guard<std::mutex> lock(mu_);
    listeners.erase(cid);
  }
  Error EnsurePublisherConnected(bool) override { return ensure_error; }
  bool WaitForPublisherConnected(std::chrono::steady_clock::time_point) override {
    return publisher_connected;
  }
  Error SendData(signal::DataPacket::Kind kind, std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    data.emplace_back(kind, std::string(bytes.begin(), bytes.end()));
    return Error();
  }

  // Takes one of the generated has_ accessors as a member pointer and applies it to each recorded
  // request, so Requests(&signal::SignalRequest::has_mute) yields the mute requests in sending
  // order. The result is a copy, which later sends don't change.
  std::vector<signal::SignalRequest> Requests(bool (signal::SignalRequest::*has)() const) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<signal::SignalRequest> out;
    for (const auto& r : requests) {
      if ((r.*has)()) out.push_back(r);
    }
    return out;
  }
  size_t Listeners() const {
    std::lock_guard<std::mutex> lock(mu_);
    return listeners.size();
  }

  mutable std::mutex mu_;
  std::shared_ptr<rtc::PeerConnection> publisher;
  Answer answer = Answer::kConfirm;
  Error send_error;
  Error ensure_error;
  bool publisher_connected = true;
  int negotiations = 0;
  int registrations = 0;
  int published = 0;
  std::vector<signal::SignalRequest> requests;
  std::map<std::string, std::shared_ptr<TrackPublishedSlot>> listeners;
  std::vector<std::pair<signal::DataPacket::Kind, std::string>> data;
};

// Joins one participant, one fake engine and one real peer connection. The participant's own
// callbacks and the room's write into a single list, which lets a test check the order across
// both: the own callback comes first, then the room's.
class LocalParticipantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pc = rtc::PeerConnection::New({});
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    engine_->publisher = *pc;
    pc_ = *pc;
    room_callback_->participant_callback.on_local_track_published = [this](auto pub, auto) {
      Event("room published", pub);
    };
    room_callback_->participant_callback.on_local_track_unpublished = [this](auto pub, auto) {
      Event("room unpublished", pub);
    };
    lp_ = NewLocalParticipant(engine_, room_callback_, 200ms);
    ParticipantCallback own;
    own.on_local_track_published = [this](auto pub, auto p) {
      // Checked here rather than in one test, so that each publish in this fixture proves that the
      // callback is handed this very participant.
      EXPECT_EQ(p, lp_);
      Event("published", pub);
    };
    own.on_local_track_unpublished = [this](auto pub, auto) { Event("unpublished", pub); };
    // Mute events pass a null publication, which keeps events_ and event_pubs_ at equal length:
    // index i describes the same event in both.
    own.on_track_muted = [this](auto, auto) { Event("muted", nullptr); };
    own.on_track_unmuted = [this](auto, auto) { Event("unmuted", nullptr); };
    lp_->SetCallback(own);
  }
  void TearDown() override {
    lp_->CloseTracks();
    // pc_ is the connection in use at the end of the test; tests that swap it close the earlier
    // one themselves.
    if (pc_) pc_->Close();
  }

  // Both lists grow under one lock, because publishes can run on several threads at once and the
  // two entries of an event must share an index.
  void Event(std::string what, std::shared_ptr<TrackPublication> pub) {
    std::lock_guard<std::mutex> lock(events_mu_);
    events_.push_back(std::move(what));
    event_pubs_.push_back(std::move(pub));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(events_mu_);
    return events_;
  }

  std::shared_ptr<LocalTrack> Audio() {
    auto t = NewLocalTrack(Opus());
    EXPECT_TRUE(t.ok());
    return *t;
  }
  // Builds one simulcast layer with a height of half its width, so 320 gives 320x160. The layers
  // share one simulcast id, which a track made this way also uses as its own ID(); a group is
  // therefore announced under a single cid.
  std::shared_ptr<LocalTrack> Layer(signal::VideoQuality q, uint32_t width) {
    signal::VideoLayer layer;
    layer.set_quality(q);
    layer.set_width(width);
    layer.set_height(width / 2);
    auto t = NewLocalTrack(VP8(), {.simulcast_id = "TR_simulcastvid", .video_layer = layer});
    EXPECT_TRUE(t.ok());
    return *t;
  }
  bool HasSenderFor(const std::shared_ptr<rtc::TrackLocal>& track) {
    for (auto& s : pc_->GetSenders()) {
      if (s->Track() == track) return true;
    }
    return false;
  }

  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<RoomCallback> room_callback_ = std::make_shared<RoomCallback>();
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<LocalParticipant> lp_;
  std::mutex events_mu_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<TrackPublication>> event_pubs_;
};

TEST_F(LocalParticipantTest, PublishTrackAnnouncesAttachesAndConfirms) {
  // given is the source in the caller's options and sent is the one the request must carry.
  // UNKNOWN turns into a default by media kind, MICROPHONE for audio and CAMERA for video, while a
  // source that was set, such as SCREEN_SHARE_AUDIO, goes through unchanged.
  struct Case {
    const char* name;
    rtc::RtpCodecCapability codec;
    signal::TrackSource given;
    signal::TrackSource sent;
    signal::TrackType type;
    int layers;
  } cases[] = {
      {"audio default", Opus(), signal::UNKNOWN, signal::MICROPHONE, signal::AUDIO, 0},
      {"audio as is", Opus(), signal::SCREEN_SHARE_AUDIO, signal::SCREEN_SHARE_AUDIO, signal::AUDIO,
       0},
      {"video default", VP8(), signal::UNKNOWN, signal::CAMERA, signal::VIDEO, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that each case finds exactly one request of its own. The publications are kept,
    // which is why three are expected after the loop.
    engine_->requests.clear();
    auto t = NewLocalTrack(c.codec);
    ASSERT_TRUE(t.ok());
    TrackPublicationOptions opts;
    opts.name = c.name;
    opts.source = c.given;
    opts.video_width = 640;
    opts.video_height = 360;
    opts.stereo = true;
    auto pub = lp_->PublishTrack(*t, &opts);
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    EXPECT_EQ(opts.source, c.sent);  // written back into the caller's record

    auto adds = engine_->Requests(&signal::SignalRequest::has_add_track);
    ASSERT_EQ(adds.size(), 1u);
    const auto& add = adds[0].add_track();
    EXPECT_EQ(add.cid(), (*t)->ID());
    EXPECT_EQ(add.name(), c.name);
    EXPECT_EQ(add.source(), c.sent);
    EXPECT_EQ(add.type(), c.type);
    EXPECT_EQ(add.width(), 640u);
    EXPECT_TRUE(add.stereo());
    EXPECT_FALSE(add.muted());
    EXPECT_EQ(add.simulcast_codecs_size(), 0);
    ASSERT_EQ(add.layers_size(), c.layers);
    if (c.layers == 1) {
      EXPECT_EQ(add.layers(0).quality(), signal::HIGH);
      EXPECT_EQ(add.layers(0).height(), 360u);
    }

    EXPECT_TRUE(HasSenderFor(*t));
    EXPECT_EQ((*pub)->SID(),
              engine_->published > 0 ? "TR_server" + std::to_string(engine_->published) : "");
    EXPECT_EQ(lp_->GetPublication((*pub)->SID()), *pub);
    EXPECT_EQ(engine_->Listeners(), 0u);
  }
  EXPECT_EQ(engine_->negotiations, 3);
  EXPECT_EQ(lp_->TrackPublications().size(), 3u);
  EXPECT_TRUE(lp_->IsMicrophoneEnabled());
  EXPECT_TRUE(lp_->IsCameraEnabled());
  EXPECT_EQ(Events(), (std::vector<std::string>{"published", "room published", "published",
                                                "room published", "published", "room published"}));
}

TEST_F(LocalParticipantTest, PublishTrackFailures) {
  // track_added shows how far a publish got. Without a publisher it stops before registering a
  // listener. A failed send stops it before the track is added. Without a matching answer the
  // track has already been added, as the request went out and only the wait failed.
  struct Case {
    const char* name;
    bool no_publisher;
    Answer answer;
    bool send_fails;
    Error want;
    bool track_added;
  } cases[] = {
      {"no publisher", true, Answer::kConfirm, false, ErrPeerConnectionNotEstablished(), false},
      {"never answered", false, Answer::kNever, false, ErrTimedOutPublishingTrack(), true},
      {"answer for another track", false, Answer::kOtherCid, false, ErrTimedOutPublishingTrack(),
       true},
      {"send fails", false, Answer::kConfirm, true, Error(), false},
  };
  // Compared through Is() with what PublishTrack returns, so the engine's own error must come back
  // to the caller. The want field is not consulted in that row.
  const Error send_error("signal connection closed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->publisher = c.no_publisher ? nullptr : pc_;
    engine_->answer = c.answer;
    engine_->send_error = c.send_fails ? send_error : Error();
    engine_->registrations = 0;
    auto track = Audio();
    TrackPublicationOptions opts;
    auto pub = lp_->PublishTrack(track, &opts);
    ASSERT_FALSE(pub.ok());
    EXPECT_TRUE(pub.error().Is(c.send_fails ? send_error : c.want)) << pub.error().message();
    EXPECT_EQ(engine_->registrations, c.no_publisher ? 0 : 1);
    EXPECT_EQ(engine_->Listeners(), 0u);
    EXPECT_EQ(HasSenderFor(track), c.track_added);  // nothing is undone
  }
  EXPECT_TRUE(lp_->TrackPublications().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(LocalParticipantTest, PublishTrackWithoutOptions) {
  auto pub = lp_->PublishTrack(Audio());
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ((*pub)->Source(), signal::MICROPHONE);
}

TEST_F(LocalParticipantTest, SimulcastLayersAreValidatedAndSortedByWidth) {
  // An empty list is a success that yields a null publication, so a caller has to check the
  // pointer as well as ok().
  auto empty = lp_->PublishSimulcastTrack({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, nullptr);
  EXPECT_TRUE(engine_->requests.empty());

  auto plain_video = NewLocalTrack(VP8());
  ASSERT_TRUE(plain_video.ok());
  // Each bad list starts with a valid layer, so the check has to look past the first entry.
  // Refusal must come before anything is sent, as the empty request list below shows.
  struct Bad {
    const char* name;
    std::vector<std::shared_ptr<LocalTrack>> layers;
    Error want;
  } bad[] = {
      {"audio", {Layer(signal::LOW, 320), Audio()}, ErrSimulcastOnlyVideo()},
      {"no layer", {Layer(signal::LOW, 320), *plain_video}, ErrSimulcastNotInitiated()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = lp_->PublishSimulcastTrack(c.layers);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().message();
  }
  EXPECT_TRUE(engine_->requests.empty());

  // Handed over as 1280, 320, 640 and expected in the request as 320, 640, 1280, so passing the
  // list through unsorted would fail.
  auto high = Layer(signal::HIGH, 1280), low = Layer(signal::LOW, 320),
       medium = Layer(signal::MEDIUM, 640);
  TrackPublicationOptions opts;
  auto pub = lp_->PublishSimulcastTrack({high, low, medium}, &opts);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(opts.source, signal::CAMERA);
  auto adds = engine_->Requests(&signal::SignalRequest::has_add_track);
  ASSERT_EQ(adds.size(), 1u);
  const auto& add = adds[0].add_track();
  EXPECT_EQ(add.cid(), high->ID());
  EXPECT_EQ(add.type(), signal::VIDEO);
  EXPECT_EQ(add.width(), 1280u);
  ASSERT_EQ(add.layers_size(), 3);
  EXPECT_EQ(add.layers(0).quality(), signal::LOW);
  EXPECT_EQ(add.layers(1).quality(), signal::MEDIUM);
  EXPECT_EQ(add.layers(2).quality(), signal::HIGH);
  ASSERT_EQ(add.simulcast_codecs_size(), 1);
  EXPECT_EQ(add.simulcast_codecs(0).codec(), "video/VP8");
  EXPECT_EQ(add.simulcast_codecs(0).cid(), high->ID());
  // The three layers share one sender and cost one negotiation and one pair of events, as a single
  // track would.
  EXPECT_EQ(pc_->GetSenders().size(), 1u);
  EXPECT_EQ((*pub)->SimulcastLayers().size(), 3u);
  EXPECT_EQ((*pub)->GetSimulcastTrack(signal::LOW), low);
  EXPECT_EQ(engine_->negotiations, 1);
  EXPECT_EQ(Events(), (std::vector<std::string>{"published", "room published"}));
}

// Unlike PublishTrack, which adds the track before the answer arrives, the simulcast path adds its
// sender only after a confirmation. A timeout therefore leaves no sender behind, and the listener
// is removed as well.
TEST_F(LocalParticipantTest, SimulcastTimeoutLeavesThePeerConnectionAlone) {
  engine_->answer = Answer::kNever;
  auto r = lp_->PublishSimulcastTrack({Layer(signal::LOW, 320), Layer(signal::HIGH, 1280)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrTimedOutPublishingTrack()));
  EXPECT_TRUE(pc_->GetSenders().empty());
  EXPECT_EQ(engine_->Listeners(), 0u);
}

TEST_F(LocalParticipantTest, UnpublishTrack) {
  auto err = lp_->UnpublishTrack("TR_unknown");
  EXPECT_TRUE(err.Is(ErrCouldNotFindTrack()));
  EXPECT_TRUE(Events().empty());

  auto track = Audio();
  auto pub = lp_->PublishTrack(track);
  ASSERT_TRUE(pub.ok());
  const int negotiations = engine_->negotiations;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the call
  // succeeded.
  EXPECT_FALSE(lp_->UnpublishTrack((*pub)->SID()));
  EXPECT_FALSE(HasSenderFor(track));
  EXPECT_EQ(engine_->negotiations, negotiations + 1);
  EXPECT_TRUE(lp_->TrackPublications().empty());
  EXPECT_FALSE(lp_->IsMicrophoneEnabled());
  EXPECT_EQ(Events(), (std::vector<std::string>{"published", "room published", "unpublished",
                                                "room unpublished"}));
  EXPECT_TRUE(lp_->UnpublishTrack((*pub)->SID()).Is(ErrCouldNotFindTrack()));
}

TEST_F(LocalParticipantTest, RepublishGivesNewPublicationsForTheSameTracks) {
  auto track = Audio();
  auto first = lp_->PublishTrack(track);
  ASSERT_TRUE(first.ok());
  // A full restart gives the engine new peer connections.
  auto fresh = rtc::PeerConnection::New({});
  ASSERT_TRUE(fresh.ok());
  pc_->Close();
  pc_ = *fresh;
  engine_->publisher = pc_;
  EXPECT_FALSE(lp_->RepublishTracks());
  EXPECT_TRUE(HasSenderFor(track));
  auto pubs = lp_->TrackPublications();
  ASSERT_EQ(pubs.size(), 1u);
  auto again = std::dynamic_pointer_cast<LocalTrackPublication>(pubs[0]);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, *first);
  // The server numbers each answer, so the first publication is TR_server1 and the renewed one
  // TR_server2. Anyone holding the old publication or sid must switch to the new one.
  EXPECT_NE(again->SID(), (*first)->SID());
  EXPECT_EQ(again->TrackLocal(), track);
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"published", "room published", "unpublished",
                                      "room unpublished", "published", "room published"}));
  // Events come in pairs, own then room. Index 2 is the own unpublished event and carries the old
  // publication; index 4 is the own published event and carries the new one.
  EXPECT_EQ(event_pubs_[2], *first);
  EXPECT_EQ(event_pubs_[4], again);
  auto adds = engine_->Requests(&signal::SignalRequest::has_add_track);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[1].add_track().cid(), track->ID());
}

TEST_F(LocalParticipantTest, ATrackThatIsNotPublishedAgainWaitsForTheNextRestart) {
  auto track = Audio();
  auto first = lp_->PublishTrack(track);
  ASSERT_TRUE(first.ok());
  // Each restart gives the engine a new publisher connection.
  auto restart = [&] {
    auto fresh = rtc::PeerConnection::New({});
    EXPECT_TRUE(fresh.ok());
    pc_->Close();
    pc_ = *fresh;
    std::lock_guard<std::mutex> lock(engine_->mu_);
    engine_->publisher = pc_;
  };
  // A restart whose server does not confirm the track: the restart has not brought it back.
  engine_->answer = Answer::kNever;
  restart();
  Error err = lp_->RepublishTracks();
  EXPECT_EQ(err.message(), "could not republish track: timed out publishing track");
  // The track is no longer listed, yet the participant still holds it for another attempt, which
  // the next restart shows.
  EXPECT_TRUE(lp_->TrackPublications().empty());
  // The next restart publishes it again, without reporting it unpublished a second time.
  engine_->answer = Answer::kConfirm;
  restart();
  EXPECT_FALSE(lp_->RepublishTracks());
  auto pubs = lp_->TrackPublications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<LocalTrackPublication>(pubs[0])->TrackLocal(), track);
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"published", "room published", "unpublished",
                                      "room unpublished", "published", "room published"}));
  EXPECT_EQ(engine_->Requests(&signal::SignalRequest::has_add_track).size(), 3u);
  // A restart that is no longer wanted (the room is being left) publishes nothing.
  const auto adds = engine_->Requests(&signal::SignalRequest::has_add_track).size();
  restart();
  // The predicate is asked before a track is announced again; false ends the call with an error
  // and without a request.
  EXPECT_TRUE(lp_->RepublishTracks([] { return false; }));
  EXPECT_EQ(engine_->Requests(&signal::SignalRequest::has_add_track).size(), adds);
  // The clean-up closes what still waits.
  lp_->CloseTracks();
  // The server would confirm now, so a track still waiting would show up in the list. Success with
  // an empty list proves that CloseTracks dropped it.
  EXPECT_FALSE(lp_->RepublishTracks());
  EXPECT_TRUE(lp_->TrackPublications().empty());
}

TEST_F(LocalParticipantTest, CloseTracksForgetsWithoutCallbacks) {
  ASSERT_TRUE(lp_->PublishTrack(Audio()).ok());
  ASSERT_TRUE(lp_->PublishTrack(Audio()).ok());
  const auto before = Events().size();
  lp_->CloseTracks();
  EXPECT_TRUE(lp_->TrackPublications().empty());
  EXPECT_EQ(Events().size(), before);
  lp_->CloseTracks();  // nothing left
}

TEST_F(LocalParticipantTest, LocalMuteStateWinsOverTheServers) {
  auto pub = lp_->PublishTrack(Audio());
  ASSERT_TRUE(pub.ok());
  (*pub)->SetMuted(true);
  EXPECT_EQ(Events().back(), "muted");
  // The local track is muted in both rounds. If the server says unmuted, one mute request with
  // muted true corrects it; if the server agrees, nothing is sent.
  struct Case {
    bool server_muted;
    bool correction;
  } cases[] = {{false, true}, {true, false}};
  uint32_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_muted);
    // Drops earlier requests, so that the correction of the first round isn't counted in the
    // second.
    engine_->requests.clear();
    auto info = std::make_shared<signal::ParticipantInfo>();
    info->set_sid("PA_me");
    info->set_identity("me");
    info->set_version(version++);
    auto* ti = info->add_tracks();
    ti->set_sid((*pub)->SID());
    ti->set_muted(c.server_muted);
    info->add_tracks()->set_sid("TR_notours");
    lp_->UpdateInfo(info);
    auto mutes = engine_->Requests(&signal::SignalRequest::has_mute);
    ASSERT_EQ(mutes.size(), c.correction ? 1u : 0u);
    if (c.correction) {
      EXPECT_EQ(mutes[0].mute().sid(), (*pub)->SID());
      EXPECT_TRUE(mutes[0].mute().muted());
    }
  }
  EXPECT_EQ(lp_->Identity(), "me");
}

TEST_F(LocalParticipantTest, NameMetadataAndAttributesAreOnlyRequested) {
  lp_->SetName("alice");
  lp_->SetMetadata("{\"a\":1}");
  lp_->SetAttributes({{"k", "v"}});
  auto updates = engine_->Requests(&signal::SignalRequest::has_update_metadata);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].update_metadata().name(), "alice");
  EXPECT_EQ(updates[0].update_metadata().metadata(), "");
  EXPECT_EQ(updates[1].update_metadata().metadata(), "{\"a\":1}");
  EXPECT_EQ(updates[1].update_metadata().name(), "");
  EXPECT_EQ(updates[2].update_metadata().attributes().at("k"), "v");
  EXPECT_EQ(updates[2].update_metadata().name(), "");
  for (const auto& u : updates) EXPECT_EQ(u.update_metadata().request_id(), 0u);
  // The fake sends no participant info back, so Name() stays empty: the new name counts only once
  // the server reports it.
  EXPECT_EQ(lp_->Name(), "");
}

TEST_F(LocalParticipantTest, SubscriptionPermissionIsStoredAndResent) {
  lp_->UpdateSubscriptionPermission();
  EXPECT_TRUE(engine_->Requests(&signal::SignalRequest::has_subscription_permission).empty());
  signal::SubscriptionPermission p;
  p.set_all_participants(true);
  lp_->SetSubscriptionPermission(p);
  p.set_all_participants(false);  // the participant holds its own copy
  lp_->UpdateSubscriptionPermission();
  auto sent = engine_->Requests(&signal::SignalRequest::has_subscription_permission);
  // One request from the setter and one from the resend. Both say true, although p was changed to
  // false between them.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_TRUE(r.subscription_permission().all_participants());
}

// An empty topic stands for no topic: the resulting packet has no topic field, rather than an
// empty one.
DataPublishOptions Options(bool reliable, std::string topic = "",
                           std::vector<std::string> destinations = {}) {
  DataPublishOptions options;
  options.reliable = reliable;
  options.topic = std::move(topic);
  options.destination_identities = std::move(destinations);
  return options;
}

TEST_F(LocalParticipantTest, DataPacketsFollowTheOptions) {
  struct Case {
    const char* name;
    DataPublishOptions opts;
    signal::DataPacket::Kind kind;
    std::optional<std::string> topic;
    std::vector<std::string> destinations;
  } cases[] = {
      {"no options", {}, signal::DataPacket::LOSSY, std::nullopt, {}},
      {"reliable", Options(true), signal::DataPacket::RELIABLE, std::nullopt, {}},
      {"topic", Options(false, "chat"), signal::DataPacket::LOSSY, "chat", {}},
      {"destinations",
       Options(true, "", {"bob", "carol"}),
       signal::DataPacket::RELIABLE,
       std::nullopt,
       {"bob", "carol"}},
  };
  for (const auto& c : cases) {
    // The empty payload checks that a packet without bytes is still sent and still has its user
    // part.
    for (const auto& payload : {std::string("hello"), std::string()}) {
      SCOPED_TRACE(std::string(c.name) + " payload=" + payload);
      engine_->data.clear();
      ASSERT_FALSE(lp_->PublishData(std::vector<uint8_t>(payload.begin(), payload.end()), c.opts));
      ASSERT_EQ(engine_->data.size(), 1u);
      EXPECT_EQ(engine_->data[0].first, c.kind);
      signal::DataPacket msg;
      ASSERT_TRUE(msg.ParseFromString(engine_->data[0].second));
      EXPECT_EQ(msg.kind(), c.kind);
      ASSERT_TRUE(msg.has_user());
      EXPECT_EQ(msg.user().payload(), payload);
      EXPECT_EQ(msg.user().has_topic(), c.topic.has_value());
      if (c.topic) {
        EXPECT_EQ(msg.user().topic(), *c.topic);
      }
      // Destinations are written twice, on the packet and on its user part, and the two lists must
      // match.
      EXPECT_EQ(std::vector<std::string>(msg.destination_identities().begin(),
                                         msg.destination_identities().end()),
                c.destinations);
      EXPECT_EQ(std::vector<std::string>(msg.user().destination_identities().begin(),
                                         msg.user().destination_identities().end()),
                c.destinations);
      EXPECT_TRUE(msg.participant_identity().empty());
    }
  }
}

TEST_F(LocalParticipantTest, DataPacketTopicOptionOverridesThePackets) {
  // The topic from the options beats the packet's own, and without options the own one stays. A
  // DTMF packet has no topic, so the option has no effect and must not turn it into a user packet.
  ASSERT_FALSE(lp_->PublishDataPacket(UserDataPacket({1, 2}, "own"), Options(false, "opt")));
  ASSERT_FALSE(lp_->PublishDataPacket(UserDataPacket({1, 2}, "own")));
  ASSERT_FALSE(lp_->PublishDataPacket(SipDTMF(1, "1"), Options(false, "ignored")));
  ASSERT_EQ(engine_->data.size(), 3u);
  signal::DataPacket a, b, d;
  ASSERT_TRUE(a.ParseFromString(engine_->data[0].second));
  ASSERT_TRUE(b.ParseFromString(engine_->data[1].second));
  ASSERT_TRUE(d.ParseFromString(engine_->data[2].second));
  EXPECT_EQ(a.user().topic(), "opt");
  EXPECT_EQ(b.user().topic(), "own");
  EXPECT_TRUE(d.has_sip_dtmf());
  EXPECT_FALSE(d.has_user());
}

TEST_F(LocalParticipantTest, DataIsNotSentWhenThePublisherIsUnusable) {
  engine_->ensure_error = Error("could not connect after timeout");
  // The check of the publisher comes first: its error is returned as it is, and SendData is never
  // reached.
  auto err = lp_->PublishData({1}, Options(true));
  EXPECT_TRUE(err.Is(engine_->ensure_error));
  EXPECT_TRUE(engine_->data.empty());
}

TEST_F(LocalParticipantTest, ConcurrentPublishesEachGetTheirOwnAnswer) {
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<LocalTrack>> tracks;
  for (int i = 0; i < kThreads; ++i) tracks.push_back(Audio());
  // Filled with an error at the start, so a slot that no thread wrote would fail the check below.
  std::vector<Result<std::shared_ptr<LocalTrackPublication>>> results(kThreads, Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element of a vector that doesn't grow, so the results need no lock.
    threads.emplace_back([&, i] { results[i] = lp_->PublishTrack(tracks[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    EXPECT_EQ(results[i].value()->TrackLocal(), tracks[i]);
  }
  EXPECT_EQ(lp_->TrackPublications().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace tavrin::roomclient
