/*
 * Builds the tables of codecs and header extensions that a peer connection works from.
 * Registration checks each entry and appends it, so the order of calls decides both the codec
 * order and the extension IDs. Feedback is added to codecs already in the table, which is why
 * codecs have to be registered before it. Errors are returned at the first failure, and entries
 * added before that stay in place.
 */
#include "rtc/media/media_config.h"

#include <algorithm>

namespace tavrin::rtc {

namespace {

// One-byte header extensions have a 4-bit ID, in which 0 is padding and 15 is reserved.
constexpr uint16_t kMaxOneByteExtensionId = 14;

RtpCodecParameters Codec(std::string_view mime, uint32_t clock, uint16_t channels,
                         std::string_view fmtp, uint8_t pt,
                         std::vector<RtcpFeedback> feedback = {}) {
  return RtpCodecParameters{RtpCodecCapability{std::string(mime), clock, channels,
                                               std::string(fmtp), std::move(feedback)},
                            pt};
}

}  // namespace

std::string_view ToString(MediaKind kind) {
  return kind == MediaKind::kAudio ? "audio" : "video";
}

std::optional<MediaKind> MediaKindFromString(std::string_view s) {
  if (EqualsIgnoreCase(s, "audio")) return MediaKind::kAudio;
  if (EqualsIgnoreCase(s, "video")) return MediaKind::kVideo;
  return std::nullopt;
}

std::optional<MediaKind> KindOfMime(std::string_view mime) {
  // The size check demands a subtype, so a bare "audio/" has no kind.
  if (mime.size() > 6 && EqualsIgnoreCase(mime.substr(0, 6), "audio/")) return MediaKind::kAudio;
  if (mime.size() > 6 && EqualsIgnoreCase(mime.substr(0, 6), "video/")) return MediaKind::kVideo;
  return std::nullopt;
}

bool IsRtx(std::string_view mime) {
  return EqualsIgnoreCase(mime, kMimeRtx);
}

Error MediaConfiguration::RegisterCodec(const RtpCodecParameters& codec, MediaKind kind) {
  const auto& cap = codec.capability;
  // KindOfMime yields nullopt for an unknown prefix, which equals neither kind, so such types are
  // refused here too.
  if (KindOfMime(cap.mime_type) != kind) {
    return Error("codec " + cap.mime_type + " cannot be registered as " +
                 std::string(ToString(kind)));
  }
  if (cap.clock_rate == 0) return Error("codec " + cap.mime_type + " has no clock rate");
  if (codec.payload_type > 127) {
    return Error("payload type " + std::to_string(codec.payload_type) + " out of range");
  }
  // Both lists are searched because audio and video share one payload type space when they are
  // bundled on one transport.
  for (const auto* list : {&audio_, &video_}) {
    for (const auto& c : *list) {
      if (c.payload_type != codec.payload_type) continue;
      // Equality covers the feedback list as well. Once RegisterFeedback has extended a codec,
      // registering its original form again is an error instead of a no-op.
      if (c == codec && list == &Codecs(kind)) return Error();
      return Error("payload type " + std::to_string(codec.payload_type) + " already registered");
    }
  }
  (kind == MediaKind::kAudio ? audio_ : video_).push_back(codec);
  return Error();
}

Error MediaConfiguration::RegisterDefaultCodecs() {
  const std::vector<RtcpFeedback> video_fb = {
      {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  const std::vector<RtpCodecParameters> audio = {
      Codec(kMimeOpus, 48000, 2, "minptime=10;useinbandfec=1", 111),
      Codec(kMimeG722, 8000, 0, "", 9),
      Codec(kMimePCMU, 8000, 0, "", 0),
      Codec(kMimePCMA, 8000, 0, "", 8),
  };
  struct VideoEntry {
    // These are views, so the strings they point to must outlive the table. That is why the H.264
    // format lines below are named locals; a temporary built inside the table would leave its view
    // dangling.
    std::string_view mime;
    std::string_view fmtp;
    uint8_t pt;
    uint8_t rtx_pt;
  };
  static constexpr std::string_view kH264Prefix = "level-asymmetry-allowed=1;packetization-mode=";
  const std::string h264_1_42001f = std::string(kH264Prefix) + "1;profile-level-id=42001f";
  const std::string h264_0_42001f = std::string(kH264Prefix) + "0;profile-level-id=42001f";
  const std::string h264_1_42e01f = std::string(kH264Prefix) + "1;profile-level-id=42e01f";
  const std::string h264_0_42e01f = std::string(kH264Prefix) + "0;profile-level-id=42e01f";
  const std::string h264_1_4d001f = std::string(kH264Prefix) + "1;profile-level-id=4d001f";
  const std::string h264_0_4d001f = std::string(kH264Prefix) + "0;profile-level-id=4d001f";
  const std::string h264_1_64001f = std::string(kH264Prefix) + "1;profile-level-id=64001f";
  const VideoEntry video[] = {
      {kMimeVP8, "", 96, 97},
      {kMimeH264, h264_1_42001f, 102, 103},
      {kMimeH264, h264_0_42001f, 104, 105},
      {kMimeH264, h264_1_42e01f, 106, 107},
      {kMimeH264, h264_0_42e01f, 108, 109},
      {kMimeH264, h264_1_4d001f, 127, 125},
      {kMimeH264, h264_0_4d001f, 39, 40},
      {kMimeAV1, "", 45, 46},
      {kMimeVP9, "profile-id=0", 98, 99},
      {kMimeVP9, "profile-id=2", 100, 101},
      {kMimeH264, h264_1_64001f, 112, 113},
  };
  for (const auto& c : audio) {
    if (auto err = RegisterCodec(c, MediaKind::kAudio)) return err;
  }
  for (const auto& v : video) {
    if (auto err =
            RegisterCodec(Codec(v.mime, 90000, 0, v.fmtp, v.pt, video_fb), MediaKind::kVideo))
      return err;
    // The apt parameter ties a retransmission codec to the payload type it repeats: VP8 is 96, so
    // its rtx codec 97 carries "apt=96".
    if (auto err = RegisterCodec(Codec(kMimeRtx, 90000, 0, "apt=" + std::to_string(v.pt), v.rtx_pt),
                                 MediaKind::kVideo))
      return err;
  }
  return Error();
}

void MediaConfiguration::RegisterFeedback(const RtcpFeedback& feedback, MediaKind kind) {
  // Codecs registered after this call do not get the feedback.
  for (auto& c : kind == MediaKind::kAudio ? audio_ : video_) {
    c.capability.rtcp_feedback.push_back(feedback);
  }
}

Error MediaConfiguration::RegisterHeaderExtension(std::string_view uri, MediaKind kind) {
  if (uri.empty()) return Error("header extension URI is empty");
  // A known URI is found before the limit is checked, so it can be enabled for its second kind
  // even when all IDs are taken.
  for (auto& e : extensions_) {
    if (e.uri != uri) continue;
    (kind == MediaKind::kAudio ? e.audio : e.video) = true;
    return Error();
  }
  if (extensions_.size() >= kMaxOneByteExtensionId) {
    return Error("no header extension ID left for " + std::string(uri));
  }
  Extension e;
  e.uri = std::string(uri);
  // Entries are not removed, so the table size plus one is a free ID: the first URI gets 1 and the
  // fourteenth gets 14.
  e.id = static_cast<uint16_t>(extensions_.size() + 1);
  (kind == MediaKind::kAudio ? e.audio : e.video) = true;
  extensions_.push_back(std::move(e));
  return Error();
}

// Call it after the codecs are registered. With the default set, VP8 then lists nack and nack pli
// twice, followed by transport-cc, while its rtx codec lists each of the three once.
Error MediaConfiguration::RegisterTransportWideCC() {
  RegisterFeedback({"nack", ""}, MediaKind::kVideo);
  RegisterFeedback({"nack", "pli"}, MediaKind::kVideo);
  RegisterFeedback({"transport-cc", ""}, MediaKind::kVideo);
  if (auto err = RegisterHeaderExtension(kTransportWideCCUri, MediaKind::kVideo)) return err;
  RegisterFeedback({"transport-cc", ""}, MediaKind::kAudio);
  return RegisterHeaderExtension(kTransportWideCCUri, MediaKind::kAudio);
}

const std::vector<RtpCodecParameters>& MediaConfiguration::Codecs(MediaKind kind) const {
  // The reference is to the live table: a later RegisterCodec of the same kind can move the
  // elements, so don't keep pointers to them across it.
  return kind == MediaKind::kAudio ? audio_ : video_;
}

std::vector<RtpHeaderExtensionParameter> MediaConfiguration::HeaderExtensions(
    MediaKind kind) const {
  std::vector<RtpHeaderExtensionParameter> out;
  for (const auto& e : extensions_) {
    // Both kinds draw on one table, so the IDs of one kind can have gaps: in the default
    // configuration audio has 1 and 4, video 2, 3 and 4.
    if (kind == MediaKind::kAudio ? e.audio : e.video) out.push_back({e.uri, e.id});
  }
  return out;
}

std::optional<uint16_t> MediaConfiguration::HeaderExtensionId(std::string_view uri) const {
  for (const auto& e : extensions_) {
    if (e.uri == uri) return e.id;
  }
  return std::nullopt;
}

Result<MediaConfiguration> NewDefaultMediaConfiguration() {
  // The order below fixes the IDs: audio level 1, mid 2, rtp-stream-id 3 and transport-wide
  // sequence number 4. Moving a line renumbers them, and moving the codecs to the end would leave
  // them without the transport-cc feedback.
  MediaConfiguration m;
  if (auto err = m.RegisterDefaultCodecs()) return err;
  if (auto err = m.RegisterHeaderExtension(kAudioLevelUri, MediaKind::kAudio)) return err;
  if (auto err = m.RegisterHeaderExtension(kSdesMidUri, MediaKind::kVideo)) return err;
  if (auto err = m.RegisterHeaderExtension(kSdesRtpStreamIdUri, MediaKind::kVideo)) return err;
  if (auto err = m.RegisterTransportWideCC()) return err;
  return m;
}

}  // namespace tavrin::rtc
