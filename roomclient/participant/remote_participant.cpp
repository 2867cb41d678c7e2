#include "roomclient/participant/remote_participant.h"

#include <set>
#include <utility>
#include <vector>

namespace tavrin::roomclient {

std::shared_ptr<RemoteParticipant> newRemoteParticipant(
    std::shared_ptr<const signal::ParticipantInfo> info, RemoteParticipantParams params) {
  auto participant =
      std::make_shared<RemoteParticipant>(RemoteParticipant::Token{}, std::move(params));
  participant->updateInfo(std::move(info));
  return participant;
}

RemoteParticipant::RemoteParticipant(Token, RemoteParticipantParams params)
    : baseParticipant(std::move(params.roomCallback)),
      pliWriter_(std::move(params.pliWriter)),
      client_(std::move(params.client)),
      ownsTasks_(params.tasks == nullptr),
      tasks_(params.tasks ? std::move(params.tasks) : std::make_shared<TaskGroup>()),
      log_(params.logger ? std::move(params.logger) : log::DefaultLogger()),
      pollInterval_(params.publicationPollInterval),
      waitTimeout_(params.publicationWaitTimeout) {}

RemoteParticipant::~RemoteParticipant() {
  if (ownsTasks_) tasks_->Stop();
}

std::shared_ptr<RemoteParticipant> RemoteParticipant::self() {
  return std::static_pointer_cast<RemoteParticipant>(shared_from_this());
}

std::shared_ptr<RemoteTrackPublication> RemoteParticipant::getRemotePublication(
    const std::string& sid) const {
  return std::dynamic_pointer_cast<RemoteTrackPublication>(getPublication(sid));
}

void RemoteParticipant::updateInfo(std::shared_ptr<const signal::ParticipantInfo> info) {
  auto me = self();
  if (!baseParticipant::updateInfo(info, me)) return;

  std::set<std::string> seen;
  std::vector<std::shared_ptr<RemoteTrackPublication>> added;
  for (const auto& track : info->tracks()) {
    // Shares the whole message, which stays unchanged once decoded.
    std::shared_ptr<const signal::TrackInfo> trackInfo(info, &track);
    if (auto publication = getRemotePublication(track.sid())) {
      const bool wasMuted = publication->IsMuted();
      publication->updateInfo(trackInfo);
      if (track.muted() != wasMuted) {
        std::shared_ptr<TrackPublication> p = publication;
        std::shared_ptr<Participant> owner = me;
        fire(track.muted() ? &ParticipantCallback::OnTrackMuted
                           : &ParticipantCallback::OnTrackUnmuted,
             p, owner);
      }
    } else {
      publication = newRemoteTrackPublication(client_, SID(), tasks_, log_);
      publication->updateInfo(trackInfo);
      addPublication(publication);
      added.push_back(std::move(publication));
    }
    seen.insert(track.sid());
  }

  for (const auto& publication : added) {
    fire(&ParticipantCallback::OnTrackPublished, publication, me);
  }
  for (const auto& sid : tracks_.Keys()) {
    if (!seen.contains(sid)) unpublishTrack(sid, true);
  }
}

void RemoteParticipant::subscribe(const std::shared_ptr<RemoteTrackPublication>& publication,
                                  const std::shared_ptr<rtc::TrackRemote>& track,
                                  const std::shared_ptr<rtc::RtpReceiver>& receiver) {
  publication->setReceiverAndTrack(receiver, track);
  log_->Info("track subscribed", "participant", Identity(), "track", publication->SID(), "kind",
             publication->Kind().String());
  fire(&ParticipantCallback::OnTrackSubscribed, track, publication, self());
}

void RemoteParticipant::addSubscribedMediaTrack(std::shared_ptr<rtc::TrackRemote> track,
                                                const std::string& trackSID,
                                                std::shared_ptr<rtc::RtpReceiver> receiver) {
  if (auto publication = getRemotePublication(trackSID)) {
    subscribe(publication, track, receiver);
    return;
  }
  // The track arrived before the participant update that announces it: wait for the publication.
  std::weak_ptr<RemoteParticipant> weak = self();
  const auto deadline = std::chrono::steady_clock::now() + waitTimeout_;
  tasks_->Run([weak, tasks = tasks_, poll = pollInterval_, deadline, track = std::move(track),
               trackSID, receiver = std::move(receiver)] {
    for (;;) {
      if (!tasks->SleepFor(poll)) return;
      auto participant = weak.lock();
      if (!participant) return;
      if (auto publication = participant->getRemotePublication(trackSID)) {
        participant->subscribe(publication, track, receiver);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        participant->fire(&ParticipantCallback::OnTrackSubscriptionFailed, trackSID, participant);
        return;
      }
    }
  });
}

void RemoteParticipant::unpublishTrack(const std::string& sid, bool sendUnpublished) {
  auto publication = getRemotePublication(sid);
  if (!publication) {
    log_->Warn("could not find track to unpublish", Error(), "sid", sid);
    return;
  }
  const TrackKind kind = publication->Kind();
  if (kind == kTrackKindAudio) {
    audioTracks_.Delete(sid);
  } else if (kind == kTrackKindVideo) {
    videoTracks_.Delete(sid);
  }
  tracks_.Delete(sid);

  auto me = self();
  if (auto track = publication->TrackRemote()) {
    fire(&ParticipantCallback::OnTrackUnsubscribed, track, publication, me);
  }
  if (sendUnpublished) fire(&ParticipantCallback::OnTrackUnpublished, publication, me);
}

void RemoteParticipant::unpublishAllTracks() {
  auto me = self();
  for (const auto& p : tracks_.Values()) {
    auto publication = std::dynamic_pointer_cast<RemoteTrackPublication>(p);
    if (!publication) continue;
    if (auto track = publication->TrackRemote()) {
      fire(&ParticipantCallback::OnTrackUnsubscribed, track, publication, me);
    }
  }
  tracks_.Clear();
  audioTracks_.Clear();
  videoTracks_.Clear();
}

void RemoteParticipant::WritePLI(uint32_t ssrc) {
  if (pliWriter_) pliWriter_(ssrc);
}

}  // namespace tavrin::roomclient
