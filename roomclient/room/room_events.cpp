// The room's handlers of the engine's events: participant updates and deferred media tracks,
// speakers, connection quality, room metadata, mute and unpublish, data and transcriptions, and
// what the room does while the engine resumes or restarts the session.
#include <algorithm>
#include <utility>

#include "roomclient/room/room.h"

namespace tavrin::roomclient {

// Turns the engine's events into changes of the room's registry, speaker list, metadata and
// connection state, and into application callbacks. Participant and room updates are held back
// until the first join response has been applied, then go straight through. A media track whose
// participant is not known yet waits in `sid_defers_` until an update brings that participant.
// State is changed under `lock_`, which is released before participants' tracks are touched or
// callbacks are called or queued. The reconnection handlers run in sections that a local leave
// shuts out, and after a resume they send the server the session's state.
void Room::HandleParticipantUpdate(const std::vector<Shared<pb::ParticipantInfo>>& infos) {
  {
    WriterMutexLock lock(lock_);
    // The flag is tested and the updates are queued under one lock. Otherwise ApplyEarlyUpdates
    // could find the queue empty and set the flag in between, and these updates would stay in the
    // queue.
    if (!join_applied_) {
      early_updates_.insert(early_updates_.end(), infos.begin(), infos.end());
      return;
    }
  }
  ApplyParticipantUpdate(infos);
}

void Room::ApplyEarlyUpdates() {
  // Goes round until a pass finds nothing waiting, because updates can arrive while a batch is
  // applied without the lock. If B arrives while A is applied, B is queued, the second pass
  // applies it, and the third finds nothing and opens the direct path. Setting the flag earlier
  // would let a newer update overtake a queued one.
  for (;;) {
    std::vector<Shared<pb::ParticipantInfo>> early;
    Shared<pb::Room> room;
    {
      WriterMutexLock lock(lock_);
      if (early_updates_.empty() && !early_room_update_) {
        // Updates that arrive from now on are applied by the signal reader itself; every one
        // held back has been applied before them.
        join_applied_ = true;
        return;
      }
      early.swap(early_updates_);
      room = std::move(early_room_update_);
      early_room_update_ = nullptr;
    }
    if (room) ApplyRoomUpdate(room);
    ApplyParticipantUpdate(early);
  }
}

void Room::ApplyParticipantUpdate(const std::vector<Shared<pb::ParticipantInfo>>& infos) {
  for (const auto& info : infos) {
    if (!info) continue;
    log_->Info("handling participant update", "participant", info->identity(), "pID", info->sid(),
               "participantInfo", info->ShortDebugString());
    // Either match is enough: an update that carries our identity under a different SID must still
    // reach the local participant and not create a remote one.
    if (info->sid() == local_participant_->SID() ||
        info->identity() == local_participant_->Identity()) {
      local_participant_->UpdateInfo(info);
      continue;
    }
    auto participant = GetParticipantByIdentity(info->identity());
    if (info->state() == pb::ParticipantInfo::DISCONNECTED) {
      // `participant` is null when the identity is unknown, and the call then does nothing. A
      // repeated disconnect therefore fires no second callback.
      HandleParticipantDisconnect(participant);
    } else if (participant) {
      const std::string old_sid = participant->SID();
      participant->UpdateInfo(info);
      const std::string new_sid = participant->SID();
      // The registry is keyed by identity, so only the SID index has to follow. When "a" moves
      // from PA_1 to PA_2, the entry for PA_1 goes, PA_2 maps to "a", and tracks still waiting
      // under PA_1 are dropped.
      if (old_sid != new_sid) {
        log_->Info("participant sid update", "participant", info->identity(), "sid-old", old_sid,
                   "sid-new", new_sid);
        WriterMutexLock lock(lock_);
        sid_defers_.erase(old_sid);
        sid_to_identity_.erase(old_sid);
        sid_to_identity_[new_sid] = info->identity();
      }
      // Clearing comes before running: it drops the waiting tracks that this update does not list,
      // so that only listed ones are attached.
      ClearParticipantDefers(info->sid(), *info);
      RunParticipantDefers(new_sid, participant);
    } else {
      participant = AddRemoteParticipant(info, true);
      ClearParticipantDefers(info->sid(), *info);
      RunParticipantDefers(info->sid(), participant);
      auto callback = callback_;
      // Queued last, so the participant is registered and has its waiting tracks before the
      // application hears of it. The task holds the callback table and the participant, not the
      // room.
      RunTask([callback, participant] { callback->on_participant_connected(participant); });
    }
  }
}

void Room::HandleParticipantDisconnect(const std::shared_ptr<RemoteParticipant>& participant) {
  if (!participant) return;
  {
    // All three maps are changed under one lock, so no reader finds the participant in one index
    // and misses it in another. Unpublishing follows outside the lock, so that a callback it fires
    // may call back into the room.
    WriterMutexLock lock(lock_);
    const std::string sid = participant->SID();
    remote_participants_.erase(participant->Identity());
    sid_to_identity_.erase(sid);
    sid_defers_.erase(sid);
  }
  participant->UnpublishAllTracks();
  auto callback = callback_;
  RunTask([callback, participant] { callback->on_participant_disconnected(participant); });
}

void Room::HandleMediaTrack(const std::shared_ptr<rtc::TrackRemote>& track,
                            const std::shared_ptr<rtc::RtpReceiver>& receiver) {
  if (!track) return;
  const auto [participant_sid, stream_track_id] = UnpackStreamID(track->StreamID());
  std::string track_sid = track->ID();
  // The test matches only at position 0. "PA_1|TR_2" gives track SID TR_2, while "PA_1|camera" or
  // a plain "PA_1" keeps the track's own ID.
  if (stream_track_id.rfind("TR_", 0) == 0) track_sid = stream_track_id;

  if (auto participant = GetParticipantBySID(participant_sid)) {
    participant->AddSubscribedMediaTrack(track, track_sid, receiver);
    RunParticipantDefers(participant_sid, participant);
    return;
  }
  log_->Info("could not find participant, deferring track update", "pID", participant_sid,
             "trackID", track_sid, "streamID", stream_track_id);
  // The action holds references to the track and the receiver, which keeps both alive until it has
  // run or is dropped.
  DeferParticipantUpdate(participant_sid, track_sid,
                         [track, track_sid, receiver](const std::shared_ptr<RemoteParticipant>& p) {
                           p->AddSubscribedMediaTrack(track, track_sid, receiver);
                         });
}

void Room::DeferParticipantUpdate(const std::string& participant_sid, const std::string& track_sid,
                                  DeferredAction action) {
  WriterMutexLock lock(lock_);
  // There is one entry per track: a second deferral for the same track SID replaces the first.
  sid_defers_[participant_sid][track_sid] = std::move(action);
}

void Room::RunParticipantDefers(const std::string& participant_sid,
                                const std::shared_ptr<RemoteParticipant>& participant) {
  std::map<std::string, DeferredAction> defers;
  {
    WriterMutexLock lock(lock_);
    auto it = sid_defers_.find(participant_sid);
    if (it == sid_defers_.end()) return;
    // The actions are taken out under the lock and run after it, so each runs at most once even if
    // two threads get here, and none runs with `lock_` held. With a null participant they are
    // taken out and dropped.
    defers = std::move(it->second);
    sid_defers_.erase(it);
  }
  if (defers.empty() || !participant) return;
  log_->Info("running deferred updates for participant", "participant", participant->Identity(),
             "pID", participant_sid, "numUpdates", static_cast<int64_t>(defers.size()));
  for (auto& [trackSID, action] : defers) action(participant);
}

void Room::ClearParticipantDefers(const std::string& participant_sid,
                                  const pb::ParticipantInfo& info) {
  WriterMutexLock lock(lock_);
  auto it = sid_defers_.find(participant_sid);
  if (it == sid_defers_.end()) return;
  auto& defers = it->second;
  // The loop header has no increment because erasing yields the next position. With TR_1 and TR_2
  // waiting and only TR_2 listed, TR_1 is erased and TR_2 stays.
  for (auto d = defers.begin(); d != defers.end();) {
    const bool listed = std::any_of(info.tracks().begin(), info.tracks().end(),
                                    [&](const pb::TrackInfo& t) { return t.sid() == d->first; });
    if (listed) {
      ++d;
      continue;
    }
    log_->Info("deleting deferred update for participant", "participant", info.identity(), "pID",
               participant_sid, "trackID", d->first);
    d = defers.erase(d);
  }
  if (defers.empty()) sid_defers_.erase(it);
}

void Room::HandleSpeakersChange(const std::vector<Shared<pb::SpeakerInfo>>& speakers) {
  std::map<std::string, std::shared_ptr<Participant>> active;
  // An update carries changes, not the whole list, so work starts from the current speakers. With
  // A and B active, an update that ends B and starts C leaves A and C.
  for (const auto& p : *ActiveSpeakers()) active[p->SID()] = p;

  const std::string local_sid = local_participant_->SID();
  for (const auto& info : speakers) {
    if (!info) continue;
    std::shared_ptr<Participant> participant;
    if (info->sid() == local_sid) {
      participant = local_participant_;
    } else {
      participant = GetParticipantBySID(info->sid());
    }
    // Speakers with an unknown SID are skipped; they are not held back for later.
    if (!participant) continue;
    participant->SetAudioLevel(info->level());
    participant->SetIsSpeaking(info->active());
    if (info->active()) {
      active[info->sid()] = participant;
    } else {
      active.erase(info->sid());
    }
  }
  auto list = std::make_shared<std::vector<std::shared_ptr<Participant>>>();
  list->reserve(active.size());
  for (auto& [sid, p] : active) list->push_back(p);
  // Loudest first. The map hands the speakers over in SID order and the sort is stable, so equal
  // levels keep that order.
  std::stable_sort(list->begin(), list->end(),
                   [](const auto& a, const auto& b) { return a->AudioLevel() > b->AudioLevel(); });
  std::shared_ptr<const std::vector<std::shared_ptr<Participant>>> frozen = list;
  {
    WriterMutexLock lock(lock_);
    active_speakers_ = frozen;
  }
  auto callback = callback_;
  // The task gets this very list, so it reports the speakers of this update even if a newer one
  // has replaced `active_speakers_` by the time it runs.
  RunTask([callback, frozen] { callback->on_active_speakers_changed(*frozen); });
}

void Room::HandleConnectionQualityUpdate(
    const std::vector<Shared<pb::ConnectionQualityInfo>>& infos) {
  const std::string local_sid = local_participant_->SID();
  for (const auto& info : infos) {
    if (!info) continue;
    if (info->participant_sid() == local_sid) {
      local_participant_->SetConnectionQualityInfo(info);
    } else if (auto p = GetParticipantBySID(info->participant_sid())) {
      p->SetConnectionQualityInfo(info);
    } else {
      // A report for an unknown participant is dropped and not kept for its arrival.
      log_->Debug("could not find participant", "sid", info->participant_sid(), "localParticipant",
                  local_sid);
    }
  }
}

void Room::HandleRoomUpdate(const Shared<pb::Room>& room) {
  if (!room) return;
  {
    WriterMutexLock lock(lock_);
    if (!join_applied_) {
      // Newer than the join response, which would otherwise overwrite it.
      early_room_update_ = room;
      return;
    }
  }
  ApplyRoomUpdate(room);
}

void Room::ApplyRoomUpdate(const Shared<pb::Room>& room) {
  bool changed = false;
  {
    WriterMutexLock lock(lock_);
    // Comparing and storing under one lock means that an update repeating the current metadata
    // fires no callback, also when two arrive at once.
    if (room->metadata() != metadata_) {
      metadata_ = room->metadata();
      changed = true;
    }
  }
  SetSid(room->sid(), false);
  if (changed) {
    auto callback = callback_;
    std::string metadata = room->metadata();
    RunTask([callback, metadata] { callback->on_room_metadata_changed(metadata); });
  }
}

void Room::HandleTrackRemoteMuted(const Shared<pb::MuteTrackRequest>& request) {
  if (!request) return;
  for (const auto& publication : local_participant_->TrackPublications()) {
    if (publication->SID() != request->sid()) continue;
    // A SID that matches no publication, or one that is not a LocalTrackPublication, changes
    // nothing.
    if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication)) {
      local->SetMuted(request->muted(), true);
    }
  }
}

void Room::HandleLocalTrackUnpublished(const Shared<pb::TrackUnpublishedResponse>& response) {
  if (!response) return;
  if (Error err = local_participant_->UnpublishTrack(response->track_sid())) {
    log_->Error(err, "could not unpublish track", "trackID", response->track_sid());
  }
}

void Room::HandleDataReceived(const std::string& identity,
                              const std::shared_ptr<const DataPacket>& packet) {
  // Packets under our own identity are dropped. Any other goes on even when its sender is not
  // registered: `params` then holds a null participant, and the identity still tells who sent it.
  if (!packet || identity == local_participant_->Identity()) return;
  auto sender = GetParticipantByIdentity(identity);
  DataReceiveParams params{sender, identity, ""};
  // User data goes first to the sender's and the room's `on_data_received`, then, like any other
  // packet, to both `on_data_packet` entries. Other packets have an empty topic. The calls run on
  // the delivering thread, not as tasks. Only the sender's entries are tested before use, so the
  // room's must be set.
  if (auto user = std::dynamic_pointer_cast<const UserDataPacket>(packet)) {
    params.topic = user->topic;
    if (sender) {
      auto own = sender->Callback().on_data_received;
      if (own) own(user->payload, params);
    }
    callback_->participant_callback.on_data_received(user->payload, params);
  }
  if (sender) {
    auto own = sender->Callback().on_data_packet;
    if (own) own(packet, params);
  }
  callback_->participant_callback.on_data_packet(packet, params);
}

void Room::HandleTranscriptionReceived(const Shared<pb::Transcription>& transcription) {
  if (!transcription) return;
  std::shared_ptr<Participant> participant;
  std::shared_ptr<TrackPublication> publication;
  const std::string& identity = transcription->transcribed_participant_identity();
  if (identity == local_participant_->Identity()) {
    participant = local_participant_;
    publication = local_participant_->GetPublication(transcription->track_id());
  } else {
    auto remote = GetParticipantByIdentity(identity);
    if (!remote) {
      // An unknown participant ends the handling, while the publication is passed on as the lookup
      // returned it.
      log_->Debug("recieved transcription for unknown participant", "participant", identity);
      return;
    }
    participant = remote;
    publication = remote->GetRemotePublication(transcription->track_id());
  }
  std::vector<TranscriptionSegment> segments;
  segments.reserve(static_cast<size_t>(transcription->segments_size()));
  for (const auto& s : transcription->segments()) {
    segments.push_back(TranscriptionSegment{s.id(), s.text(), s.language(), s.start_time(),
                                            s.end_time(), s.final()});
  }
  callback_->participant_callback.on_transcription_received(segments, participant, publication);
}

// One section of a reconnection handler; see EnterReconnectSection.
class Room::ReconnectSection {
 public:
  explicit ReconnectSection(Room& room) : room_(room), entered_(room.EnterReconnectSection()) {}
  ~ReconnectSection() {
    // Only a section that was entered is ended. Ending a refused one would upset the count that a
    // leave waits on, and so would a copy, which is why copying is deleted.
    if (entered_) room_.ExitReconnectSection();
  }
  ReconnectSection(const ReconnectSection&) = delete;
  ReconnectSection& operator=(const ReconnectSection&) = delete;
  // False when the room is being left: the handler does nothing.
  bool entered() const { return entered_; }

 private:
  Room& room_;
  const bool entered_;
};

void Room::HandleResuming() {
  ReconnectSection section(*this);
  if (!section.entered()) return;  // a reconnection already under way when the leave went out
  // The state changes before the callback, so an application that asks for it there already reads
  // "reconnecting".
  SetConnectionState(kConnectionStateReconnecting);
  callback_->on_reconnecting();
}

void Room::HandleResumed() {
  ReconnectSection section(*this);
  if (!section.entered()) return;
  SetConnectionState(kConnectionStateConnected);
  callback_->on_reconnected();
  // Still inside the section, so a leave that begins now waits until the sync state and the
  // permissions have been dealt with.
  SendSyncState();
  local_participant_->UpdateSubscriptionPermission();
}

void Room::HandleRestarting() {
  ReconnectSection section(*this);
  if (!section.entered()) return;
  SetConnectionState(kConnectionStateReconnecting);
  callback_->on_reconnecting();
  // A restart gets a new participant list with its join response, so the old participants are
  // dismissed here and HandleRestarted adds them anew. The application sees them disconnect and
  // connect again. The loop runs over a copy, as each call removes an entry from the registry.
  for (const auto& participant : GetRemoteParticipants()) HandleParticipantDisconnect(participant);
}

Error Room::HandleRestarted(const Shared<pb::JoinResponse>& join) {
  {
    ReconnectSection section(*this);
    if (!section.entered()) return Error("the room is being left");
    if (join) {
      // The room, and the participants below, are pointers into the join response that share its
      // ownership; nothing is copied, and the response lives as long as one of them is held.
      HandleRoomUpdate(Shared<pb::Room>(join, &join->room()));
      // Our own info goes in before the others are handled, since ApplyParticipantUpdate compares
      // each entry with the local SID and identity.
      local_participant_->UpdateInfo(Shared<pb::ParticipantInfo>(join, &join->participant()));
      local_participant_->UpdateSubscriptionPermission();
      std::vector<Shared<pb::ParticipantInfo>> others;
      others.reserve(static_cast<size_t>(join->other_participants_size()));
      for (const auto& other : join->other_participants()) others.emplace_back(join, &other);
      HandleParticipantUpdate(others);
    }
  }
  // Publishing waits for the server, up to the publish time-out per track, so it runs outside a
  // section (a leave does not wait for it) and stops at a leave.
  if (join) {
    if (Error err = local_participant_->RepublishTracks([this] { return !left_locally_.load(); })) {
      // Logged per track; the session is not back as long as a track is missing.
      return err;
    }
  }
  // A leave may have begun while the tracks were being published, so entry is asked for again.
  // Without this the application could be told "connected" after it has left.
  ReconnectSection section(*this);
  if (!section.entered()) return Error("the room is being left");
  SetConnectionState(kConnectionStateConnected);
  callback_->on_reconnected();
  return Error();
}

void Room::HandleDisconnect(const DisconnectionReason& reason) {
  // After a local leave the application is told nothing; only the clean-up remains. Otherwise both
  // callbacks run before Cleanup, the plain one first.
  if (left_locally_.load()) {
    Cleanup();
    return;
  }
  callback_->on_disconnected();
  callback_->on_disconnected_with_reason(reason);
  Cleanup();
}

void Room::SendSyncState() {
  auto answer = engine_->SubscriberAnswer();
  // Without an answer there is no subscriber session to describe, so nothing is sent.
  if (!answer) return;

  bool auto_subscribe;
  {
    ReaderMutexLock lock(lock_);
    auto_subscribe = auto_subscribe_;
  }

  pb::SignalRequest request;
  auto* sync = request.mutable_sync_state();
  *sync->mutable_answer() = ToProtoSessionDescription(*answer);
  auto* subscription = sync->mutable_subscription();
  // The SIDs listed are the exceptions to automatic subscription, and the flag says which way they
  // differ. With it on, TR_1 subscribed and TR_2 not, the flag is false and only TR_2 is listed.
  // With it off, the flag is true and only TR_1 is listed.
  subscription->set_subscribe(!auto_subscribe);
  for (const auto& participant : GetRemoteParticipants()) {
    for (const auto& publication : participant->TrackPublications()) {
      const bool subscribed = publication->Track().Remote() != nullptr;
      if (subscribed != auto_subscribe) subscription->add_track_sids(publication->SID());
    }
  }
  for (const auto& publication : local_participant_->TrackPublications()) {
    const auto track = publication->Track();
    // Publications without a local track have no client-side ID to report and are left out.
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
