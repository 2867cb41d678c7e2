// ICE candidates and their text form, the candidate-attribute syntax of RFC 8839 section 5.1
// with the TCP extension of RFC 6544:
//
//   candidate:<foundation> <component> <udp|tcp> <priority> <address> <port> typ <type>
//       [raddr <address> rport <port>] [tcptype <active|passive|so>] [<name> <value>]...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::rtc::ice {

enum class CandidateType { kHost, kServerReflexive, kPeerReflexive, kRelay };
enum class TcpType { kNone, kActive, kPassive, kSimultaneousOpen };
enum class Protocol { kUdp, kTcp };

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  Protocol protocol = Protocol::kUdp;
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::string related_address;  // empty when absent
  uint16_t related_port = 0;
  TcpType tcp_type = TcpType::kNone;
  std::string ufrag;  // the "ufrag" extension, when present
  uint32_t generation = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

const char* ToString(CandidateType type);  // "host", "srflx", "prflx", "relay"
const char* ToString(Protocol protocol);   // "udp", "tcp"
const char* ToString(TcpType type);        // "", "active", "passive", "so"

// Parses a candidate attribute value, with or without the "candidate:" prefix (and a leading
// "a="). Unknown extension pairs are ignored. Every field must be printable ASCII, and the
// foundation and the "ufrag" value ice-chars, so that nothing from the wire can break a line of
// SDP, a log or a signalling message we write it into. Errors: "malformed candidate" and, for mDNS
// names that the caller should skip, MdnsCandidateError().
Result<Candidate> ParseCandidate(std::string_view text);

// Recognises the error ParseCandidate returns for a ".local" (mDNS) address.
const Error& MdnsCandidateError();

// "candidate:..." in the standard syntax.
std::string FormatCandidate(const Candidate& c);

// RFC 8445 section 5.1.2.1: (2^24)*type + (2^8)*local + (256 - component).
uint32_t ComputePriority(uint32_t type_preference, uint32_t local_preference, uint16_t component);

// Type preferences: UDP host 126, peer-reflexive 110, server-reflexive 100, relay 0; TCP
// candidates rank below their UDP counterparts (RFC 6544 section 4.2).
uint32_t TypePreference(CandidateType type, Protocol protocol);

}  // namespace tavrin::rtc::ice
