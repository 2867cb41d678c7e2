/*
 * Ties a published local track to its sender, its simulcast layers and its mute state. Mute
 * changes go from an atomic flag to the server, then the track, then the callback. lock_ guards
 * the sender, the layers and the callback, and is released before the code calls into tracks or
 * callbacks. RTCP draining and timed reconnection run on a task group that may be shared and
 * outlive the publication, so those tasks capture what they need instead of this.
 */
#include "roomclient/track/local_track_publication.h"

#include <mutex>
#include <utility>

namespace tavrin::roomclient {

std::shared_ptr<LocalTrackPublication> NewLocalTrackPublication(
    TrackKind kind, std::shared_ptr<rtc::TrackLocal> track, TrackPublicationOptions options,
    std::shared_ptr<SignalSender> client, std::shared_ptr<TaskGroup> tasks) {
  return std::make_shared<LocalTrackPublication>(LocalTrackPublication::Token{}, std::move(kind),
                                                 std::move(track), std::move(options),
                                                 std::move(client), std::move(tasks));
}

// Members initialise in declaration order, so owns_tasks_ has to be declared before tasks_: it
// tests the parameter that tasks_ then moves from.
LocalTrackPublication::LocalTrackPublication(Token, TrackKind kind,
                                             std::shared_ptr<rtc::TrackLocal> track,
                                             TrackPublicationOptions options,
                                             std::shared_ptr<SignalSender> client,
                                             std::shared_ptr<TaskGroup> tasks)
    : TrackPublicationBase(std::move(client)),
      opts_(std::move(options)),
      owns_tasks_(tasks == nullptr),
      tasks_(tasks ? std::move(tasks) : std::make_shared<TaskGroup>()) {
  kind_.Store(kind.String());
  name_.Store(opts_.name);
  if (track) track_ = roomclient::Track(std::move(track));
}

LocalTrackPublication::~LocalTrackPublication() {
  // A group passed in may be running other owners' tasks, so only a private one is stopped here.
  if (owns_tasks_) tasks_->Stop();
}

void LocalTrackPublication::SetSender(std::shared_ptr<rtc::RtpSender> sender, bool drain_rtcp) {
  {
    WriterMutexLock lock(lock_);
    sender_ = sender;
  }
  if (!drain_rtcp || !sender) return;
  // The task holds its own reference to the sender and ends at the first failed read; setting
  // another sender does not stop it.
  tasks_->Run([sender = std::move(sender)] {
    while (sender->ReadRTCP().ok()) {
    }
  });
}

std::shared_ptr<rtc::RtpSender> LocalTrackPublication::Sender() const {
  ReaderMutexLock lock(lock_);
  return sender_;
}

// A second layer of the same quality replaces the first.
void LocalTrackPublication::AddSimulcastTrack(std::shared_ptr<LocalTrack> track) {
  if (!track) return;
  // A track without a layer description counts as the lowest quality, the message's default.
  const auto layer = track->VideoLayer();
  const signal::VideoQuality quality = layer ? layer->quality() : signal::VideoQuality::LOW;
  WriterMutexLock lock(lock_);
  if (!simulcast_tracks_) simulcast_tracks_.emplace();
  (*simulcast_tracks_)[quality] = std::move(track);
}

std::shared_ptr<LocalTrack> LocalTrackPublication::GetSimulcastTrack(
    signal::VideoQuality quality) const {
  ReaderMutexLock lock(lock_);
  if (!simulcast_tracks_) return nullptr;
  auto it = simulcast_tracks_->find(quality);
  return it == simulcast_tracks_->end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<LocalTrack>> LocalTrackPublication::SimulcastLayers() const {
  ReaderMutexLock lock(lock_);
  std::vector<std::shared_ptr<LocalTrack>> out;
  if (!simulcast_tracks_) return out;
  for (const auto& [quality, track] : *simulcast_tracks_) out.push_back(track);
  return out;
}

std::shared_ptr<rtc::TrackLocal> LocalTrackPublication::TrackLocal() const {
  return Track().Local();
}

std::shared_ptr<LocalTrack> LocalTrackPublication::SampleTrack() const {
  return std::dynamic_pointer_cast<LocalTrack>(TrackLocal());
}

void LocalTrackPublication::SetOnMuteChanged(MuteChangedFunc callback) {
  WriterMutexLock lock(lock_);
  on_mute_changed_ = std::move(callback);
}

void LocalTrackPublication::SetMuted(bool muted, bool from_server) {
  // The exchange lets only the call that flips the flag continue, so a repeated value sends no
  // request and runs no callback.
  if (is_muted_.exchange(muted) == muted) return;
  if (!from_server) {
    signal::SignalRequest request;
    auto* mute = request.mutable_mute();
    mute->set_sid(SID());
    mute->set_muted(muted);
    (void)Send(request);  // the server's view is corrected at the next participant update
  }
  if (auto track = SampleTrack()) track->SetMuted(muted);
  MuteChangedFunc callback;
  {
    ReaderMutexLock lock(lock_);
    // Copied so that it runs without lock_ and can itself call methods that take the lock.
    callback = on_mute_changed_;
  }
  if (callback) {
    callback(std::static_pointer_cast<LocalTrackPublication>(shared_from_this()), muted);
  }
}

void LocalTrackPublication::SimulateDisconnection(std::chrono::nanoseconds duration) {
  auto track = SampleTrack();
  if (!track) return;
  // The newest call owns the flag. If a 5 s call takes generation 1 and a 10 s call two seconds
  // later takes 2, the first task wakes, sees 2 and leaves the track disconnected.
  const uint64_t generation = disconnect_generation_->fetch_add(1) + 1;
  track->SetDisconnected(true);
  // Zero starts no timer: the track stays disconnected until a later call with a nonzero duration
  // runs out.
  if (duration == std::chrono::nanoseconds::zero()) return;
  std::weak_ptr<LocalTrack> weak = track;
  tasks_->Run([tasks = tasks_, weak, duration, generation, current = disconnect_generation_] {
    if (!tasks->SleepFor(duration)) return;
    if (current->load() != generation) return;  // a later call owns the flag now
    if (auto t = weak.lock()) t->SetDisconnected(false);
  });
}

void LocalTrackPublication::CloseTrack() {
  // Works on a copy of the layer list, because Close waits for the layer's write task and lock_
  // must not be held meanwhile.
  for (const auto& layer : SimulcastLayers()) (void)layer->Close();
  auto track = TrackLocal();
  if (auto local = std::dynamic_pointer_cast<LocalTrack>(track)) {
    (void)local->Close();
  } else if (auto closable = std::dynamic_pointer_cast<LocalTrackWithClose>(track)) {
    (void)closable->Close();
  }
}

}  // namespace tavrin::roomclient
