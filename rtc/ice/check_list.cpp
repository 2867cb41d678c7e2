// The check list: remote candidates (signalled, resolved from host names, or peer-reflexive),
// pairs and their states (frozen per foundation, waiting, in progress, succeeded, failed), the
// checks we send with their retransmissions, the checks we answer with role-conflict resolution,
// triggered checks, nomination in either role, the selected pair, keep-alives, and the timers that
// move the connection to disconnected and failed.
#include "rtc/ice/check_list.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "rtc/ice/agent_core.h"

namespace tavrin::rtc::ice {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using stun::Class;
using stun::StunBuilder;
using stun::StunMessage;

namespace {

constexpr auto kMaxCheckRto = 1600ms;
constexpr int kMaxCheckAttempts = 7;
constexpr auto kTcpCheckTimeout = 8s;
constexpr int kNominationWaitTicks = 10;  // how long the controlling side waits for better pairs
// How long the controlled side keeps its ordinary checks back while the peer has not checked
// it yet. Our candidates go to the peer through signalling, which a direct check easily
// overtakes; a check from an address the peer has not been told of makes a peer-reflexive
// candidate there, and a controlling peer may wait a second or more before nominating a pair
// with one. Held back this long, the checks usually find our candidates known at the peer, and
// the peer's own first check ends the wait at once.
constexpr auto kControlledHold = 100ms;
constexpr size_t kMaxPairs = 256;
constexpr size_t kMaxRemoteCandidates = 128;
constexpr int kMaxResolving = 16;  // host-name candidates being resolved at once

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

uint64_t PairPriority(uint64_t local_priority, uint64_t remote_priority, bool controlling) {
  const uint64_t lp = local_priority, rp = remote_priority;
  const uint64_t g = controlling ? lp : rp, d = controlling ? rp : lp;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

bool CanPair(const LocalCandidate& l, const RemoteCandidate& r, const AgentConfig& config) {
  if (l.c.component != r.c.component) return false;
  if (l.base.address().is_v4() != r.endpoint.address().is_v4()) return false;
  if (r.endpoint.address().is_loopback() && !config.include_loopback) return false;
  // Loopback reaches only loopback.
  if (l.base.address().is_loopback() != r.endpoint.address().is_loopback()) return false;
  if (r.endpoint.port() == 0 || r.endpoint.address().is_unspecified()) return false;
  if (config.transport_policy == TransportPolicy::kRelay && l.c.type != CandidateType::kRelay)
    return false;
  switch (l.c.type) {
    case CandidateType::kServerReflexive:
    case CandidateType::kPeerReflexive:
      return false;  // checks go out from the base, which is paired already
    case CandidateType::kRelay:
      return r.c.protocol == Protocol::kUdp;
    case CandidateType::kHost:
      if (l.c.protocol == Protocol::kUdp) return r.c.protocol == Protocol::kUdp;
      return l.c.tcp_type == TcpType::kActive && r.c.protocol == Protocol::kTcp &&
             r.c.tcp_type == TcpType::kPassive;
  }
  return false;
}

// ---- remote candidates, roles, restarts -----------------------------------------------------

void AgentCore::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (!remote_ufrag_.empty() && (remote_ufrag_ != ufrag || remote_pwd_ != pwd)) {
    // New credentials without a local restart: the peer restarted.
    log_->Debug("remote ICE credentials changed");
    ResetChecks();
    remotes_.clear();
  }
  remote_ufrag_ = ufrag;
  remote_pwd_ = pwd;
  // Candidates trickled before the credentials for another generation are dropped now.
  std::erase_if(remotes_, [&](const std::shared_ptr<RemoteCandidate>& r) {
    return !r->c.ufrag.empty() && r->c.ufrag != ufrag;
  });
  std::erase_if(pairs_, [&](const std::shared_ptr<Pair>& p) {
    return !p->remote->c.ufrag.empty() && p->remote->c.ufrag != ufrag;
  });
  if (!pairs_.empty()) KickChecks();
}

Error AgentCore::AddRemote(const Candidate& c) {
  if (c.component != 1) return Error();  // RTP and RTCP share one component
  if (!c.ufrag.empty() && !remote_ufrag_.empty() && c.ufrag != remote_ufrag_) {
    log_->Debugf("remote candidate of an earlier generation ignored: %s",
                 FormatCandidate(c).c_str());
    return Error();
  }
  error_code ec;
  const auto addr = asio::ip::make_address(c.address, ec);
  if (ec) return Error("unresolvable candidate address");
  if (c.protocol == Protocol::kTcp && c.tcp_type == TcpType::kActive) {
    // The peer connects to us; nothing to pair before its connection arrives.
    return Error();
  }
  const Endpoint ep(addr, c.port);
  for (const auto& r : remotes_) {
    if (r->endpoint != ep || r->c.protocol != c.protocol) continue;
    if (r->c.type == CandidateType::kPeerReflexive && c.type != CandidateType::kPeerReflexive) {
      // Its checks came before its candidate: the signalled form replaces the learned one.
      log_->Debugf("peer-reflexive remote candidate signalled as %s", FormatCandidate(c).c_str());
      r->c = c;
      for (auto& p : pairs_) {
        if (p->remote != r) continue;
        p->foundation = p->local->c.foundation + ":" + r->c.foundation;
        p->priority = PairPriority(*p->local, *r);
      }
    }
    return Error();
  }
  if (remotes_.size() >= kMaxRemoteCandidates) return Error("too many remote candidates");
  auto remote = std::make_shared<RemoteCandidate>(RemoteCandidate{c, ep});
  remotes_.push_back(remote);
  log_->Debugf("remote candidate %s", FormatCandidate(c).c_str());
  for (const auto& l : locals_) MaybePair(l, remote);
  return Error();
}

// A remote candidate whose address is a host name: resolved here, then added once per address
// family with the address in place of the name. Failures are logged and the candidate is
// dropped; a candidate resolved after an ICE restart belongs to the old session and is dropped.
void AgentCore::ResolveRemote(const Candidate& c) {
  if (resolving_ >= kMaxResolving || remotes_.size() >= kMaxRemoteCandidates) {
    log_->Warnf("remote candidate %s dropped: too many names to resolve", c.address.c_str());
    return;
  }
  ++resolving_;
  auto resolver = std::make_shared<asio::ip::udp::resolver>(io_);
  resolver->async_resolve(
      c.address, std::to_string(c.port), asio::ip::udp::resolver::numeric_service,
      [weak = weak_from_this(), resolver, c, generation = generation_](
          const error_code& ec, asio::ip::udp::resolver::results_type results) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        --self->resolving_;
        if (ec) {
          self->log_->Warnf("could not resolve remote candidate address %s: %s", c.address.c_str(),
                            ec.message().c_str());
          return;
        }
        if (self->generation_ != generation) return;
        bool v4 = false, v6 = false;
        for (const auto& r : results) {
          asio::ip::address address = r.endpoint().address();
          if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
          }
          bool& seen = address.is_v4() ? v4 : v6;
          if (seen) continue;
          seen = true;
          Candidate resolved = c;
          resolved.address = address.to_string();
          (void)self->AddRemote(resolved);
        }
      });
}

void AgentCore::SetRoleNow(Role r) {
  {
    MutexLock lock(mu_);
    if (role_ == r) return;
    role_ = r;
  }
  for (auto& p : pairs_) p->priority = PairPriority(*p->local, *p->remote);
}

// Forgets the check list of the current generation; the selected pair stays.
void AgentCore::ResetChecks() {
  ++generation_;
  pairs_.clear();
  prflx_locals_.clear();
  triggered_.clear();
  std::erase_if(checks_, [&](const auto& kv) { return !kv.second.keepalive; });
  nominating_.reset();
  first_valid_tick_ = -1;
  checking_since_ = config_.clock->Now();
  hold_since_.reset();
  Hurry();
  // A restart is the way out of failed: checks run again.
  if (state() == ConnectionState::kFailed) SetState(ConnectionState::kChecking);
}

// ---- pairs ----------------------------------------------------------------------------------

uint64_t AgentCore::PairPriority(const LocalCandidate& l, const RemoteCandidate& r) const {
  return ice::PairPriority(l.c.priority, r.c.priority, CurrentRole() == Role::kControlling);
}

std::shared_ptr<Pair> AgentCore::MaybePair(const std::shared_ptr<LocalCandidate>& l,
                                           const std::shared_ptr<RemoteCandidate>& r) {
  if (!CanPair(*l, *r, config_)) return nullptr;
  for (const auto& p : pairs_) {
    if (p->local == l && p->remote->endpoint == r->endpoint &&
        p->remote->c.protocol == r->c.protocol) {
      return p;
    }
  }
  if (pairs_.size() >= kMaxPairs) return nullptr;
  auto p = std::make_shared<Pair>();
  p->local = l;
  p->remote = r;
  p->link = l->link;
  p->foundation = l->c.foundation + ":" + r->c.foundation;
  p->priority = PairPriority(*l, *r);
  p->generation = generation_;
  SetInitialState(p);
  pairs_.push_back(p);
  KickChecks();
  return p;
}

// RFC 8445 section 6.1.2.6, one pair at a time as candidates trickle in: of the pairs that
// share a foundation only the best one waits and the others stay frozen until a check of
// that foundation succeeds; a foundation that has already succeeded needs no such caution.
void AgentCore::SetInitialState(const std::shared_ptr<Pair>& p) {
  std::shared_ptr<Pair> waiting;
  bool in_progress = false;
  for (const auto& q : pairs_) {
    if (q == p || q->foundation != p->foundation) continue;
    if (q->state == PairState::kSucceeded) {
      p->state = PairState::kWaiting;
      return;
    }
    in_progress = in_progress || q->state == PairState::kInProgress;
    if (q->state == PairState::kWaiting) waiting = q;
  }
  p->state = PairState::kFrozen;
  if (in_progress) return;
  if (!waiting) {
    p->state = PairState::kWaiting;
  } else if (p->priority > waiting->priority &&
             std::find(triggered_.begin(), triggered_.end(), waiting) == triggered_.end()) {
    waiting->state = PairState::kFrozen;
    p->state = PairState::kWaiting;
  }
}

bool AgentCore::FoundationBusy(const std::string& foundation) const {
  for (const auto& q : pairs_) {
    if (q->foundation == foundation &&
        (q->state == PairState::kWaiting || q->state == PairState::kInProgress)) {
      return true;
    }
  }
  return false;
}

// RFC 8445 section 7.2.5.3.3: a success unfreezes the pairs of the same foundation.
void AgentCore::Unfreeze(const std::string& foundation) {
  for (const auto& q : pairs_) {
    if (q->state == PairState::kFrozen && q->foundation == foundation)
      q->state = PairState::kWaiting;
  }
}

// ---- checks from the peer -------------------------------------------------------------------

void AgentCore::SendError(Link* link, const Endpoint& to, const StunMessage& req, int code,
                          std::string_view reason) {
  StunBuilder b(stun::method::kBinding, Class::kError, req.transaction_id());
  b.AddErrorCode(code, reason);
  b.AddIntegrity(Bytes(local_pwd_snapshot_));
  b.AddFingerprint();
  SendRaw(link, b.bytes(), to);
}

void AgentCore::OnRequest(Link* link, const Endpoint& from, const StunMessage& msg) {
  if (!msg.VerifyFingerprint()) return;
  auto username = msg.GetString(stun::attr::kUsername);
  {
    MutexLock lock(mu_);
    local_pwd_snapshot_ = local_pwd_;
    local_ufrag_snapshot_ = local_ufrag_;
  }
  const std::string prefix = local_ufrag_snapshot_ + ":";
  if (!username || username->size() <= prefix.size() ||
      username->compare(0, prefix.size(), prefix) != 0) {
    return;
  }
  if (!msg.VerifyIntegrity(Bytes(local_pwd_snapshot_))) return;
  if (!remote_ufrag_.empty() && username->substr(prefix.size()) != remote_ufrag_) return;
  auto local_it = link_local_.find(link);
  if (local_it == link_local_.end()) return;
  auto local = local_it->second;
  if (config_.transport_policy == TransportPolicy::kRelay && local->c.type != CandidateType::kRelay)
    return;

  // Role conflicts (RFC 8445 section 7.3.1.1).
  const Role role = CurrentRole();
  if (auto theirs = msg.GetU64(stun::attr::kIceControlling); theirs && role == Role::kControlling) {
    if (tie_breaker_ >= *theirs) {
      SendError(link, from, msg, stun::code::kRoleConflict, "Role Conflict");
      return;
    }
    log_->Debug("role conflict: switching to controlled");
    SetRoleNow(Role::kControlled);
  } else if (auto theirs2 = msg.GetU64(stun::attr::kIceControlled);
             theirs2 && role == Role::kControlled) {
    if (tie_breaker_ >= *theirs2) {
      log_->Debug("role conflict: switching to controlling");
      SetRoleNow(Role::kControlling);
    } else {
      SendError(link, from, msg, stun::code::kRoleConflict, "Role Conflict");
      return;
    }
  }

  StunBuilder b(stun::method::kBinding, Class::kSuccess, msg.transaction_id());
  b.AddXorAddress(stun::attr::kXorMappedAddress, from);
  b.AddIntegrity(Bytes(local_pwd_snapshot_));
  b.AddFingerprint();
  SendRaw(link, b.bytes(), from);
  if (link == sel_link_ && from == sel_remote_) ++rx_count_;

  // The remote candidate, peer-reflexive when unknown.
  const Protocol proto = dynamic_cast<StreamLink*>(link) ? Protocol::kTcp : Protocol::kUdp;
  std::shared_ptr<RemoteCandidate> remote;
  for (const auto& r : remotes_) {
    if (r->endpoint == from && r->c.protocol == proto) remote = r;
  }
  for (const auto& p : pairs_) {
    if (!remote && p->link.get() == link && p->remote->endpoint == from) remote = p->remote;
  }
  if (!remote) {
    if (remotes_.size() >= kMaxRemoteCandidates) return;
    Candidate c;
    c.foundation = RandomIceString(8);
    for (char& ch : c.foundation) {
      if (ch == '+' || ch == '/') ch = 'x';
    }
    c.protocol = proto;
    c.priority = msg.GetU32(stun::attr::kPriority).value_or(0);
    c.address = from.address().to_string();
    c.port = from.port();
    c.type = CandidateType::kPeerReflexive;
    c.tcp_type = proto == Protocol::kTcp ? TcpType::kActive : TcpType::kNone;
    remote = std::make_shared<RemoteCandidate>(RemoteCandidate{c, from});
    remotes_.push_back(remote);
    log_->Debugf("peer-reflexive remote candidate %s", FormatCandidate(c).c_str());
  }
  std::shared_ptr<Pair> pair;
  for (const auto& p : pairs_) {
    if (p->link.get() == link && p->remote == remote) pair = p;
  }
  if (!pair) {
    if (pairs_.size() >= kMaxPairs) return;
    pair = std::make_shared<Pair>();
    pair->local = local;
    pair->remote = remote;
    pair->link = local->link ? local->link : LinkPtr(link);
    pair->foundation = local->c.foundation + ":" + remote->c.foundation;
    pair->priority = PairPriority(*local, *remote);
    pair->generation = generation_;
    pairs_.push_back(pair);
  }
  if (state() == ConnectionState::kNew) StartChecking();

  pair->peer_checked = true;
  if (msg.Has(stun::attr::kUseCandidate) && CurrentRole() == Role::kControlled) {
    if (pair->state == PairState::kSucceeded) {
      Nominated(pair);
    } else {
      pair->nominate_on_success = true;
    }
  }
  Trigger(pair);
}

// A request arrived on `pair` (RFC 8445 section 7.3.1.4): check it back soon, ahead of the
// ordinary checks. A check of it in progress is replaced by a fresh one, since the request
// shows that the path works now; a nomination in flight is left to finish.
void AgentCore::Trigger(const std::shared_ptr<Pair>& pair) {
  if (pair->state == PairState::kSucceeded) return;
  if (pair->state == PairState::kInProgress) {
    if (!pair->link || pair->local->c.protocol == Protocol::kTcp) return;
    for (const auto& [tid, t] : checks_) {
      if (t.pair == pair && !t.cancelled && t.use_candidate) return;
    }
    const auto until = config_.clock->Now() + kMaxCheckRto;
    for (auto& [tid, t] : checks_) {
      if (t.pair != pair || t.keepalive || t.cancelled) continue;
      t.cancelled = true;
      t.next = std::max(t.next, until);
    }
  }
  pair->state = PairState::kWaiting;
  if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end())
    triggered_.push_back(pair);
  KickChecks();
}

// ---- answers to our checks, nomination ------------------------------------------------------

void AgentCore::OnResponse(Link* link, const Endpoint& from, const StunMessage& msg) {
  auto it = checks_.find(msg.transaction_id());
  if (it == checks_.end()) return;
  CheckTransaction& t = it->second;
  if (!msg.VerifyFingerprint() || !msg.VerifyIntegrity(Bytes(t.pwd))) return;
  CheckTransaction txn = std::move(t);
  checks_.erase(it);
  auto pair = txn.pair;
  if (txn.keepalive) {
    if (link == sel_link_ && from == sel_remote_) ++rx_count_;
    return;
  }
  if (pair->generation != generation_ && pair != selected_) return;
  if (msg.cls() == Class::kError) {
    const int code = msg.GetErrorCode().value_or(0);
    if (code == stun::code::kRoleConflict) {
      SetRoleNow(txn.sent_controlling ? Role::kControlled : Role::kControlling);
      log_->Debugf("role conflict answer: now %s",
                   CurrentRole() == Role::kControlling ? "controlling" : "controlled");
      pair->state = PairState::kWaiting;
      triggered_.push_back(pair);
    } else {
      pair->state = PairState::kFailed;
    }
    if (nominating_ == pair) nominating_.reset();
    return;
  }
  if (pair->link.get() != link || pair->remote->endpoint != from) {
    pair->state = PairState::kFailed;  // not symmetric
    if (nominating_ == pair) nominating_.reset();
    return;
  }
  pair->state = PairState::kSucceeded;
  if (auto mapped = msg.GetXorAddress(stun::attr::kXorMappedAddress))
    pair->valid_local = LocalForMapped(*pair, *mapped);
  Unfreeze(pair->foundation);
  if (pair == selected_) ++rx_count_;
  if (first_valid_tick_ < 0) first_valid_tick_ = tick_;
  const Role role = CurrentRole();
  if ((txn.use_candidate && role == Role::kControlling) ||
      (role == Role::kControlled && pair->nominate_on_success)) {
    Nominated(pair);
  } else {
    // No need to wait for the next tick: nominate now when this pair is the one to take.
    MaybeNominate();
  }
}

// The local candidate that the peer saw a successful check come from (RFC 8445 section
// 7.2.5.3.1): null when it is the pair's own, else a known candidate with that address, else
// a new peer-reflexive one. Peer-reflexive candidates share the base (and socket) of the
// pair's local candidate; they are neither trickled nor paired.
std::shared_ptr<LocalCandidate> AgentCore::LocalForMapped(const Pair& pair,
                                                          const Endpoint& mapped) {
  const LocalCandidate& local = *pair.local;
  if (local.c.protocol != Protocol::kUdp || mapped == local.base) return nullptr;
  if (mapped.port() == 0 || mapped.address().is_unspecified() ||
      mapped.address().is_v4() != local.base.address().is_v4()) {
    return nullptr;
  }
  const std::string address = mapped.address().to_string();
  for (const auto* list : {&locals_, &prflx_locals_}) {
    for (const auto& l : *list) {
      if (l->c.protocol == Protocol::kUdp && l->c.address == address &&
          l->c.port == mapped.port() && l->base == local.base) {
        return l;
      }
    }
  }
  Candidate c;
  c.foundation = Foundation("prflx", local.base.address(), "");
  c.protocol = Protocol::kUdp;
  c.address = address;
  c.port = mapped.port();
  c.type = CandidateType::kPeerReflexive;
  c.related_address = local.base.address().to_string();
  c.related_port = local.base.port();
  // The priority our checks announced for it.
  c.priority = ComputePriority(TypePreference(c.type, c.protocol), local.local_preference, 1);
  auto l = std::make_shared<LocalCandidate>(
      LocalCandidate{std::move(c), local.base, local.link, local.local_preference});
  log_->Debugf("peer-reflexive local candidate %s", FormatCandidate(l->c).c_str());
  prflx_locals_.push_back(l);
  return l;
}

void AgentCore::Nominated(const std::shared_ptr<Pair>& pair) {
  pair->nominated = true;
  if (nominating_ == pair) nominating_.reset();
  const bool better = !selected_ || selected_->generation != generation_ ||
                      (pair->generation == generation_ && pair->priority > selected_->priority);
  if (pair == selected_ || !better) return;
  selected_ = pair;
  sel_link_ = pair->link.get();
  sel_remote_ = pair->remote->endpoint;
  rx_seen_ = rx_count_;
  last_rx_ = config_.clock->Now();
  next_keepalive_ = last_rx_ + config_.keepalive_interval;
  if (pair->generation == generation_) {
    // The check list is complete (RFC 8445 section 8.1.2): what waits or is frozen is
    // dropped, and checks of worse pairs are no longer retransmitted. A request from the peer
    // on a dropped pair still triggers a check of it.
    for (auto& p : pairs_) {
      if (p->state == PairState::kWaiting || p->state == PairState::kFrozen)
        p->state = PairState::kFailed;
    }
    triggered_.clear();
    for (auto& [tid, t] : checks_) {
      if (!t.keepalive && t.pair != pair && t.pair->priority < pair->priority) t.cancelled = true;
    }
  }
  CandidatePair pub{pair->valid_local ? pair->valid_local->c : pair->local->c, pair->remote->c};
  {
    MutexLock lock(send_mu_);
    path_link_ = pair->link;
    path_to_ = pair->remote->endpoint;
  }
  {
    MutexLock lock(mu_);
    selected_public_ = pub;
  }
  log_->Infof("selected pair %s <-> %s", FormatCandidate(pub.local).c_str(),
              FormatCandidate(pub.remote).c_str());
  Emit([pub](AgentCore& self) {
    Agent::SelectedPairHandler h;
    {
      MutexLock lock(self.mu_);
      h = self.on_selected_;
    }
    if (h) h(pub);
  });
  SetState(ConnectionState::kConnected);
}

void AgentCore::StartChecking() {
  checking_since_ = config_.clock->Now();
  SetState(ConnectionState::kChecking);
}

// ---- our checks, their pacing, keep-alives and the failure timers ---------------------------

void AgentCore::SendCheck(const std::shared_ptr<Pair>& pair, bool use_candidate, bool keepalive) {
  if (remote_ufrag_.empty()) return;
  const Role role = CurrentRole();
  const auto tid = stun::NewTransactionId();
  StunBuilder b(stun::method::kBinding, Class::kRequest, tid);
  std::string local_ufrag;
  {
    MutexLock lock(mu_);
    local_ufrag = local_ufrag_;
  }
  b.AddString(stun::attr::kUsername, remote_ufrag_ + ":" + local_ufrag);
  b.AddU32(stun::attr::kPriority,
           ComputePriority(TypePreference(CandidateType::kPeerReflexive, pair->local->c.protocol),
                           pair->local->local_preference, 1));
  if (role == Role::kControlling) {
    b.AddU64(stun::attr::kIceControlling, tie_breaker_);
    if (use_candidate) b.AddEmpty(stun::attr::kUseCandidate);
  } else {
    b.AddU64(stun::attr::kIceControlled, tie_breaker_);
  }
  b.AddIntegrity(Bytes(remote_pwd_));
  b.AddFingerprint();
  CheckTransaction t;
  t.pair = pair;
  t.use_candidate = use_candidate;
  t.keepalive = keepalive;
  t.sent_controlling = role == Role::kControlling;
  t.pwd = remote_pwd_;
  t.bytes = b.Take();
  const auto now = config_.clock->Now();
  const bool stream = pair->local->c.protocol == Protocol::kTcp;
  t.next = now + (stream ? std::chrono::duration_cast<std::chrono::milliseconds>(kTcpCheckTimeout)
                         : kCheckRto);
  t.attempts = stream || keepalive ? kMaxCheckAttempts : 1;
  if (!keepalive) {
    pair->state = PairState::kInProgress;
    Hurry();
  }
  if (!pair->link && pair->local->c.tcp_type == TcpType::kActive) {
    if (!pair->connecting) Connect(pair);
    pair->pending_use_candidate = use_candidate;
    checks_[tid] = std::move(t);  // sent once connected
    return;
  }
  if (pair->link) SendRaw(pair->link.get(), t.bytes, pair->remote->endpoint);
  checks_[tid] = std::move(t);
}

void AgentCore::Connect(const std::shared_ptr<Pair>& pair) {
  pair->connecting = true;
  std::weak_ptr<Pair> weak_pair = pair;
  auto conn = StreamLink::Connect(
      io_, pair->local->base, pair->remote->endpoint, false, "", "", Framing::kRfc4571,
      PacketHandler(), ClosedHandler(),
      [weak = weak_from_this(), weak_pair](StreamLink* link, Error err) {
        auto self = weak.lock();
        auto pair = weak_pair.lock();
        if (!self || self->closed_ || !pair) return;
        pair->connecting = false;
        if (err) {
          self->log_->Debugf("ICE-TCP connect failed: %s", err.message().c_str());
          pair->state = PairState::kFailed;
          std::erase_if(self->checks_, [&](const auto& kv) { return kv.second.pair == pair; });
          return;
        }
        pair->link = self->LinkPtr(link);
        self->link_local_[link] = pair->local;
        for (auto& [tid, t] : self->checks_) {
          if (t.pair == pair) self->SendRaw(link, t.bytes, pair->remote->endpoint);
        }
      });
  conns_.push_back(conn);
}

void AgentCore::RunChecks(TimePoint now) {
  // One new check per tick: triggered ones first, then the best waiting pair, and when none
  // waits, the best frozen pair of a foundation that nothing is checking (RFC 8445 section
  // 6.1.4.2).
  std::shared_ptr<Pair> next;
  while (!triggered_.empty() && !next) {
    auto p = triggered_.front();
    triggered_.pop_front();
    if (p->generation == generation_ && p->state == PairState::kWaiting) next = p;
  }
  const bool triggered = next != nullptr;
  if (!next) {
    for (const auto& p : pairs_) {
      if (p->state == PairState::kWaiting && (!next || p->priority > next->priority)) next = p;
    }
  }
  if (!next) {
    for (const auto& p : pairs_) {
      if (p->state == PairState::kFrozen && (!next || p->priority > next->priority) &&
          !FoundationBusy(p->foundation)) {
        next = p;
      }
    }
  }
  if (next && state() == ConnectionState::kNew) StartChecking();
  if (next && !triggered && HoldOrdinaryChecks(now)) next.reset();
  if (next) {
    SendCheck(next, false, false);
    last_check_tick_ = tick_;
  }
  MaybeNominate();
  // Consent and keep-alive on the selected pair.
  if (selected_ && now >= next_keepalive_) {
    next_keepalive_ = now + config_.keepalive_interval;
    SendCheck(selected_, false, true);
  }
}

// Whether ordinary checks wait for the peer's first check of this generation (see
// kControlledHold); the pairs of a generation are made afresh, so a checked one is of this one.
bool AgentCore::HoldOrdinaryChecks(TimePoint now) {
  if (CurrentRole() != Role::kControlled) return false;
  if (std::any_of(pairs_.begin(), pairs_.end(), [](const auto& p) { return p->peer_checked; })) {
    return false;
  }
  if (!hold_since_) hold_since_ = now;
  return now - *hold_since_ < kControlledHold;
}

// Regular nomination by the controlling side: the best succeeded pair, once no better pair
// may still succeed or after kNominationWaitTicks of waiting for one.
void AgentCore::MaybeNominate() {
  const bool have_current = selected_ && selected_->generation == generation_;
  if (CurrentRole() != Role::kControlling || nominating_ || have_current) return;
  std::shared_ptr<Pair> best;
  for (const auto& p : pairs_) {
    if (p->state == PairState::kSucceeded && (!best || p->priority > best->priority)) best = p;
  }
  if (!best) return;
  for (const auto& p : pairs_) {
    if ((p->state == PairState::kFrozen || p->state == PairState::kWaiting ||
         p->state == PairState::kInProgress) &&
        p->priority > best->priority && tick_ - first_valid_tick_ < kNominationWaitTicks) {
      return;
    }
  }
  nominating_ = best;
  log_->Debugf("nominating %s", FormatCandidate(best->remote->c).c_str());
  SendCheck(best, true, false);
}

// A new pair or a triggered check goes out right away instead of on the next tick. Pacing
// still holds between ticks: a tick in which a check went out sends no further new one here.
void AgentCore::KickChecks() {
  Hurry();
  if (kick_posted_) return;
  kick_posted_ = true;
  asio::post(io_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->kick_posted_ = false;
    if (self->last_check_tick_ == self->tick_ || self->remote_ufrag_.empty() ||
        self->state() == ConnectionState::kFailed) {
      return;
    }
    self->Guarded([&] { self->RunChecks(self->config_.clock->Now()); });
  });
}

void AgentCore::Watch(TimePoint now) {
  const ConnectionState st = state();
  if (rx_count_ != rx_seen_) {
    rx_seen_ = rx_count_;
    last_rx_ = now;
    if (st == ConnectionState::kDisconnected) SetState(ConnectionState::kConnected);
    return;
  }
  if (selected_) {
    if (st == ConnectionState::kConnected && now - last_rx_ >= config_.disconnected_timeout) {
      log_->Warn("no packets from the selected pair: disconnected");
      SetState(ConnectionState::kDisconnected);
    } else if (st == ConnectionState::kDisconnected &&
               now - last_rx_ >= config_.disconnected_timeout + config_.failed_timeout) {
      log_->Warn("no packets from the selected pair: failed");
      SetState(ConnectionState::kFailed);
    }
    return;
  }
  if (st == ConnectionState::kChecking && gathering() == GatheringState::kComplete &&
      now - checking_since_ >= config_.disconnected_timeout + config_.failed_timeout) {
    bool active = false;
    for (const auto& p : pairs_) {
      active = active || p->state == PairState::kFrozen || p->state == PairState::kWaiting ||
               p->state == PairState::kInProgress;
    }
    if (!active) {
      log_->Warn("all candidate pairs failed");
      SetState(ConnectionState::kFailed);
    }
  }
}

// Retransmissions and time-outs of the checks in flight.
void AgentCore::TickChecks(TimePoint now) {
  for (auto it = checks_.begin(); it != checks_.end();) {
    CheckTransaction& t = it->second;
    if (now < t.next) {
      ++it;
      continue;
    }
    if (t.attempts < kMaxCheckAttempts && !t.cancelled) {
      t.attempts++;
      t.rto =
          std::min(std::chrono::milliseconds(t.rto * 2), std::chrono::milliseconds(kMaxCheckRto));
      t.next = now + t.rto;
      if (t.pair->link) SendRaw(t.pair->link.get(), t.bytes, t.pair->remote->endpoint);
      ++it;
      continue;
    }
    if (!t.keepalive && !t.cancelled && t.pair->state == PairState::kInProgress)
      t.pair->state = PairState::kFailed;
    if (nominating_ == t.pair) nominating_.reset();
    it = checks_.erase(it);
  }
}

}  // namespace tavrin::rtc::ice
