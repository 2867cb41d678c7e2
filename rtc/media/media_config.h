// The media configuration of a peer connection: the codecs it offers and accepts, with their
// payload types, format parameters and RTCP feedback, and the RTP header extensions per kind.
//
// A MediaConfiguration is a plain value; the peer connection copies it when it is made. Header
// extension IDs are assigned once per URI in registration order (1, 2, ...), so a URI has the same
// ID in every media section of a BUNDLE group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/strings.h"

namespace tavrin::rtc {

enum class MediaKind { kAudio, kVideo };
std::string_view ToString(MediaKind kind);  // "audio" / "video"
std::optional<MediaKind> MediaKindFromString(std::string_view s);

inline constexpr std::string_view kMimeOpus = "audio/opus";
inline constexpr std::string_view kMimeG722 = "audio/G722";
inline constexpr std::string_view kMimePCMU = "audio/PCMU";
inline constexpr std::string_view kMimePCMA = "audio/PCMA";
inline constexpr std::string_view kMimeVP8 = "video/VP8";
inline constexpr std::string_view kMimeVP9 = "video/VP9";
inline constexpr std::string_view kMimeH264 = "video/H264";
inline constexpr std::string_view kMimeAV1 = "video/AV1";
inline constexpr std::string_view kMimeRtx = "video/rtx";

inline constexpr std::string_view kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr std::string_view kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kSdesRtpStreamIdUri =
    "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kSdesRepairedRtpStreamIdUri =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
// Transport-wide sequence numbers (draft-holmer-rmcat-transport-wide-cc-extensions-01).
inline constexpr std::string_view kTransportWideCCUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// One RTCP feedback message type a codec supports (RFC 4585 a=rtcp-fb).
struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "", "pli", "fir"
  bool operator==(const RtcpFeedback&) const = default;
};

// What a codec is, independent of its payload type.
struct RtpCodecCapability {
  std::string mime_type;  // "audio/opus"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;      // 0: not stated (one channel)
  std::string sdp_fmtp_line;  // "minptime=10;useinbandfec=1"
  std::vector<RtcpFeedback> rtcp_feedback;
  bool operator==(const RtpCodecCapability&) const = default;
};

// A codec with its payload type.
struct RtpCodecParameters {
  RtpCodecCapability capability;
  uint8_t payload_type = 0;
  bool operator==(const RtpCodecParameters&) const = default;
};

// A negotiated (or offered) header extension.
struct RtpHeaderExtensionParameter {
  std::string uri;
  uint16_t id = 0;
  bool operator==(const RtpHeaderExtensionParameter&) const = default;
};

// Case-insensitive comparison of MIME types and codec names (common/strings.h).
using ::tavrin::EqualsIgnoreCase;
// The kind a MIME type belongs to, from its "audio/" or "video/" prefix (case-insensitive).
std::optional<MediaKind> KindOfMime(std::string_view mime);
// True for "video/rtx" (any case).
bool IsRtx(std::string_view mime);

class MediaConfiguration {
 public:
  // Adds a codec. Fails when the MIME type does not belong to `kind`, the clock rate is 0, the
  // payload type is outside 0..127, or the payload type is already taken by a different codec.
  // Registering the same codec again is a no-op.
  Error RegisterCodec(const RtpCodecParameters& codec, MediaKind kind);

  // The default codec set: Opus 111, G722 9, PCMU 0, PCMA 8; VP8, H.264 (six profile and
  // packetization variants), AV1, VP9 profiles 0 and 2 and H.264 High, each followed by its rtx.
  // Video codecs (not their rtx) carry goog-remb, ccm fir, nack, nack pli.
  Error RegisterDefaultCodecs();

  // Appends `feedback` to the list of every codec of `kind` registered so far, rtx included,
  // without merging duplicates.
  void RegisterFeedback(const RtcpFeedback& feedback, MediaKind kind);

  // Makes the extension URI available for `kind`. The URI keeps the ID given at its first
  // registration (for either kind). Fails on an empty URI or when all 14 one-byte IDs are taken.
  Error RegisterHeaderExtension(std::string_view uri, MediaKind kind);

  // Transport-wide congestion control, in this order: appends "nack", "nack pli" and
  // "transport-cc" to every video codec (rtx included), registers the transport-wide sequence
  // number extension for video, appends "transport-cc" to every audio codec and registers the
  // extension for audio.
  Error RegisterTransportWideCC();

  const std::vector<RtpCodecParameters>& Codecs(MediaKind kind) const;
  // The extensions of `kind` with their IDs, in ID order.
  std::vector<RtpHeaderExtensionParameter> HeaderExtensions(MediaKind kind) const;
  // The ID assigned to `uri`, whatever the kind.
  std::optional<uint16_t> HeaderExtensionId(std::string_view uri) const;

  bool operator==(const MediaConfiguration&) const = default;

 private:
  struct Extension {
    std::string uri;
    uint16_t id = 0;
    bool audio = false;
    bool video = false;
    bool operator==(const Extension&) const = default;
  };
  std::vector<RtpCodecParameters> audio_;
  std::vector<RtpCodecParameters> video_;
  std::vector<Extension> extensions_;
};

// The configuration the peer connection transports use: the default codecs, the audio level, mid
// and rtp-stream-id extensions, and transport-wide congestion control.
Result<MediaConfiguration> NewDefaultMediaConfiguration();

}  // namespace tavrin::rtc
