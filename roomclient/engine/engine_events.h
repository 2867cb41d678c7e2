// The RTC engine's events: what it reports to the room (and to tests) about the session.
//
// One record, given to the engine whole (RTCEngine::SetEvents, RoomEngine::SetEvents) and
// replaced whole; each entry is optional. The engine reads the record at the moment of each event
// and calls the entry without any engine lock held: the signal read worker runs the entries for
// signal messages, the stack's threads those for tracks and data, the reconnection task the
// reconnection entries.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "protocol/signal.pb.h"
#include "roomclient/base/types.h"
#include "roomclient/signal/signal_client.h"
#include "roomclient/track/data_packet.h"
#include "rtc/track/rtp_endpoints.h"

namespace tavrin::roomclient {

struct EngineEvents {
  // A remote track arrived on the subscriber.
  std::function<void(std::shared_ptr<rtc::TrackRemote>, std::shared_ptr<rtc::RtpReceiver>)>
      on_media_track;
  std::function<void(DisconnectionReason)> on_disconnected;
  std::function<void(std::vector<Shared<signal::ParticipantInfo>>)> on_participant_update;
  std::function<void(std::vector<Shared<signal::SpeakerInfo>>)> on_speakers_changed;
  // A user packet, with its identity and destinations filled in from the data packet.
  std::function<void(Shared<signal::UserPacket>)> on_data_received;
  // Sender identity and the packet: a UserDataPacket or a SipDTMF.
  std::function<void(std::string, std::shared_ptr<const DataPacket>)> on_data_packet;
  std::function<void(std::vector<Shared<signal::ConnectionQualityInfo>>)> on_connection_quality;
  std::function<void(Shared<signal::Room>)> on_room_update;
  std::function<void()> on_restarting;
  // The restarted session is handed over; an error (the room could not publish its tracks
  // again) makes the restart a failed attempt, and the next attempt follows.
  std::function<Error(Shared<signal::JoinResponse>)> on_restarted;
  std::function<void()> on_resuming;
  std::function<void()> on_resumed;
  // A full restart replaced the publisher: this many reliable data packets had been sent on the
  // old connection without being acknowledged and may or may not have arrived. (Those that had
  // never been sent are sent first on the new connection.)
  std::function<void(size_t)> on_data_unacknowledged;
  std::function<void(Shared<signal::TrackUnpublishedResponse>)> on_local_track_unpublished;
  std::function<void(Shared<signal::MuteTrackRequest>)> on_track_remote_muted;
  std::function<void(Shared<signal::Transcription>)> on_transcription;
  // The local participant's SID, for a resume.
  std::function<std::string()> get_local_participant_sid;
};

}  // namespace tavrin::roomclient
