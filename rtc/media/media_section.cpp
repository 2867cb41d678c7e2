/*
 * Turns descriptions of local transceivers, transport attributes and codecs into SDP media
 * sections, and joins finished sections into a session description. The offer and answer builders
 * check local IDs and ICE strings first and return an error before writing anything; then small
 * helpers fill one sdp::MediaDescription step by step. The RTP answer path runs the offered
 * section through Negotiate(), takes over its protocol, mid and usable RIDs, and falls back to a
 * port 0 section when nothing can be agreed. No state is kept between calls: sections are built
 * first, then passed as a list to one of the session functions.
 */
#include "rtc/media/media_section.h"

#include <algorithm>
#include <set>

namespace tavrin::rtc {

namespace {

// Identifiers written into SDP must not break the line they go into (RFC 8866 token-char for
// mid and msid IDs, RFC 8851 rid-syntax for RIDs).
bool IsTokenChar(char c) {
  // Space, colon, slash, double quote and control characters are absent, so an accepted ID can
  // neither end its line nor split into a second field.
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`{|}~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kSpecials.find(c) != std::string_view::npos;
}

// Empty strings fail, as does anything longer than `max`: mids pass 32, msid IDs 64, and cnames
// keep the default.
bool IsToken(std::string_view s, size_t max = 255) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Narrower than IsToken: "a.b" is a token but not a RID here.
bool IsRidId(std::string_view s) {
  return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// An empty Error means success and tests as false in the callers. The sender is checked even when
// the direction will not send, so a faulty description fails regardless of direction.
Error CheckTransceiver(const TransceiverDescription& t) {
  if (!IsToken(t.mid, 32)) return Error("invalid mid \"" + t.mid + "\"");
  if (!t.sender) return Error();
  const auto& s = *t.sender;
  if (!IsToken(s.stream_id, 64)) return Error("invalid msid stream ID \"" + s.stream_id + "\"");
  if (!s.track_id.empty() && !IsToken(s.track_id, 64)) {
    return Error("invalid msid track ID \"" + s.track_id + "\"");
  }
  // The cname is only written in a=ssrc lines, so a sender that signals no SSRC may leave it
  // empty.
  if ((s.ssrc != 0 || !s.layers.empty()) && !IsToken(s.cname)) {
    return Error("invalid cname \"" + s.cname + "\"");
  }
  // rtx is tied to its primary by an FID pair, so it needs a primary with a different number. With
  // layers in use this also forces rtx_ssrc to 0, because ssrc has to be 0 there.
  if (s.rtx_ssrc != 0 && (s.ssrc == 0 || s.rtx_ssrc == s.ssrc)) {
    return Error("rtx SSRC without a distinct primary SSRC");
  }
  if (!s.layers.empty()) {
    if (s.ssrc != 0 || s.layers.size() != s.rids.size()) {
      return Error("simulcast layer SSRCs need one entry per rid and no single SSRC");
    }
    // One set holds primary and rtx SSRCs alike, so a number may appear once across all layers:
    // {1, 2} and {3, 1} fail at the second 1. An rtx of 0 is not entered, which lets several
    // layers go without one.
    std::set<uint32_t> seen;
    for (const auto& l : s.layers) {
      if (l.ssrc == 0 || !seen.insert(l.ssrc).second ||
          (l.rtx_ssrc != 0 && !seen.insert(l.rtx_ssrc).second)) {
        return Error("simulcast layer SSRCs must be distinct and not 0");
      }
    }
  }
  for (size_t i = 0; i < s.rids.size(); ++i) {
    if (!IsRidId(s.rids[i])) return Error("invalid rid \"" + s.rids[i] + "\"");
    // Searches only the entries before i, so a RID does not find itself; for "h", "l", "h" the
    // clash shows at i = 2.
    if (std::find(s.rids.begin(), s.rids.begin() + static_cast<long>(i), s.rids[i]) !=
        s.rids.begin() + static_cast<long>(i)) {
      return Error("duplicate rid \"" + s.rids[i] + "\"");
    }
  }
  return Error();
}

// RFC 8839 section 5.4: ice-char = ALPHA / DIGIT / "+" / "/".
bool IsIceString(std::string_view s) {
  return !s.empty() && s.size() <= 256 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

// The answer builders run this before they look at the offer, so credentials and a fingerprint are
// needed even when the section ends up rejected.
Error CheckTransport(const MediaTransport& t) {
  if (!IsIceString(t.ice.ufrag) || !IsIceString(t.ice.pwd)) return Error("invalid ICE credentials");
  if (t.fingerprints.empty()) return Error("no DTLS fingerprint");
  return Error();
}

void ApplyTransport(sdp::MediaDescription& md, const MediaTransport& t) {
  md.ice_ufrag = t.ice.ufrag;
  md.ice_pwd = t.ice.pwd;
  md.ice_options = t.ice_options;
  md.fingerprints = t.fingerprints;
  md.setup = t.setup;
  md.candidates = t.candidates;
  md.end_of_candidates = t.end_of_candidates;
}

// Holds what offers and answers have in common; callers still add transport, mid, direction and
// codecs. The port must not be 0, since that marks a rejected section.
sdp::MediaDescription NewRtpSection(MediaKind kind) {
  sdp::MediaDescription md;
  md.media = std::string(ToString(kind));
  md.port = 9;
  md.protocol = "UDP/TLS/RTP/SAVPF";
  md.connection = sdp::Connection{};
  md.rtcp = "9 IN IP4 0.0.0.0";
  md.rtcp_mux = true;
  md.rtcp_rsize = true;
  return md;
}

// The order of `codecs` becomes the order of the formats, which SDP reads as preference, so
// callers pass the list already in the wanted order.
void AddCodecs(sdp::MediaDescription& md, const std::vector<RtpCodecParameters>& codecs) {
  for (const auto& c : codecs) {
    const auto& cap = c.capability;
    md.formats.push_back(std::to_string(c.payload_type));
    // "audio/opus" has its slash at 5, so substr(6) yields "opus". With no slash, npos + 1 wraps
    // to 0 and the whole string becomes the encoding name.
    size_t slash = cap.mime_type.find('/');
    md.rtpmaps.push_back(
        {c.payload_type, cap.mime_type.substr(slash + 1), cap.clock_rate, cap.channels});
    std::vector<RtcpFeedback> written;
    for (const auto& f : cap.rtcp_feedback) {
      // Feedback lists may hold the same entry twice; one line says it.
      if (std::find(written.begin(), written.end(), f) != written.end()) continue;
      written.push_back(f);
      md.rtcp_fbs.push_back({c.payload_type, f.type, f.parameter});
    }
    if (!cap.sdp_fmtp_line.empty()) md.fmtps.push_back({c.payload_type, cap.sdp_fmtp_line});
  }
}

void AddExtensions(sdp::MediaDescription& md,
                   const std::vector<RtpHeaderExtensionParameter>& extensions) {
  for (const auto& e : extensions) md.extmaps.push_back({e.id, std::nullopt, e.uri, ""});
}

// msid and SSRC lines of a sender.
void AddSender(sdp::MediaDescription& md, const SenderDescription& s, bool has_rtx) {
  md.msids.push_back({s.stream_id, s.track_id});
  std::vector<SenderDescription::Layer> layers = s.layers;
  // A single SSRC becomes a list of one layer, so the code below serves both forms. If the list is
  // still empty, nothing is signalled by SSRC and the msid line stands alone.
  if (layers.empty() && s.ssrc != 0) layers.push_back({s.ssrc, s.rtx_ssrc});
  if (layers.empty()) return;
  std::string msid = s.track_id.empty() ? s.stream_id : s.stream_id + " " + s.track_id;
  // The SIM group lists primaries only; a lone layer has nothing to be grouped with.
  if (layers.size() > 1) {
    sdp::SsrcGroup sim{"SIM", {}};
    for (const auto& l : layers) sim.ssrcs.push_back(l.ssrc);
    md.ssrc_groups.push_back(std::move(sim));
  }
  // Each rtx SSRC directly follows its primary. Layers {1, 2} and {3, 4} give SIM 1 3, FID 1 2,
  // FID 3 4 and a=ssrc lines for 1, 2, 3, 4. Without an rtx codec, 2 and 4 are left out, as no
  // payload type could carry them.
  std::vector<uint32_t> ssrcs;
  for (const auto& l : layers) {
    ssrcs.push_back(l.ssrc);
    if (has_rtx && l.rtx_ssrc != 0) {
      ssrcs.push_back(l.rtx_ssrc);
      md.ssrc_groups.push_back({"FID", {l.ssrc, l.rtx_ssrc}});
    }
  }
  for (uint32_t ssrc : ssrcs) {
    md.ssrcs.push_back({ssrc, "cname", s.cname});
    md.ssrcs.push_back({ssrc, "msid", msid});
  }
}

// Decides whether AddSender may signal rtx SSRCs, so it has to see the same codec list that goes
// into the section: the configured one for an offer, the negotiated one for an answer.
bool HasRtx(const std::vector<RtpCodecParameters>& codecs) {
  return std::any_of(codecs.begin(), codecs.end(),
                     [](const auto& c) { return IsRtx(c.capability.mime_type); });
}

// Keeps the RIDs of `streams` that `keep` accepts; drops streams left empty.
template <typename Keep>
std::vector<sdp::SimulcastStream> FilterStreams(const std::vector<sdp::SimulcastStream>& streams,
                                                Keep keep) {
  // `keep` is called once per alternative, in the order of the offer. Callers rely on that,
  // because their predicates record accepted RIDs and refuse repeats: streams "a,b" and "a" become
  // just "a,b", as the second is left empty.
  std::vector<sdp::SimulcastStream> out;
  for (const auto& stream : streams) {
    sdp::SimulcastStream s;
    for (const auto& alt : stream) {
      if (keep(alt.id)) s.push_back(alt);
    }
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<sdp::MediaDescription> BuildOfferMediaSection(const MediaConfiguration& config,
                                                     const TransceiverDescription& transceiver,
                                                     const MediaTransport& transport) {
  if (auto err = CheckTransceiver(transceiver)) return err;
  if (auto err = CheckTransport(transport)) return err;
  const auto& codecs = config.Codecs(transceiver.kind);
  if (codecs.empty()) {
    return Error("no " + std::string(ToString(transceiver.kind)) + " codec registered");
  }
  sdp::MediaDescription md = NewRtpSection(transceiver.kind);
  ApplyTransport(md, transport);
  md.mid = transceiver.mid;
  AddExtensions(md, config.HeaderExtensions(transceiver.kind));
  md.direction = transceiver.direction;
  AddCodecs(md, codecs);
  // Under a direction that does not send, the sender has been validated but leaves no msid, SSRC
  // or RID in the offer.
  if (transceiver.sender && sdp::Sends(transceiver.direction)) {
    const auto& s = *transceiver.sender;
    AddSender(md, s, HasRtx(codecs));
    if (!s.rids.empty()) {
      sdp::Simulcast sim;
      // Each RID becomes a stream of its own with a single alternative, in the order of `rids`.
      // Its a=rid line is written alongside, because a simulcast entry refers to a declared RID.
      for (const auto& rid : s.rids) {
        md.rids.push_back({rid, sdp::RidDirection::kSend, {}, {}});
        sim.send.push_back({{rid, false}});
      }
      md.simulcast = std::move(sim);
    }
  }
  return md;
}

sdp::MediaDescription RejectMediaSection(const sdp::MediaDescription& offer) {
  sdp::MediaDescription md;
  md.media = offer.media;
  md.port = 0;
  md.protocol = offer.protocol;
  // An m-line needs at least one format, so the offer's first one is echoed although it will not
  // be used.
  if (!offer.formats.empty()) md.formats.push_back(offer.formats.front());
  md.connection = sdp::Connection{};
  md.mid = offer.mid;
  return md;
}

Result<sdp::MediaDescription> BuildAnswerMediaSection(const MediaConfiguration& config,
                                                      const sdp::MediaDescription& offer,
                                                      const TransceiverDescription* local,
                                                      const MediaTransport& transport,
                                                      NegotiatedMedia* negotiated) {
  // Cleared up front so that an error or a rejection leaves it empty rather than holding an
  // earlier result.
  if (negotiated) *negotiated = NegotiatedMedia{};
  if (local) {
    if (auto err = CheckTransceiver(*local)) return err;
  }
  if (auto err = CheckTransport(transport)) return err;
  auto kind = MediaKindFromString(offer.media);
  // Media is always protected by DTLS-SRTP: RTP/AVP and other plain profiles are refused.
  bool secure = offer.protocol == "UDP/TLS/RTP/SAVPF" || offer.protocol == "TCP/TLS/RTP/SAVPF" ||
                offer.protocol == "UDP/TLS/RTP/SAVP" || offer.protocol == "TCP/TLS/RTP/SAVP";
  // !kind is tested before *kind is read, and the rest of the function relies on kind being set.
  if (offer.rejected() || !kind || !secure || (local && local->kind != *kind)) {
    return RejectMediaSection(offer);
  }
  NegotiatedMedia neg = Negotiate(config, *kind, offer);
  // rtx only repeats packets of another codec, so the section needs at least one codec that is not
  // rtx to carry media.
  bool has_primary = std::any_of(neg.codecs.begin(), neg.codecs.end(),
                                 [](const auto& c) { return !IsRtx(c.capability.mime_type); });
  if (!has_primary) return RejectMediaSection(offer);

  // This result, not local->direction, decides below whether sender lines and RIDs are written.
  sdp::Direction dir = sdp::AnswerDirection(local ? local->direction : sdp::Direction::kInactive,
                                            offer.EffectiveDirection());
  sdp::MediaDescription md = NewRtpSection(*kind);
  // Replaces the default from NewRtpSection: an answer has to repeat the offered profile, which
  // may be a TCP or SAVP one.
  md.protocol = offer.protocol;
  ApplyTransport(md, transport);
  md.mid = offer.mid;
  AddExtensions(md, neg.header_extensions);
  md.direction = dir;
  AddCodecs(md, neg.codecs);

  // Simulcast (RFC 8853 section 5.3): the answer mirrors the offer's RIDs with the direction
  // reversed, keeping only layers this side can take part in.
  sdp::Simulcast sim;
  if (local && local->sender && sdp::Sends(dir)) {
    const auto& s = *local->sender;
    AddSender(md, s, HasRtx(neg.codecs));
    if (!s.rids.empty() && offer.simulcast) {
      // What the offer wants to receive is what this side sends, so only its recv RIDs qualify.
      std::set<std::string> offered;
      for (const auto& r : offer.rids) {
        if (r.direction == sdp::RidDirection::kRecv) offered.insert(r.id);
      }
      std::set<std::string> mine(s.rids.begin(), s.rids.end());
      std::set<std::string> taken;
      // `taken` makes a RID count once even if the offer lists it in several streams. With h, m, l
      // offered for receiving and rids l, h here, send becomes h, l: the offer's order wins over
      // ours.
      auto ours = [&](const std::string& id) {
        return offered.count(id) && mine.count(id) && taken.insert(id).second;
      };
      sim.send = FilterStreams(offer.simulcast->recv, ours);
      for (const auto& stream : sim.send) {
        for (const auto& alt : stream)
          md.rids.push_back({alt.id, sdp::RidDirection::kSend, {}, {}});
      }
    }
  }
  // Receiving depends only on the direction and the offer, so this runs without a local sender
  // too. There is no list of our own to compare with: a RID that the offer both declares as send
  // and lists in its send streams is accepted once.
  if (sdp::Receives(dir) && offer.simulcast) {
    std::set<std::string> offered, taken;
    for (const auto& r : offer.rids) {
      if (r.direction == sdp::RidDirection::kSend) offered.insert(r.id);
    }
    auto theirs = [&](const std::string& id) {
      return offered.count(id) && taken.insert(id).second;
    };
    sim.recv = FilterStreams(offer.simulcast->send, theirs);
    for (const auto& stream : sim.recv) {
      for (const auto& alt : stream) md.rids.push_back({alt.id, sdp::RidDirection::kRecv, {}, {}});
    }
  }
  // If no RID survived, the attribute is left out, because a=simulcast has to name at least one
  // direction.
  if (!sim.send.empty() || !sim.recv.empty()) md.simulcast = std::move(sim);
  // Comes last because it empties neg; md already holds its own copies of the codecs and
  // extensions.
  if (negotiated) *negotiated = std::move(neg);
  return md;
}

Result<sdp::MediaDescription> BuildApplicationOffer(const std::string& mid,
                                                    const MediaTransport& transport) {
  // There is no transceiver here, so the mid gets the check that CheckTransceiver would have made.
  if (!IsToken(mid, 32)) return Error("invalid mid \"" + mid + "\"");
  if (auto err = CheckTransport(transport)) return err;
  sdp::MediaDescription md;
  md.media = "application";
  md.port = 9;
  md.protocol = "UDP/DTLS/SCTP";
  md.formats = {"webrtc-datachannel"};
  md.connection = sdp::Connection{};
  ApplyTransport(md, transport);
  md.mid = mid;
  md.sctp_port = kSctpPort;
  md.max_message_size = kMaxMessageSize;
  return md;
}

Result<sdp::MediaDescription> BuildApplicationAnswer(const sdp::MediaDescription& offer,
                                                     const MediaTransport& transport) {
  if (auto err = CheckTransport(transport)) return err;
  // The format may stand anywhere in the offered list; the answer then names it alone.
  bool sctp = offer.media == "application" &&
              (offer.protocol == "UDP/DTLS/SCTP" || offer.protocol == "TCP/DTLS/SCTP") &&
              std::find(offer.formats.begin(), offer.formats.end(), "webrtc-datachannel") !=
                  offer.formats.end();
  if (offer.rejected() || !sctp) return RejectMediaSection(offer);
  sdp::MediaDescription md;
  md.media = "application";
  md.port = 9;
  md.protocol = offer.protocol;
  md.formats = {"webrtc-datachannel"};
  md.connection = sdp::Connection{};
  ApplyTransport(md, transport);
  md.mid = offer.mid;
  // This side's own port and limit; the offer's values are not consulted.
  md.sctp_port = kSctpPort;
  md.max_message_size = kMaxMessageSize;
  return md;
}

sdp::SessionDescription BuildSessionDescription(uint64_t session_id, uint64_t session_version,
                                                std::vector<sdp::MediaDescription> media) {
  sdp::SessionDescription sd;
  sd.origin.session_id = std::to_string(session_id);
  sd.origin.session_version = std::to_string(session_version);
  sdp::Group bundle{"BUNDLE", {}};
  // Has to run before `media` is moved into the result. Mids 0, 1, 2 with 1 rejected give BUNDLE 0
  // 2, and if nothing qualifies no group is written.
  for (const auto& m : media) {
    if (!m.rejected() && m.mid) bundle.ids.push_back(*m.mid);
  }
  if (!bundle.ids.empty()) sd.groups.push_back(std::move(bundle));
  sd.msid_semantic = sdp::MsidSemantic{"WMS", {"*"}};
  sd.media = std::move(media);
  return sd;
}

sdp::SessionDescription BuildAnswerSessionDescription(uint64_t session_id, uint64_t session_version,
                                                      const sdp::SessionDescription& offer,
                                                      std::vector<sdp::MediaDescription> media) {
  // Called without sections, it supplies the origin and msid-semantic. The group is built from the
  // offer below, and `media` is attached once the loop has finished reading it.
  sdp::SessionDescription sd = BuildSessionDescription(session_id, session_version, {});
  sd.groups.clear();
  if (auto group = sdp::BundleGroup(offer)) {
    sdp::Group bundle{"BUNDLE", {}};
    // An answer may only group what the offer grouped, so this walks the offer's list. An offered
    // group 0 0 1 2 with section 1 rejected becomes 0 2: the repeat is dropped, and so would be a
    // mid that no section carries.
    for (const auto& mid : *group) {
      auto it = std::find_if(media.begin(), media.end(),
                             [&](const sdp::MediaDescription& m) { return m.mid == mid; });
      if (it != media.end() && !it->rejected() &&
          std::find(bundle.ids.begin(), bundle.ids.end(), mid) == bundle.ids.end()) {
        bundle.ids.push_back(mid);
      }
    }
    if (!bundle.ids.empty()) sd.groups.push_back(std::move(bundle));
  }
  sd.media = std::move(media);
  return sd;
}

}  // namespace tavrin::rtc
