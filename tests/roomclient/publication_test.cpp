// Track publications: what a remote publication asks of the server (subscription, settings),
// how the server's TrackInfo is applied, and the local publication's sender, layers, mute state,
// simulated disconnection and close.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "roomclient/signal/signal_client.h"
#include "roomclient/track/local_track.h"
#include "roomclient/track/local_track_publication.h"
#include "roomclient/track/remote_track_publication.h"
#include "tests/roomclient/participant_fakes.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogger;
using testing::Eventually;
using testing::FakeRtpSender;
using testing::FakeSignal;

// Exercises remote and local track publications against fake signal, sender and receiver objects.
// A publication turns calls such as SetSubscribed or SetMuted into signal requests, which
// FakeSignal records, while server state arrives the other way through UpdateInfo with the
// TrackInfo built here. RTCP reading and disconnection timers run as tasks in a TaskGroup, so
// tests poll with Eventually for their effects. A blocked RTCP read has to be ended by stopping
// its sender or receiver before the group is stopped, because stopping the group waits for its
// tasks.
std::shared_ptr<const signal::TrackInfo> MakeTrackInfo(const std::string& sid,
                                                       signal::TrackType type, bool muted = false) {
  auto info = std::make_shared<signal::TrackInfo>();
  info->set_sid(sid);
  info->set_type(type);
  info->set_muted(muted);
  info->set_name("mic");
  info->set_mime_type("audio/opus");
  info->set_source(signal::TrackSource::MICROPHONE);
  return info;
}

// ---------------------------------------------------------------------------------------------
// The send path and the task group

TEST(SignalSender, SignalClientAdapterForwardsTheSend) {
  EXPECT_EQ(NewSignalSender(nullptr), nullptr);
  auto sender = NewSignalSender(SignalClient::NewSignalClient());
  ASSERT_NE(sender, nullptr);
  signal::SignalRequest request;
  request.mutable_mute()->set_sid("TR_x");
  // A client that never joined has no connection to write to.
  EXPECT_EQ(sender->SendRequest(request).message(), "client is not connected");
  // A publication without a sender reports the same.
  auto tasks = std::make_shared<TaskGroup>();
  auto pub = NewRemoteTrackPublication(nullptr, "PA_owner", tasks, nullptr);
  EXPECT_EQ(pub->SetSubscribed(true).message(), "client is not connected");
}

// A task that drops the last reference to its own group stops the group from the group's own
// thread, which must not join itself.
TEST(TaskGroup, TaskHoldingTheLastReference) {
  std::weak_ptr<TaskGroup> weak;
  {
    auto group = std::make_shared<TaskGroup>();
    weak = group;
    // The closure's copy of the pointer keeps the group alive past the end of this block. The test
    // itself holds only the weak pointer by then, so expiry shows that the task and the group are
    // both gone.
    ASSERT_TRUE(group->Run([keep = group] { EXPECT_FALSE(keep->Stopped()); }));
  }
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST(TaskGroup, StopWakesSleepersAndRefusesNewTasks) {
  TaskGroup group;
  std::atomic<bool> woke{false};
  // SleepFor returns false when the group is stopped, so woke turns true only if the sleep was cut
  // short. The hour is far longer than the test can run, which rules out a normal wake-up.
  ASSERT_TRUE(group.Run([&] { woke = !group.SleepFor(std::chrono::hours(1)); }));
  group.Stop();
  // Read without polling: Stop returns only after the running task has finished.
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_FALSE(group.Run([] {}));
  EXPECT_FALSE(group.SleepFor(std::chrono::hours(1)));
  // A second Stop on a stopped group has to return quietly, since an owner may stop a group that
  // was stopped before.
  group.Stop();
}

// ---------------------------------------------------------------------------------------------
// Remote publication

class RemotePublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_ = NewRemoteTrackPublication(signal_, "PA_owner", tasks_, logger_);
    // Gives the publication its SID; the requests checked below name the track by it.
    pub_->UpdateInfo(MakeTrackInfo("TR_v", signal::TrackType::VIDEO));
  }
  void TearDown() override { tasks_->Stop(); }

  std::shared_ptr<FakeSignal> signal_ = std::make_shared<FakeSignal>();
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  std::shared_ptr<RemoteTrackPublication> pub_;
};

TEST_F(RemotePublicationTest, SetSubscribedNamesOwnerAndTrack) {
  for (bool subscribe : {true, false}) {
    SCOPED_TRACE(subscribe);
    // FakeSignal keeps every request, so each pass compares against the count before its own call.
    const size_t before = signal_->Requests().size();
    // An Error tests true when it holds a failure, so EXPECT_FALSE means the call succeeded.
    EXPECT_FALSE(pub_->SetSubscribed(subscribe));
    auto requests = signal_->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    ASSERT_TRUE(requests.back().has_subscription());
    const auto& sub = requests.back().subscription();
    EXPECT_EQ(sub.subscribe(), subscribe);
    // The track is named only under its owner in participant_tracks; the flat SID list stays
    // empty.
    EXPECT_EQ(sub.track_sids_size(), 0);
    ASSERT_EQ(sub.participant_tracks_size(), 1);
    EXPECT_EQ(sub.participant_tracks(0).participant_sid(), "PA_owner");
    ASSERT_EQ(sub.participant_tracks(0).track_sids_size(), 1);
    EXPECT_EQ(sub.participant_tracks(0).track_sids(0), "TR_v");
  }
  signal_->Fail(Error("client is not connected"));
  EXPECT_EQ(pub_->SetSubscribed(true).message(), "client is not connected");
}

TEST_F(RemotePublicationTest, TrackSettingsCarryWhatWasSet) {
  struct Case {
    const char* name;
    std::function<void(RemoteTrackPublication&)> act;
    bool disabled;
    signal::VideoQuality quality;
    uint32_t width;  // 0: not sent
    uint32_t height;
  };
  // Each case checks the last request only. Settings a case leaves alone show their defaults:
  // enabled, HIGH quality and no dimensions.
  const Case cases[] = {
      {"dimensions alone", [](auto& p) { p.SetVideoDimensions(640, 480); }, false,
       signal::VideoQuality::HIGH, 640, 480},
      {"disabled", [](auto& p) { p.SetEnabled(false); }, true, signal::VideoQuality::HIGH, 0, 0},
      {"quality", [](auto& p) { EXPECT_FALSE(p.SetVideoQuality(signal::VideoQuality::LOW)); },
       false, signal::VideoQuality::LOW, 0, 0},
      {"quality kept when enabling",
       [](auto& p) {
         // The last call sends enabled settings, and they must still carry MEDIUM. Toggling the
         // publication off and on may not reset the stored quality to HIGH.
         EXPECT_FALSE(p.SetVideoQuality(signal::VideoQuality::MEDIUM));
         p.SetEnabled(false);
         p.SetEnabled(true);
       },
       false, signal::VideoQuality::MEDIUM, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new signal and publication for each case, because settings are remembered and would
    // otherwise leak into the next one.
    auto sig = std::make_shared<FakeSignal>();
    auto p = NewRemoteTrackPublication(sig, "PA_owner", tasks_, logger_);
    p->UpdateInfo(MakeTrackInfo("TR_v", signal::TrackType::VIDEO));
    c.act(*p);
    auto requests = sig->Requests();
    ASSERT_FALSE(requests.empty());
    ASSERT_TRUE(requests.back().has_track_setting());
    const auto& s = requests.back().track_setting();
    ASSERT_EQ(s.track_sids_size(), 1);
    EXPECT_EQ(s.track_sids(0), "TR_v");
    EXPECT_EQ(s.disabled(), c.disabled);
    EXPECT_EQ(p->IsEnabled(), !c.disabled);
    EXPECT_EQ(s.quality(), c.quality);
    EXPECT_EQ(s.width(), c.width);
    EXPECT_EQ(s.height(), c.height);
    EXPECT_EQ(s.fps(), 0u);
    EXPECT_EQ(s.priority(), 0u);
  }
}

TEST_F(RemotePublicationTest, QualityOffIsRefusedAndNothingSent) {
  Error err = pub_->SetVideoQuality(signal::VideoQuality::OFF);
  EXPECT_TRUE(err.Is(ErrVideoQualityOff()));
  EXPECT_EQ(err.message(), "cannot set video quality to OFF");
  EXPECT_TRUE(signal_->Requests().empty());
  // Nothing was stored either: the next settings still ask for HIGH.
  pub_->SetEnabled(true);
  EXPECT_EQ(signal_->Requests().back().track_setting().quality(), signal::VideoQuality::HIGH);
}

TEST_F(RemotePublicationTest, FailedSettingsSendIsLogged) {
  // SetSubscribed hands a send error back to its caller; for the settings sent by SetEnabled the
  // test looks for it in the log, at error level.
  signal_->Fail(Error("client is not connected"));
  pub_->SetEnabled(false);
  EXPECT_TRUE(logger_->Has(log::Level::kError, "could not send track settings"));
}

TEST_F(RemotePublicationTest, InfoSetsKindOnlyForMediaTypes) {
  // A separate publication is needed here because SetUp has already applied a TrackInfo to pub_.
  auto p = NewRemoteTrackPublication(signal_, "PA_owner", tasks_, logger_);
  EXPECT_EQ(p->Kind().String(), "");
  EXPECT_EQ(p->MimeType(), "");
  EXPECT_EQ(p->Source(), signal::TrackSource::UNKNOWN);
  EXPECT_FALSE(p->TrackInfo().has_value());
  EXPECT_FALSE(p->IsSubscribed());

  p->UpdateInfo(MakeTrackInfo("TR_1", signal::TrackType::AUDIO, true));
  EXPECT_EQ(p->Kind(), kTrackKindAudio);
  EXPECT_EQ(p->SID(), "TR_1");
  EXPECT_EQ(p->Name(), "mic");
  EXPECT_TRUE(p->IsMuted());
  EXPECT_EQ(p->MimeType(), "audio/opus");
  EXPECT_EQ(p->Source(), signal::TrackSource::MICROPHONE);
  ASSERT_TRUE(p->TrackInfo().has_value());
  EXPECT_EQ(p->TrackInfo()->sid(), "TR_1");

  // The rest of a DATA info still applies: its muted flag is false, so the mute set by the
  // previous info is cleared even though the kind stays audio.
  p->UpdateInfo(MakeTrackInfo("TR_1", signal::TrackType::DATA));
  EXPECT_EQ(p->Kind(), kTrackKindAudio);  // DATA leaves the kind as it was
  EXPECT_FALSE(p->IsMuted());
  p->UpdateInfo(MakeTrackInfo("TR_1", signal::TrackType::VIDEO));
  EXPECT_EQ(p->Kind(), kTrackKindVideo);
}

TEST_F(RemotePublicationTest, ANewReceiverEndsTheOldWorker) {
  auto first = std::make_shared<testing::FakeReceiver>();
  auto second = std::make_shared<testing::FakeReceiver>();
  // Atomic because the RTCP callback runs on a worker's thread while the test polls the count.
  std::atomic<int> packets{0};
  pub_->OnRTCP([&](const rtc::rtcp::Packet& p) {
    // The media SSRC tells the receivers apart: the first one's packet carries 2 and the second's
    // 3. A packet delivered from the replaced receiver would fail here as well as raise the count.
    EXPECT_EQ(std::get<rtc::rtcp::PictureLossIndication>(p).media_ssrc, 3u);
    ++packets;
  });
  pub_->SetReceiverAndTrack(first, std::make_shared<testing::FakeTrackRemote>("TR_v"));
  pub_->SetReceiverAndTrack(second, std::make_shared<testing::FakeTrackRemote>("TR_v"));
  EXPECT_EQ(pub_->Receiver(), second);
  first->rtcp.Push({rtc::rtcp::PictureLossIndication{1, 2}});
  second->rtcp.Push({rtc::rtcp::PictureLossIndication{1, 3}});
  // Waits for both sides: the second packet delivered and the first one taken from its queue.
  // Checking the count alone could finish before the old worker had read anything.
  ASSERT_TRUE(Eventually([&] { return packets.load() == 1 && first->rtcp.Drained(); }));
  // The receivers stop before the group because tasks_->Stop() waits for the workers, and the
  // second one returns to reading after its packet.
  second->Stop();
  first->Stop();
  tasks_->Stop();
  // The old worker dropped its packet and ended instead of reading again.
  EXPECT_EQ(first->rtcp.Reads(), 1);
  EXPECT_EQ(packets.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Local publication

rtc::RtpCodecCapability Opus() {
  return {"audio/opus", 48000, 2, "", {}};
}
rtc::RtpCodecCapability VP8() {
  // 90000 is the usual RTP clock rate for video, and the channel count is 0 because channels apply
  // to audio only.
  return {"video/VP8", 90000, 0, "", {}};
}

// A provider with no media: the first NextSample already reports the end of the stream. Only the
// number of Close calls matters, and it is atomic so that a close from another thread can be
// counted.
class CountingProvider : public SampleProvider {
 public:
  Result<MediaSample> NextSample(const CancelContext&) override { return ErrEndOfStream(); }
  Error OnBind() override { return Error(); }
  Error OnUnbind() override { return Error(); }
  Error Close() override {
    ++closes;
    return Error();
  }
  std::atomic<int> closes{0};
};

// A local track that is not a LocalTrack but can be closed. It shows which publication operations
// work through the general track interface; Bind returns an error because no test here binds it.
class ClosableTrack : public LocalTrackWithClose {
 public:
  Result<rtc::RtpCodecParameters> Bind(const rtc::TrackLocalContext&) override {
    return Error("unused");
  }
  Error Unbind(const rtc::TrackLocalContext&) override { return Error(); }
  std::string ID() const override { return "TR_closable"; }
  std::string StreamID() const override { return "ST_closable"; }
  std::string RID() const override { return ""; }
  std::optional<rtc::MediaKind> Kind() const override { return rtc::MediaKind::kAudio; }
  Error Close() override {
    ++closes;
    return Error();
  }
  std::atomic<int> closes{0};
};

class LocalPublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = NewLocalTrack(Opus());
    ASSERT_TRUE(t.ok());
    track_ = *t;
    TrackPublicationOptions opts;
    opts.name = "mic";
    opts.source = signal::TrackSource::MICROPHONE;
    pub_ = NewLocalTrackPublication(kTrackKindAudio, track_, opts, signal_, tasks_);
    // The callback appends to mutes_ without a lock, so it suits only tests that mute from one
    // thread. ConcurrentMutesChangeTheStateOnce replaces it with an atomic counter.
    pub_->SetOnMuteChanged([this](std::shared_ptr<LocalTrackPublication> p, bool muted) {
      EXPECT_EQ(p, pub_);
      mutes_.push_back(muted);
    });
  }
  void TearDown() override { tasks_->Stop(); }

  // Keeps only the mute requests, in the order sent, so that other kinds of request do not affect
  // the counts.
  std::vector<signal::SignalRequest> MuteRequests() const {
    std::vector<signal::SignalRequest> out;
    for (auto& r : signal_->Requests()) {
      if (r.has_mute()) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<FakeSignal> signal_ = std::make_shared<FakeSignal>();
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
  std::shared_ptr<LocalTrack> track_;
  std::shared_ptr<LocalTrackPublication> pub_;
  std::vector<bool> mutes_;
};

TEST_F(LocalPublicationTest, NewPublicationBeforeConfirmation) {
  EXPECT_EQ(pub_->Kind(), kTrackKindAudio);
  EXPECT_EQ(pub_->Name(), "mic");
  EXPECT_EQ(pub_->SID(), "");
  EXPECT_FALSE(pub_->IsMuted());
  EXPECT_EQ(pub_->MimeType(), "");
  // The source given in the options is not reported here: Source, like SID and MimeType, comes
  // from the server's TrackInfo. PublicationOptions holds the requested value meanwhile.
  EXPECT_EQ(pub_->Source(), signal::TrackSource::UNKNOWN);
  EXPECT_FALSE(pub_->TrackInfo().has_value());
  // A local publication counts as subscribed as soon as it has a track, before the server confirms
  // it. SimulcastLayersByQuality shows the opposite for a null track.
  EXPECT_TRUE(pub_->IsSubscribed());
  EXPECT_EQ(pub_->TrackLocal(), track_);
  EXPECT_EQ(pub_->Track().ID(), track_->ID());
  EXPECT_EQ(pub_->Sender(), nullptr);
  EXPECT_EQ(pub_->PublicationOptions().name, "mic");
  EXPECT_EQ(pub_->PublicationOptions().source, signal::TrackSource::MICROPHONE);

  pub_->UpdateInfo(MakeTrackInfo("TR_server", signal::TrackType::AUDIO));
  EXPECT_EQ(pub_->SID(), "TR_server");
  EXPECT_EQ(pub_->MimeType(), "audio/opus");
  EXPECT_EQ(pub_->Source(), signal::TrackSource::MICROPHONE);
}

TEST_F(LocalPublicationTest, MuteSendsOneRequestPerChange) {
  pub_->UpdateInfo(MakeTrackInfo("TR_server", signal::TrackType::AUDIO));
  pub_->SetMuted(true);
  // Repeating the current state is no change, so it sends no request and makes no callback. The
  // three calls therefore leave two requests and two entries in mutes_.
  pub_->SetMuted(true);
  EXPECT_TRUE(pub_->IsMuted());
  EXPECT_TRUE(track_->IsMuted());
  pub_->SetMuted(false);
  auto requests = MuteRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].mute().sid(), "TR_server");
  EXPECT_TRUE(requests[0].mute().muted());
  EXPECT_FALSE(requests[1].mute().muted());
  EXPECT_EQ(mutes_, (std::vector<bool>{true, false}));
  EXPECT_FALSE(track_->IsMuted());
}

TEST_F(LocalPublicationTest, ServerMuteChangesStateWithoutRequest) {
  // The second argument marks a change that came from the server. The publication, its track and
  // the callback follow it, but no request is sent, which would only echo the server's own
  // decision.
  pub_->SetMuted(true, true);
  EXPECT_TRUE(pub_->IsMuted());
  EXPECT_TRUE(track_->IsMuted());
  EXPECT_EQ(mutes_, (std::vector<bool>{true}));
  EXPECT_TRUE(MuteRequests().empty());
}

TEST_F(LocalPublicationTest, MuteSendFailureStillMutes) {
  // A failed send does not roll back the mute: the track must go silent locally even while the
  // connection is down.
  signal_->Fail(Error("client is not connected"));
  pub_->SetMuted(true);
  EXPECT_TRUE(pub_->IsMuted());
  EXPECT_TRUE(track_->IsMuted());
  EXPECT_EQ(mutes_, (std::vector<bool>{true}));
}

TEST_F(LocalPublicationTest, ConcurrentMutesChangeTheStateOnce) {
  std::atomic<int> calls{0};
  pub_->SetOnMuteChanged([&](auto, bool) { ++calls; });
  std::vector<std::thread> threads;
  // Four calls race for the same change. Testing and setting the state must be one atomic step, or
  // two threads could both see it unmuted and each send a request.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pub_->SetMuted(true); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(MuteRequests().size(), 1u);
}

TEST_F(LocalPublicationTest, SimulatedDisconnection) {
  // A duration of zero starts no timer, so the track stays disconnected until a later call with a
  // positive duration ends it.
  pub_->SimulateDisconnection(0ns);
  EXPECT_TRUE(track_->IsDisconnected());
  pub_->SetMuted(true);
  pub_->SetMuted(false);
  EXPECT_TRUE(track_->IsDisconnected());  // only a timer clears the flag

  pub_->SimulateDisconnection(5ms);
  EXPECT_TRUE(Eventually([&] { return !track_->IsDisconnected(); }));
}

TEST_F(LocalPublicationTest, LaterDisconnectionOutlivesAnEarlierTimer) {
  pub_->SimulateDisconnection(1ms);
  // The first call's timer may still be pending here. When it fires it must notice that a later
  // call has taken over and leave the flag set; clearing it regardless would end the open-ended
  // disconnection after 1ms.
  pub_->SimulateDisconnection(0ns);
  ASSERT_TRUE(Eventually([&] { return tasks_->Running() == 0; }));  // the first timer ran out
  EXPECT_TRUE(track_->IsDisconnected());
}

TEST_F(LocalPublicationTest, SenderRTCPIsDrainedOnlyWhenAsked) {
  auto drained = std::make_shared<FakeRtpSender>();
  drained->rtcp.Push({rtc::rtcp::PictureLossIndication{1, 2}});
  drained->rtcp.Push({rtc::rtcp::PictureLossIndication{1, 3}});
  pub_->SetSender(drained, true);
  EXPECT_EQ(pub_->Sender(), drained);
  // Two reads return the queued packets and the third waits for more, so three reads with an empty
  // queue mean the drain task is idle inside a read.
  ASSERT_TRUE(Eventually([&] { return drained->rtcp.Drained() && drained->rtcp.Reads() == 3; }));
  drained->Stop();

  auto kept = std::make_shared<FakeRtpSender>();
  // With false, no task reads this sender's RTCP, which leaves the packets to the application. The
  // zero count is checked after the group has stopped, when no late task could add a read.
  pub_->SetSender(kept, false);
  tasks_->Stop();  // joins the drain task, which ended with the failed read
  EXPECT_EQ(drained->rtcp.Reads(), 3);
  EXPECT_EQ(kept->rtcp.Reads(), 0);
  EXPECT_EQ(pub_->Sender(), kept);
}

TEST(LocalPublication, SimulcastLayersByQuality) {
  auto tasks = std::make_shared<TaskGroup>();
  // Without a main track the publication is not subscribed, yet it can still hold simulcast
  // layers.
  auto pub = NewLocalTrackPublication(kTrackKindVideo, nullptr, {}, nullptr, tasks);
  EXPECT_FALSE(pub->IsSubscribed());
  EXPECT_EQ(pub->TrackLocal(), nullptr);
  EXPECT_EQ(pub->GetSimulcastTrack(signal::VideoQuality::LOW), nullptr);

  auto layer = [](signal::VideoQuality q, uint32_t width) {
    signal::VideoLayer l;
    l.set_quality(q);
    l.set_width(width);
    auto t = NewLocalTrack(VP8(), {.simulcast_id = "TR_sim", .video_layer = l});
    EXPECT_TRUE(t.ok());
    return *t;
  };
  auto high = layer(signal::VideoQuality::HIGH, 1280);
  auto low = layer(signal::VideoQuality::LOW, 320);
  // The same quality as low, so adding it replaces that layer instead of adding a third.
  auto low2 = layer(signal::VideoQuality::LOW, 321);
  pub->AddSimulcastTrack(high);
  pub->AddSimulcastTrack(low);
  pub->AddSimulcastTrack(low2);
  EXPECT_EQ(pub->GetSimulcastTrack(signal::VideoQuality::HIGH), high);
  EXPECT_EQ(pub->GetSimulcastTrack(signal::VideoQuality::LOW), low2);
  EXPECT_EQ(pub->GetSimulcastTrack(signal::VideoQuality::MEDIUM), nullptr);
  // The layers come back from LOW to HIGH although HIGH was added first.
  EXPECT_EQ(pub->SimulcastLayers(), (std::vector<std::shared_ptr<LocalTrack>>{low2, high}));

  // CloseTrack closes every layer (each layer closes its provider).
  auto p_high = std::make_shared<CountingProvider>();
  auto p_low = std::make_shared<CountingProvider>();
  // Starting a write gives the layer its provider, whose close count then shows whether CloseTrack
  // reached that layer.
  ASSERT_FALSE(high->StartWrite(p_high, nullptr));
  ASSERT_FALSE(low2->StartWrite(p_low, nullptr));
  pub->CloseTrack();
  EXPECT_EQ(p_high->closes.load(), 1);
  EXPECT_EQ(p_low->closes.load(), 1);
  tasks->Stop();
}

TEST(LocalPublication, CloseTrackClosesAClosableTrack) {
  auto tasks = std::make_shared<TaskGroup>();
  auto closable = std::make_shared<ClosableTrack>();
  auto pub = NewLocalTrackPublication(kTrackKindAudio, closable, {}, nullptr, tasks);
  pub->CloseTrack();
  EXPECT_EQ(closable->closes.load(), 1);
  // Neither mute nor disconnection needs a LocalTrack.
  pub->SetMuted(true);
  pub->SimulateDisconnection(0ns);
  EXPECT_TRUE(pub->IsMuted());
  tasks->Stop();
}

TEST(LocalPublication, OwnTaskGroupIsStoppedWithThePublication) {
  auto sender = std::make_shared<FakeRtpSender>();
  {
    // No task group is passed, so the publication creates one and must stop it when it is
    // destroyed.
    auto pub = NewLocalTrackPublication(kTrackKindAudio, nullptr, {}, nullptr);
    pub->SetSender(sender, true);
    // Waits until the drain task is inside its first read, so that the publication is destroyed
    // with a task that has really started.
    ASSERT_TRUE(Eventually([&] { return sender->rtcp.Reads() == 1; }));
    sender->Stop();  // the last reference goes below; its drain task must be joinable
  }
  // Still one read: the drain task ended at the failed read and did not try again.
  EXPECT_EQ(sender->rtcp.Reads(), 1);
}

}  // namespace
}  // namespace tavrin::roomclient
