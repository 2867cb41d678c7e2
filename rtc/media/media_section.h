// Media sections of offers and answers, built from small descriptions of the transceivers, so
// that the peer connection only assembles them into a session description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/media/media_config.h"
#include "rtc/media/negotiation.h"
#include "rtc/sdp/sdp.h"

namespace tavrin::rtc {

inline constexpr uint16_t kSctpPort = 5000;
inline constexpr uint64_t kMaxMessageSize = 262144;

// The transport attributes written into a media section.
struct MediaTransport {
  sdp::IceCredentials ice;
  std::vector<std::string> ice_options = {"trickle"};
  std::vector<sdp::Fingerprint> fingerprints;
  sdp::Setup setup = sdp::Setup::kActpass;
  std::vector<sdp::Candidate> candidates;
  bool end_of_candidates = false;
};

// The local sender of a transceiver.
struct SenderDescription {
  std::string stream_id;          // msid stream ID
  std::string track_id;           // msid track ID
  std::string cname;              // RTCP CNAME; needed when an SSRC is signalled
  uint32_t ssrc = 0;              // 0: no SSRC signalled (simulcast senders are identified by RID)
  uint32_t rtx_ssrc = 0;          // 0: none
  std::vector<std::string> rids;  // simulcast layers, in the order they are offered
  // SSRCs of the simulcast layers when they are signalled (a=ssrc-group:SIM, one FID group per
  // layer with an rtx SSRC); empty, or one entry per RID. Replaces ssrc/rtx_ssrc.
  struct Layer {
    uint32_t ssrc = 0;
    uint32_t rtx_ssrc = 0;  // 0: none
  };
  std::vector<Layer> layers;
};

struct TransceiverDescription {
  std::string mid;
  MediaKind kind = MediaKind::kAudio;
  sdp::Direction direction = sdp::Direction::kSendRecv;
  std::optional<SenderDescription> sender;
};

// An offer's media section for a transceiver: every codec and header extension of its kind.
Result<sdp::MediaDescription> BuildOfferMediaSection(const MediaConfiguration& config,
                                                     const TransceiverDescription& transceiver,
                                                     const MediaTransport& transport);

// The answer to one media section of a remote offer. `local` is the transceiver that takes the
// section, or null (the section is then answered inactive). The codecs and extensions are
// Negotiate()'s, the direction AnswerDirection()'s, the protocol the offer's. An offer section
// that is rejected, not DTLS-SRTP (UDP or TCP/TLS/RTP/SAVP[F]), of another kind than `local`, or
// without a codec in common is answered rejected (port 0). `negotiated`, when given, receives what
// the section settled on (empty when rejected).
Result<sdp::MediaDescription> BuildAnswerMediaSection(const MediaConfiguration& config,
                                                      const sdp::MediaDescription& offer,
                                                      const TransceiverDescription* local,
                                                      const MediaTransport& transport,
                                                      NegotiatedMedia* negotiated = nullptr);

// The data channel section of an offer: "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
// sctp-port 5000, max-message-size 262144.
Result<sdp::MediaDescription> BuildApplicationOffer(const std::string& mid,
                                                    const MediaTransport& transport);
// The answer to a remote data channel section, with the offer's protocol; rejected unless it is
// "UDP/DTLS/SCTP" or "TCP/DTLS/SCTP" with the "webrtc-datachannel" format.
Result<sdp::MediaDescription> BuildApplicationAnswer(const sdp::MediaDescription& offer,
                                                     const MediaTransport& transport);

// A rejected (port 0) answer to a section of a remote offer, keeping its mid.
sdp::MediaDescription RejectMediaSection(const sdp::MediaDescription& offer);

// A session description around `media`: origin with the given session ID and version, "s=-",
// "t=0 0", a BUNDLE group of every non-rejected section that has a mid, and "msid-semantic: WMS *".
sdp::SessionDescription BuildSessionDescription(uint64_t session_id, uint64_t session_version,
                                                std::vector<sdp::MediaDescription> media);

// The same for an answer to `offer`: the BUNDLE group holds the mids of the offer's BUNDLE group
// that `media` accepts, in the offer's order; none when the offer has no group.
sdp::SessionDescription BuildAnswerSessionDescription(uint64_t session_id, uint64_t session_version,
                                                      const sdp::SessionDescription& offer,
                                                      std::vector<sdp::MediaDescription> media);

}  // namespace tavrin::rtc
