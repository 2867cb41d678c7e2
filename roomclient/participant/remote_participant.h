// A remote participant: the server's view of another participant of the room and of the tracks
// it publishes.
//
// UpdateInfo applies a ParticipantInfo (on the signal reader's thread): new tracks become
// RemoteTrackPublications and fire OnTrackPublished, changed mute states fire
// OnTrackMuted/OnTrackUnmuted, and tracks that the info no longer lists are unpublished.
// AddSubscribedMediaTrack attaches a track that arrived on the subscriber peer connection to its
// publication; when the publication is not there yet, a task of the participant's TaskGroup looks
// for it every poll interval until the wait ends in OnTrackSubscriptionFailed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "roomclient/base/logger.h"
#include "roomclient/participant/participant.h"
#include "roomclient/room/callback.h"
#include "roomclient/track/remote_track_publication.h"
#include "rtc/track/rtp_endpoints.h"

namespace tavrin::roomclient {

// Asks the sender of a media stream for a key frame (media SSRC).
using PLIWriter = std::function<void(uint32_t ssrc)>;

struct RemoteParticipantParams {
  // The room's merged callback record, fired after the participant's own; may be null.
  std::shared_ptr<const RoomCallback> room_callback;
  std::shared_ptr<SignalSender> client;
  PLIWriter pli_writer;
  // Runs the RTCP workers of the participant's publications and its waits for publications. The
  // owner stops it after closing the peer connections. Null: the participant makes its own and
  // stops it when it is destroyed (which then waits for the receivers to stop).
  std::shared_ptr<TaskGroup> tasks;
  log::LoggerPtr logger;  // null: the default logger
  // How a track that arrives before its publication waits for it.
  std::chrono::milliseconds publication_poll_interval{50};
  std::chrono::milliseconds publication_wait_timeout{5000};
};

class RemoteParticipant;

// A remote participant made from `info`, which is applied as by UpdateInfo (so the tracks it lists
// fire OnTrackPublished).
std::shared_ptr<RemoteParticipant> NewRemoteParticipant(
    std::shared_ptr<const signal::ParticipantInfo> info, RemoteParticipantParams params);

class RemoteParticipant final : public BaseParticipant {
 public:
  ~RemoteParticipant() override;

  void UpdateInfo(std::shared_ptr<const signal::ParticipantInfo> info);
  void AddSubscribedMediaTrack(std::shared_ptr<rtc::TrackRemote> track,
                               const std::string& track_sid,
                               std::shared_ptr<rtc::RtpReceiver> receiver);
  // Removes the publication; fires OnTrackUnsubscribed when it had a track and, with
  // `sendUnpublished`, OnTrackUnpublished.
  void UnpublishTrack(const std::string& sid, bool send_unpublished);
  // Fires OnTrackUnsubscribed for every subscribed publication, then forgets them all.
  void UnpublishAllTracks();
  // Asks the sender of the media stream `ssrc` for a key frame through the room's writer (an
  // RTCP picture loss indication on the subscriber connection); without a subscriber
  // connection nothing is sent. Any thread; takes no lock of the participant.
  void WritePLI(uint32_t ssrc);

  std::shared_ptr<RemoteTrackPublication> GetRemotePublication(const std::string& sid) const;

 private:
  friend std::shared_ptr<RemoteParticipant> NewRemoteParticipant(
      std::shared_ptr<const signal::ParticipantInfo>, RemoteParticipantParams);
  struct Token {
    explicit Token() = default;
  };

 public:
  RemoteParticipant(Token, RemoteParticipantParams params);

 private:
  std::shared_ptr<RemoteParticipant> Self();
  void Subscribe(const std::shared_ptr<RemoteTrackPublication>& publication,
                 const std::shared_ptr<rtc::TrackRemote>& track,
                 const std::shared_ptr<rtc::RtpReceiver>& receiver);

  const PLIWriter pli_writer_;
  const std::shared_ptr<SignalSender> client_;
  const bool owns_tasks_;
  const std::shared_ptr<TaskGroup> tasks_;
  const log::LoggerPtr log_;
  const std::chrono::milliseconds poll_interval_;
  const std::chrono::milliseconds wait_timeout_;
};

}  // namespace tavrin::roomclient
