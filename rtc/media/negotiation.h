// Codec and header-extension negotiation between our MediaConfiguration and a remote media
// section (an offer we answer, or the answer to our offer).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/media/media_config.h"
#include "rtc/sdp/sdp.h"

namespace tavrin::rtc {

// What one media section settled on. Codecs are in the remote side's order of preference and
// carry the remote side's payload types and format parameters; their feedback is the part of our
// feedback that the remote side also listed. Header extensions carry the remote side's IDs.
struct NegotiatedMedia {
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameter> header_extensions;
  bool operator==(const NegotiatedMedia&) const = default;
};

// The codec a payload type of a media section describes: from its rtpmap (MIME type built from
// the section's kind and the encoding name), or from the static table of RFC 3551 for 0 (PCMU),
// 8 (PCMA) and 9 (G722) without rtpmap. Format parameters and rtcp-fb lines are attached.
std::optional<RtpCodecCapability> CodecFromMedia(const sdp::MediaDescription& md, uint8_t pt);

// True when a codec of ours and a remote codec are the same format: MIME type (case-insensitive),
// clock rate, channel count (0 counts as 1), and, where they select a different format,
// format parameters: H.264 profile (from profile-level-id; the level may differ) and
// packetization-mode, VP9 profile-id, AV1 profile. rtx is matched through its apt elsewhere.
bool CodecsMatch(const RtpCodecCapability& local, const RtpCodecCapability& remote);

// Intersects our codecs and extensions of `kind` with a remote media section. A remote rtx is
// kept only when the codec its apt names was kept and we have an rtx for our matching codec.
NegotiatedMedia Negotiate(const MediaConfiguration& config, MediaKind kind,
                          const sdp::MediaDescription& remote);

// The same for the media section at `index` of a whole description, so that session-level
// extmap lines count as well. An index out of range yields nothing.
NegotiatedMedia Negotiate(const MediaConfiguration& config, MediaKind kind,
                          const sdp::SessionDescription& remote, size_t index);

// The codec a sender of a track with capability `track` uses among the negotiated ones: the
// first whose MIME type and format parameters match, else the first whose MIME type matches
// (case-insensitive). Fails when none does.
Result<RtpCodecParameters> SelectSenderCodec(const std::vector<RtpCodecParameters>& negotiated,
                                             const RtpCodecCapability& track);

// The payload type of the negotiated rtx whose apt is `pt`.
std::optional<uint8_t> RtxPayloadTypeFor(const std::vector<RtpCodecParameters>& negotiated,
                                         uint8_t pt);

// The negotiated ID of `uri`, 0 when it was not negotiated.
uint16_t HeaderExtensionIdFor(const std::vector<RtpHeaderExtensionParameter>& extensions,
                              std::string_view uri);

// True when two fmtp lines hold the same parameters, in any order (keys case-insensitive).
bool SameFormatParameters(std::string_view a, std::string_view b);

}  // namespace tavrin::rtc
