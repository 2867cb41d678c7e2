// The check list of the ICE agent (internal): remote candidates, candidate pairs with their
// states, and the connectivity-check transactions. AgentCore forms, schedules and answers the
// checks, nominates and watches the selected pair in check_list.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/ice/candidate.h"
#include "rtc/ice/gathering.h"
#include "rtc/ice/ice_agent.h"
#include "rtc/ice/links.h"

namespace tavrin::rtc::ice {

inline constexpr std::chrono::milliseconds kCheckRto{500};  // first retransmission of a check

struct RemoteCandidate {
  Candidate c;
  Endpoint endpoint;
};

enum class PairState { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };

struct Pair {
  std::shared_ptr<LocalCandidate> local;
  std::shared_ptr<RemoteCandidate> remote;
  std::shared_ptr<Link> link;  // what carries the pair's packets
  // The local side of the valid pair when the peer saw our checks come from another address
  // than `local` (a peer-reflexive candidate, RFC 8445 section 7.2.5.3.2); null otherwise.
  std::shared_ptr<LocalCandidate> valid_local;
  std::string foundation;  // local and remote foundations: pairs that likely share a fate
  uint64_t priority = 0;
  PairState state = PairState::kFrozen;
  bool nominated = false;
  bool nominate_on_success = false;
  bool connecting = false;
  bool pending_use_candidate = false;
  // The peer sent an authenticated check on this pair: it knows our password and may start
  // sending data on it before our own check of the pair succeeds.
  bool peer_checked = false;
  int generation = 0;
};

struct CheckTransaction {
  std::shared_ptr<Pair> pair;
  bool use_candidate = false;
  bool keepalive = false;
  bool sent_controlling = false;
  // Replaced by a triggered check: no more retransmissions, and no failure when it times out,
  // but a late answer still counts.
  bool cancelled = false;
  std::string pwd;  // remote password the request was signed with
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point next{};
  std::chrono::milliseconds rto{kCheckRto};
  int attempts = 1;
};

// The priority of a pair (RFC 8445 section 6.1.2.3) from the priorities of its local and remote
// candidates and the agent's role.
uint64_t PairPriority(uint64_t local_priority, uint64_t remote_priority, bool controlling);

// Whether checks go from `local` to `remote` at all: the same component and address family,
// loopback only with loopback (and only when configured), relayed candidates only under the
// relay policy, and the candidate types and ICE-TCP roles that make a pair.
bool CanPair(const LocalCandidate& local, const RemoteCandidate& remote, const AgentConfig& config);

}  // namespace tavrin::rtc::ice
