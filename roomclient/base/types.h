// Types shared across the room client: track kinds, disconnection reasons, and the participant
// and publication types that callbacks refer to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/signal.pb.h"
#include "rtc/media/media_config.h"

namespace tavrin::rtc {
class TrackRemote;
}  // namespace tavrin::rtc

namespace tavrin::roomclient {

// Participants and publications (declared here; callbacks and records only pass them around).
class Participant;
class LocalParticipant;
class RemoteParticipant;
class TrackPublication;
class LocalTrackPublication;
class RemoteTrackPublication;
// A media track received from a remote participant: the stack's receiving track.
using RemoteTrack = rtc::TrackRemote;

// The kind of a track as text: "audio", "video", or "unknown" for a publication whose track has
// neither media kind.
class TrackKind {
 public:
  TrackKind() = default;
  explicit TrackKind(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  // "video" is VIDEO; every other text is AUDIO.
  signal::TrackType ProtoType() const {
    return text_ == "video" ? signal::TrackType::VIDEO : signal::TrackType::AUDIO;
  }
  // "audio" and "video" (any case) name the stack's media kinds; anything else has none.
  std::optional<rtc::MediaKind> RTPType() const {
    if (rtc::EqualsIgnoreCase(text_, "audio")) return rtc::MediaKind::kAudio;
    if (rtc::EqualsIgnoreCase(text_, "video")) return rtc::MediaKind::kVideo;
    return std::nullopt;
  }

  friend bool operator==(const TrackKind&, const TrackKind&) = default;

 private:
  std::string text_;
};

inline const TrackKind kTrackKindAudio{"audio"};
inline const TrackKind kTrackKindVideo{"video"};
inline const TrackKind kTrackKindUnknown{"unknown"};

// Why the connection to the room is lost for good, as a short text.
using DisconnectionReason = std::string;

inline constexpr std::string_view kLeaveRequested = "leave requested by user";
inline constexpr std::string_view kDuplicateIdentity = "duplicate identity";
inline constexpr std::string_view kParticipantRemoved = "removed by server";
inline constexpr std::string_view kRoomFailed = "connection to room failed";
inline constexpr std::string_view kRoomClosed = "room closed";
inline constexpr std::string_view kUserUnavailable = "remote user unavailable";
inline constexpr std::string_view kRejectedByUser = "rejected by remote user";
inline constexpr std::string_view kOtherReason = "other reasons";

}  // namespace tavrin::roomclient
