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
// baseParticipant

baseParticipant::baseParticipant(std::shared_ptr<const RoomCallback> roomCallback)
    : Callback_(NewParticipantCallback()), roomCallback_(std::move(roomCallback)) {}

std::map<std::string, std::string> baseParticipant::Attributes() const {
  ReaderMutexLock lock(lock_);
  return attributes_;
}

std::string baseParticipant::Identity() const {
  ReaderMutexLock lock(lock_);
  return identity_;
}

std::string baseParticipant::Metadata() const {
  ReaderMutexLock lock(lock_);
  return metadata_;
}

std::string baseParticipant::Name() const {
  ReaderMutexLock lock(lock_);
  return name_;
}

std::string baseParticipant::SID() const {
  ReaderMutexLock lock(lock_);
  return sid_;
}

ParticipantKind baseParticipant::Kind() const {
  ReaderMutexLock lock(lock_);
  return info_ ? info_->kind() : signal::ParticipantInfo::STANDARD;
}

std::optional<signal::ParticipantPermission> baseParticipant::Permissions() const {
  ReaderMutexLock lock(lock_);
  if (!info_ || !info_->has_permission()) return std::nullopt;
  return info_->permission();
}

std::shared_ptr<const signal::ConnectionQualityInfo> baseParticipant::ConnectionQualityInfo()
    const {
  ReaderMutexLock lock(lock_);
  return connectionQuality_;
}

std::vector<std::shared_ptr<TrackPublication>> baseParticipant::TrackPublications() const {
  return tracks_.Values();
}

std::shared_ptr<TrackPublication> baseParticipant::GetTrackPublication(
    signal::TrackSource source) const {
  for (auto& publication : tracks_.Values()) {
    if (publication->Source() == source) return publication;
  }
  return nullptr;
}

std::shared_ptr<TrackPublication> baseParticipant::firstUnmuted(signal::TrackSource source) const {
  auto publication = GetTrackPublication(source);
  return publication && !publication->IsMuted() ? publication : nullptr;
}

bool baseParticipant::IsCameraEnabled() const {
  return firstUnmuted(signal::TrackSource::CAMERA) != nullptr;
}
bool baseParticipant::IsMicrophoneEnabled() const {
  return firstUnmuted(signal::TrackSource::MICROPHONE) != nullptr;
}
bool baseParticipant::IsScreenShareEnabled() const {
  return firstUnmuted(signal::TrackSource::SCREEN_SHARE) != nullptr;
}
bool baseParticipant::IsScreenShareAudioEnabled() const {
  return firstUnmuted(signal::TrackSource::SCREEN_SHARE_AUDIO) != nullptr;
}

ParticipantCallback baseParticipant::Callback() const {
  MutexLock lock(callbackMu_);
  return Callback_;
}

void baseParticipant::SetCallback(ParticipantCallback callback) {
  MutexLock lock(callbackMu_);
  Callback_ = std::move(callback);
}

void baseParticipant::setIsSpeaking(bool speaking) {
  if (isSpeaking_.exchange(speaking) == speaking) return;
  std::shared_ptr<Participant> self = shared_from_this();
  fire(&ParticipantCallback::OnIsSpeakingChanged, self);
}

void baseParticipant::setConnectionQualityInfo(
    std::shared_ptr<const signal::ConnectionQualityInfo> info) {
  {
    WriterMutexLock lock(lock_);
    connectionQuality_ = info;
  }
  if (!info) return;
  std::shared_ptr<Participant> self = shared_from_this();
  fire(&ParticipantCallback::OnConnectionQualityChanged, *info, self);
}

bool baseParticipant::updateInfo(std::shared_ptr<const signal::ParticipantInfo> info,
                                 const std::shared_ptr<Participant>& participant) {
  if (!info) return false;
  std::string oldMetadata;
  bool metadataChanged = false;
  std::map<std::string, std::string> changed;
  {
    WriterMutexLock lock(lock_);
    if (info_ && info->version() < info_->version()) return false;
    info_ = info;
    identity_ = info->identity();
    sid_ = info->sid();
    name_ = info->name();
    oldMetadata = std::exchange(metadata_, info->metadata());
    metadataChanged = oldMetadata != metadata_;

    const auto& incoming = info->attributes();
    for (const auto& [key, value] : incoming) {
      auto it = attributes_.find(key);
      const std::string& old = it == attributes_.end() ? std::string() : it->second;
      if (old != value) changed[key] = value;
    }
    for (const auto& [key, value] : attributes_) {
      if (!incoming.contains(key)) changed[key] = "";
    }
    attributes_ = std::map<std::string, std::string>(incoming.begin(), incoming.end());
  }
  if (metadataChanged) fire(&ParticipantCallback::OnMetadataChanged, oldMetadata, participant);
  if (!changed.empty()) fire(&ParticipantCallback::OnAttributesChanged, changed, participant);
  return true;
}

void baseParticipant::addPublication(const std::shared_ptr<TrackPublication>& publication) {
  const std::string sid = publication->SID();
  tracks_.Store(sid, publication);
  const TrackKind kind = publication->Kind();
  if (kind == kTrackKindAudio) {
    audioTracks_.Store(sid, publication);
  } else if (kind == kTrackKindVideo) {
    videoTracks_.Store(sid, publication);
  }
}

std::shared_ptr<TrackPublication> baseParticipant::getPublication(const std::string& sid) const {
  return tracks_.Load(sid);
}

}  // namespace tavrin::roomclient
