/*
 * Keeps the state shared by both kinds of participant and reports its changes. Server updates pass
 * through UpdateInfo, which compares and replaces the stored values under `lock_`, releases it and
 * then fires the callbacks; the getters take the same lock for reading and return copies.
 * Publications sit in maps with their own mutexes, and a lookup by source or mute state works on a
 * snapshot of the full map.
 */
#include "roomclient/participant/participant.h"

#include <utility>

namespace tavrin::roomclient {

// ---------------------------------------------------------------------------------------------
// PublicationMap

void PublicationMap::Store(const std::string& sid, std::shared_ptr<TrackPublication> publication) {
  MutexLock lock(mu_);
  map_[sid] = std::move(publication);
}

std::shared_ptr<TrackPublication> PublicationMap::Load(const std::string& sid) const {
  MutexLock lock(mu_);
  auto it = map_.find(sid);
  return it == map_.end() ? nullptr : it->second;
}

// Finds and removes under one lock, so of two concurrent callers with the same SID just one gets
// the publication. Moving the pointer out before the erase keeps the publication from being
// destroyed while the lock is held.
std::shared_ptr<TrackPublication> PublicationMap::LoadAndDelete(const std::string& sid) {
  MutexLock lock(mu_);
  auto it = map_.find(sid);
  if (it == map_.end()) return nullptr;
  auto publication = std::move(it->second);
  map_.erase(it);
  return publication;
}

void PublicationMap::Delete(const std::string& sid) {
  MutexLock lock(mu_);
  map_.erase(sid);
}

// The copied pointers keep the publications alive, so a caller can loop over them and fire
// callbacks while other threads change the map.
std::vector<std::shared_ptr<TrackPublication>> PublicationMap::Values() const {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<TrackPublication>> out;
  out.reserve(map_.size());
  for (const auto& [sid, publication] : map_) out.push_back(publication);
  return out;
}

std::vector<std::string> PublicationMap::Keys() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [sid, publication] : map_) out.push_back(sid);
  return out;
}

void PublicationMap::Clear() {
  decltype(map_) old;
  {
    MutexLock lock(mu_);
    old.swap(map_);
  }
  // `old` (and possibly the last references to its publications) goes without the lock held.
}

// ---------------------------------------------------------------------------------------------
// BaseParticipant

BaseParticipant::BaseParticipant(std::shared_ptr<const RoomCallback> room_callback)
    : callback_(NewParticipantCallback()), room_callback_(std::move(room_callback)) {}

std::map<std::string, std::string> BaseParticipant::Attributes() const {
  ReaderMutexLock lock(lock_);
  return attributes_;
}

std::string BaseParticipant::Identity() const {
  ReaderMutexLock lock(lock_);
  return identity_;
}

std::string BaseParticipant::Metadata() const {
  ReaderMutexLock lock(lock_);
  return metadata_;
}

std::string BaseParticipant::Name() const {
  ReaderMutexLock lock(lock_);
  return name_;
}

std::string BaseParticipant::SID() const {
  ReaderMutexLock lock(lock_);
  return sid_;
}

ParticipantKind BaseParticipant::Kind() const {
  ReaderMutexLock lock(lock_);
  return info_ ? info_->kind() : signal::ParticipantInfo::STANDARD;
}

std::optional<signal::ParticipantPermission> BaseParticipant::Permissions() const {
  ReaderMutexLock lock(lock_);
  if (!info_ || !info_->has_permission()) return std::nullopt;
  return info_->permission();
}

std::shared_ptr<const signal::ConnectionQualityInfo> BaseParticipant::ConnectionQualityInfo()
    const {
  ReaderMutexLock lock(lock_);
  return connection_quality_;
}

std::vector<std::shared_ptr<TrackPublication>> BaseParticipant::TrackPublications() const {
  return tracks_.Values();
}

std::shared_ptr<TrackPublication> BaseParticipant::GetTrackPublication(
    signal::TrackSource source) const {
  for (auto& publication : tracks_.Values()) {
    if (publication->Source() == source) return publication;
  }
  return nullptr;
}

// Null means either that no publication has this source or that the one found is muted; the four
// enabled checks below treat both cases as off.
std::shared_ptr<TrackPublication> BaseParticipant::FirstUnmuted(signal::TrackSource source) const {
  auto publication = GetTrackPublication(source);
  return publication && !publication->IsMuted() ? publication : nullptr;
}

bool BaseParticipant::IsCameraEnabled() const {
  return FirstUnmuted(signal::TrackSource::CAMERA) != nullptr;
}
bool BaseParticipant::IsMicrophoneEnabled() const {
  return FirstUnmuted(signal::TrackSource::MICROPHONE) != nullptr;
}
bool BaseParticipant::IsScreenShareEnabled() const {
  return FirstUnmuted(signal::TrackSource::SCREEN_SHARE) != nullptr;
}
bool BaseParticipant::IsScreenShareAudioEnabled() const {
  return FirstUnmuted(signal::TrackSource::SCREEN_SHARE_AUDIO) != nullptr;
}

ParticipantCallback BaseParticipant::Callback() const {
  MutexLock lock(callback_mu_);
  return callback_;
}

void BaseParticipant::SetCallback(ParticipantCallback callback) {
  MutexLock lock(callback_mu_);
  callback_ = std::move(callback);
}

void BaseParticipant::SetIsSpeaking(bool speaking) {
  // The exchange tests and sets in one atomic step, so two threads that both report true while the
  // flag is false fire a single callback.
  if (is_speaking_.exchange(speaking) == speaking) return;
  std::shared_ptr<Participant> self = shared_from_this();
  Fire(&ParticipantCallback::on_is_speaking_changed, self);
}

void BaseParticipant::SetConnectionQualityInfo(
    std::shared_ptr<const signal::ConnectionQualityInfo> info) {
  {
    WriterMutexLock lock(lock_);
    connection_quality_ = info;
  }
  // A null info clears the stored quality but fires nothing, since the callback is given the info
  // itself.
  if (!info) return;
  std::shared_ptr<Participant> self = shared_from_this();
  Fire(&ParticipantCallback::on_connection_quality_changed, *info, self);
}

bool BaseParticipant::UpdateInfo(std::shared_ptr<const signal::ParticipantInfo> info,
                                 const std::shared_ptr<Participant>& participant) {
  if (!info) return false;
  std::string old_metadata;
  bool metadata_changed = false;
  std::map<std::string, std::string> changed;
  {
    WriterMutexLock lock(lock_);
    // The version test shares the writer lock with the assignments below, so a late, older info
    // cannot overwrite a newer one. An equal version is applied again: with version 5 stored, 4 is
    // dropped while 5 and 6 are accepted.
    if (info_ && info->version() < info_->version()) return false;
    info_ = info;
    identity_ = info->identity();
    sid_ = info->sid();
    name_ = info->name();
    old_metadata = std::exchange(metadata_, info->metadata());
    metadata_changed = old_metadata != metadata_;

    // Builds the attribute difference while `attributes_` still holds the old values. With a=1,
    // b=2 stored and a=1, c=3 incoming, `changed` becomes c=3 and b="". A missing key counts as an
    // empty value, so a new key that arrives empty is not reported.
    const auto& incoming = info->attributes();
    for (const auto& [key, value] : incoming) {
      auto it = attributes_.find(key);
      const std::string& old = it == attributes_.end() ? std::string() : it->second;
      if (old != value) changed[key] = value;
    }
    // A removed key is reported with an empty value, so a callback cannot tell it from a key that
    // was set to empty.
    for (const auto& [key, value] : attributes_) {
      if (!incoming.contains(key)) changed[key] = "";
    }
    attributes_ = std::map<std::string, std::string>(incoming.begin(), incoming.end());
  }
  // The lock is released by now because a callback may call the getters, which take it. The
  // metadata callback gets the old text; the new one is already readable from the participant.
  if (metadata_changed) Fire(&ParticipantCallback::on_metadata_changed, old_metadata, participant);
  if (!changed.empty()) Fire(&ParticipantCallback::on_attributes_changed, changed, participant);
  return true;
}

void BaseParticipant::AddPublication(const std::shared_ptr<TrackPublication>& publication) {
  // The SID is read once so that the maps share the same key. A publication that is neither audio
  // nor video stays in `tracks_` alone.
  const std::string sid = publication->SID();
  tracks_.Store(sid, publication);
  const TrackKind kind = publication->Kind();
  if (kind == kTrackKindAudio) {
    audio_tracks_.Store(sid, publication);
  } else if (kind == kTrackKindVideo) {
    video_tracks_.Store(sid, publication);
  }
}

std::shared_ptr<TrackPublication> BaseParticipant::GetPublication(const std::string& sid) const {
  return tracks_.Load(sid);
}

}  // namespace tavrin::roomclient
