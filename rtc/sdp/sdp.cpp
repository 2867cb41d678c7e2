/*
 * Converts session descriptions between SDP text and a SessionDescription model, and answers
 * questions about that model. Parse hands the text to a Parser, which routes a line by its type
 * letter and by whether an m= line has come before it; a= lines go on to handler tables that store
 * values through member pointers. An attribute no handler takes is stored as written among the
 * unknown ones, so Write can still emit it. Write produces its own fixed line order, not that of
 * the input, and appends the output of WriteMedia for the sections. The query functions near the
 * end apply the fallbacks from a media section to the session level or to its BUNDLE group.
 */
#include "rtc/sdp/sdp.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <type_traits>

#include "common/secret.h"
#include "common/strings.h"

namespace tavrin::rtc::sdp {

namespace {

constexpr std::string_view kBlanks = " \t";

// Splits on runs of blanks; no empty tokens.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(kBlanks, i);
    // Just blanks are left, so a trailing run adds no token. Without this exit the substr below
    // would start past the end and throw.
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(kBlanks, b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

// Unlike Fields, this keeps empty pieces and returns at least one: "a//b" gives "a", "" and "b",
// and an empty string gives one empty piece. Parsers rely on this to notice a missing part, as in
// "1;;2" of a simulcast list.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// The first blank-separated token and the rest (trimmed).
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view s) {
  s = TrimBlanks(s);
  size_t p = s.find_first_of(kBlanks);
  // A lone token leaves the rest empty, which is how the callers detect a missing second part.
  if (p == std::string_view::npos) return {s, {}};
  return {s.substr(0, p), TrimBlanks(s.substr(p))};
}

// The whole string must be decimal digits: from_chars skips no blanks and takes no sign here, and
// the end check refuses "12a". The value is read as 64 bits and then compared with `max`, so "300"
// for a uint8_t gives nullopt instead of wrapping to 44.
template <typename T>
std::optional<T> ParseUnsigned(std::string_view s, T max = std::numeric_limits<T>::max()) {
  static_assert(std::is_unsigned_v<T>);
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A larger 20-digit number passes
  // this test and is caught as overflow through `ec`.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<uint64_t>(max)) return std::nullopt;
  return static_cast<T>(v);
}

// `from` skips leading fields the caller has already used; when it lies past the end the result is
// empty.
std::vector<std::string> ToStrings(const std::vector<std::string_view>& v, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < v.size(); ++i) out.emplace_back(v[i]);
  return out;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// A token of RFC 8866 (no blanks, no control characters). Used to reject values that would change
// the meaning of the line they are written into.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// --- attribute parsers; each returns false on malformed input ---

bool ParseFingerprint(std::string_view v, Fingerprint& out) {
  auto f = Fields(v);
  // Just the shape is checked here; the algorithm name and the digest are stored as written.
  if (f.size() != 2) return false;
  out.algorithm = std::string(f[0]);
  out.value = std::string(f[1]);
  return true;
}

// "BUNDLE 0 1" gives the semantics "BUNDLE" and the ids "0" and "1". A group without ids is
// accepted, so readers of `ids` must allow for an empty list.
bool ParseGroup(std::string_view v, Group& out) {
  auto f = Fields(v);
  if (f.empty()) return false;
  out.semantics = std::string(f[0]);
  out.ids = ToStrings(f, 1);
  return true;
}

bool ParseMsidSemantic(std::string_view v, MsidSemantic& out) {
  auto f = Fields(v);
  if (f.empty()) return false;
  out.semantic = std::string(f[0]);
  out.ids = ToStrings(f, 1);
  return true;
}

// The form is id, an optional /direction, the URI and optional attributes. "3/sendonly URI a b"
// gives id 3, direction sendonly and the attributes "a b", which stay one string.
bool ParseExtMap(std::string_view v, ExtMap& out) {
  auto [idpart, rest] = SplitFirst(v);
  auto [uri, attrs] = SplitFirst(rest);
  if (uri.empty()) return false;
  size_t slash = idpart.find('/');
  // Without a slash, `slash` is npos and substr yields the whole id part, so both forms share this
  // line.
  auto id = ParseUnsigned<uint16_t>(idpart.substr(0, slash), 255);
  if (!id || *id == 0) return false;
  out.id = *id;
  out.direction.reset();
  if (slash != std::string_view::npos) {
    auto d = DirectionFromString(idpart.substr(slash + 1));
    if (!d) return false;
    out.direction = d;
  }
  out.uri = std::string(uri);
  out.attributes = std::string(attrs);
  return true;
}

bool ParseRtpMap(std::string_view v, RtpMap& out) {
  auto [pt, rest] = SplitFirst(v);
  // The limit also keeps the value within the 128-entry tables that WriteMedia indexes by payload
  // type.
  auto p = ParseUnsigned<uint8_t>(pt, 127);
  if (!p) return false;
  auto parts = SplitOn(TrimBlanks(rest), '/');
  // "opus/48000/2" has three parts and "VP8/90000" two. The clock rate is required; the channel
  // count is not.
  if (parts.size() < 2 || parts.size() > 3 || !IsToken(parts[0])) return false;
  auto rate = ParseUnsigned<uint32_t>(parts[1]);
  if (!rate) return false;
  out.payload_type = *p;
  out.encoding = std::string(parts[0]);
  out.clock_rate = *rate;
  out.channels = 0;
  if (parts.size() == 3) {
    auto ch = ParseUnsigned<uint16_t>(parts[2]);
    // Zero channels in the model means that the part was absent, and WriteMedia then leaves it
    // out. An explicit 0 is refused because it could not be told apart from that.
    if (!ch || *ch == 0) return false;
    out.channels = *ch;
  }
  return true;
}

// The parameters stay one unparsed string, and they may be empty. ParseFormatParameters or
// FindFormatParameter splits them when a caller needs a single one.
bool ParseFmtp(std::string_view v, Fmtp& out) {
  auto [pt, rest] = SplitFirst(v);
  auto p = ParseUnsigned<uint8_t>(pt, 127);
  if (!p) return false;
  out.payload_type = *p;
  out.parameters = std::string(rest);
  return true;
}

bool ParseRtcpFb(std::string_view v, RtcpFb& out) {
  auto [pt, rest] = SplitFirst(v);
  auto [type, param] = SplitFirst(rest);
  if (type.empty()) return false;
  // A wildcard is stored as an empty payload_type. RtcpFbFor then matches it with whatever payload
  // type is asked for, and RtcpFbToString turns it back into "*".
  if (pt == "*") {
    out.payload_type.reset();
  } else {
    auto p = ParseUnsigned<uint8_t>(pt, 127);
    if (!p) return false;
    out.payload_type = *p;
  }
  out.type = std::string(type);
  out.parameter = std::string(param);
  return true;
}

// The split is at the first colon, so "1234 cname:a:b" gives the attribute "cname" and the value
// "a:b". With no colon the value is null, which differs from the empty value of "cname:" and is
// written back differently.
bool ParseSsrc(std::string_view v, SsrcAttribute& out) {
  auto [id, rest] = SplitFirst(v);
  auto s = ParseUnsigned<uint32_t>(id);
  if (!s || rest.empty()) return false;
  out.ssrc = *s;
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    out.attribute = std::string(rest);
    out.value.reset();
  } else {
    out.attribute = std::string(rest.substr(0, colon));
    out.value = std::string(rest.substr(colon + 1));
  }
  return !out.attribute.empty();
}

bool ParseSsrcGroup(std::string_view v, SsrcGroup& out) {
  auto f = Fields(v);
  if (f.empty()) return false;
  out.semantics = std::string(f[0]);
  out.ssrcs.clear();
  for (size_t i = 1; i < f.size(); ++i) {
    auto s = ParseUnsigned<uint32_t>(f[i]);
    // One bad number fails the whole group. Skipping it would shift the others, and SourcesOf
    // reads meaning from their positions.
    if (!s) return false;
    out.ssrcs.push_back(*s);
  }
  return true;
}

// A single field is a stream without a track; the empty track_id tells WriteMedia to leave the
// second part out. SourcesOf uses this parser too, for the msid values found on ssrc lines.
bool ParseMsid(std::string_view v, Msid& out) {
  auto f = Fields(v);
  if (f.empty() || f.size() > 2) return false;
  out.stream_id = std::string(f[0]);
  out.track_id = f.size() == 2 ? std::string(f[1]) : std::string();
  return true;
}

// "hi send pt=96,97;max-width=1280" gives the id "hi", direction send, the payload types 96 and
// 97, and one restriction, max-width=1280. The direction word is mandatory.
bool ParseRid(std::string_view v, Rid& out) {
  auto [id, rest] = SplitFirst(v);
  auto [dir, restrictions] = SplitFirst(rest);
  if (id.empty()) return false;
  if (dir == "send") {
    out.direction = RidDirection::kSend;
  } else if (dir == "recv") {
    out.direction = RidDirection::kRecv;
  } else {
    return false;
  }
  out.id = std::string(id);
  out.payload_types.clear();
  out.restrictions.clear();
  for (auto& p : ParseFormatParameters(restrictions)) {
    // The payload types are taken out of the parameter list into a field of their own, while the
    // other parameters keep their order. RidToString puts pt back in front of them, wherever it
    // stood in the input.
    if (p.key == "pt") {
      for (auto pt : SplitOn(p.value, ',')) {
        auto n = ParseUnsigned<uint8_t>(TrimBlanks(pt), 127);
        // SplitOn keeps empty pieces, so "pt=" and "pt=96," fail here as malformed.
        if (!n) return false;
        out.payload_types.push_back(*n);
      }
      if (out.payload_types.empty()) return false;
    } else {
      out.restrictions.push_back(std::move(p));
    }
  }
  return true;
}

// Semicolons separate streams and commas separate the alternatives of one stream. "1,~2;3" gives
// two streams: the first has 1 and a paused 2, the second has 3.
bool ParseSimulcastList(std::string_view v, std::vector<SimulcastStream>& out) {
  if (v.empty()) return false;
  for (auto stream : SplitOn(v, ';')) {
    SimulcastStream alts;
    for (auto alt : SplitOn(stream, ',')) {
      SimulcastRid r;
      if (!alt.empty() && alt[0] == '~') {
        r.paused = true;
        alt.remove_prefix(1);
      }
      // The test runs after the tilde is removed, so a bare "~" is refused just like an empty
      // piece.
      if (!IsToken(alt)) return false;
      r.id = std::string(alt);
      alts.push_back(std::move(r));
    }
    out.push_back(std::move(alts));
  }
  return true;
}

bool ParseSimulcast(std::string_view v, Simulcast& out) {
  auto f = Fields(v);
  // The fields are pairs of a direction word and its list, hence two or four of them. A blank
  // inside a list changes the count: "send 1; 2" has three fields and is refused.
  if (f.empty() || f.size() % 2 != 0 || f.size() > 4) return false;
  out = Simulcast{};
  bool seen_send = false, seen_recv = false;
  for (size_t i = 0; i < f.size(); i += 2) {
    if (f[i] == "send" && !seen_send) {
      seen_send = true;
      if (!ParseSimulcastList(f[i + 1], out.send)) return false;
    } else if (f[i] == "recv" && !seen_recv) {
      seen_recv = true;
      if (!ParseSimulcastList(f[i + 1], out.recv)) return false;
    } else {
      // Reached for an unknown word and for a direction given twice.
      return false;
    }
  }
  return true;
}

bool ParseConnection(std::string_view v, Connection& out) {
  auto f = Fields(v);
  if (f.size() != 3) return false;
  out.net_type = std::string(f[0]);
  out.addr_type = std::string(f[1]);
  out.address = std::string(f[2]);
  return true;
}

// "AS:128" gives the type "AS" and the value 128. Blanks around the number are tolerated, but not
// in the type, because IsToken refuses them.
bool ParseBandwidth(std::string_view v, Bandwidth& out) {
  size_t colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto value = ParseUnsigned<uint64_t>(TrimBlanks(v.substr(colon + 1)));
  if (!value || !IsToken(v.substr(0, colon))) return false;
  out.type = std::string(v.substr(0, colon));
  out.value = *value;
  return true;
}

// "audio 9/2 RTP/AVP 0 8" gives port 9, port_count 2 and the formats "0" and "8". Port 0 is
// accepted, and so is a line without formats. The formats stay strings because they need not be
// numbers; WriteMedia converts those that are.
bool ParseMediaLine(std::string_view v, MediaDescription& out) {
  auto f = Fields(v);
  if (f.size() < 3) return false;
  out.media = std::string(f[0]);
  std::string_view port = f[1];
  size_t slash = port.find('/');
  auto p = ParseUnsigned<uint16_t>(port.substr(0, slash));
  if (!p) return false;
  out.port = *p;
  if (slash != std::string_view::npos) {
    auto n = ParseUnsigned<uint16_t>(port.substr(slash + 1));
    if (!n) return false;
    out.port_count = *n;
  }
  out.protocol = std::string(f[2]);
  out.formats = ToStrings(f, 3);
  return true;
}

bool ParseToken(std::string_view v, std::string& out) {
  if (!IsToken(v)) return false;
  out = std::string(v);
  return true;
}

// Accepts whatever it gets. It gives free text the same parser signature as the others, so that
// SetOnce can be used for it.
bool ParseText(std::string_view v, std::string& out) {
  out = std::string(v);
  return true;
}

bool ParseSetup(std::string_view v, Setup& out) {
  auto s = SetupFromString(v);
  if (!s) return false;
  out = *s;
  return true;
}

// Adapts ParseUnsigned to the signature the generic handlers expect. The type sets the range: as a
// uint16_t, 70000 is malformed.
template <typename T>
bool ParseNumber(std::string_view v, T& out) {
  auto n = ParseUnsigned<T>(v);
  if (!n) return false;
  out = *n;
  return true;
}

// ---- attribute handlers -----------------------------------------------------------------------

// One a= line: the name and, after the first colon, the value as written (nullopt for a property
// attribute such as a=rtcp-mux).
struct AttributeLine {
  // The three members are views into the text being parsed and are valid just as long as that
  // text. Handlers must copy what they store.
  std::string_view key;
  std::optional<std::string_view> value;
  std::string_view text;  // the value without surrounding blanks; empty when there is none
};

// What a handler made of an attribute.
enum class Taken {
  kYes,        // stored in the model
  kNo,         // kept among the unknown attributes: a repeated single-valued attribute, or an
               // RTP attribute in a section that does not carry RTP
  kMalformed,  // the description is invalid
};

// Whether an attribute has a value. One written the other way is kept among the unknown ones.
enum class ValueRule { kNone, kRequired, kAny };

template <typename D>
struct AttributeHandler {
  // One row of a handler table. TakeAttribute checks `rule` before it calls `take`, so a handler
  // behind kRequired can count on a value being there, though its text may be empty.
  std::string_view key;
  ValueRule rule;
  Taken (*take)(D& d, const AttributeLine& a);
};

// The element type of a list or optional field.
template <auto kField, typename D>
using FieldValue = typename std::remove_cvref_t<decltype(std::declval<D&>().*kField)>::value_type;

// The generic handlers below work on a field named by a member pointer, with a value parser that
// returns false on malformed input. D is SessionDescription or MediaDescription, which name the
// fields of the attributes allowed at both levels alike.

// A property attribute that may appear once (a second one is kept as unknown).
template <auto kField, typename D>
Taken SetFlag(D& d, const AttributeLine&) {
  if (d.*kField) return Taken::kNo;
  d.*kField = true;
  return Taken::kYes;
}

// A single-valued attribute: the first one counts.
template <auto kField, auto kParse, typename D>
Taken SetOnce(D& d, const AttributeLine& a) {
  // This test comes before parsing, so a repeated attribute is kept as unknown even when its value
  // is malformed; just the first occurrence can fail the description.
  if (d.*kField) return Taken::kNo;
  // Parsers may fill their output partly before they fail. Working on a local value means that the
  // model is changed after success alone.
  FieldValue<kField, D> v;
  if (!kParse(a.text, v)) return Taken::kMalformed;
  d.*kField = std::move(v);
  return Taken::kYes;
}

// An attribute that may repeat; every occurrence is kept in order.
template <auto kField, auto kParse, typename D>
Taken Add(D& d, const AttributeLine& a) {
  FieldValue<kField, D> v;
  if (!kParse(a.text, v)) return Taken::kMalformed;
  (d.*kField).push_back(std::move(v));
  return Taken::kYes;
}

// A repeatable attribute of RTP sections. Its grammar differs elsewhere (for example fmtp in an
// SCTP section), so there it is kept as written.
template <auto kField, auto kParse>
Taken AddRtp(MediaDescription& md, const AttributeLine& a) {
  // The protocol comes from the m= line, which MediaStart has stored before attributes of the
  // section arrive.
  if (!md.IsRtp()) return Taken::kNo;
  return Add<kField, kParse>(md, a);
}

// a=sendrecv, a=sendonly, a=recvonly, a=inactive: the attribute name is the value.
template <typename D>
Taken SetDirection(D& d, const AttributeLine& a) {
  if (d.direction) return Taken::kNo;
  // The table sends just the four direction names here, and DirectionFromString knows each of
  // them, so the field is set afterwards.
  d.direction = DirectionFromString(a.key);
  return Taken::kYes;
}

template <typename D>
Taken SetIceOptions(D& d, const AttributeLine& a) {
  // An empty list doubles as "not seen yet". A line without options is therefore taken but stores
  // nothing, and a later line with options still counts.
  if (!d.ice_options.empty()) return Taken::kNo;
  for (auto o : Fields(a.text)) d.ice_options.emplace_back(o);
  return Taken::kYes;
}

Taken AddCandidate(MediaDescription& md, const AttributeLine& a) {
  auto c = ParseCandidate(a.text);
  // The error from ParseCandidate is dropped here; the Parser reports its own, with the line
  // number.
  if (!c) return Taken::kMalformed;
  md.candidates.push_back(std::move(*c));
  return Taken::kYes;
}

// Attributes allowed at session and media level.
template <typename D>
constexpr AttributeHandler<D> kCommonAttributes[] = {
    {"sendrecv", ValueRule::kNone, &SetDirection<D>},
    {"sendonly", ValueRule::kNone, &SetDirection<D>},
    {"recvonly", ValueRule::kNone, &SetDirection<D>},
    {"inactive", ValueRule::kNone, &SetDirection<D>},
    {"ice-ufrag", ValueRule::kAny, &SetOnce<&D::ice_ufrag, ParseToken, D>},
    {"ice-pwd", ValueRule::kAny, &SetOnce<&D::ice_pwd, ParseToken, D>},
    {"ice-options", ValueRule::kAny, &SetIceOptions<D>},
    {"fingerprint", ValueRule::kAny, &Add<&D::fingerprints, ParseFingerprint, D>},
    {"setup", ValueRule::kAny, &SetOnce<&D::setup, ParseSetup, D>},
    {"extmap", ValueRule::kAny, &Add<&D::extmaps, ParseExtMap, D>},
    {"extmap-allow-mixed", ValueRule::kNone, &SetFlag<&D::extmap_allow_mixed, D>},
    {"end-of-candidates", ValueRule::kNone, &SetFlag<&D::end_of_candidates, D>},
};

using SD = SessionDescription;
// Names defined for media sections alone, such as mid, match nothing at session level and end up
// among the unknown attributes of the session.
constexpr AttributeHandler<SD> kSessionAttributes[] = {
    {"group", ValueRule::kRequired, &Add<&SD::groups, ParseGroup, SD>},
    {"msid-semantic", ValueRule::kRequired, &SetOnce<&SD::msid_semantic, ParseMsidSemantic, SD>},
    {"ice-lite", ValueRule::kNone, &SetFlag<&SD::ice_lite, SD>},
};

using MD = MediaDescription;
constexpr AttributeHandler<MD> kMediaAttributes[] = {
    {"mid", ValueRule::kRequired, &SetOnce<&MD::mid, ParseToken, MD>},
    {"rtcp", ValueRule::kRequired, &SetOnce<&MD::rtcp, ParseText, MD>},
    {"rtcp-mux", ValueRule::kNone, &SetFlag<&MD::rtcp_mux, MD>},
    {"rtcp-mux-only", ValueRule::kNone, &SetFlag<&MD::rtcp_mux_only, MD>},
    {"rtcp-rsize", ValueRule::kNone, &SetFlag<&MD::rtcp_rsize, MD>},
    {"msid", ValueRule::kRequired, &Add<&MD::msids, ParseMsid, MD>},
    {"rtpmap", ValueRule::kRequired, &AddRtp<&MD::rtpmaps, ParseRtpMap>},
    {"fmtp", ValueRule::kRequired, &AddRtp<&MD::fmtps, ParseFmtp>},
    {"rtcp-fb", ValueRule::kRequired, &AddRtp<&MD::rtcp_fbs, ParseRtcpFb>},
    {"ssrc", ValueRule::kRequired, &Add<&MD::ssrcs, ParseSsrc, MD>},
    {"ssrc-group", ValueRule::kRequired, &Add<&MD::ssrc_groups, ParseSsrcGroup, MD>},
    {"rid", ValueRule::kRequired, &Add<&MD::rids, ParseRid, MD>},
    {"simulcast", ValueRule::kRequired, &SetOnce<&MD::simulcast, ParseSimulcast, MD>},
    {"sctp-port", ValueRule::kRequired, &SetOnce<&MD::sctp_port, ParseNumber<uint16_t>, MD>},
    {"max-message-size", ValueRule::kRequired,
     &SetOnce<&MD::max_message_size, ParseNumber<uint64_t>, MD>},
    {"candidate", ValueRule::kRequired, &AddCandidate},
};

// Applies the handler of `table` for the attribute, if there is one.
template <typename D>
Taken TakeAttribute(std::span<const AttributeHandler<D>> table, D& d, const AttributeLine& a) {
  for (const auto& h : table) {
    if (h.key != a.key) continue;
    // The wrong form is no error: "a=rtcp-mux:x" and a bare "a=mid" both become unknown
    // attributes. Under kAny the handler decides for itself, so a bare "a=ice-ufrag" is malformed
    // because ParseToken refuses empty text.
    if (h.rule == ValueRule::kNone && a.value) return Taken::kNo;
    if (h.rule == ValueRule::kRequired && !a.value) return Taken::kNo;
    return h.take(d, a);
  }
  return Taken::kNo;
}

// The common attributes first, then those of the level (no name is in both tables); whatever no
// handler takes is kept as written. Returns false when the attribute is malformed.
template <typename D>
bool ApplyAttribute(std::span<const AttributeHandler<D>> level, D& d, const AttributeLine& a) {
  Taken t = TakeAttribute<D>(kCommonAttributes<D>, d, a);
  // kNo can also mean that a common handler refused a repeat. The table of the level has no such
  // name, so that case falls through to the unknown attributes below.
  if (t == Taken::kNo) t = TakeAttribute(level, d, a);
  if (t == Taken::kNo) {
    // The untrimmed value is stored, and a missing value stays distinct from an empty one, so
    // "a=x" and "a=x:" are written back as they came.
    d.attributes.push_back(
        {std::string(a.key), a.value ? std::optional<std::string>(*a.value) : std::nullopt});
  }
  return t != Taken::kMalformed;
}

// The value is copied unchanged, so it must contain no CR or LF, or one line would become two.
// Values from Parse meet this because Run refuses control characters that end a line; a model
// filled in by hand has to meet it on its own.
void AppendLine(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  out += value;
  out += "\r\n";
}

void AppendAttr(std::string& out, std::string_view key) {
  out += "a=";
  out += key;
  out += "\r\n";
}

void AppendAttr(std::string& out, std::string_view key, std::string_view value) {
  out += "a=";
  out += key;
  out += ':';
  out += value;
  out += "\r\n";
}

std::string ConnectionToString(const Connection& c) {
  return c.net_type + " " + c.addr_type + " " + c.address;
}

// The inverse of ParseExtMap. The blank before the attributes is added just when there are some,
// so no line ends in a stray blank.
std::string ExtMapToString(const ExtMap& e) {
  std::string s = std::to_string(e.id);
  if (e.direction) {
    s += '/';
    s += ToString(*e.direction);
  }
  s += ' ';
  s += e.uri;
  if (!e.attributes.empty()) {
    s += ' ';
    s += e.attributes;
  }
  return s;
}

std::string RtcpFbToString(const RtcpFb& f) {
  std::string s = f.payload_type ? std::to_string(*f.payload_type) : std::string("*");
  s += ' ';
  s += f.type;
  if (!f.parameter.empty()) {
    s += ' ';
    s += f.parameter;
  }
  return s;
}

// The inverse of ParseSimulcastList: streams joined by semicolons, alternatives by commas, and a
// tilde before a paused id.
std::string SimulcastListToString(const std::vector<SimulcastStream>& streams) {
  std::string s;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i) s += ';';
    for (size_t j = 0; j < streams[i].size(); ++j) {
      if (j) s += ',';
      if (streams[i][j].paused) s += '~';
      s += streams[i][j].id;
    }
  }
  return s;
}

// The payload types become a pt parameter placed ahead of the restrictions, giving for example "hi
// send pt=96,97;max-width=1280". With neither of them the text ends after the direction.
std::string RidToString(const Rid& r) {
  std::string s = r.id;
  s += r.direction == RidDirection::kSend ? " send" : " recv";
  std::vector<FormatParameter> params;
  if (!r.payload_types.empty()) {
    std::string pts;
    for (size_t i = 0; i < r.payload_types.size(); ++i) {
      if (i) pts += ',';
      pts += std::to_string(r.payload_types[i]);
    }
    params.push_back({"pt", pts});
  }
  params.insert(params.end(), r.restrictions.begin(), r.restrictions.end());
  if (!params.empty()) {
    s += ' ';
    s += FormatParametersToString(params);
  }
  return s;
}

// Emits the attributes that Write and WriteMedia place together. Absent fields produce nothing, so
// a section that inherits its credentials or fingerprints from the session stays without copies of
// its own.
void WriteCommon(std::string& out, const std::optional<std::string>& ufrag,
                 const std::optional<std::string>& pwd, const std::vector<std::string>& options,
                 const std::vector<Fingerprint>& fingerprints, const std::optional<Setup>& setup) {
  if (ufrag) AppendAttr(out, "ice-ufrag", *ufrag);
  if (pwd) AppendAttr(out, "ice-pwd", *pwd);
  if (!options.empty()) AppendAttr(out, "ice-options", Join(options, " "));
  for (const auto& f : fingerprints) AppendAttr(out, "fingerprint", f.algorithm + " " + f.value);
  if (setup) AppendAttr(out, "setup", ToString(*setup));
}

void WriteUnknown(std::string& out, const std::vector<Attribute>& attrs) {
  for (const auto& a : attrs) {
    if (a.value) {
      AppendAttr(out, a.key, *a.value);
    } else {
      AppendAttr(out, a.key);
    }
  }
}

}  // namespace

const Error& ErrInvalidSdp() {
  // One shared object, built on the first call and initialised once even when threads race for it.
  // Errors from Parse and ParseCandidate carry it as their cause, whatever their message says.
  static const Error kErr = Error::Sentinel("invalid session description");
  return kErr;
}

namespace {

// The attribute names of an enumeration, in the order of its values.
template <typename E, size_t N>
struct Names {
  // The position in the array is the numeric value of the enumerator. If the enumeration is
  // reordered, the table must follow, because nothing here would detect a mismatch.
  std::array<std::string_view, N> names;
  std::string_view ToString(E e) const {
    const auto i = static_cast<size_t>(e);
    // A value outside the table gives an empty view. A negative one does too, since the cast turns
    // it into a very large index.
    return i < N ? names[i] : std::string_view();
  }
  std::optional<E> FromString(std::string_view s) const {
    for (size_t i = 0; i < N; ++i) {
      // The comparison is exact, including case, so "SendRecv" is not found.
      if (names[i] == s) return static_cast<E>(i);
    }
    return std::nullopt;
  }
};

constexpr Names<Direction, 4> kDirections{{"sendrecv", "sendonly", "recvonly", "inactive"}};
constexpr Names<Setup, 4> kSetups{{"actpass", "active", "passive", "holdconn"}};

}  // namespace

std::string_view ToString(Direction d) {
  return kDirections.ToString(d);
}

std::optional<Direction> DirectionFromString(std::string_view s) {
  return kDirections.FromString(s);
}

bool Sends(Direction d) {
  return d == Direction::kSendRecv || d == Direction::kSendOnly;
}
bool Receives(Direction d) {
  return d == Direction::kSendRecv || d == Direction::kRecvOnly;
}

// Each way stays open just when one side sends and the other receives. Local sendrecv with remote
// sendonly: send is false because the remote does not receive, recv is true, so the answer is
// recvonly.
Direction AnswerDirection(Direction local, Direction remote) {
  bool send = Sends(local) && Receives(remote);
  bool recv = Receives(local) && Sends(remote);
  if (send && recv) return Direction::kSendRecv;
  if (send) return Direction::kSendOnly;
  if (recv) return Direction::kRecvOnly;
  return Direction::kInactive;
}

std::string_view ToString(Setup s) {
  return kSetups.ToString(s);
}

std::optional<Setup> SetupFromString(std::string_view s) {
  return kSetups.FromString(s);
}

// " a=1; b ;;c=x=y" gives a with "1", b with an empty value, and c with "x=y": empty pieces are
// skipped and just the first equals sign splits. Keys and values are trimmed, and duplicates are
// kept in order.
std::vector<FormatParameter> ParseFormatParameters(std::string_view line) {
  std::vector<FormatParameter> out;
  for (auto part : SplitOn(line, ';')) {
    part = TrimBlanks(part);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.push_back({std::string(part), std::string()});
    } else {
      out.push_back({std::string(TrimBlanks(part.substr(0, eq))),
                     std::string(TrimBlanks(part.substr(eq + 1)))});
    }
  }
  return out;
}

std::string FormatParametersToString(const std::vector<FormatParameter>& params) {
  std::string s;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) s += ';';
    s += params[i].key;
    // A parameter without a value and one with an empty value look the same in the model; both are
    // written without the equals sign.
    if (!params[i].value.empty()) {
      s += '=';
      s += params[i].value;
    }
  }
  return s;
}

// Returns the value of the first parameter whose key matches, ignoring case in the key. A
// parameter that is present without a value gives an empty string, while nullopt means that it is
// absent.
std::optional<std::string> FindFormatParameter(std::string_view line, std::string_view key) {
  for (auto& p : ParseFormatParameters(line)) {
    if (EqualsIgnoreCase(p.key, key)) return p.value;
  }
  return std::nullopt;
}

Result<Candidate> ParseCandidate(std::string_view text) {
  auto bad = [&] {
    // The quoted input is cut to 200 characters, which keeps the message short however long the
    // input is.
    return Error::WithCause("sdp: invalid candidate \"" + std::string(text.substr(0, 200)) + "\"",
                            ErrInvalidSdp());
  };
  std::string_view s = TrimBlanks(text);
  // Both prefixes are optional, so a whole attribute line, text starting at "candidate:" and the
  // bare value are all accepted. They must be removed in this order, because "a=" stands in front.
  if (s.substr(0, 2) == "a=") s.remove_prefix(2);
  if (s.substr(0, 10) == "candidate:") s.remove_prefix(10);
  auto f = Fields(s);
  // Eight fixed fields, at indices 0 to 7: foundation, component, transport, priority, address,
  // port, the word "typ" and the type. The size is tested first so that f[6] exists.
  if (f.size() < 8 || f[6] != "typ") return bad();
  Candidate c;
  auto component = ParseUnsigned<uint16_t>(f[1], 256);
  auto priority = ParseUnsigned<uint32_t>(f[3]);
  auto port = ParseUnsigned<uint16_t>(f[5]);
  if (!component || *component == 0 || !priority || !port) return bad();
  c.foundation = std::string(f[0]);
  c.component = *component;
  c.transport = std::string(f[2]);
  c.priority = *priority;
  c.address = std::string(f[4]);
  c.port = *port;
  c.type = std::string(f[7]);
  // What follows the fixed fields comes in pairs of name and value. Twelve fields leave four, that
  // is two pairs, at 8 and 10; eleven leave three and are refused.
  if ((f.size() - 8) % 2 != 0) return bad();
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    std::string_view k = f[i], v = f[i + 1];
    // Once the field is set, a repeated raddr fails this test and drops to the last branch, so it
    // is kept as an extension instead of replacing the first. The same holds for rport and
    // tcptype.
    if (k == "raddr" && !c.related_address) {
      c.related_address = std::string(v);
    } else if (k == "rport" && !c.related_port) {
      auto rp = ParseUnsigned<uint16_t>(v);
      if (!rp) return bad();
      c.related_port = *rp;
    } else if (k == "tcptype" && !c.tcp_type) {
      c.tcp_type = std::string(v);
    } else {
      c.extensions.emplace_back(std::string(k), std::string(v));
    }
  }
  return c;
}

// Starts with "candidate:" but without "a=", which WriteMedia adds. ParseCandidate reads the
// result back. The known pairs are written ahead of the extensions, so their order can differ from
// the input.
std::string CandidateToString(const Candidate& c) {
  std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " +
                  c.transport + " " + std::to_string(c.priority) + " " + c.address + " " +
                  std::to_string(c.port) + " typ " + c.type;
  if (c.related_address) s += " raddr " + *c.related_address;
  if (c.related_port) s += " rport " + std::to_string(*c.related_port);
  if (c.tcp_type) s += " tcptype " + *c.tcp_type;
  for (const auto& [k, v] : c.extensions) s += " " + k + " " + v;
  return s;
}

std::string RedactIcePwd(std::string_view text) {
  static constexpr std::string_view kIcePwd = "a=ice-pwd:";
  std::string out;
  out.reserve(text.size());
  // A line ends at CR or LF, so that no line ending lets a password through.
  bool line_start = true;
  size_t pos = 0;
  while (pos < text.size()) {
    // substr shortens its count near the end of the text, so a truncated prefix simply compares
    // unequal and is copied as ordinary characters.
    if (line_start && text.substr(pos, kIcePwd.size()) == kIcePwd) {
      out += kIcePwd;
      out += Secret::kRedacted;
      const size_t end = text.find_first_of("\r\n", pos);
      // Stops at the line ending, not after it. The next round copies that character and sets
      // line_start again, so a password on the following line is found too.
      pos = end == std::string_view::npos ? text.size() : end;
      line_start = false;
      continue;
    }
    const char c = text[pos++];
    out += c;
    line_start = c == '\r' || c == '\n';
  }
  return out;
}

bool MediaDescription::IsRtp() const {
  // "UDP/TLS/RTP/SAVPF" matches and "UDP/DTLS/SCTP" does not. AddRtp uses this to decide whether
  // rtpmap, fmtp and rtcp-fb are parsed or kept as unknown attributes.
  return protocol.find("RTP/") != std::string::npos;
}

// Returns the first match as a pointer into `rtpmaps`, so it is valid until that vector changes;
// null when the payload type has no entry.
const RtpMap* MediaDescription::FindRtpMap(uint8_t pt) const {
  for (const auto& r : rtpmaps) {
    if (r.payload_type == pt) return &r;
  }
  return nullptr;
}

const Fmtp* MediaDescription::FindFmtp(uint8_t pt) const {
  for (const auto& f : fmtps) {
    if (f.payload_type == pt) return &f;
  }
  return nullptr;
}

// A missing fmtp and one without parameters both give an empty string; FindFmtp tells them apart.
std::string MediaDescription::FmtpFor(uint8_t pt) const {
  const Fmtp* f = FindFmtp(pt);
  return f ? f->parameters : std::string();
}

std::vector<RtcpFb> MediaDescription::RtcpFbFor(uint8_t pt) const {
  std::vector<RtcpFb> out;
  for (const auto& f : rtcp_fbs) {
    // Wildcard entries apply to the asked payload type as well. Specific and wildcard entries are
    // returned mixed, in the order of their lines.
    if (!f.payload_type || *f.payload_type == pt) out.push_back(f);
  }
  return out;
}

std::vector<std::string> MediaDescription::UnknownAttributeValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& a : attributes) {
    // An attribute without a value contributes an empty string, so the result has one element for
    // each occurrence.
    if (a.key == key) out.push_back(a.value.value_or(""));
  }
  return out;
}

namespace {

// ---- the parser ---------------------------------------------------------------------------------

// Lines of free text, and lines of a type the model has no field for.
Error SetText(std::optional<std::string>& field, std::string_view value) {
  field = std::string(value);  // a repeated line replaces the earlier one
  return Error();
}

Error AddText(std::vector<std::string>& field, std::string_view value) {
  field.emplace_back(value);
  return Error();
}

Error KeepLine(std::vector<Line>& lines, char type, std::string_view value) {
  lines.push_back({type, std::string(value)});
  return Error();
}

// Parses a description line by line. The lines before the first m= line describe the session;
// each m= line starts a media section that the lines after it describe.
class Parser {
 public:
  Result<SessionDescription> Run(std::string_view text);

 private:
  Error ParseLine(char type, std::string_view value);
  Error SessionLine(char type, std::string_view value);
  Error MediaLine(char type, std::string_view value);

  Error Version(std::string_view value);
  Error OriginLine(std::string_view value);
  Error SessionName(std::string_view value);
  Error TimingLine(std::string_view value);
  Error RepeatLine(std::string_view value);
  Error MediaStart(std::string_view value);
  Error ConnectionLine(std::string_view value, std::optional<Connection>& out);
  Error BandwidthLine(std::string_view value, std::vector<Bandwidth>& out);
  Error Attribute(std::string_view value);

  Error Invalid(std::string_view what) const;

  SessionDescription sd_;
  MediaDescription* media_ = nullptr;  // the section being parsed; null at session level
  size_t line_no_ = 0;
  bool seen_version_ = false;
  bool seen_origin_ = false;
  bool seen_name_ = false;
};

// Works once per Parser: the result is moved out at the end and the seen_ flags stay set. Parse
// therefore creates a new one for each call.
Result<SessionDescription> Parser::Run(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The last line may lack its newline; the position then moves to the end and stops the loop.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no_;
    // Removes a single CR, so both CRLF and bare LF endings are accepted. A second CR stays in the
    // line and is refused below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped after they have been counted, so the line numbers in errors match
    // the input.
    if (TrimBlanks(line).empty()) continue;
    // The size is checked before the characters are read. "s=" passes with an empty value, and an
    // upper-case type letter is refused.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return Invalid("malformed line");
    }
    for (char c : line) {
      // Lines were split at LF, so with CR refused as well no stored value can hold a line ending,
      // and Write cannot break one over two lines.
      if (c == '\0' || c == '\r') return Invalid("control character in line");
    }
    // The first error ends the parse, and the partly filled model is not handed out.
    if (Error err = ParseLine(line[0], line.substr(2))) return err;
  }
  // Reached without a version just when the text is empty or has nothing but blank lines, because
  // ParseLine refuses another line in front of v=.
  if (!seen_version_) return Error::WithCause("sdp: empty description", ErrInvalidSdp());
  return std::move(sd_);
}

Error Parser::ParseLine(char type, std::string_view value) {
  if (!seen_version_) {
    if (type != 'v') return Invalid("description must start with v=");
    return Version(value);
  }
  switch (type) {
    case 'v':
      return Invalid("repeated v= line");
    case 'm':
      return MediaStart(value);
    default:
      // Once the first m= line has set media_, it does not go back to null, so later lines cannot
      // reach the session level.
      return media_ ? MediaLine(type, value) : SessionLine(type, value);
  }
}

Error Parser::SessionLine(char type, std::string_view value) {
  switch (type) {
    case 'o':
      return OriginLine(value);
    case 's':
      return SessionName(value);
    case 'i':
      return SetText(sd_.session_info, value);
    case 'u':
      return SetText(sd_.uri, value);
    case 'e':
      return AddText(sd_.emails, value);
    case 'p':
      return AddText(sd_.phones, value);
    case 'c':
      return ConnectionLine(value, sd_.connection);
    case 'b':
      return BandwidthLine(value, sd_.bandwidths);
    case 't':
      return TimingLine(value);
    case 'r':
      return RepeatLine(value);
    case 'z':
      return SetText(sd_.time_zones, value);
    case 'k':
      return SetText(sd_.key, value);
    case 'a':
      return Attribute(value);
    default:
      return KeepLine(sd_.unknown_lines, type, value);
  }
}

// Types that belong to the session, such as o=, s= or t=, are not applied to it after an m= line;
// they land in the unknown lines of the section.
Error Parser::MediaLine(char type, std::string_view value) {
  switch (type) {
    case 'i':
      return SetText(media_->title, value);
    case 'c':
      return ConnectionLine(value, media_->connection);
    case 'b':
      return BandwidthLine(value, media_->bandwidths);
    case 'k':
      return SetText(media_->key, value);
    case 'a':
      return Attribute(value);
    default:
      return KeepLine(media_->unknown_lines, type, value);
  }
}

Error Parser::Version(std::string_view value) {
  if (TrimBlanks(value) != "0") return Invalid("unsupported version");
  seen_version_ = true;
  return Error();
}

Error Parser::OriginLine(std::string_view value) {
  auto f = Fields(value);
  // Six fields are required: user name, session id, session version, network type, address type
  // and address. A second o= line gets the same error as a malformed one.
  if (f.size() != 6 || seen_origin_) return Invalid("invalid o= line");
  sd_.origin = Origin{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                      std::string(f[3]), std::string(f[4]), std::string(f[5])};
  seen_origin_ = true;
  return Error();
}

Error Parser::SessionName(std::string_view value) {
  if (seen_name_) return Invalid("repeated s= line");
  seen_name_ = true;
  sd_.session_name = std::string(value);
  return Error();
}

Error Parser::TimingLine(std::string_view value) {
  auto f = Fields(value);
  std::optional<uint64_t> start, stop;
  if (f.size() == 2) {
    start = ParseUnsigned<uint64_t>(f[0]);
    stop = ParseUnsigned<uint64_t>(f[1]);
  }
  // Both values stay empty when the field count is not two, so this one test covers a wrong count
  // as well as a bad number.
  if (!start || !stop) return Invalid("invalid t= line");
  sd_.timings.push_back(Timing{*start, *stop, {}});
  return Error();
}

// r= lines belong to the t= line before them.
Error Parser::RepeatLine(std::string_view value) {
  if (sd_.timings.empty()) return Invalid("r= line without t= line");
  // Stored unparsed under the latest timing, which the check above guarantees to exist; back() on
  // an empty vector would be undefined.
  sd_.timings.back().repeats.emplace_back(value);
  return Error();
}

Error Parser::MediaStart(std::string_view value) {
  MediaDescription m;
  // Parsed into a local first, so a malformed line adds no section.
  if (!ParseMediaLine(value, m)) return Invalid("invalid m= line");
  sd_.media.push_back(std::move(m));
  // push_back can move the sections to new storage, which leaves the old pointer dangling. It has
  // to be set again after each append.
  media_ = &sd_.media.back();
  return Error();
}

Error Parser::ConnectionLine(std::string_view value, std::optional<Connection>& out) {
  Connection c;
  if (!ParseConnection(value, c)) return Invalid("invalid c= line");
  // A repeated c= line replaces the earlier one at the same level, whereas b= lines accumulate.
  out = std::move(c);
  return Error();
}

Error Parser::BandwidthLine(std::string_view value, std::vector<Bandwidth>& out) {
  Bandwidth b;
  if (!ParseBandwidth(value, b)) return Invalid("invalid b= line");
  out.push_back(std::move(b));
  return Error();
}

Error Parser::Attribute(std::string_view value) {
  AttributeLine a;
  const size_t colon = value.find(':');
  // Without a colon substr takes the whole text as the name. For "rtpmap:96 VP8/90000" the name is
  // "rtpmap" and the value "96 VP8/90000"; later colons stay in the value.
  a.key = value.substr(0, colon);
  if (colon != std::string_view::npos) a.value = value.substr(colon + 1);
  if (a.key.empty()) return Invalid("empty attribute name");
  a.text = a.value ? TrimBlanks(*a.value) : std::string_view();
  // The level decides both the table and the object that is filled; the common attributes are
  // tried in either case.
  const bool ok = media_ ? ApplyAttribute<MediaDescription>(kMediaAttributes, *media_, a)
                         : ApplyAttribute<SessionDescription>(kSessionAttributes, sd_, a);
  if (!ok) return Invalid("invalid a=" + std::string(a.key));
  return Error();
}

Error Parser::Invalid(std::string_view what) const {
  return Error::WithCause("sdp: line " + std::to_string(line_no_) + ": " + std::string(what),
                          ErrInvalidSdp());
}

}  // namespace

Result<SessionDescription> Parse(std::string_view text) {
  return Parser().Run(text);
}

// Writes one section from its m= line on. The lines come out grouped by kind, so a section that
// was parsed and written again keeps its content but may change its order.
std::string WriteMedia(const MediaDescription& md) {
  std::string out;
  std::string m = md.media + " " + std::to_string(md.port);
  if (md.port_count) m += "/" + std::to_string(*md.port_count);
  m += " " + md.protocol;
  for (const auto& f : md.formats) m += " " + f;
  AppendLine(out, 'm', m);
  if (md.title) AppendLine(out, 'i', *md.title);
  if (md.connection) AppendLine(out, 'c', ConnectionToString(*md.connection));
  for (const auto& b : md.bandwidths) AppendLine(out, 'b', b.type + ":" + std::to_string(b.value));
  if (md.key) AppendLine(out, 'k', *md.key);
  for (const auto& l : md.unknown_lines) AppendLine(out, l.type, l.value);
  if (md.rtcp) AppendAttr(out, "rtcp", *md.rtcp);
  WriteCommon(out, md.ice_ufrag, md.ice_pwd, md.ice_options, md.fingerprints, md.setup);
  if (md.mid) AppendAttr(out, "mid", *md.mid);
  if (md.extmap_allow_mixed) AppendAttr(out, "extmap-allow-mixed");
  for (const auto& e : md.extmaps) AppendAttr(out, "extmap", ExtMapToString(e));
  if (md.direction) AppendAttr(out, ToString(*md.direction));
  for (const auto& m2 : md.msids) {
    AppendAttr(out, "msid", m2.track_id.empty() ? m2.stream_id : m2.stream_id + " " + m2.track_id);
  }
  if (md.rtcp_mux) AppendAttr(out, "rtcp-mux");
  if (md.rtcp_mux_only) AppendAttr(out, "rtcp-mux-only");
  if (md.rtcp_rsize) AppendAttr(out, "rtcp-rsize");

  // Codec attributes, grouped per payload type in the order of the m= line: rtpmap, rtcp-fb,
  // fmtp. Wildcard feedback comes first; entries for payload types not on the m= line last.
  for (const auto& f : md.rtcp_fbs) {
    if (!f.payload_type) AppendAttr(out, "rtcp-fb", RtcpFbToString(f));
  }
  // Indices per payload type, so that grouping stays linear in the number of lines.
  std::array<std::vector<size_t>, 128> rtpmap_at, fb_at, fmtp_at;
  for (size_t i = 0; i < md.rtpmaps.size(); ++i) rtpmap_at[md.rtpmaps[i].payload_type].push_back(i);
  for (size_t i = 0; i < md.rtcp_fbs.size(); ++i) {
    if (md.rtcp_fbs[i].payload_type) fb_at[*md.rtcp_fbs[i].payload_type].push_back(i);
  }
  for (size_t i = 0; i < md.fmtps.size(); ++i) fmtp_at[md.fmtps[i].payload_type].push_back(i);
  std::array<bool, 128> done{};
  // Writes the codec lines of one payload type. `done` makes repeated calls harmless, so the loops
  // below can simply offer what they find. With formats "111 0" and rtpmaps for 0, 111 and 96, the
  // order becomes 111, 0, 96.
  auto write_pt = [&](uint8_t pt) {
    if (pt > 127 || done[pt]) return;
    done[pt] = true;
    for (size_t i : rtpmap_at[pt]) {
      const auto& r = md.rtpmaps[i];
      std::string v =
          std::to_string(r.payload_type) + " " + r.encoding + "/" + std::to_string(r.clock_rate);
      if (r.channels) v += "/" + std::to_string(r.channels);
      AppendAttr(out, "rtpmap", v);
    }
    for (size_t i : fb_at[pt]) AppendAttr(out, "rtcp-fb", RtcpFbToString(md.rtcp_fbs[i]));
    for (size_t i : fmtp_at[pt]) {
      AppendAttr(out, "fmtp", std::to_string(pt) + " " + md.fmtps[i].parameters);
    }
  };
  for (const auto& fmt : md.formats) {
    // Formats that are no payload type, such as the "webrtc-datachannel" of an SCTP section, are
    // skipped here; they already stand on the m= line.
    if (auto pt = ParseUnsigned<uint8_t>(fmt, 127)) write_pt(*pt);
  }
  // These three loops pick up payload types that the m= line does not name. Without them their
  // lines would be lost.
  for (const auto& r : md.rtpmaps) write_pt(r.payload_type);
  for (const auto& f : md.rtcp_fbs) {
    if (f.payload_type) write_pt(*f.payload_type);
  }
  for (const auto& f : md.fmtps) write_pt(f.payload_type);

  for (const auto& g : md.ssrc_groups) {
    std::string v = g.semantics;
    for (auto s : g.ssrcs) v += " " + std::to_string(s);
    AppendAttr(out, "ssrc-group", v);
  }
  for (const auto& s : md.ssrcs) {
    std::string v = std::to_string(s.ssrc) + " " + s.attribute;
    if (s.value) v += ":" + *s.value;
    AppendAttr(out, "ssrc", v);
  }
  for (const auto& r : md.rids) AppendAttr(out, "rid", RidToString(r));
  // With both lists empty nothing is written, since ParseSimulcast would refuse a line without a
  // direction and a list.
  if (md.simulcast && (!md.simulcast->send.empty() || !md.simulcast->recv.empty())) {
    std::string v;
    if (!md.simulcast->send.empty()) v += "send " + SimulcastListToString(md.simulcast->send);
    if (!md.simulcast->recv.empty()) {
      if (!v.empty()) v += ' ';
      v += "recv " + SimulcastListToString(md.simulcast->recv);
    }
    AppendAttr(out, "simulcast", v);
  }
  if (md.sctp_port) AppendAttr(out, "sctp-port", std::to_string(*md.sctp_port));
  if (md.max_message_size) {
    AppendAttr(out, "max-message-size", std::to_string(*md.max_message_size));
  }
  // Besides unrecognised names these include refused repeats, such as a second mid. They follow
  // the modelled attributes, so on parsing again the first occurrence still wins.
  WriteUnknown(out, md.attributes);
  for (const auto& c : md.candidates) {
    out += "a=";
    out += CandidateToString(c);
    out += "\r\n";
  }
  if (md.end_of_candidates) AppendAttr(out, "end-of-candidates");
  return out;
}

std::string Write(const SessionDescription& sd) {
  std::string out;
  AppendLine(out, 'v', std::to_string(sd.version));
  const Origin& o = sd.origin;
  AppendLine(out, 'o',
             o.username + " " + o.session_id + " " + o.session_version + " " + o.net_type + " " +
                 o.addr_type + " " + o.address);
  // An empty session name is written as a dash, so the s= line is not left without a value.
  AppendLine(out, 's', sd.session_name.empty() ? std::string("-") : sd.session_name);
  if (sd.session_info) AppendLine(out, 'i', *sd.session_info);
  if (sd.uri) AppendLine(out, 'u', *sd.uri);
  for (const auto& e : sd.emails) AppendLine(out, 'e', e);
  for (const auto& p : sd.phones) AppendLine(out, 'p', p);
  if (sd.connection) AppendLine(out, 'c', ConnectionToString(*sd.connection));
  for (const auto& b : sd.bandwidths) AppendLine(out, 'b', b.type + ":" + std::to_string(b.value));
  if (sd.timings.empty()) {
    // A description needs a t= line, so one without timings gets "0 0", an unbounded session.
    AppendLine(out, 't', "0 0");
  } else {
    for (const auto& t : sd.timings) {
      AppendLine(out, 't', std::to_string(t.start) + " " + std::to_string(t.stop));
      // The repeats must directly follow their own t= line, because the parser attaches them to
      // the latest one.
      for (const auto& r : t.repeats) AppendLine(out, 'r', r);
    }
  }
  if (sd.time_zones) AppendLine(out, 'z', *sd.time_zones);
  if (sd.key) AppendLine(out, 'k', *sd.key);
  for (const auto& l : sd.unknown_lines) AppendLine(out, l.type, l.value);
  if (sd.ice_lite) AppendAttr(out, "ice-lite");
  WriteCommon(out, sd.ice_ufrag, sd.ice_pwd, sd.ice_options, sd.fingerprints, sd.setup);
  for (const auto& g : sd.groups) {
    AppendAttr(out, "group", g.ids.empty() ? g.semantics : g.semantics + " " + Join(g.ids, " "));
  }
  if (sd.extmap_allow_mixed) AppendAttr(out, "extmap-allow-mixed");
  if (sd.msid_semantic) {
    // The leading blank produces "a=msid-semantic: WMS", the customary spelling. The parser trims
    // it away again.
    std::string v = " " + sd.msid_semantic->semantic;
    for (const auto& id : sd.msid_semantic->ids) v += " " + id;
    AppendAttr(out, "msid-semantic", v);
  }
  for (const auto& e : sd.extmaps) AppendAttr(out, "extmap", ExtMapToString(e));
  if (sd.direction) AppendAttr(out, ToString(*sd.direction));
  WriteUnknown(out, sd.attributes);
  if (sd.end_of_candidates) AppendAttr(out, "end-of-candidates");
  for (const auto& m : sd.media) out += WriteMedia(m);
  return out;
}

// The pointer leads into sd.media, so it is valid until that vector changes; null when no section
// has the mid.
const MediaDescription* FindMediaByMid(const SessionDescription& sd, std::string_view mid) {
  auto i = FindMediaIndexByMid(sd, mid);
  return i ? &sd.media[*i] : nullptr;
}

MediaDescription* FindMediaByMid(SessionDescription& sd, std::string_view mid) {
  auto i = FindMediaIndexByMid(sd, mid);
  return i ? &sd.media[*i] : nullptr;
}

std::optional<size_t> FindMediaIndexByMid(const SessionDescription& sd, std::string_view mid) {
  for (size_t i = 0; i < sd.media.size(); ++i) {
    // A section without a mid does not match, not even an empty search string. With duplicate mids
    // the first section is returned.
    if (sd.media[i].mid && *sd.media[i].mid == mid) return i;
  }
  return std::nullopt;
}

// Returns a copy of the ids of the first BUNDLE group; further ones are ignored. nullopt means
// that there is no group, an empty list that the group names nobody.
std::optional<std::vector<std::string>> BundleGroup(const SessionDescription& sd) {
  for (const auto& g : sd.groups) {
    if (g.semantics == "BUNDLE") return g.ids;
  }
  return std::nullopt;
}

// A true result also guarantees that BundleGroup returns a non-empty list, because the mid was
// found in it. CandidatesFor and EndOfCandidatesFor rely on this when they call front().
bool IsBundled(const SessionDescription& sd, size_t index) {
  if (index >= sd.media.size() || !sd.media[index].mid) return false;
  auto group = BundleGroup(sd);
  return group && std::find(group->begin(), group->end(), *sd.media[index].mid) != group->end();
}

Result<IceCredentials> IceCredentialsFor(const SessionDescription& sd, size_t index) {
  if (index >= sd.media.size()) {
    return Error::WithCause("sdp: no media section " + std::to_string(index), ErrInvalidSdp());
  }
  const auto& m = sd.media[index];
  // The user fragment and the password fall back to the session level independently of each other.
  const auto& ufrag = m.ice_ufrag ? m.ice_ufrag : sd.ice_ufrag;
  const auto& pwd = m.ice_pwd ? m.ice_pwd : sd.ice_pwd;
  if (!ufrag) return Error::WithCause("sdp: missing ice-ufrag", ErrInvalidSdp());
  if (!pwd) return Error::WithCause("sdp: missing ice-pwd", ErrInvalidSdp());
  return IceCredentials{*ufrag, *pwd};
}

// Finds one pair for the whole description. The session-level values come first, then the earliest
// section that has one; a later different value is a conflict. Sections with "a" and "b" as ufrag
// fail, while "a", none and "a" give "a".
Result<IceCredentials> SessionIceCredentials(const SessionDescription& sd) {
  std::optional<std::string> ufrag = sd.ice_ufrag, pwd = sd.ice_pwd;
  bool ufrag_conflict = false, pwd_conflict = false;
  for (const auto& m : sd.media) {
    if (m.ice_ufrag) {
      if (ufrag && *ufrag != *m.ice_ufrag) ufrag_conflict = true;
      if (!ufrag) ufrag = m.ice_ufrag;
    }
    if (m.ice_pwd) {
      if (pwd && *pwd != *m.ice_pwd) pwd_conflict = true;
      if (!pwd) pwd = m.ice_pwd;
    }
  }
  // Missing values are reported before conflicts. Unlike those of IceCredentialsFor, these errors
  // do not carry ErrInvalidSdp as their cause.
  if (!ufrag) return Error("SetRemoteDescription called with no ice-ufrag");
  if (!pwd) return Error("SetRemoteDescription called with no ice-pwd");
  if (ufrag_conflict) {
    return Error("SetRemoteDescription called with multiple conflicting ice-ufrag values");
  }
  if (pwd_conflict) {
    return Error("SetRemoteDescription called with multiple conflicting ice-pwd values");
  }
  return IceCredentials{*ufrag, *pwd};
}

std::vector<Fingerprint> FingerprintsFor(const SessionDescription& sd, size_t index) {
  if (index >= sd.media.size()) return {};
  const auto& m = sd.media[index];
  // The lists are not merged: a single fingerprint in the section hides those of the session.
  return m.fingerprints.empty() ? sd.fingerprints : m.fingerprints;
}

std::optional<Setup> SetupFor(const SessionDescription& sd, size_t index) {
  if (index >= sd.media.size()) return std::nullopt;
  return sd.media[index].setup ? sd.media[index].setup : sd.setup;
}

std::vector<std::string> IceOptionsFor(const SessionDescription& sd, size_t index) {
  if (index >= sd.media.size()) return {};
  const auto& m = sd.media[index];
  return m.ice_options.empty() ? sd.ice_options : m.ice_options;
}

// A bundled section without candidates of its own uses those of the section named first in the
// group. With "BUNDLE 0 1" and nothing in section 1, the result is the candidates of section 0.
std::vector<Candidate> CandidatesFor(const SessionDescription& sd, size_t index) {
  if (index >= sd.media.size()) return {};
  if (!sd.media[index].candidates.empty() || !IsBundled(sd, index)) {
    return sd.media[index].candidates;
  }
  auto group = BundleGroup(sd);
  // IsBundled has just confirmed that the group exists and is not empty. Its first id may still
  // name no section, and then the result is empty.
  if (auto tag = FindMediaIndexByMid(sd, group->front())) return sd.media[*tag].candidates;
  return {};
}

// The section's entries come first, and a session entry is added just when neither its id nor its
// URI is in use yet. If the section maps id 3, a session entry with id 3 is left out even for
// another URI, so an id keeps one meaning.
std::vector<ExtMap> ExtMapsFor(const SessionDescription& sd, size_t index) {
  if (index >= sd.media.size()) return {};
  std::vector<ExtMap> out = sd.media[index].extmaps;
  for (const auto& e : sd.extmaps) {
    bool taken = std::any_of(out.begin(), out.end(),
                             [&](const ExtMap& o) { return o.id == e.id || o.uri == e.uri; });
    if (!taken) out.push_back(e);
  }
  return out;
}

bool EndOfCandidatesFor(const SessionDescription& sd, size_t index) {
  if (sd.end_of_candidates) return true;
  if (index >= sd.media.size()) return false;
  if (sd.media[index].end_of_candidates) return true;
  // Uses the same condition as CandidatesFor, so the mark is read from the section that supplied
  // the candidates. A section with its own candidates is not ended by the mark of the first
  // bundled one.
  if (!sd.media[index].candidates.empty() || !IsBundled(sd, index)) return false;
  auto group = BundleGroup(sd);
  auto tag = FindMediaIndexByMid(sd, group->front());
  return tag && sd.media[*tag].end_of_candidates;
}

// Folds repair streams into the sources they protect. The groups "FID 1 2" and "FEC-FR 1 3" with
// ssrc lines for 1, 2 and 3 give one source: ssrc 1 with rtx_ssrc 2 and fec_ssrc 3. Sources keep
// the order in which their ssrc first appears.
std::vector<SourceInfo> SourcesOf(const MediaDescription& md) {
  std::map<uint32_t, std::pair<std::optional<uint32_t>, std::optional<uint32_t>>> repair;
  std::set<uint32_t> secondary;
  for (const auto& g : md.ssrc_groups) {
    if (g.ssrcs.size() < 2 || (g.semantics != "FID" && g.semantics != "FEC-FR")) continue;
    // In the map, keyed by the primary ssrc, the first half of the pair holds the FID partner and
    // the second half the FEC-FR partner.
    auto& slot = g.semantics == "FID" ? repair[g.ssrcs[0]].first : repair[g.ssrcs[0]].second;
    // The first group of a kind wins. A group that names one ssrc twice is ignored, because
    // marking the primary as secondary would drop it from the result.
    if (!slot && g.ssrcs[1] != g.ssrcs[0]) {
      slot = g.ssrcs[1];
      secondary.insert(g.ssrcs[1]);
    }
  }
  std::vector<SourceInfo> out;
  std::map<uint32_t, size_t> index;
  for (const auto& a : md.ssrcs) {
    // The groups were read completely beforehand, so a repair stream is skipped wherever its ssrc
    // lines stand.
    if (secondary.count(a.ssrc)) continue;
    // Maps an ssrc to its position in `out`. A position stays valid when the vector grows, which a
    // pointer would not. The several ssrc lines of one source meet in the same entry this way.
    auto [it, added] = index.emplace(a.ssrc, out.size());
    if (added) {
      SourceInfo s;
      s.ssrc = a.ssrc;
      if (auto r = repair.find(a.ssrc); r != repair.end()) {
        s.rtx_ssrc = r->second.first;
        s.fec_ssrc = r->second.second;
      }
      out.push_back(std::move(s));
    }
    SourceInfo& s = out[it->second];
    if (a.attribute == "cname" && a.value && s.cname.empty()) s.cname = *a.value;
    if (a.attribute == "msid" && a.value && !s.msid) {
      Msid m;
      // A malformed msid is ignored instead of reported; a later line or the section's own msid
      // can still fill the field.
      if (ParseMsid(*a.value, m)) s.msid = std::move(m);
    }
  }
  for (auto& s : out) {
    // A source without its own msid takes the first a=msid line of the section. This runs last so
    // that values from the ssrc lines have precedence.
    if (!s.msid && !md.msids.empty()) s.msid = md.msids.front();
  }
  return out;
}

}  // namespace tavrin::rtc::sdp
