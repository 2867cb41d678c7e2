// The message codec of the room signalling protocol.
//
// Binary form for everything the client sends (SignalRequest on the signal WebSocket, DataPacket
// on the data channels); binary or JSON form for what it reads. Binary decoding keeps unknown
// fields and writes them back on re-encoding; JSON decoding rejects members the schema does not
// know. Also: deep copies, one-line text renderings for log lines and errors, enumerator names,
// and the JSON text of an ICE candidate init carried in TrickleRequest.candidateInit.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "protocol/signal.pb.h"

namespace tavrin::roomclient {

namespace pb = ::tavrin::signal;

// Encodes a request in the binary form. Fails (and encodes nothing) when a string field holds
// invalid UTF-8.
Result<std::string> EncodeSignalRequest(const pb::SignalRequest& request);
// Encodes a data packet in the binary form; same failure as above.
Result<std::string> EncodeDataPacket(const pb::DataPacket& packet);

// Decoders. On error `out` may be partly filled.
Error DecodeSignalResponseBinary(std::string_view data, pb::SignalResponse* out);
Error DecodeSignalResponseJSON(std::string_view text, pb::SignalResponse* out);
Error DecodeDataPacketBinary(std::string_view data, pb::DataPacket* out);
Error DecodeDataPacketJSON(std::string_view text, pb::DataPacket* out);
Error DecodeRegionSettingsJSON(std::string_view text, pb::RegionSettings* out);

// A deep copy that shares nothing with the original.
template <typename M>
requires std::is_base_of_v<google::protobuf::Message, M> std::shared_ptr<M> CopyMessage(
    const M& message) {
  return std::make_shared<M>(message);
}

// One line listing the set fields, e.g. `leave { can_reconnect: true reason: DUPLICATE_IDENTITY }`.
// Secrets never appear: TURN credentials (`ICEServer.credential`, `Room.turn_password`) and a
// refreshed token (`SignalResponse.refresh_token`) read "[REDACTED]", and the ICE passwords inside
// a `SessionDescription.sdp` are redacted as by rtc::sdp::RedactIcePwd.
std::string MessageText(const google::protobuf::Message& message);

// The name of an enumerator, or its decimal number when it has none.
std::string EnumValueName(const google::protobuf::EnumDescriptor* descriptor, int value);
template <typename E>
requires std::is_enum_v<E> std::string EnumName(E value) {
  return EnumValueName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The WebRTC RTCIceCandidateInit record.
struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_m_line_index;
  std::optional<std::string> username_fragment;

  friend bool operator==(const ICECandidateInit&, const ICECandidateInit&) = default;
};

// {"candidate":...,"sdpMid":...,"sdpMLineIndex":...,"usernameFragment":...}, absent members as
// null.
std::string CandidateInitToJSON(const ICECandidateInit& init);
// Reads the JSON text. Malformed JSON (or a non-object) gives an error; a missing, null or
// wrongly typed member stays absent (candidate: empty) while the others are filled; other members
// are ignored.
Result<ICECandidateInit> CandidateInitFromJSON(std::string_view text);

}  // namespace tavrin::roomclient
