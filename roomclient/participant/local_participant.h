// The local participant: the room's own participant, which publishes tracks and data.
//
// Publishing a track announces it to the media server (AddTrackRequest), attaches it to the
// publisher peer connection, asks for a negotiation and waits for the server's confirmation on a
// one-slot queue registered with the engine under the track's client ID. Data goes out as
// DataPacket messages on the publisher's reliable or lossy data channel.
//
// Threads: every operation runs on the caller's thread; PublishTrack blocks it for up to the
// publish timeout while the engine's signal reader hands the confirmation over. The track maps are
// safe on their own; `permission_mu_` guards the stored subscription permission and is held
// while it is sent, so it comes before the signal client's write lock.
// Callbacks run on the publishing / unpublishing thread with no lock of this object held.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "roomclient/base/logger.h"
#include "roomclient/participant/local_participant_engine.h"
#include "roomclient/participant/participant.h"
#include "roomclient/room/callback.h"
#include "roomclient/track/data_packet.h"
#include "roomclient/track/local_track.h"
#include "roomclient/track/local_track_publication.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/track/track_local.h"

namespace tavrin::roomclient {

class RTCEngine;

// The options of one data publication.
struct DataPublishOptions {
  bool reliable = false;                            // the reliable channel; otherwise the lossy one
  std::vector<std::string> destination_identities;  // empty: everybody
  std::string topic;                                // empty: none (a packet's own topic stays)
};

// Error texts of the local participant.
Error ErrPeerConnectionNotEstablished();  // "peer connection not established"
Error ErrTimedOutPublishingTrack();       // "timed out publishing track"
Error ErrSimulcastOnlyVideo();            // "simulcast is only supported for video"
Error ErrSimulcastNotInitiated();         // "simulcast track was not initiated correctly"
Error ErrCouldNotFindTrack();             // "could not find the track"

class LocalParticipant;

inline constexpr std::chrono::seconds kDefaultPublishTimeout{10};

// Made by the room when the room is made: `room_callback_` is the room's merged record (may be
// null); `publishTimeout` bounds the wait for the server's confirmation of a published track.
std::shared_ptr<LocalParticipant> NewLocalParticipant(
    std::shared_ptr<RTCEngine> engine, std::shared_ptr<const RoomCallback> room_callback,
    std::chrono::nanoseconds publish_timeout = kDefaultPublishTimeout);
// The same over any engine seam (tests).
std::shared_ptr<LocalParticipant> NewLocalParticipant(
    std::shared_ptr<LocalParticipantEngine> engine,
    std::shared_ptr<const RoomCallback> room_callback,
    std::chrono::nanoseconds publish_timeout = kDefaultPublishTimeout);

class LocalParticipant final : public BaseParticipant {
 public:
  struct Token {
    explicit Token() = default;
  };
  LocalParticipant(Token, std::shared_ptr<LocalParticipantEngine> engine,
                   std::shared_ptr<const RoomCallback> room_callback,
                   std::chrono::nanoseconds publish_timeout);

  // Publishes one track and waits for the server to confirm it. `options` may be null; an UNKNOWN
  // source is replaced in the caller's record (MICROPHONE for audio, CAMERA for video).
  Result<std::shared_ptr<LocalTrackPublication>> PublishTrack(
      std::shared_ptr<rtc::TrackLocal> track, TrackPublicationOptions* options = nullptr);
  // Publishes the layers of one simulcast video track; an empty list gives null and no error.
  Result<std::shared_ptr<LocalTrackPublication>> PublishSimulcastTrack(
      std::vector<std::shared_ptr<LocalTrack>> tracks, TrackPublicationOptions* options = nullptr);
  Error UnpublishTrack(const std::string& sid);
  // Waits (at most `timeout`) until a published track can send: bound to its sender by the
  // negotiation and the publisher connection up. Samples written before that are dropped, so a
  // caller that must not lose its first samples waits here after PublishTrack. Event-driven; false
  // when the time runs out first.
  bool WaitUntilSendable(const LocalTrack& track, std::chrono::nanoseconds timeout);

  // After a full restart: every publication is dropped (OnLocalTrackUnpublished) and its track
  // published again. A track that could not be published again (logged) is kept for the next
  // call, which tries it first, and the first such error is returned: the restart has not
  // brought the tracks back. `stillWanted` (may be empty) is asked before each track; once it
  // says no, the rest is kept as well.
  Error RepublishTracks(const std::function<bool()>& still_wanted = {});
  // Room clean-up: forgets every publication and closes its tracks, without callbacks.
  void CloseTracks();

  // Ask the server to change the participant; the local values follow the server's update.
  void SetName(const std::string& name);
  void SetMetadata(const std::string& metadata);
  void SetAttributes(const std::map<std::string, std::string>& attributes);

  // Applies the server's view of this participant; where the server's mute state of one of our
  // tracks differs from ours, a mute request corrects it (the local state wins).
  using BaseParticipant::UpdateInfo;
  void UpdateInfo(std::shared_ptr<const signal::ParticipantInfo> info);

  void SetSubscriptionPermission(const signal::SubscriptionPermission& permission);
  // Sends the stored permission again, when there is one.
  void UpdateSubscriptionPermission();

  std::shared_ptr<rtc::PeerConnection> GetPublisherPeerConnection() const;
  std::shared_ptr<rtc::PeerConnection> GetSubscriberPeerConnection() const;

  void OnTrackMuted(const std::shared_ptr<LocalTrackPublication>& publication, bool muted);

  // Publishes the payload as a user packet (lossy unless `options.reliable`).
  Error PublishData(std::vector<uint8_t> payload, const DataPublishOptions& options = {});
  Error PublishDataPacket(const DataPacket& packet, const DataPublishOptions& options = {});

  void SetLogger(log::LoggerPtr logger);

 private:
  std::shared_ptr<LocalParticipant> Self();
  Error PublishData(signal::DataPacket::Kind kind, const signal::DataPacket& message);
  void SendSubscriptionPermission(const signal::SubscriptionPermission& permission);
  void AttachMuteCallback(const std::shared_ptr<LocalTrackPublication>& publication);
  void FirePublished(const std::shared_ptr<LocalTrackPublication>& publication);
  void FireUnpublished(const std::shared_ptr<LocalTrackPublication>& publication);
  log::LoggerPtr logger() const;

  const std::shared_ptr<LocalParticipantEngine> engine_;
  const std::chrono::nanoseconds publish_timeout_;

  mutable SharedMutex permission_mu_;
  std::optional<signal::SubscriptionPermission> subscription_permission_ GUARDED_BY(permission_mu_);

  log::LoggerSlot log_;

  // Publications that a restart could not publish again, by their old SID; a leaf lock.
  Mutex republish_mu_;
  std::vector<std::pair<std::string, std::shared_ptr<LocalTrackPublication>>> republish_pending_
      GUARDED_BY(republish_mu_);
};

}  // namespace tavrin::roomclient
