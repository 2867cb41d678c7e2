/*
 * Keeps a remote participant's publications in step with the server's track list and joins them
 * with the media tracks that arrive. UpdateInfo creates, updates and withdraws publications, while
 * AddSubscribedMediaTrack attaches media to one, or polls in a task until the publication appears
 * or the wait runs out. The two can come in either order. Both meet in the publication maps, and
 * Subscribe is the step that links track and publication and tells the callbacks.
 */
#include "roomclient/participant/remote_participant.h"

#include <set>
#include <utility>
#include <vector>

namespace tavrin::roomclient {

std::shared_ptr<RemoteParticipant> NewRemoteParticipant(
    std::shared_ptr<const signal::ParticipantInfo> info, RemoteParticipantParams params) {
  auto participant =
      std::make_shared<RemoteParticipant>(RemoteParticipant::Token{}, std::move(params));
  // The first info is applied here and not in the constructor, because UpdateInfo calls
  // shared_from_this, which needs a shared_ptr that already owns the object.
  participant->UpdateInfo(std::move(info));
  return participant;
}

RemoteParticipant::RemoteParticipant(Token, RemoteParticipantParams params)
    : BaseParticipant(std::move(params.room_callback)),
      pli_writer_(std::move(params.pli_writer)),
      client_(std::move(params.client)),
      owns_tasks_(params.tasks == nullptr),
      tasks_(params.tasks ? std::move(params.tasks) : std::make_shared<TaskGroup>()),
      log_(params.logger ? std::move(params.logger) : log::DefaultLogger()),
      poll_interval_(params.publication_poll_interval),
      wait_timeout_(params.publication_wait_timeout) {}

RemoteParticipant::~RemoteParticipant() {
  // A task group passed in may serve others and is left running; one made by the constructor is
  // stopped here.
  if (owns_tasks_) tasks_->Stop();
}

std::shared_ptr<RemoteParticipant> RemoteParticipant::Self() {
  return std::static_pointer_cast<RemoteParticipant>(shared_from_this());
}

std::shared_ptr<RemoteTrackPublication> RemoteParticipant::GetRemotePublication(
    const std::string& sid) const {
  return std::dynamic_pointer_cast<RemoteTrackPublication>(GetPublication(sid));
}

void RemoteParticipant::UpdateInfo(std::shared_ptr<const signal::ParticipantInfo> info) {
  auto me = Self();
  // A null or outdated info ends here, so the track list of an older update cannot withdraw newer
  // publications.
  if (!BaseParticipant::UpdateInfo(info, me)) return;

  std::set<std::string> seen;
  std::vector<std::shared_ptr<RemoteTrackPublication>> added;
  for (const auto& track : info->tracks()) {
    // Shares the whole message, which stays unchanged once decoded.
    std::shared_ptr<const signal::TrackInfo> track_info(info, &track);
    if (auto publication = GetRemotePublication(track.sid())) {
      // Read before the update below, so that the old mute state can be compared with the incoming
      // one.
      const bool was_muted = publication->IsMuted();
      publication->UpdateInfo(track_info);
      if (track.muted() != was_muted) {
        std::shared_ptr<TrackPublication> p = publication;
        std::shared_ptr<Participant> owner = me;
        Fire(track.muted() ? &ParticipantCallback::on_track_muted
                           : &ParticipantCallback::on_track_unmuted,
             p, owner);
      }
    } else {
      // SID() already gives the value from this info, since the base update has stored it. The
      // publication is added at once, so a SID repeated in the same list takes the update branch
      // and is not announced twice.
      publication = NewRemoteTrackPublication(client_, SID(), tasks_, log_);
      publication->UpdateInfo(track_info);
      AddPublication(publication);
      added.push_back(std::move(publication));
    }
    seen.insert(track.sid());
  }

  // New tracks are announced after the whole list has been stored, so a callback for the first can
  // already look up the others. Withdrawals follow: if the list changes from A, B to B, C, then C
  // is published before A is unpublished.
  for (const auto& publication : added) {
    Fire(&ParticipantCallback::on_track_published, publication, me);
  }
  for (const auto& sid : tracks_.Keys()) {
    if (!seen.contains(sid)) UnpublishTrack(sid, true);
  }
}

void RemoteParticipant::Subscribe(const std::shared_ptr<RemoteTrackPublication>& publication,
                                  const std::shared_ptr<rtc::TrackRemote>& track,
                                  const std::shared_ptr<rtc::RtpReceiver>& receiver) {
  // Attached before the callback, so a handler finds the track on its publication. UnpublishTrack
  // later uses this track to decide whether to report an unsubscription.
  publication->SetReceiverAndTrack(receiver, track);
  log_->Info("track subscribed", "participant", Identity(), "track", publication->SID(), "kind",
             publication->Kind().String());
  Fire(&ParticipantCallback::on_track_subscribed, track, publication, Self());
}

void RemoteParticipant::AddSubscribedMediaTrack(std::shared_ptr<rtc::TrackRemote> track,
                                                const std::string& track_sid,
                                                std::shared_ptr<rtc::RtpReceiver> receiver) {
  if (auto publication = GetRemotePublication(track_sid)) {
    Subscribe(publication, track, receiver);
    return;
  }
  // The track arrived before the participant update that announces it: wait for the publication.
  std::weak_ptr<RemoteParticipant> weak = Self();
  const auto deadline = std::chrono::steady_clock::now() + wait_timeout_;
  tasks_->Run([weak, tasks = tasks_, poll = poll_interval_, deadline, track = std::move(track),
               track_sid, receiver = std::move(receiver)] {
    for (;;) {
      // A false return ends the task without the failure callback.
      if (!tasks->SleepFor(poll)) return;
      auto participant = weak.lock();
      if (!participant) return;
      // The lookup comes before the deadline check, so a publication that appeared during the last
      // sleep is still used. With a 10 ms poll and a 25 ms limit, the looks fall at about 10, 20
      // and 30 ms, and failure is reported at the third.
      if (auto publication = participant->GetRemotePublication(track_sid)) {
        participant->Subscribe(publication, track, receiver);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        participant->Fire(&ParticipantCallback::on_track_subscription_failed, track_sid,
                          participant);
        return;
      }
    }
  });
}

void RemoteParticipant::UnpublishTrack(const std::string& sid, bool send_unpublished) {
  auto publication = GetRemotePublication(sid);
  if (!publication) {
    log_->Warn("could not find track to unpublish", Error(), "sid", sid);
    return;
  }
  // The maps are emptied of the SID before any callback, so a handler no longer finds the
  // publication. An attached track is reported as unsubscribed first, then the publication as
  // unpublished if the caller asked for it.
  const TrackKind kind = publication->Kind();
  if (kind == kTrackKindAudio) {
    audio_tracks_.Delete(sid);
  } else if (kind == kTrackKindVideo) {
    video_tracks_.Delete(sid);
  }
  tracks_.Delete(sid);

  auto me = Self();
  if (auto track = publication->TrackRemote()) {
    Fire(&ParticipantCallback::on_track_unsubscribed, track, publication, me);
  }
  if (send_unpublished) Fire(&ParticipantCallback::on_track_unpublished, publication, me);
}

void RemoteParticipant::UnpublishAllTracks() {
  auto me = Self();
  // Unlike UnpublishTrack, this fires while the maps are still filled and reports unsubscriptions
  // alone, not unpublications.
  for (const auto& p : tracks_.Values()) {
    auto publication = std::dynamic_pointer_cast<RemoteTrackPublication>(p);
    if (!publication) continue;
    if (auto track = publication->TrackRemote()) {
      Fire(&ParticipantCallback::on_track_unsubscribed, track, publication, me);
    }
  }
  tracks_.Clear();
  audio_tracks_.Clear();
  video_tracks_.Clear();
}

void RemoteParticipant::WritePLI(uint32_t ssrc) {
  if (pli_writer_) pli_writer_(ssrc);
}

}  // namespace tavrin::roomclient
