/*
 * Works out which codecs and header extensions both ends share. Negotiate() walks the remote
 * payload types, turns each into a capability with CodecFromMedia(), pairs it with one of our
 * codecs through CodecsMatch(), and resolves rtx in a second pass. Results use the remote
 * numbering, so the lookup helpers at the end take and return negotiated numbers, not those of
 * MediaConfiguration. The functions keep no state between calls.
 */
#include "rtc/media/negotiation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <string>

#include "common/strings.h"

namespace tavrin::rtc {

namespace {

// Accepts only a string that is a number from end to end: "12x", " 12", "-1" and the empty string
// give nothing, and so does a value too large for unsigned.
std::optional<unsigned> ParseNumber(std::string_view s, int base = 10) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// H.264 profiles as profile-level-id identifies them (RFC 6184 section 8.1 with the constraint
// flag semantics of the H.264 standard, section 7.4.2.1.1).
enum class H264Profile {
  kConstrainedBaseline,
  kBaseline,
  kMain,
  kExtended,
  kHigh,
  kConstrainedHigh,
  kOther,
};

struct H264ProfileId {
  H264Profile profile;
  unsigned profile_idc;  // kept to tell the "other" profiles apart
};

// The six hex digits are profile_idc, constraint flags and level. "42e01f" gives idc 0x42 and
// flags 0xe0, so set1 is on and the profile is Constrained Baseline; the level 0x1f is not looked
// at. A malformed value gives nothing, which CodecsMatch() takes as no match.
std::optional<H264ProfileId> ParseH264Profile(std::string_view fmtp) {
  // RFC 6184: without profile-level-id the stream is Baseline, level 1.0.
  std::string id = sdp::FindFormatParameter(fmtp, "profile-level-id").value_or("42000a");
  // Six digits keep the value within 24 bits, so the shift below leaves exactly the idc byte.
  if (id.size() != 6) return std::nullopt;
  auto value = ParseNumber(id, 16);
  if (!value) return std::nullopt;
  unsigned idc = *value >> 16;
  unsigned iop = (*value >> 8) & 0xff;
  bool set0 = iop & 0x80, set1 = iop & 0x40;
  H264Profile p = H264Profile::kOther;
  switch (idc) {
    case 0x42:  // Baseline; with constraint_set1 it also obeys Main: Constrained Baseline
      p = set1 ? H264Profile::kConstrainedBaseline : H264Profile::kBaseline;
      break;
    case 0x4d:  // Main; with constraint_set0 it also obeys Baseline
      p = set0 ? H264Profile::kConstrainedBaseline : H264Profile::kMain;
      break;
    case 0x58:  // Extended; set0 obeys Baseline, set0+set1 Constrained Baseline
      p = set0 ? (set1 ? H264Profile::kConstrainedBaseline : H264Profile::kBaseline)
               : H264Profile::kExtended;
      break;
    case 0x64:  // High; constraint_set4+5 (0x0c) make it Constrained High
      p = (iop & 0x0c) == 0x0c ? H264Profile::kConstrainedHigh : H264Profile::kHigh;
      break;
    default:
      break;
  }
  return H264ProfileId{p, idc};
}

// A missing key and an explicit default compare equal: no packetization-mode on one side matches
// packetization-mode=0 on the other.
unsigned NumericParam(std::string_view fmtp, std::string_view key, unsigned fallback) {
  auto v = sdp::FindFormatParameter(fmtp, key);
  if (!v) return fallback;
  auto n = ParseNumber(*v);
  return n ? *n : ~0u;  // unparsable never equals a valid value
}

// Walks our list, so the result keeps our order; the first check drops entries we list twice.
// Feedback that only the remote side lists is not added.
std::vector<RtcpFeedback> IntersectFeedback(const std::vector<RtcpFeedback>& local,
                                            const std::vector<RtcpFeedback>& remote) {
  std::vector<RtcpFeedback> out;
  for (const auto& f : local) {
    if (std::find(out.begin(), out.end(), f) != out.end()) continue;
    if (std::find(remote.begin(), remote.end(), f) != remote.end()) out.push_back(f);
  }
  return out;
}

}  // namespace

// Lowercases the keys, sorts the pairs and compares the lists, so "a=1;B=2" equals "b=2;a=1".
// Values must be identical, and no defaults are applied: "mode=0" differs from a missing mode.
bool SameFormatParameters(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& p : sdp::ParseFormatParameters(s)) out.emplace_back(ToLowerAscii(p.key), p.value);
    std::sort(out.begin(), out.end());
    return out;
  };
  return norm(a) == norm(b);
}

std::optional<RtpCodecCapability> CodecFromMedia(const sdp::MediaDescription& md, uint8_t pt) {
  RtpCodecCapability cap;
  // The static numbers are consulted only when the section has no rtpmap for the payload type.
  if (const auto* r = md.FindRtpMap(pt)) {
    cap.mime_type = md.media + "/" + r->encoding;
    cap.clock_rate = r->clock_rate;
    cap.channels = r->channels;
  } else if (md.media == "audio" && (pt == 0 || pt == 8 || pt == 9)) {
    cap.mime_type = std::string(pt == 0 ? kMimePCMU : pt == 8 ? kMimePCMA : kMimeG722);
    // Holds for G722 as well: RTP signals it with a clock of 8000 although it samples at 16 kHz.
    cap.clock_rate = 8000;
  } else {
    return std::nullopt;
  }
  cap.sdp_fmtp_line = md.FmtpFor(pt);
  for (const auto& f : md.RtcpFbFor(pt)) cap.rtcp_feedback.push_back({f.type, f.parameter});
  return cap;
}

bool CodecsMatch(const RtpCodecCapability& local, const RtpCodecCapability& remote) {
  if (!EqualsIgnoreCase(local.mime_type, remote.mime_type)) return false;
  if (local.clock_rate != remote.clock_rate) return false;
  if (std::max<uint16_t>(local.channels, 1) != std::max<uint16_t>(remote.channels, 1)) {
    return false;
  }
  const std::string& lf = local.sdp_fmtp_line;
  const std::string& rf = remote.sdp_fmtp_line;
  // The MIME types are equal by now, so testing ours covers both. "42e01f" and "4d801f" both
  // reduce to Constrained Baseline and can match; "42e01f" and "42001f" cannot, the latter being
  // plain Baseline.
  if (EqualsIgnoreCase(local.mime_type, kMimeH264)) {
    auto lp = ParseH264Profile(lf);
    auto rp = ParseH264Profile(rf);
    if (!lp || !rp || lp->profile != rp->profile) return false;
    // kOther covers unrelated profiles, so two of them also need the same idc.
    if (lp->profile == H264Profile::kOther && lp->profile_idc != rp->profile_idc) return false;
    return NumericParam(lf, "packetization-mode", 0) == NumericParam(rf, "packetization-mode", 0);
  }
  if (EqualsIgnoreCase(local.mime_type, kMimeVP9)) {
    return NumericParam(lf, "profile-id", 0) == NumericParam(rf, "profile-id", 0);
  }
  if (EqualsIgnoreCase(local.mime_type, kMimeAV1)) {
    return NumericParam(lf, "profile", 0) == NumericParam(rf, "profile", 0);
  }
  // Other codecs match on the common checks alone; differing fmtp lines do not keep them apart.
  return true;
}

NegotiatedMedia Negotiate(const MediaConfiguration& config, MediaKind kind,
                          const sdp::MediaDescription& remote) {
  NegotiatedMedia out;
  const auto& local = config.Codecs(kind);
  // Remote payload type -> (our codec it matched, negotiated entry).
  std::map<uint8_t, std::pair<const RtpCodecParameters*, RtpCodecParameters>> accepted;
  // Set aside because an rtx may be listed before the codec it repeats; resolving it needs
  // `accepted` to hold the primaries first.
  std::vector<std::pair<uint8_t, RtpCodecCapability>> remote_rtx;
  std::vector<uint8_t> order;
  std::array<bool, 128> seen{};
  for (const auto& fmt : remote.formats) {
    auto pt = ParseNumber(fmt);
    // The range test has to come before seen[*pt], which has 128 entries. Repeats are skipped, so
    // `order` holds a payload type once.
    if (!pt || *pt > 127 || seen[*pt]) continue;
    uint8_t p = static_cast<uint8_t>(*pt);
    seen[p] = true;
    order.push_back(p);
    auto cap = CodecFromMedia(remote, p);
    if (!cap || KindOfMime(cap->mime_type) != kind) continue;
    if (IsRtx(cap->mime_type)) {
      remote_rtx.emplace_back(p, std::move(*cap));
      continue;
    }
    for (const auto& l : local) {
      // The first of our codecs that fits wins. It stays available, so two remote payload types
      // can map to the same codec of ours.
      if (IsRtx(l.capability.mime_type) || !CodecsMatch(l.capability, *cap)) continue;
      RtpCodecCapability n = l.capability;
      n.sdp_fmtp_line = cap->sdp_fmtp_line;
      n.rtcp_feedback = IntersectFeedback(l.capability.rtcp_feedback, cap->rtcp_feedback);
      accepted.emplace(p, std::make_pair(&l, RtpCodecParameters{std::move(n), p}));
      break;
    }
  }
  for (auto& [p, cap] : remote_rtx) {
    auto apt = sdp::FindFormatParameter(cap.sdp_fmtp_line, "apt");
    auto apt_pt = apt ? ParseNumber(*apt) : std::nullopt;
    if (!apt_pt || *apt_pt > 127) continue;
    auto it = accepted.find(static_cast<uint8_t>(*apt_pt));
    if (it == accepted.end()) continue;
    // Each side's apt refers to its own numbering. Remote rtx 97 with apt=96, where 96 matched our
    // codec 102, needs a local rtx with apt=102; the result is payload type 97 whose fmtp still
    // says apt=96.
    const RtpCodecParameters* ours = it->second.first;
    for (const auto& l : local) {
      if (!IsRtx(l.capability.mime_type) || l.capability.clock_rate != cap.clock_rate) continue;
      auto local_apt = sdp::FindFormatParameter(l.capability.sdp_fmtp_line, "apt");
      if (!local_apt || ParseNumber(*local_apt) != ours->payload_type) continue;
      RtpCodecCapability n = l.capability;
      n.sdp_fmtp_line = cap.sdp_fmtp_line;
      n.rtcp_feedback = IntersectFeedback(l.capability.rtcp_feedback, cap.rtcp_feedback);
      accepted.emplace(p, std::make_pair(&l, RtpCodecParameters{std::move(n), p}));
      break;
    }
  }
  // The map is sorted by number, so `order` is needed to restore the remote preference: formats 98
  // 96, both accepted, come out as 98, 96.
  for (uint8_t p : order) {
    auto it = accepted.find(p);
    if (it != accepted.end()) out.codecs.push_back(it->second.second);
  }
  const auto ours = config.HeaderExtensions(kind);
  for (const auto& e : remote.extmaps) {
    if (e.direction == sdp::Direction::kInactive) continue;
    bool known =
        std::any_of(ours.begin(), ours.end(), [&](const auto& o) { return o.uri == e.uri; });
    // The first line wins when a URI or an ID comes up again, so an ID stands for one extension
    // only.
    bool dup = std::any_of(out.header_extensions.begin(), out.header_extensions.end(),
                           [&](const auto& o) { return o.uri == e.uri || o.id == e.id; });
    if (known && !dup) out.header_extensions.push_back({e.uri, e.id});
  }
  return out;
}

NegotiatedMedia Negotiate(const MediaConfiguration& config, MediaKind kind,
                          const sdp::SessionDescription& remote, size_t index) {
  if (index >= remote.media.size()) return {};
  // A copy, because its extmap list is replaced before the other overload reads it.
  sdp::MediaDescription md = remote.media[index];
  md.extmaps = sdp::ExtMapsFor(remote, index);
  return Negotiate(config, kind, md);
}

Result<RtpCodecParameters> SelectSenderCodec(const std::vector<RtpCodecParameters>& negotiated,
                                             const RtpCodecCapability& track) {
  // The exact pass has to finish before the looser one starts. If two H264 entries were negotiated
  // and the track's parameters equal the second's, a merged loop would return the first.
  for (const auto& c : negotiated) {
    if (EqualsIgnoreCase(c.capability.mime_type, track.mime_type) &&
        SameFormatParameters(c.capability.sdp_fmtp_line, track.sdp_fmtp_line)) {
      return c;
    }
  }
  for (const auto& c : negotiated) {
    if (EqualsIgnoreCase(c.capability.mime_type, track.mime_type)) return c;
  }
  return Error("codec " + track.mime_type + " was not negotiated");
}

std::optional<uint8_t> RtxPayloadTypeFor(const std::vector<RtpCodecParameters>& negotiated,
                                         uint8_t pt) {
  for (const auto& c : negotiated) {
    if (!IsRtx(c.capability.mime_type)) continue;
    auto apt = sdp::FindFormatParameter(c.capability.sdp_fmtp_line, "apt");
    // `pt` has to be a negotiated payload type, since the apt kept by Negotiate() is the remote
    // one. An unparsable apt compares unequal and is passed over.
    if (apt && ParseNumber(*apt) == pt) return c.payload_type;
  }
  return std::nullopt;
}

uint16_t HeaderExtensionIdFor(const std::vector<RtpHeaderExtensionParameter>& extensions,
                              std::string_view uri) {
  // The URI must match exactly. RFC 8285 uses ID 0 for padding, which leaves 0 free as the "not
  // found" result.
  for (const auto& e : extensions) {
    if (e.uri == uri) return e.id;
  }
  return 0;
}

}  // namespace tavrin::rtc
