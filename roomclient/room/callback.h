// The application's callback records.
//
// RoomCallback holds room-level callbacks and embeds a ParticipantCallback whose entries fire for
// every participant of the room; each participant also carries a ParticipantCallback of its own,
// which is fired first. An entry is a std::function that is empty until the application sets it.
// NewRoomCallback and NewParticipantCallback give records whose every entry is a no-op, so the
// room calls entries without testing them; Merge copies only the entries another record set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/signal.pb.h"
#include "roomclient/base/types.h"
#include "roomclient/track/data_packet.h"

namespace tavrin::roomclient {

// Who sent received data, and under which topic.
struct DataReceiveParams {
  std::shared_ptr<RemoteParticipant> sender;  // null when the sender is not known
  std::string sender_identity;
  std::string topic;  // empty: none
};

// One segment of a transcription.
struct TranscriptionSegment {
  std::string id;
  std::string text;
  std::string language;
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  bool final = false;
};

// Changed attributes: key to new value, "" for a removed key.
using ParticipantAttributesChangedFunc = std::function<void(
    const std::map<std::string, std::string>& changed, std::shared_ptr<Participant> participant)>;

struct ParticipantCallback {
  std::function<void(std::shared_ptr<LocalTrackPublication>, std::shared_ptr<LocalParticipant>)>
      on_local_track_published;
  std::function<void(std::shared_ptr<LocalTrackPublication>, std::shared_ptr<LocalParticipant>)>
      on_local_track_unpublished;
  std::function<void(std::shared_ptr<TrackPublication>, std::shared_ptr<Participant>)>
      on_track_muted;
  std::function<void(std::shared_ptr<TrackPublication>, std::shared_ptr<Participant>)>
      on_track_unmuted;
  // The previous metadata and the participant (which holds the new one).
  std::function<void(const std::string& old_metadata, std::shared_ptr<Participant>)>
      on_metadata_changed;
  ParticipantAttributesChangedFunc on_attributes_changed;
  std::function<void(std::shared_ptr<Participant>)> on_is_speaking_changed;
  std::function<void(const signal::ConnectionQualityInfo&, std::shared_ptr<Participant>)>
      on_connection_quality_changed;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RemoteTrackPublication>,
                     std::shared_ptr<RemoteParticipant>)>
      on_track_subscribed;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RemoteTrackPublication>,
                     std::shared_ptr<RemoteParticipant>)>
      on_track_unsubscribed;
  std::function<void(const std::string& track_sid, std::shared_ptr<RemoteParticipant>)>
      on_track_subscription_failed;
  std::function<void(std::shared_ptr<RemoteTrackPublication>, std::shared_ptr<RemoteParticipant>)>
      on_track_published;
  std::function<void(std::shared_ptr<RemoteTrackPublication>, std::shared_ptr<RemoteParticipant>)>
      on_track_unpublished;
  std::function<void(const std::vector<uint8_t>& payload, const DataReceiveParams&)>
      on_data_received;
  std::function<void(std::shared_ptr<const DataPacket>, const DataReceiveParams&)> on_data_packet;
  std::function<void(const std::vector<TranscriptionSegment>&, std::shared_ptr<Participant>,
                     std::shared_ptr<TrackPublication>)>
      on_transcription_received;

  // Copies every entry that `other` has set over this record's entry.
  void Merge(const ParticipantCallback& other);
};

struct RoomCallback {
  std::function<void()> on_disconnected;
  std::function<void(const DisconnectionReason&)> on_disconnected_with_reason;
  std::function<void(std::shared_ptr<RemoteParticipant>)> on_participant_connected;
  std::function<void(std::shared_ptr<RemoteParticipant>)> on_participant_disconnected;
  std::function<void(const std::vector<std::shared_ptr<Participant>>&)> on_active_speakers_changed;
  std::function<void(const std::string& metadata)> on_room_metadata_changed;
  std::function<void()> on_reconnecting;
  std::function<void()> on_reconnected;
  // After a full restart: this many reliable data packets were sent on the old connection but
  // not acknowledged, and may or may not have arrived.
  std::function<void(size_t count)> on_data_unacknowledged;

  // The participant-level entries, fired for every participant of the room.
  roomclient::ParticipantCallback participant_callback;

  // Copies every entry that `other` has set, the embedded participant entries included. Does
  // nothing when `other` is null.
  void Merge(const RoomCallback* other);
};

// Records with every entry set to a function that does nothing.
ParticipantCallback NewParticipantCallback();
RoomCallback NewRoomCallback();

}  // namespace tavrin::roomclient
