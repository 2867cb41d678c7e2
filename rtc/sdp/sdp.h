// Session descriptions (RFC 8866) as WebRTC peers exchange them (JSEP, RFC 8829): a typed model,
// a tolerant parser and a writer.
//
// The model names every attribute the stack acts on (BUNDLE, ICE, DTLS, mid, rtcp-mux, extmap,
// rtpmap/fmtp/rtcp-fb, ssrc, msid, direction, rid/simulcast, SCTP, candidates). Every other line
// and attribute is kept, in order, in the `unknown_*` / `attributes` lists, so a description that
// is parsed and written again loses nothing the stack does not understand either. A second
// occurrence of a single-valued attribute (mid, setup, ice-ufrag, a direction, ...) is kept among
// the unknown attributes; the first one counts.
//
// Parsing accepts CRLF or LF line ends and blank lines, and never throws: malformed input yields
// an Error that Is() ErrInvalidSdp(). Writing always emits CRLF and the line order of RFC 8866
// and JSEP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavrin::rtc::sdp {

// Every parse error matches this sentinel.
const Error& ErrInvalidSdp();

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };
std::string_view ToString(Direction d);
std::optional<Direction> DirectionFromString(std::string_view s);
// The direction an answerer uses when it wants `local` and the offer says `remote`: RFC 3264
// section 6.1 (the remote's send is our receive and vice versa).
Direction AnswerDirection(Direction local, Direction remote);
bool Sends(Direction d);
bool Receives(Direction d);

// a=setup (RFC 4145 / RFC 8842).
enum class Setup { kActpass, kActive, kPassive, kHoldconn };
std::string_view ToString(Setup s);
std::optional<Setup> SetupFromString(std::string_view s);

// A key[=value] pair of an fmtp line or a rid restriction list, in the order written.
struct FormatParameter {
  std::string key;
  std::string value;  // empty for a bare key
  bool operator==(const FormatParameter&) const = default;
};
// Splits "a=1;b=2; c" into pairs, trimming blanks around each entry. Empty entries are skipped.
std::vector<FormatParameter> ParseFormatParameters(std::string_view line);
std::string FormatParametersToString(const std::vector<FormatParameter>& params);
// The value of `key` (compared case-insensitively), or nullopt.
std::optional<std::string> FindFormatParameter(std::string_view line, std::string_view key);

// An attribute the model has no field for, kept as written: a=key or a=key:value.
struct Attribute {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const Attribute&) const = default;
};

// A line of a type the model has no field for (for example "e=" or "p="), kept as written.
struct Line {
  char type = 0;
  std::string value;
  bool operator==(const Line&) const = default;
};

struct Origin {
  std::string username = "-";
  std::string session_id = "0";
  std::string session_version = "0";
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "127.0.0.1";
  bool operator==(const Origin&) const = default;
};

struct Connection {
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const Connection&) const = default;
};

struct Bandwidth {
  std::string type;  // "AS", "TIAS", "CT", ...
  uint64_t value = 0;
  bool operator==(const Bandwidth&) const = default;
};

struct Timing {
  uint64_t start = 0;
  uint64_t stop = 0;
  std::vector<std::string> repeats;  // r= lines following this t= line
  bool operator==(const Timing&) const = default;
};

// a=group (RFC 5888), e.g. BUNDLE (RFC 8843).
struct Group {
  std::string semantics;
  std::vector<std::string> ids;
  bool operator==(const Group&) const = default;
};

// a=fingerprint (RFC 8122).
struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..."
  bool operator==(const Fingerprint&) const = default;
};

// a=msid-semantic: WMS [ids]
struct MsidSemantic {
  std::string semantic;
  std::vector<std::string> ids;
  bool operator==(const MsidSemantic&) const = default;
};

// a=extmap (RFC 8285).
struct ExtMap {
  uint16_t id = 0;  // 1..255
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;  // extension attributes after the URI, if any
  bool operator==(const ExtMap&) const = default;
};

// a=rtpmap.
struct RtpMap {
  uint8_t payload_type = 0;
  std::string encoding;  // as written, e.g. "opus", "H264"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;  // 0: not written
  bool operator==(const RtpMap&) const = default;
};

// a=fmtp; the parameters are kept as written.
struct Fmtp {
  uint8_t payload_type = 0;
  std::string parameters;
  bool operator==(const Fmtp&) const = default;
};

// a=rtcp-fb (RFC 4585); payload_type nullopt is the wildcard "*".
struct RtcpFb {
  std::optional<uint8_t> payload_type;
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir", "" ...
  bool operator==(const RtcpFb&) const = default;
};

// a=ssrc (RFC 5576): one source attribute.
struct SsrcAttribute {
  uint32_t ssrc = 0;
  std::string attribute;  // "cname", "msid", ...
  std::optional<std::string> value;
  bool operator==(const SsrcAttribute&) const = default;
};

// a=ssrc-group (RFC 5576), e.g. FID (retransmission) or SIM.
struct SsrcGroup {
  std::string semantics;
  std::vector<uint32_t> ssrcs;
  bool operator==(const SsrcGroup&) const = default;
};

// a=msid (RFC 8830).
struct Msid {
  std::string stream_id;
  std::string track_id;  // may be empty
  bool operator==(const Msid&) const = default;
};

enum class RidDirection { kSend, kRecv };

// a=rid (RFC 8851).
struct Rid {
  std::string id;
  RidDirection direction = RidDirection::kSend;
  std::vector<uint8_t> payload_types;         // the "pt=" restriction, if any
  std::vector<FormatParameter> restrictions;  // every other restriction, in order
  bool operator==(const Rid&) const = default;
};

// a=simulcast (RFC 8853). Each stream is a list of alternative RIDs.
struct SimulcastRid {
  std::string id;
  bool paused = false;  // written with a leading "~"
  bool operator==(const SimulcastRid&) const = default;
};
using SimulcastStream = std::vector<SimulcastRid>;
struct Simulcast {
  std::vector<SimulcastStream> send;
  std::vector<SimulcastStream> recv;
  bool operator==(const Simulcast&) const = default;
};

// An ICE candidate (RFC 8839 section 5.1).
struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport = "udp";  // "udp" / "tcp", as written
  uint32_t priority = 0;
  std::string address;  // IP literal or mDNS host name
  uint16_t port = 0;
  std::string type = "host";  // host, srflx, prflx, relay
  std::optional<std::string> related_address;
  std::optional<uint16_t> related_port;
  std::optional<std::string> tcp_type;                          // active, passive, so (RFC 6544)
  std::vector<std::pair<std::string, std::string>> extensions;  // generation, ufrag, ...
  bool operator==(const Candidate&) const = default;
};
// Parses a candidate value; accepts it with or without a leading "a=" and "candidate:".
Result<Candidate> ParseCandidate(std::string_view text);
// The attribute value, starting with "candidate:".
std::string CandidateToString(const Candidate& c);

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceCredentials&) const = default;
};

struct MediaDescription {
  // m= line
  std::string media = "audio";  // audio, video, application, or anything else as written
  uint16_t port = 9;            // 0: rejected
  std::optional<uint16_t> port_count;
  std::string protocol = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> formats;

  std::optional<std::string> title;  // i=
  std::optional<Connection> connection;
  std::vector<Bandwidth> bandwidths;
  std::optional<std::string> key;  // k=

  std::optional<std::string> rtcp;  // a=rtcp value, as written
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::optional<std::string> mid;
  bool extmap_allow_mixed = false;
  std::vector<ExtMap> extmaps;
  std::optional<Direction> direction;
  std::vector<Msid> msids;
  bool rtcp_mux = false;
  bool rtcp_mux_only = false;
  bool rtcp_rsize = false;
  std::vector<RtpMap> rtpmaps;
  std::vector<RtcpFb> rtcp_fbs;
  std::vector<Fmtp> fmtps;
  std::vector<SsrcGroup> ssrc_groups;
  std::vector<SsrcAttribute> ssrcs;
  std::vector<Rid> rids;
  std::optional<Simulcast> simulcast;
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
  std::vector<Attribute> attributes;  // unknown attributes, in order
  std::vector<Line> unknown_lines;    // unknown line types, in order

  bool rejected() const { return port == 0; }
  // True when the protocol carries RTP (contains "RTP/").
  bool IsRtp() const;
  // Direction as written, sendrecv when absent (RFC 3264).
  Direction EffectiveDirection() const { return direction.value_or(Direction::kSendRecv); }
  const RtpMap* FindRtpMap(uint8_t pt) const;
  const Fmtp* FindFmtp(uint8_t pt) const;
  // The fmtp parameters of `pt`, "" when it has none.
  std::string FmtpFor(uint8_t pt) const;
  // rtcp-fb lines for `pt`, wildcard lines included.
  std::vector<RtcpFb> RtcpFbFor(uint8_t pt) const;
  // Every attribute named `key` among the unknown ones.
  std::vector<std::string> UnknownAttributeValues(std::string_view key) const;

  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription {
  int version = 0;
  Origin origin;
  std::string session_name = "-";
  std::optional<std::string> session_info;  // i=
  std::optional<std::string> uri;           // u=
  std::vector<std::string> emails;          // e=
  std::vector<std::string> phones;          // p=
  std::optional<Connection> connection;
  std::vector<Bandwidth> bandwidths;
  std::vector<Timing> timings;            // empty: written as "t=0 0"
  std::optional<std::string> time_zones;  // z=
  std::optional<std::string> key;         // k=

  std::vector<Group> groups;
  bool extmap_allow_mixed = false;
  std::optional<MsidSemantic> msid_semantic;
  bool ice_lite = false;
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::vector<ExtMap> extmaps;
  std::optional<Direction> direction;
  bool end_of_candidates = false;
  std::vector<Attribute> attributes;  // unknown session attributes, in order
  std::vector<Line> unknown_lines;    // unknown session line types, in order

  std::vector<MediaDescription> media;

  bool operator==(const SessionDescription&) const = default;
};

// Parses a description. Malformed input returns an error (Is(ErrInvalidSdp())).
Result<SessionDescription> Parse(std::string_view text);

// The description text with the value of every a=ice-pwd line replaced by "[REDACTED]" (lines
// end at CR or LF), for logs. Everything else is kept as written.
std::string RedactIcePwd(std::string_view text);

// Writes a description with CRLF line ends.
std::string Write(const SessionDescription& sd);
// Writes the lines of one media section (m= line first), CRLF line ends.
std::string WriteMedia(const MediaDescription& md);

// --- Helpers for the peer connection ---

// The media section with this mid, or nullptr.
const MediaDescription* FindMediaByMid(const SessionDescription& sd, std::string_view mid);
MediaDescription* FindMediaByMid(SessionDescription& sd, std::string_view mid);
// Index of the media section with this mid.
std::optional<size_t> FindMediaIndexByMid(const SessionDescription& sd, std::string_view mid);

// The mids of the first BUNDLE group, or nullopt when there is none.
std::optional<std::vector<std::string>> BundleGroup(const SessionDescription& sd);
// True when the media section at `index` is in the first BUNDLE group.
bool IsBundled(const SessionDescription& sd, size_t index);

// ICE credentials of a media section: its own attributes, else the session's. Fails when either
// is missing.
Result<IceCredentials> IceCredentialsFor(const SessionDescription& sd, size_t index);
// The one ICE credential of a whole description: ufrag and pwd at session level and in every
// media section must agree. Fails with "SetRemoteDescription called with no ice-ufrag",
// "... no ice-pwd", "... multiple conflicting ice-ufrag values" or "... ice-pwd values".
Result<IceCredentials> SessionIceCredentials(const SessionDescription& sd);
// DTLS fingerprints of a media section (its own, else the session's); empty when none.
std::vector<Fingerprint> FingerprintsFor(const SessionDescription& sd, size_t index);
// a=setup of a media section (its own, else the session's).
std::optional<Setup> SetupFor(const SessionDescription& sd, size_t index);
// ICE options of a media section (its own, else the session's).
std::vector<std::string> IceOptionsFor(const SessionDescription& sd, size_t index);
// Candidates of a media section; for a section in the BUNDLE group without candidates of its own
// the candidates of the group's first section (the one that carries the transport).
std::vector<Candidate> CandidatesFor(const SessionDescription& sd, size_t index);
// Header extensions of a media section: its own, then the session-level ones (RFC 8285 section
// 6) whose ID and URI it does not use itself.
std::vector<ExtMap> ExtMapsFor(const SessionDescription& sd, size_t index);
// a=end-of-candidates for a media section (its own or the session's).
bool EndOfCandidatesFor(const SessionDescription& sd, size_t index);

// A media source a section announces (RFC 5576, RFC 8830): its SSRC, the SSRCs of its
// retransmission (FID group) and FEC (FEC-FR group) streams, CNAME and msid.
struct SourceInfo {
  uint32_t ssrc = 0;
  std::optional<uint32_t> rtx_ssrc;
  std::optional<uint32_t> fec_ssrc;
  std::string cname;
  std::optional<Msid> msid;  // a=ssrc:<ssrc> msid:, else the section's first a=msid
  bool operator==(const SourceInfo&) const = default;
};
// The primary sources of a section, in order of first mention; SSRCs that are the second member
// of a FID or FEC-FR group are reported as the rtx or FEC stream of the first.
std::vector<SourceInfo> SourcesOf(const MediaDescription& md);

}  // namespace tavrin::rtc::sdp
