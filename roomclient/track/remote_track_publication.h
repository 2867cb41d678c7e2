// A track that a remote participant publishes, as the server describes it.
//
// Once the subscriber peer connection delivers the track, SetReceiverAndTrack stores the stack's
// receiving track and RTP receiver and starts the RTCP worker: a task of the participant's
// TaskGroup that reads the receiver's RTCP until the receiver stops (or another receiver takes its
// place) and hands each packet to the OnRTCP callback. SetSubscribed, SetEnabled,
// SetVideoDimensions and SetVideoQuality send the client's wishes for the track to the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "roomclient/base/logger.h"
#include "roomclient/track/track_publication.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/track/rtp_endpoints.h"

namespace tavrin::roomclient {

// "cannot set video quality to OFF"
const Error& ErrVideoQualityOff();

class RemoteTrackPublication;

// `participantID` is the owner's SID; `tasks` runs the RTCP worker (required).
std::shared_ptr<RemoteTrackPublication> NewRemoteTrackPublication(
    std::shared_ptr<SignalSender> client, std::string participant_id,
    std::shared_ptr<TaskGroup> tasks, log::LoggerPtr logger);

class RemoteTrackPublication final : public TrackPublicationBase {
 public:
  using RTCPCallback = std::function<void(const rtc::rtcp::Packet&)>;

  // The track when it is a receiving track of the stack, else null.
  std::shared_ptr<rtc::TrackRemote> TrackRemote() const;
  std::shared_ptr<rtc::RtpReceiver> Receiver() const;
  bool IsEnabled() const;
  const std::string& ParticipantID() const { return participant_id_; }

  // Asks the server to subscribe to (or unsubscribe from) this track; the send's error.
  Error SetSubscribed(bool subscribe);
  void SetEnabled(bool enabled);
  void SetVideoDimensions(uint32_t width, uint32_t height);
  // OFF is refused with ErrVideoQualityOff, nothing stored or sent.
  Error SetVideoQuality(signal::VideoQuality quality);
  // Receives every RTCP packet of the receiver, on the RTCP worker's thread.
  void OnRTCP(RTCPCallback callback);

  // Inside the room client: the subscribed track arrived.
  void SetReceiverAndTrack(std::shared_ptr<rtc::RtpReceiver> receiver,
                           std::shared_ptr<rtc::TrackRemote> track);
  // Sends the current track settings; a failure is logged.
  void UpdateSettings();

 private:
  friend std::shared_ptr<RemoteTrackPublication> NewRemoteTrackPublication(
      std::shared_ptr<SignalSender>, std::string, std::shared_ptr<TaskGroup>, log::LoggerPtr);
  struct Token {
    explicit Token() = default;
  };

 public:
  RemoteTrackPublication(Token, std::shared_ptr<SignalSender> client, std::string participant_id,
                         std::shared_ptr<TaskGroup> tasks, log::LoggerPtr logger);

 private:
  static void RtcpWorker(std::weak_ptr<RemoteTrackPublication> weak,
                         std::shared_ptr<rtc::RtpReceiver> receiver);

  const std::string participant_id_;
  const std::shared_ptr<TaskGroup> tasks_;
  const log::LoggerPtr log_;
  std::shared_ptr<rtc::RtpReceiver> receiver_ GUARDED_BY(lock_);
  RTCPCallback on_rtcp_ GUARDED_BY(lock_);
  bool disabled_ GUARDED_BY(lock_) = false;
  std::optional<uint32_t> video_width_ GUARDED_BY(lock_);
  std::optional<uint32_t> video_height_ GUARDED_BY(lock_);
  std::optional<signal::VideoQuality> video_quality_ GUARDED_BY(lock_);
};

}  // namespace tavrin::roomclient
