// The room's handlers of the engine's events: participant updates and deferred media tracks,
// speakers, connection quality, room metadata, mute and unpublish, data and transcriptions, and
// what the room does while the engine resumes or restarts the session.
#include <algorithm>
#include <utility>

#include "roomclient/room/room.h"

namespace tavrin::roomclient {

void Room::handleParticipantUpdate(const std::vector<Shared<pb::ParticipantInfo>>& infos) {
  {
    WriterMutexLock lock(lock_);
    if (!joinApplied_) {
      earlyUpdates_.insert(earlyUpdates_.end(), infos.begin(), infos.end());
      return;
    }
  }
  applyParticipantUpdate(infos);
}

void Room::applyEarlyUpdates() {
  for (;;) {
    std::vector<Shared<pb::ParticipantInfo>> early;
    Shared<pb::Room> room;
    {
      WriterMutexLock lock(lock_);
      if (earlyUpdates_.empty() && !earlyRoomUpdate_) {
        // Updates that arrive from now on are applied by the signal reader itself; every one
        // held back has been applied before them.
        joinApplied_ = true;
        return;
      }
      early.swap(earlyUpdates_);
      room = std::move(earlyRoomUpdate_);
      earlyRoomUpdate_ = nullptr;
    }
    if (room) applyRoomUpdate(room);
    applyParticipantUpdate(early);
  }
}

void Room::applyParticipantUpdate(const std::vector<Shared<pb::ParticipantInfo>>& infos) {
  for (const auto& info : infos) {
    if (!info) continue;
    log_->Info("handling participant update", "participant", info->identity(), "pID", info->sid(),
               "participantInfo", info->ShortDebugString());
    if (info->sid() == LocalParticipant->SID() ||
        info->identity() == LocalParticipant->Identity()) {
      LocalParticipant->updateInfo(info);
      continue;
    }
    auto participant = GetParticipantByIdentity(info->identity());
    if (info->state() == pb::ParticipantInfo::DISCONNECTED) {
      handleParticipantDisconnect(participant);
    } else if (participant) {
      const std::string oldSID = participant->SID();
      participant->updateInfo(info);
      const std::string newSID = participant->SID();
      if (oldSID != newSID) {
        log_->Info("participant sid update", "participant", info->identity(), "sid-old", oldSID,
                   "sid-new", newSID);
        WriterMutexLock lock(lock_);
        sidDefers_.erase(oldSID);
        sidToIdentity_.erase(oldSID);
        sidToIdentity_[newSID] = info->identity();
      }
      clearParticipantDefers(info->sid(), *info);
      runParticipantDefers(newSID, participant);
    } else {
      participant = addRemoteParticipant(info, true);
      clearParticipantDefers(info->sid(), *info);
      runParticipantDefers(info->sid(), participant);
      auto callback = callback_;
      runTask([callback, participant] { callback->OnParticipantConnected(participant); });
    }
  }
}

void Room::handleParticipantDisconnect(const std::shared_ptr<RemoteParticipant>& participant) {
  if (!participant) return;
  {
    WriterMutexLock lock(lock_);
    const std::string sid = participant->SID();
    remoteParticipants_.erase(participant->Identity());
    sidToIdentity_.erase(sid);
    sidDefers_.erase(sid);
  }
  participant->unpublishAllTracks();
  auto callback = callback_;
  runTask([callback, participant] { callback->OnParticipantDisconnected(participant); });
}

void Room::handleMediaTrack(const std::shared_ptr<rtc::TrackRemote>& track,
                            const std::shared_ptr<rtc::RtpReceiver>& receiver) {
  if (!track) return;
  const auto [participantSID, streamTrackID] = unpackStreamID(track->StreamID());
  std::string trackSID = track->ID();
  if (streamTrackID.rfind("TR_", 0) == 0) trackSID = streamTrackID;

  if (auto participant = GetParticipantBySID(participantSID)) {
    participant->addSubscribedMediaTrack(track, trackSID, receiver);
    runParticipantDefers(participantSID, participant);
    return;
  }
  log_->Info("could not find participant, deferring track update", "pID", participantSID, "trackID",
             trackSID, "streamID", streamTrackID);
  deferParticipantUpdate(participantSID, trackSID,
                         [track, trackSID, receiver](const std::shared_ptr<RemoteParticipant>& p) {
                           p->addSubscribedMediaTrack(track, trackSID, receiver);
                         });
}

void Room::deferParticipantUpdate(const std::string& participantSID, const std::string& trackSID,
                                  DeferredAction action) {
  WriterMutexLock lock(lock_);
  sidDefers_[participantSID][trackSID] = std::move(action);
}

void Room::runParticipantDefers(const std::string& participantSID,
                                const std::shared_ptr<RemoteParticipant>& participant) {
  std::map<std::string, DeferredAction> defers;
  {
    WriterMutexLock lock(lock_);
    auto it = sidDefers_.find(participantSID);
    if (it == sidDefers_.end()) return;
    defers = std::move(it->second);
    sidDefers_.erase(it);
  }
  if (defers.empty() || !participant) return;
  log_->Info("running deferred updates for participant", "participant", participant->Identity(),
             "pID", participantSID, "numUpdates", static_cast<int64_t>(defers.size()));
  for (auto& [trackSID, action] : defers) action(participant);
}

void Room::clearParticipantDefers(const std::string& participantSID,
                                  const pb::ParticipantInfo& info) {
  WriterMutexLock lock(lock_);
  auto it = sidDefers_.find(participantSID);
  if (it == sidDefers_.end()) return;
  auto& defers = it->second;
  for (auto d = defers.begin(); d != defers.end();) {
    const bool listed = std::any_of(info.tracks().begin(), info.tracks().end(),
                                    [&](const pb::TrackInfo& t) { return t.sid() == d->first; });
    if (listed) {
      ++d;
      continue;
    }
    log_->Info("deleting deferred update for participant", "participant", info.identity(), "pID",
               participantSID, "trackID", d->first);
    d = defers.erase(d);
  }
  if (defers.empty()) sidDefers_.erase(it);
}

void Room::handleSpeakersChange(const std::vector<Shared<pb::SpeakerInfo>>& speakers) {
  std::map<std::string, std::shared_ptr<Participant>> active;
  for (const auto& p : *ActiveSpeakers()) active[p->SID()] = p;

  const std::string localSID = LocalParticipant->SID();
  for (const auto& info : speakers) {
    if (!info) continue;
    std::shared_ptr<Participant> participant;
    if (info->sid() == localSID) {
      participant = LocalParticipant;
    } else {
      participant = GetParticipantBySID(info->sid());
    }
    if (!participant) continue;
    participant->setAudioLevel(info->level());
    participant->setIsSpeaking(info->active());
    if (info->active()) {
      active[info->sid()] = participant;
    } else {
      active.erase(info->sid());
    }
  }
  auto list = std::make_shared<std::vector<std::shared_ptr<Participant>>>();
  list->reserve(active.size());
  for (auto& [sid, p] : active) list->push_back(p);
  std::stable_sort(list->begin(), list->end(),
                   [](const auto& a, const auto& b) { return a->AudioLevel() > b->AudioLevel(); });
  std::shared_ptr<const std::vector<std::shared_ptr<Participant>>> frozen = list;
  {
    WriterMutexLock lock(lock_);
    activeSpeakers_ = frozen;
  }
  auto callback = callback_;
  runTask([callback, frozen] { callback->OnActiveSpeakersChanged(*frozen); });
}

void Room::handleConnectionQualityUpdate(
    const std::vector<Shared<pb::ConnectionQualityInfo>>& infos) {
  const std::string localSID = LocalParticipant->SID();
  for (const auto& info : infos) {
    if (!info) continue;
    if (info->participant_sid() == localSID) {
      LocalParticipant->setConnectionQualityInfo(info);
    } else if (auto p = GetParticipantBySID(info->participant_sid())) {
      p->setConnectionQualityInfo(info);
    } else {
      log_->Debug("could not find participant", "sid", info->participant_sid(), "localParticipant",
                  localSID);
    }
  }
}

void Room::handleRoomUpdate(const Shared<pb::Room>& room) {
  if (!room) return;
  {
    WriterMutexLock lock(lock_);
    if (!joinApplied_) {
      // Newer than the join response, which would otherwise overwrite it.
      earlyRoomUpdate_ = room;
      return;
    }
  }
  applyRoomUpdate(room);
}

void Room::applyRoomUpdate(const Shared<pb::Room>& room) {
  bool changed = false;
  {
    WriterMutexLock lock(lock_);
    if (room->metadata() != metadata_) {
      metadata_ = room->metadata();
      changed = true;
    }
  }
  setSid(room->sid(), false);
  if (changed) {
    auto callback = callback_;
    std::string metadata = room->metadata();
    runTask([callback, metadata] { callback->OnRoomMetadataChanged(metadata); });
  }
}

void Room::handleTrackRemoteMuted(const Shared<pb::MuteTrackRequest>& request) {
  if (!request) return;
  for (const auto& publication : LocalParticipant->TrackPublications()) {
    if (publication->SID() != request->sid()) continue;
    if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication)) {
      local->setMuted(request->muted(), true);
    }
  }
}

void Room::handleLocalTrackUnpublished(const Shared<pb::TrackUnpublishedResponse>& response) {
  if (!response) return;
  if (Error err = LocalParticipant->UnpublishTrack(response->track_sid())) {
    log_->Error(err, "could not unpublish track", "trackID", response->track_sid());
  }
}

void Room::handleDataReceived(const std::string& identity,
                              const std::shared_ptr<const DataPacket>& packet) {
  if (!packet || identity == LocalParticipant->Identity()) return;
  auto sender = GetParticipantByIdentity(identity);
  DataReceiveParams params{sender, identity, ""};
  if (auto user = std::dynamic_pointer_cast<const UserDataPacket>(packet)) {
    params.Topic = user->Topic;
    if (sender) {
      auto own = sender->Callback().OnDataReceived;
      if (own) own(user->Payload, params);
    }
    callback_->ParticipantCallback.OnDataReceived(user->Payload, params);
  }
  if (sender) {
    auto own = sender->Callback().OnDataPacket;
    if (own) own(packet, params);
  }
  callback_->ParticipantCallback.OnDataPacket(packet, params);
}

void Room::handleTranscriptionReceived(const Shared<pb::Transcription>& transcription) {
  if (!transcription) return;
  std::shared_ptr<Participant> participant;
  std::shared_ptr<TrackPublication> publication;
  const std::string& identity = transcription->transcribed_participant_identity();
  if (identity == LocalParticipant->Identity()) {
    participant = LocalParticipant;
    publication = LocalParticipant->getPublication(transcription->track_id());
  } else {
    auto remote = GetParticipantByIdentity(identity);
    if (!remote) {
      log_->Debug("recieved transcription for unknown participant", "participant", identity);
      return;
    }
    participant = remote;
    publication = remote->getRemotePublication(transcription->track_id());
  }
  std::vector<TranscriptionSegment> segments;
  segments.reserve(static_cast<size_t>(transcription->segments_size()));
  for (const auto& s : transcription->segments()) {
    segments.push_back(TranscriptionSegment{s.id(), s.text(), s.language(), s.start_time(),
                                            s.end_time(), s.final()});
  }
  callback_->ParticipantCallback.OnTranscriptionReceived(segments, participant, publication);
}

// One section of a reconnection handler; see enterReconnectSection.
class Room::ReconnectSection {
 public:
  explicit ReconnectSection(Room& room) : room_(room), entered_(room.enterReconnectSection()) {}
  ~ReconnectSection() {
    if (entered_) room_.exitReconnectSection();
  }
  ReconnectSection(const ReconnectSection&) = delete;
  ReconnectSection& operator=(const ReconnectSection&) = delete;
  // False when the room is being left: the handler does nothing.
  bool entered() const { return entered_; }

 private:
  Room& room_;
  const bool entered_;
};

void Room::handleResuming() {
  ReconnectSection section(*this);
  if (!section.entered()) return;  // a reconnection already under way when the leave went out
  setConnectionState(kConnectionStateReconnecting);
  callback_->OnReconnecting();
}

void Room::handleResumed() {
  ReconnectSection section(*this);
  if (!section.entered()) return;
  setConnectionState(kConnectionStateConnected);
  callback_->OnReconnected();
  sendSyncState();
  LocalParticipant->updateSubscriptionPermission();
}

void Room::handleRestarting() {
  ReconnectSection section(*this);
  if (!section.entered()) return;
  setConnectionState(kConnectionStateReconnecting);
  callback_->OnReconnecting();
  for (const auto& participant : GetRemoteParticipants()) handleParticipantDisconnect(participant);
}

Error Room::handleRestarted(const Shared<pb::JoinResponse>& join) {
  {
    ReconnectSection section(*this);
    if (!section.entered()) return Error("the room is being left");
    if (join) {
      handleRoomUpdate(Shared<pb::Room>(join, &join->room()));
      LocalParticipant->updateInfo(Shared<pb::ParticipantInfo>(join, &join->participant()));
      LocalParticipant->updateSubscriptionPermission();
      std::vector<Shared<pb::ParticipantInfo>> others;
      others.reserve(static_cast<size_t>(join->other_participants_size()));
      for (const auto& other : join->other_participants()) others.emplace_back(join, &other);
      handleParticipantUpdate(others);
    }
  }
  // Publishing waits for the server, up to the publish time-out per track, so it runs outside a
  // section (a leave does not wait for it) and stops at a leave.
  if (join) {
    if (Error err = LocalParticipant->republishTracks([this] { return !leftLocally_.load(); })) {
      // Logged per track; the session is not back as long as a track is missing.
      return err;
    }
  }
  ReconnectSection section(*this);
  if (!section.entered()) return Error("the room is being left");
  setConnectionState(kConnectionStateConnected);
  callback_->OnReconnected();
  return Error();
}

void Room::handleDisconnect(const DisconnectionReason& reason) {
  if (leftLocally_.load()) {
    cleanup();
    return;
  }
  callback_->OnDisconnected();
  callback_->OnDisconnectedWithReason(reason);
  cleanup();
}

void Room::sendSyncState() {
  auto answer = engine_->SubscriberAnswer();
  if (!answer) return;

  bool autoSubscribe;
  {
    ReaderMutexLock lock(lock_);
    autoSubscribe = autoSubscribe_;
  }

  pb::SignalRequest request;
  auto* sync = request.mutable_sync_state();
  *sync->mutable_answer() = ToProtoSessionDescription(*answer);
  auto* subscription = sync->mutable_subscription();
  subscription->set_subscribe(!autoSubscribe);
  for (const auto& participant : GetRemoteParticipants()) {
    for (const auto& publication : participant->TrackPublications()) {
      const bool subscribed = publication->Track().Remote() != nullptr;
      if (subscribed != autoSubscribe) subscription->add_track_sids(publication->SID());
    }
  }
  for (const auto& publication : LocalParticipant->TrackPublications()) {
    const auto track = publication->Track();
    if (!track.Local()) continue;
    auto* published = sync->add_publish_tracks();
    published->set_cid(track.ID());
    if (auto info = publication->TrackInfo()) *published->mutable_track() = *info;
  }
  for (const auto& channel : engine_->DataChannels()) {
    auto* info = sync->add_data_channels();
    info->set_label(channel.label);
    info->set_id(channel.id);
    info->set_target(channel.target);
  }
  // The result is not checked: a failed send shows up as another loss of the connection.
  (void)engine_->SendRequest(request);
}

}  // namespace tavrin::roomclient
