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
  std::shared_ptr<RemoteParticipant> Sender;  // null when the sender is not known
  std::string SenderIdentity;
  std::string Topic;  // empty: none
};

// One segment of a transcription.
struct TranscriptionSegment {
  std::string ID;
  std::string Text;
  std::string Language;
  uint64_t StartTime = 0;
  uint64_t EndTime = 0;
  bool Final = false;
};

// Changed attributes: key to new value, "" for a removed key.
using ParticipantAttributesChangedFunc = std::function<void(
    const std::map<std::string, std::string>& changed, std::shared_ptr<Participant> participant)>;

struct ParticipantCallback {
  std::function<void(std::shared_ptr<LocalTrackPublication>, std::shared_ptr<LocalParticipant>)>
      OnLocalTrackPublished;
  std::function<void(std::shared_ptr<LocalTrackPublication>, std::shared_ptr<LocalParticipant>)>
      OnLocalTrackUnpublished;
  std::function<void(std::shared_ptr<TrackPublication>, std::shared_ptr<Participant>)> OnTrackMuted;
  std::function<void(std::shared_ptr<TrackPublication>, std::shared_ptr<Participant>)>
      OnTrackUnmuted;
  // The previous metadata and the participant (which holds the new one).
  std::function<void(const std::string& old_metadata, std::shared_ptr<Participant>)>
      OnMetadataChanged;
  ParticipantAttributesChangedFunc OnAttributesChanged;
  std::function<void(std::shared_ptr<Participant>)> OnIsSpeakingChanged;
  std::function<void(const signal::ConnectionQualityInfo&, std::shared_ptr<Participant>)>
      OnConnectionQualityChanged;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RemoteTrackPublication>,
                     std::shared_ptr<RemoteParticipant>)>
      OnTrackSubscribed;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RemoteTrackPublication>,
                     std::shared_ptr<RemoteParticipant>)>
      OnTrackUnsubscribed;
  std::function<void(const std::string& track_sid, std::shared_ptr<RemoteParticipant>)>
      OnTrackSubscriptionFailed;
  std::function<void(std::shared_ptr<RemoteTrackPublication>, std::shared_ptr<RemoteParticipant>)>
      OnTrackPublished;
  std::function<void(std::shared_ptr<RemoteTrackPublication>, std::shared_ptr<RemoteParticipant>)>
      OnTrackUnpublished;
  std::function<void(const std::vector<uint8_t>& payload, const DataReceiveParams&)> OnDataReceived;
  std::function<void(std::shared_ptr<const DataPacket>, const DataReceiveParams&)> OnDataPacket;
  std::function<void(const std::vector<TranscriptionSegment>&, std::shared_ptr<Participant>,
                     std::shared_ptr<TrackPublication>)>
      OnTranscriptionReceived;

  // Copies every entry that `other` has set over this record's entry.
  void Merge(const ParticipantCallback& other);
};

struct RoomCallback {
  std::function<void()> OnDisconnected;
  std::function<void(const DisconnectionReason&)> OnDisconnectedWithReason;
  std::function<void(std::shared_ptr<RemoteParticipant>)> OnParticipantConnected;
  std::function<void(std::shared_ptr<RemoteParticipant>)> OnParticipantDisconnected;
  std::function<void(const std::vector<std::shared_ptr<Participant>>&)> OnActiveSpeakersChanged;
  std::function<void(const std::string& metadata)> OnRoomMetadataChanged;
  std::function<void()> OnReconnecting;
  std::function<void()> OnReconnected;
  // After a full restart: this many reliable data packets were sent on the old connection but
  // not acknowledged, and may or may not have arrived.
  std::function<void(size_t count)> OnDataUnacknowledged;

  // The participant-level entries, fired for every participant of the room.
  roomclient::ParticipantCallback ParticipantCallback;

  // Copies every entry that `other` has set, the embedded participant entries included. Does
  // nothing when `other` is null.
  void Merge(const RoomCallback* other);
};

// Records with every entry set to a function that does nothing.
ParticipantCallback NewParticipantCallback();
RoomCallback NewRoomCallback();

}  // namespace tavrin::roomclient
