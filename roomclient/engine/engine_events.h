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
      OnMediaTrack;
  std::function<void(DisconnectionReason)> OnDisconnected;
  std::function<void(std::vector<Shared<signal::ParticipantInfo>>)> OnParticipantUpdate;
  std::function<void(std::vector<Shared<signal::SpeakerInfo>>)> OnSpeakersChanged;
  // A user packet, with its identity and destinations filled in from the data packet.
  std::function<void(Shared<signal::UserPacket>)> OnDataReceived;
  // Sender identity and the packet: a UserDataPacket or a SipDTMF.
  std::function<void(std::string, std::shared_ptr<const DataPacket>)> OnDataPacket;
  std::function<void(std::vector<Shared<signal::ConnectionQualityInfo>>)> OnConnectionQuality;
  std::function<void(Shared<signal::Room>)> OnRoomUpdate;
  std::function<void()> OnRestarting;
  // The restarted session is handed over; an error (the room could not publish its tracks
  // again) makes the restart a failed attempt, and the next attempt follows.
  std::function<Error(Shared<signal::JoinResponse>)> OnRestarted;
  std::function<void()> OnResuming;
  std::function<void()> OnResumed;
  // A full restart replaced the publisher: this many reliable data packets had been sent on the
  // old connection without being acknowledged and may or may not have arrived. (Those that had
  // never been sent are sent first on the new connection.)
  std::function<void(size_t)> OnDataUnacknowledged;
  std::function<void(Shared<signal::TrackUnpublishedResponse>)> OnLocalTrackUnpublished;
  std::function<void(Shared<signal::MuteTrackRequest>)> OnTrackRemoteMuted;
  std::function<void(Shared<signal::Transcription>)> OnTranscription;
  // The local participant's SID, for a resume.
  std::function<std::string()> GetLocalParticipantSID;
};

}  // namespace tavrin::roomclient
