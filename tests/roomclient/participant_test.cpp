// Remote participants: info updates and their version order, the callbacks that changes fire
// (own record first, then the room's), track publish/unpublish/subscribe, the wait for a
// publication, and the RTCP worker of a subscribed publication.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "roomclient/participant/participant.h"
#include "roomclient/participant/remote_participant.h"
#include "roomclient/room/callback.h"
#include "roomclient/track/remote_track_publication.h"
#include "tests/roomclient/participant_fakes.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogger;
using testing::Eventually;
using testing::FakeReceiver;
using testing::FakeSignal;
using testing::FakeTrackRemote;

using Info = std::shared_ptr<const signal::ParticipantInfo>;

// The defaults describe an unmuted microphone track, so {"TR_a"} is enough in a test.
// Initialisation goes by field order: {"TR_v", VIDEO} changes the type and leaves the source at
// MICROPHONE.
struct TrackSpec {
  std::string sid;
  signal::TrackType type = signal::TrackType::AUDIO;
  bool muted = false;
  signal::TrackSource source = signal::TrackSource::MICROPHONE;
};

// Sid, identity and name are fixed, so two infos built here describe the same participant and
// differ only in version, tracks, metadata and attributes.
Info MakeInfo(uint32_t version, const std::vector<TrackSpec>& tracks = {},
              const std::string& metadata = "",
              const std::map<std::string, std::string>& attributes = {}) {
  auto info = std::make_shared<signal::ParticipantInfo>();
  info->set_sid("PA_alice");
  info->set_identity("alice");
  info->set_name("Alice");
  info->set_version(version);
  info->set_metadata(metadata);
  for (const auto& [k, v] : attributes) (*info->mutable_attributes())[k] = v;
  for (const auto& t : tracks) {
    auto* ti = info->add_tracks();
    ti->set_sid(t.sid);
    ti->set_type(t.type);
    ti->set_muted(t.muted);
    ti->set_source(t.source);
    // Derived from the sid, so "TR_a" is named "track TR_a".
    ti->set_name("track " + t.sid);
  }
  return info;
}

// The callbacks as "who:entry:detail" lines, in call order.
class Events {
 public:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy taken under the lock; events that arrive later don't show up in it, so waiting code
    // has to call this again.
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    // Drops the lines only. The stored attributes stay until SetAttributes replaces them.
    lines_.clear();
  }
  std::map<std::string, std::string> LastAttributes() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Whichever record fired last wrote this map; it is not kept per record.
    return attributes_;
  }
  void SetAttributes(std::map<std::string, std::string> a) {
    std::lock_guard<std::mutex> lock(mu_);
    attributes_ = std::move(a);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> attributes_;
};

// Builds a record whose entries each write a line prefixed with `who`, so the own and the room's
// record can share one Events and their relative order shows. `events` is captured by reference
// and must outlive the participant; `who` is copied.
ParticipantCallback Recorder(const std::string& who, Events& events) {
  ParticipantCallback cb;
  cb.on_track_muted = [&events, who](auto pub, auto) { events.Add(who + ":muted:" + pub->SID()); };
  cb.on_track_unmuted = [&events, who](auto pub, auto) {
    events.Add(who + ":unmuted:" + pub->SID());
  };
  cb.on_metadata_changed = [&events, who](const std::string& old, auto p) {
    // The new value is read back from the participant inside the callback, so the line also shows
    // that the change was stored before the callback fired.
    events.Add(who + ":metadata:" + old + "->" + p->Metadata());
  };
  cb.on_attributes_changed = [&events, who](const std::map<std::string, std::string>& changed,
                                            auto) {
    // Stored before the line is added, so whoever sees the line also finds the map that belongs to
    // it.
    events.SetAttributes(changed);
    events.Add(who + ":attributes");
  };
  cb.on_is_speaking_changed = [&events, who](auto p) {
    // Reads the flag from the participant, so a callback fired before the flag was set would
    // record the old value.
    events.Add(who + ":speaking:" + (p->IsSpeaking() ? "true" : "false"));
  };
  cb.on_connection_quality_changed = [&events, who](const signal::ConnectionQualityInfo& q, auto) {
    // The quality is written as its number: GOOD appears as "1".
    events.Add(who + ":quality:" + std::to_string(q.quality()));
  };
  cb.on_track_subscribed = [&events, who](auto track, auto pub, auto) {
    events.Add(who + ":subscribed:" + pub->SID() + ":" + track->ID());
  };
  cb.on_track_unsubscribed = [&events, who](auto, auto pub, auto) {
    events.Add(who + ":unsubscribed:" + pub->SID());
  };
  cb.on_track_subscription_failed = [&events, who](const std::string& sid, auto) {
    events.Add(who + ":subscription failed:" + sid);
  };
  cb.on_track_published = [&events, who](auto pub, auto) {
    events.Add(who + ":published:" + pub->SID());
  };
  cb.on_track_unpublished = [&events, who](auto pub, auto) {
    events.Add(who + ":unpublished:" + pub->SID());
  };
  return cb;
}

class RemoteParticipantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto room = NewRoomCallback();
    // The recorder is merged into the participant part of a ready-made room callback, which is
    // then shared as const and so stays the same for the whole test.
    room.participant_callback.Merge(Recorder("room", events_));
    room_callback_ = std::make_shared<const RoomCallback>(std::move(room));
  }
  void TearDown() override {
    // Receivers go first: their blocked RTCP reads then fail and the workers end. Stopping the
    // group joins those workers, so the other order could wait forever on a read that nobody
    // wakes.
    for (auto& r : receivers_) r->Stop();
    tasks_->Stop();
  }

  // The default wait of 60 s is longer than the 20 s Eventually allows, so a publication timeout
  // can't occur within a test that didn't ask for one.
  std::shared_ptr<RemoteParticipant> Make(Info info, std::chrono::milliseconds wait = 60s) {
    RemoteParticipantParams params;
    params.room_callback = room_callback_;
    params.client = signal_;
    params.pli_writer = [this](uint32_t ssrc) { plis_.push_back(ssrc); };
    params.tasks = tasks_;
    params.logger = logger_;
    // A short poll lets a waiting track notice its publication within milliseconds, which keeps
    // the tests quick.
    params.publication_poll_interval = 1ms;
    params.publication_wait_timeout = wait;
    auto p = NewRemoteParticipant(std::move(info), std::move(params));
    p->SetCallback(Recorder("own", events_));
    return p;
  }

  std::shared_ptr<FakeReceiver> Receiver() {
    // Each receiver is kept here so that TearDown can stop it even if the test doesn't. The vector
    // has no lock, so only one thread at a time may call this.
    receivers_.push_back(std::make_shared<FakeReceiver>());
    return receivers_.back();
  }

  Events events_;
  std::shared_ptr<const RoomCallback> room_callback_;
  std::shared_ptr<FakeSignal> signal_ = std::make_shared<FakeSignal>();
  // Runs the background work, namely waits for publications and RTCP workers. Tests may stop it
  // early to join that work.
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  std::vector<std::shared_ptr<FakeReceiver>> receivers_;
  std::vector<uint32_t> plis_;
};

using Lines = std::vector<std::string>;

// The second track is given only a type, and the two kinds must come out as audio and video.
TEST_F(RemoteParticipantTest, NewParticipantTakesInfoAndPublishesItsTracks) {
  auto p = Make(MakeInfo(3, {{"TR_a"}, {"TR_v", signal::TrackType::VIDEO}}, "m"));
  EXPECT_EQ(p->SID(), "PA_alice");
  EXPECT_EQ(p->Identity(), "alice");
  EXPECT_EQ(p->Name(), "Alice");
  EXPECT_EQ(p->Metadata(), "m");
  EXPECT_EQ(p->TrackPublications().size(), 2u);
  auto a = p->GetRemotePublication("TR_a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Kind(), kTrackKindAudio);
  EXPECT_EQ(a->ParticipantID(), "PA_alice");
  EXPECT_EQ(p->GetRemotePublication("TR_v")->Kind(), kTrackKindVideo);
  // Creation applies the info like any update: the first metadata is a change from "". The own
  // record is set only after creation, so only the room's sees these.
  auto lines = events_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "room:metadata:->m");
  // Metadata must come first, which is checked above. The two publications may come in either
  // order, so they are sorted before the comparison.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"room:metadata:->m", "room:published:TR_a", "room:published:TR_v"}));
}

// Starting at version 5, an update with 4 is dropped whole, while 5 and 6 are applied: an equal
// version still counts. Metadata, the mute flag and the new track must agree, so a stale update
// can't be applied in part.
TEST_F(RemoteParticipantTest, VersionOrdersUpdates) {
  struct Case {
    uint32_t next;
    bool applied;
  };
  for (const Case c : {Case{4, false}, Case{5, true}, Case{6, true}}) {
    SCOPED_TRACE(c.next);
    events_.Clear();
    auto p = Make(MakeInfo(5, {{"TR_a"}}, "old"));
    // Creation has already reported metadata and TR_a to the room's record; those lines would
    // spoil the comparison below.
    events_.Clear();
    p->UpdateInfo(MakeInfo(c.next, {{"TR_a", signal::TrackType::AUDIO, true}, {"TR_b"}}, "new"));
    EXPECT_EQ(p->Metadata(), c.applied ? "new" : "old");
    EXPECT_EQ(p->GetRemotePublication("TR_b") != nullptr, c.applied);
    EXPECT_EQ(p->GetRemotePublication("TR_a")->IsMuted(), c.applied);
    if (c.applied) {
      // Fixes the order within one update: metadata, then changes to tracks already known, then
      // new tracks, each to the own record before the room's.
      EXPECT_EQ(events_.Lines(),
                (Lines{"own:metadata:old->new", "room:metadata:old->new", "own:muted:TR_a",
                       "room:muted:TR_a", "own:published:TR_b", "room:published:TR_b"}));
    } else {
      EXPECT_TRUE(events_.Lines().empty());
    }
  }
}

// The callback gets only the difference. From {x:1} to {x:2, y:""} it reports x=2 alone, since a
// new key with an empty value counts as no change. A removed key is reported with an empty value,
// so {x:1} to {} gives x="".
TEST_F(RemoteParticipantTest, AttributeChangesAreReported) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Map before;
    Map after;
    std::optional<Map> reported;  // nullopt: no callback
  };
  const Case cases[] = {
      {"changed value, new empty key", {{"x", "1"}}, {{"x", "2"}, {"y", ""}}, Map{{"x", "2"}}},
      {"all removed", {{"x", "1"}}, {}, Map{{"x", ""}}},
      {"new key", {}, {{"y", "v"}}, Map{{"y", "v"}}},
      {"unchanged", {{"x", "1"}}, {{"x", "1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Make(MakeInfo(1, {}, "", c.before));
    events_.Clear();
    // Clear leaves the attributes alone, so they are reset here to keep one case's report out of
    // the next.
    events_.SetAttributes({});
    p->UpdateInfo(MakeInfo(2, {}, "", c.after));
    // The stored map is the whole new one, including the empty key that the callback left out.
    EXPECT_EQ(p->Attributes(), c.after);
    if (c.reported) {
      EXPECT_EQ(events_.Lines(), (Lines{"own:attributes", "room:attributes"}));
      EXPECT_EQ(events_.LastAttributes(), *c.reported);
    } else {
      EXPECT_TRUE(events_.Lines().empty());
    }
  }
}

// Version 3 repeats the muted state and fires nothing, so three updates give only two changes,
// each seen by both records.
TEST_F(RemoteParticipantTest, MuteAndUnmuteFollowTheInfo) {
  auto p = Make(MakeInfo(1, {{"TR_a"}}));
  events_.Clear();
  p->UpdateInfo(MakeInfo(2, {{"TR_a", signal::TrackType::AUDIO, true}}));
  p->UpdateInfo(MakeInfo(3, {{"TR_a", signal::TrackType::AUDIO, true}}));
  p->UpdateInfo(MakeInfo(4, {{"TR_a"}}));
  EXPECT_EQ(events_.Lines(),
            (Lines{"own:muted:TR_a", "room:muted:TR_a", "own:unmuted:TR_a", "room:unmuted:TR_a"}));
}

// Six lines are expected: TR_sub gives an unsubscribed and an unpublished line to each record
// (four), TR_plain only the unpublished pair (two), and TR_kept none.
TEST_F(RemoteParticipantTest, TrackMissingFromUpdateIsUnpublished) {
  auto p = Make(MakeInfo(1, {{"TR_sub"}, {"TR_plain", signal::TrackType::VIDEO}, {"TR_kept"}}));
  p->AddSubscribedMediaTrack(std::make_shared<FakeTrackRemote>("TR_sub"), "TR_sub", Receiver());
  events_.Clear();
  p->UpdateInfo(MakeInfo(2, {{"TR_kept"}}));
  auto lines = events_.Lines();
  // Per track: unsubscribed (only with a track) before unpublished; tracks in any order.
  auto pos = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s); };
  // Asserted before the positions: a line that isn't found yields end(), which is never less than
  // another position.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_LT(pos("own:unsubscribed:TR_sub"), pos("room:unsubscribed:TR_sub"));
  EXPECT_LT(pos("room:unsubscribed:TR_sub"), pos("own:unpublished:TR_sub"));
  EXPECT_LT(pos("own:unpublished:TR_sub"), pos("room:unpublished:TR_sub"));
  EXPECT_LT(pos("own:unpublished:TR_plain"), pos("room:unpublished:TR_plain"));
  EXPECT_EQ(pos("own:unsubscribed:TR_plain"), lines.end());
  EXPECT_EQ(p->TrackPublications().size(), 1u);
  EXPECT_EQ(p->GetPublication("TR_plain"), nullptr);
}

// Unlike a track dropped by an update, tracks removed this way give no unpublished lines. Only the
// one with a media track reports anything, yet both publications are gone afterwards.
TEST_F(RemoteParticipantTest, LeavingUnsubscribesWithoutUnpublishing) {
  auto p = Make(MakeInfo(1, {{"TR_sub"}, {"TR_plain"}}));
  p->AddSubscribedMediaTrack(std::make_shared<FakeTrackRemote>("TR_sub"), "TR_sub", Receiver());
  events_.Clear();
  p->UnpublishAllTracks();
  EXPECT_EQ(events_.Lines(), (Lines{"own:unsubscribed:TR_sub", "room:unsubscribed:TR_sub"}));
  EXPECT_TRUE(p->TrackPublications().empty());
  // Both tracks had the default microphone source, so this fails if either publication stayed
  // behind.
  EXPECT_FALSE(p->IsMicrophoneEnabled());
}

// An unknown sid must neither fire a callback nor touch the existing TR_a; the warning is the only
// trace.
TEST_F(RemoteParticipantTest, UnpublishingAnUnknownTrackOnlyLogs) {
  auto p = Make(MakeInfo(1, {{"TR_a"}}));
  events_.Clear();
  p->UnpublishTrack("TR_missing", true);
  EXPECT_TRUE(events_.Lines().empty());
  EXPECT_TRUE(logger_->Has(log::Level::kWarn, "could not find track to unpublish"));
  EXPECT_EQ(p->TrackPublications().size(), 1u);
}

TEST_F(RemoteParticipantTest, SubscribedTrackOfAKnownPublication) {
  auto p = Make(MakeInfo(1, {{"TR_a"}}));
  events_.Clear();
  auto track = std::make_shared<FakeTrackRemote>("TR_a");
  auto receiver = Receiver();
  p->AddSubscribedMediaTrack(track, "TR_a", receiver);
  // Read without waiting: when the publication is already known, the callbacks have fired by the
  // time the call returns.
  EXPECT_EQ(events_.Lines(), (Lines{"own:subscribed:TR_a:TR_a", "room:subscribed:TR_a:TR_a"}));
  auto pub = p->GetRemotePublication("TR_a");
  EXPECT_TRUE(pub->IsSubscribed());
  EXPECT_EQ(pub->TrackRemote(), track);
  EXPECT_EQ(pub->Receiver(), receiver);
  EXPECT_TRUE(logger_->Has(log::Level::kInfo, "track subscribed"));
}

// The media track comes first here. The call returns without an event, and a background task picks
// the track up once the update brings its publication.
TEST_F(RemoteParticipantTest, TrackBeforeItsPublicationWaitsForIt) {
  auto p = Make(MakeInfo(1));
  events_.Clear();
  p->AddSubscribedMediaTrack(std::make_shared<FakeTrackRemote>("TR_late"), "TR_late", Receiver());
  EXPECT_TRUE(events_.Lines().empty());
  p->UpdateInfo(MakeInfo(2, {{"TR_late"}}));
  // The subscribed pair comes from the task's thread, so the test waits for all four lines before
  // comparing their order.
  ASSERT_TRUE(Eventually([&] { return events_.Lines().size() == 4; }));
  EXPECT_EQ(events_.Lines(),
            (Lines{"own:published:TR_late", "room:published:TR_late",
                   "own:subscribed:TR_late:TR_late", "room:subscribed:TR_late:TR_late"}));
  EXPECT_TRUE(p->GetRemotePublication("TR_late")->IsSubscribed());
}

TEST_F(RemoteParticipantTest, TrackWhosePublicationNeverComesFails) {
  // With a 20 ms limit and no update ever sent, the wait runs out and the failure is reported
  // under the track's sid.
  auto p = Make(MakeInfo(1), 20ms);
  events_.Clear();
  p->AddSubscribedMediaTrack(std::make_shared<FakeTrackRemote>("TR_x"), "TR_x", Receiver());
  ASSERT_TRUE(Eventually([&] { return events_.Lines().size() == 2; }));
  EXPECT_EQ(events_.Lines(),
            (Lines{"own:subscription failed:TR_x", "room:subscription failed:TR_x"}));
}

TEST_F(RemoteParticipantTest, StoppingTheGroupEndsAPendingWait) {
  auto p = Make(MakeInfo(1));
  events_.Clear();
  p->AddSubscribedMediaTrack(std::make_shared<FakeTrackRemote>("TR_x"), "TR_x", Receiver());
  tasks_->Stop();  // returns although the wait has 60 s left
  // A cancelled wait is silent: it reports neither a subscription nor a failure, unlike one that
  // times out.
  EXPECT_TRUE(events_.Lines().empty());
  // Once stopped, the group turns new work away and says so by returning false.
  EXPECT_FALSE(tasks_->Run([] {}));
}

// Being found by source and being enabled are separate: a muted microphone still has a publication
// but doesn't count as enabled.
TEST_F(RemoteParticipantTest, SourceLookupAndEnabledFlags) {
  struct Case {
    const char* name;
    std::vector<TrackSpec> tracks;
    bool mic;
    bool camera;
    bool has_mic;
  };
  const Case cases[] = {
      {"no tracks", {}, false, false, false},
      {"microphone muted", {{"TR_m", signal::TrackType::AUDIO, true}}, false, false, true},
      {"microphone", {{"TR_m"}}, true, false, true},
      {"camera",
       {{"TR_c", signal::TrackType::VIDEO, false, signal::TrackSource::CAMERA}},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Make(MakeInfo(1, c.tracks));
    EXPECT_EQ(p->IsMicrophoneEnabled(), c.mic);
    EXPECT_EQ(p->IsCameraEnabled(), c.camera);
    EXPECT_FALSE(p->IsScreenShareEnabled());
    EXPECT_FALSE(p->IsScreenShareAudioEnabled());
    EXPECT_EQ(p->GetTrackPublication(signal::TrackSource::MICROPHONE) != nullptr, c.has_mic);
  }
}

// The first false matches the initial state and the second true repeats the first, so three calls
// give one change. The same quality set twice is reported twice, and the audio level fires
// nothing.
TEST_F(RemoteParticipantTest, SpeakingFiresOnChangeAndQualityOnEveryCall) {
  auto p = Make(MakeInfo(1));
  events_.Clear();
  p->SetIsSpeaking(false);
  p->SetIsSpeaking(true);
  p->SetIsSpeaking(true);
  p->SetAudioLevel(0.5f);
  auto q = std::make_shared<signal::ConnectionQualityInfo>();
  q->set_quality(signal::ConnectionQuality::GOOD);
  p->SetConnectionQualityInfo(q);
  p->SetConnectionQualityInfo(q);
  EXPECT_EQ(events_.Lines(), (Lines{"own:speaking:true", "room:speaking:true", "own:quality:1",
                                    "room:quality:1", "own:quality:1", "room:quality:1"}));
  EXPECT_FLOAT_EQ(p->AudioLevel(), 0.5f);
  EXPECT_EQ(p->ConnectionQualityInfo(), q);
}

TEST_F(RemoteParticipantTest, KindAndPermissionsComeFromTheInfo) {
  auto p = Make(MakeInfo(1));
  EXPECT_EQ(p->Kind(), signal::ParticipantInfo::STANDARD);
  EXPECT_FALSE(p->Permissions().has_value());
  // MakeInfo returns a pointer to const, so the message is copied into one that can still be given
  // a kind and a permission.
  auto info = std::make_shared<signal::ParticipantInfo>(*MakeInfo(2));
  info->set_kind(signal::ParticipantInfo::AGENT);
  info->mutable_permission()->set_can_publish(true);
  p->UpdateInfo(info);
  EXPECT_EQ(p->Kind(), signal::ParticipantInfo::AGENT);
  ASSERT_TRUE(p->Permissions().has_value());
  EXPECT_TRUE(p->Permissions()->can_publish());
}

// The participant passes the SSRC on unchanged to the writer it was created with.
TEST_F(RemoteParticipantTest, WritePLIGoesToTheRoomsWriter) {
  auto p = Make(MakeInfo(1));
  p->WritePLI(42);
  EXPECT_EQ(plis_, (std::vector<uint32_t>{42}));
}

TEST_F(RemoteParticipantTest, RTCPWorkerHandsPacketsInOrderUntilTheReceiverStops) {
  auto p = Make(MakeInfo(1, {{"TR_a"}}));
  auto pub = p->GetRemotePublication("TR_a");
  std::mutex mu;
  std::vector<uint32_t> seen;
  // Set before the track is added, so the callback is in place when the worker starts reading and
  // no early packet is lost.
  pub->OnRTCP([&](const rtc::rtcp::Packet& packet) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::get<rtc::rtcp::PictureLossIndication>(packet).media_ssrc);
  });
  auto receiver = Receiver();
  p->AddSubscribedMediaTrack(std::make_shared<FakeTrackRemote>("TR_a"), "TR_a", receiver);
  // One batch of two packets and one of a single packet: the callback gets them one by one, and
  // the media SSRCs 10, 11, 12 show that order holds within and across batches.
  receiver->rtcp.Push(
      {rtc::rtcp::PictureLossIndication{1, 10}, rtc::rtcp::PictureLossIndication{1, 11}});
  receiver->rtcp.Push({rtc::rtcp::PictureLossIndication{1, 12}});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size() == 3;
  }));
  // No lock is needed here: only three packets were pushed and all have been seen, so the worker
  // writes no more.
  EXPECT_EQ(seen, (std::vector<uint32_t>{10, 11, 12}));
  receiver->Stop();
  // Joining here also matters for the callback, which refers to locals of this test that are gone
  // before TearDown runs.
  tasks_->Stop();  // joins the worker, which ended with the failed read
  // Two reads returned batches and a third failed after the stop.
  EXPECT_GE(receiver->rtcp.Reads(), 3);
}

TEST_F(RemoteParticipantTest, RTCPWithoutCallbackIsDrained) {
  auto p = Make(MakeInfo(1, {{"TR_a"}}));
  auto receiver = Receiver();
  p->AddSubscribedMediaTrack(std::make_shared<FakeTrackRemote>("TR_a"), "TR_a", receiver);
  receiver->rtcp.Push({rtc::rtcp::PictureLossIndication{1, 10}});
  // An empty queue only shows that the batch was taken. The second read shows that the worker got
  // past it with no callback set and went on reading.
  ASSERT_TRUE(Eventually([&] { return receiver->rtcp.Drained() && receiver->rtcp.Reads() >= 2; }));
}

// Tracks arrive on the stack's thread while the signal reader announces them one update at a
// time: every track ends up subscribed exactly once, whether it came before or after its
// publication.
TEST_F(RemoteParticipantTest, TracksRaceTheirAnnouncements) {
  constexpr int kTracks = 40;
  auto p = Make(MakeInfo(1));
  events_.Clear();
  std::thread signal_reader([&] {
    std::vector<TrackSpec> tracks;
    for (int i = 0; i < kTracks; ++i) {
      // The list grows instead of being replaced, because a track missing from an update is
      // unpublished. Update i carries tracks 0 to i with version 2 + i, so versions run from 2 to
      // 41.
      tracks.push_back({"TR_" + std::to_string(i)});
      p->UpdateInfo(MakeInfo(2 + i, tracks));
    }
  });
  std::thread stack([&] {
    for (int i = 0; i < kTracks; ++i) {
      const std::string sid = "TR_" + std::to_string(i);
      // Receivers are created on this thread alone, which the unlocked vector in the fixture
      // relies on.
      p->AddSubscribedMediaTrack(std::make_shared<FakeTrackRemote>(sid), sid, Receiver());
    }
  });
  signal_reader.join();
  stack.join();
  auto count = [&](const std::string& prefix) {
    auto lines = events_.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // Both threads are done, but tracks that came before their publication may still be waiting in
  // the group, so the count is polled.
  ASSERT_TRUE(Eventually([&] { return count("room:subscribed:") == kTracks; }));
  // Exactly one publication per track: the later updates repeat the earlier tracks and must not
  // announce them again.
  EXPECT_EQ(count("room:published:"), kTracks);
  EXPECT_EQ(count("room:subscription failed:"), 0);
  for (const auto& pub : p->TrackPublications()) EXPECT_TRUE(pub->IsSubscribed()) << pub->SID();
}

// The application may replace the participant's record (say from OnParticipantConnected) while
// the signal reader fires events for it.
TEST_F(RemoteParticipantTest, CallbackReplacedWhileEventsFire) {
  auto p = Make(MakeInfo(1));
  // Atomic because the callback runs on the events thread. It is declared outside the loop since
  // the participant keeps the last record, which refers to it.
  std::atomic<int> calls{0};
  events_.Clear();
  std::thread events_thread([&] {
    // Starts with true against an initial false and then alternates, so each of the 200 calls is a
    // change.
    for (int i = 0; i < 200; ++i) p->SetIsSpeaking(i % 2 == 0);
  });
  for (int i = 0; i < 200; ++i) {
    auto cb = NewParticipantCallback();
    cb.on_is_speaking_changed = [&](auto) { ++calls; };
    p->SetCallback(cb);
  }
  // Joined before the lines are read, so the count is final and nothing still uses the locals.
  events_thread.join();
  // Every call changed the flag; the room's record saw each change.
  auto lines = events_.Lines();
  // Only the room's lines have a fixed number. How many reach the recorder set in Make depends on
  // when it is first replaced.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("room:speaking"); }),
            200);
}

}  // namespace
}  // namespace tavrin::roomclient
