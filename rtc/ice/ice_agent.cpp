#include "rtc/ice/ice_agent.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/guarded.h"
#include "rtc/ice/ice_url.h"
#include "rtc/ice/links.h"
#include "rtc/ice/stun.h"
#include "rtc/ice/turn_client.h"

namespace tavrin::rtc::ice {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using stun::Class;
using stun::StunBuilder;
using stun::StunMessage;
using TimePoint = std::chrono::steady_clock::time_point;

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("ice agent closed");
  return e;
}
const Error& ErrNoSelectedPair() {
  static const Error e = Error::Sentinel("no selected candidate pair");
  return e;
}

const char* ToString(GatheringState s) {
  switch (s) {
    case GatheringState::kNew:
      return "new";
    case GatheringState::kGathering:
      return "gathering";
    case GatheringState::kComplete:
      return "complete";
  }
  return "new";
}

const char* ToString(ConnectionState s) {
  switch (s) {
    case ConnectionState::kNew:
      return "new";
    case ConnectionState::kChecking:
      return "checking";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kCompleted:
      return "completed";
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kFailed:
      return "failed";
    case ConnectionState::kClosed:
      return "closed";
  }
  return "new";
}

namespace {

constexpr auto kTa = 50ms;  // pacing of connectivity checks
// The tick of a settled agent: connected, nothing checked, gathered or requested but the
// keep-alives, so only keep-alives and the watch on incoming packets are due.
constexpr auto kSettledTick = 500ms;
constexpr auto kCheckRto = 500ms;  // first retransmission of a check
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
constexpr auto kSrflxRto = 500ms;
constexpr int kSrflxAttempts = 3;
constexpr auto kStreamSrflxTimeout = 5s;  // connect, handshake and answer of a stuns: query
constexpr size_t kMaxPairs = 256;
constexpr size_t kMaxRemoteCandidates = 128;
constexpr int kMaxResolving = 16;  // host-name candidates being resolved at once

const Error& ErrSendFailed() {
  static const Error e = Error::Sentinel("ice: packet could not be sent");
  return e;
}

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

std::string RandomIceString(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes(n);
  RAND_bytes(bytes.data(), static_cast<int>(n));
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[bytes[i] & 63];
  return s;
}

uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Foundation(std::string_view kind, const asio::ip::address& base,
                       std::string_view extra) {
  const std::string key = std::string(kind) + "|" + base.to_string() + "|" + std::string(extra);
  return std::to_string(static_cast<uint32_t>(std::hash<std::string>{}(key)));
}

bool IsMdnsName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() < 6) return false;
  std::string tail(name.substr(name.size() - 6));
  for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return tail == ".local";
}

// A DNS name (RFC 1123 labels). A last label of digits only is refused: the resolver would read
// "1.2.3" as an IPv4 address in a legacy form.
bool IsHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = true;
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      last_all_digits = true;
      for (size_t j = i - label; j < i; ++j) {
        last_all_digits = last_all_digits && std::isdigit(static_cast<unsigned char>(name[j]));
      }
      label = 0;
      continue;
    }
    const char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    ++label;
  }
  return !last_all_digits;
}

struct HostAddress {
  std::string interface_name;
  asio::ip::address address;
};

std::vector<HostAddress> EnumerateAddresses(const AgentConfig& config) {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    asio::ip::address addr;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      addr = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      const asio::ip::address_v6 v6(b);
      if (v6.is_link_local() || v6.is_v4_mapped() || v6.is_multicast()) continue;
      addr = v6;
    } else {
      continue;
    }
    if (addr.is_unspecified() || addr.is_multicast()) continue;
    if (addr.is_v4() && (addr.to_v4().to_uint() >> 16) == 0xA9FE) continue;  // 169.254/16
    const bool loopback = addr.is_loopback() || (it->ifa_flags & IFF_LOOPBACK);
    if (loopback && !config.include_loopback) continue;
    if (config.interface_filter && !config.interface_filter(it->ifa_name, addr.to_string()))
      continue;
    bool dup = false;
    for (const auto& h : out) dup = dup || h.address == addr;
    if (!dup) out.push_back({it->ifa_name, addr});
  }
  freeifaddrs(list);
  // IPv6 first (RFC 8421), then in interface order.
  std::stable_sort(out.begin(), out.end(), [](const HostAddress& a, const HostAddress& b) {
    return a.address.is_v6() && !b.address.is_v6();
  });
  return out;
}

struct LocalCandidate {
  Candidate c;
  Endpoint base;
  std::shared_ptr<Link> link;  // host UDP socket, TURN client; null for ICE-TCP
  uint32_t local_preference = 0;
};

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
  TimePoint next{};
  std::chrono::milliseconds rto{kCheckRto};
  int attempts = 1;
};

struct SrflxQuery {
  std::shared_ptr<LocalCandidate> host;
  Endpoint server;
  std::shared_ptr<Link> stream;  // the TLS connection of a stuns: query; null over UDP
  std::vector<uint8_t> bytes;
  TimePoint next{};
  std::chrono::milliseconds rto{kSrflxRto};
  int attempts = 1;
};

}  // namespace

class AgentCore : public std::enable_shared_from_this<AgentCore> {
 public:
  AgentCore(AgentConfig config, Role role, std::vector<IceUrl> stun_urls,
            std::vector<std::pair<IceUrl, const IceServer*>> turn_urls)
      : config_(std::move(config)),
        stun_urls_(std::move(stun_urls)),
        work_(asio::make_work_guard(io_)),
        timer_(io_),
        role_(role),
        tie_breaker_(RandomU64()) {
    if (!config_.clock) config_.clock = std::make_shared<SteadyClock>();
    if (!config_.logger_factory) config_.logger_factory = LoggerFactory::FromEnvironment();
    log_ = config_.logger_factory->NewLogger("ice");
    turn_log_ = config_.logger_factory->NewLogger("turn");
    for (auto& [url, server] : turn_urls)
      turn_urls_.push_back({url, server->username, server->credential});
    NewLocalCredentials();
  }

  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
    thread_id_ = thread_.get_id();
    asio::post(io_, [self = shared_from_this()] { self->ScheduleTick(); });
  }

  // ---- public operations (any thread) --------------------------------------------------------

  template <typename F>
  void Post(F&& f) {
    asio::post(io_, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
      auto self = weak.lock();
      if (self && !self->closed_) f(*self);
    });
  }

  std::pair<std::string, Secret> LocalCredentials() const {
    std::lock_guard lock(mu_);
    return {local_ufrag_, Secret(local_pwd_)};
  }

  void SetHandlers(Agent::CandidateHandler* c, Agent::GatheringStateHandler* g,
                   Agent::ConnectionStateHandler* s, Agent::SelectedPairHandler* p) {
    std::lock_guard lock(mu_);
    if (c) on_candidate_ = std::move(*c);
    if (g) on_gathering_ = std::move(*g);
    if (s) on_state_ = std::move(*s);
    if (p) on_selected_ = std::move(*p);
  }

  ConnectionState state() const {
    // Closed as soon as Close() was called, also when called on the agent's own thread, where
    // the shutdown itself runs only after the current callback returns.
    if (closed_) return ConnectionState::kClosed;
    std::lock_guard lock(mu_);
    return state_;
  }
  GatheringState gathering() const {
    std::lock_guard lock(mu_);
    return gathering_;
  }
  Role role() const {
    std::lock_guard lock(mu_);
    return role_;
  }
  Result<CandidatePair> Selected() const {
    std::lock_guard lock(mu_);
    if (!selected_public_) return ErrNoSelectedPair();
    return *selected_public_;
  }
  bool closed() const { return closed_; }
  void RenewLocalCredentials() { NewLocalCredentials(); }

  Error Send(std::span<const uint8_t> packet) {
    if (config_.packet_filter && !config_.packet_filter(true, packet)) return Error();
    std::lock_guard lock(send_mu_);
    if (!path_link_) return closed_ ? ErrClosed() : ErrNoSelectedPair();
    if (!path_link_->SendTo(packet, path_to_)) return ErrSendFailed();
    return Error();
  }

  void SetReceiver(PacketTransport::Receiver receiver) {
    auto next =
        receiver ? std::make_shared<PacketTransport::Receiver>(std::move(receiver)) : nullptr;
    std::unique_lock lock(recv_mu_);
    receiver_ = std::move(next);
    if (std::this_thread::get_id() != thread_id_) {
      recv_cv_.wait(lock, [this] { return !delivering_; });
    }
  }

  void Close() {
    if (!closed_.exchange(true)) {
      {
        std::lock_guard lock(send_mu_);
        path_link_.reset();
      }
      asio::post(io_, [self = shared_from_this()] { self->Shutdown(); });
    }
    std::lock_guard lock(join_mu_);
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_id_) {
      thread_.detach();  // the thread keeps the core alive until its loop ends
    } else {
      thread_.join();
    }
  }

  // ---- io thread ----------------------------------------------------------------------------

  // The thread's loop. An exception that escapes a handler (ours, a socket's, or a callback of
  // the layers above) must not end the process: it is logged and fails the connection, and the
  // loop goes on (Asio lets run() be called again after a handler threw), so that Close() and
  // an ICE restart still work.
  void Run() {
    while (!RunGuarded([&] { io_.run(); }, [&](const char* what) { FailAfterException(what); })) {
    }
  }

  void FailAfterException(const std::string& what) {
    log_->Errorf("exception on the ICE agent's thread: %s", what.c_str());
    {
      // A receiver that threw left its delivery unfinished.
      std::lock_guard lock(recv_mu_);
      delivering_ = false;
    }
    recv_cv_.notify_all();
    if (closed_) return;
    {
      std::lock_guard lock(send_mu_);
      path_link_.reset();
    }
    selected_.reset();
    nominating_.reset();
    {
      std::lock_guard lock(mu_);
      selected_public_.reset();
    }
    SetState(ConnectionState::kFailed);
    // The tick may be what threw; without it no timer runs again.
    ArmTick(kTa);
  }

  void Gather() {
    if (gathering_ == GatheringState::kGathering) return;
    SetGathering(GatheringState::kGathering);
    if (!gathered_once_) {
      gathered_once_ = true;
      addresses_ = EnumerateAddresses(config_);
      CreateHostCandidates();
      for (size_t i = 0; i < turn_urls_.size(); ++i) StartTurn(i);
    } else {
      for (const auto& l : locals_) EmitCandidate(l->c);
      for (size_t i = 0; i < turn_urls_.size(); ++i) {
        if (!turns_[i] || turns_[i]->closed()) StartTurn(i);
      }
    }
    if (config_.transport_policy == TransportPolicy::kAll) {
      for (const auto& url : stun_urls_) StartSrflx(url);
    }
    MaybeGatheringComplete();
  }

  void SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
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

  Error AddRemote(const Candidate& c) {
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
  void ResolveRemote(const Candidate& c) {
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
            self->log_->Warnf("could not resolve remote candidate address %s: %s",
                              c.address.c_str(), ec.message().c_str());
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

  void SetRoleNow(Role r) {
    {
      std::lock_guard lock(mu_);
      if (role_ == r) return;
      role_ = r;
    }
    for (auto& p : pairs_) p->priority = PairPriority(*p->local, *p->remote);
  }

  // The new local credentials are made by the caller, so that they are visible at once.
  void Restart() {
    remote_ufrag_.clear();
    remote_pwd_.clear();
    ResetChecks();
    remotes_.clear();
    SetGathering(GatheringState::kNew);
    Gather();
  }

 private:
  struct TurnUrl {
    IceUrl url;
    std::string username;
    Secret credential;
  };

  void NewLocalCredentials() {
    std::lock_guard lock(mu_);
    local_ufrag_ = RandomIceString(16);
    local_pwd_ = RandomIceString(32);
  }

  Role CurrentRole() const {
    std::lock_guard lock(mu_);
    return role_;
  }

  // Forgets the check list of the current generation; the selected pair stays.
  void ResetChecks() {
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

  void ScheduleTick() { ArmTick(Settled() ? kSettledTick : kTa); }

  void ArmTick(std::chrono::milliseconds after) {
    if (closed_) return;
    slow_tick_ = after > kTa;
    // Re-arming cancels a pending wait, whose handler then returns without a tick.
    timer_.expires_after(after);
    timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || self->closed_) return;
      self->Tick();
      self->ScheduleTick();
    });
  }

  // Work that needs the check pacing has begun: back to the fast tick at once.
  void Hurry() {
    if (slow_tick_) ArmTick(kTa);
  }

  // Nothing but keep-alives in flight on a connected agent.
  bool Settled() const {
    if (!selected_ || nominating_ || !srflx_.empty() || !triggered_.empty()) return false;
    const ConnectionState st = state();
    if (st != ConnectionState::kConnected && st != ConnectionState::kCompleted) return false;
    for (const auto& [tid, t] : checks_) {
      if (!t.keepalive) return false;
    }
    for (const auto& p : pairs_) {
      if (p->state == PairState::kFrozen || p->state == PairState::kWaiting ||
          p->state == PairState::kInProgress) {
        return false;
      }
    }
    for (const auto& t : turns_) {
      if (t && t->busy()) return false;
    }
    return true;
  }

  template <typename F>
  void Emit(F&& f) {
    asio::post(io_, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
      auto self = weak.lock();
      if (self && !self->closed_) f(*self);
    });
  }

  void SetGathering(GatheringState s) {
    {
      std::lock_guard lock(mu_);
      if (gathering_ == s) return;
      gathering_ = s;
    }
    log_->Debugf("gathering state %s", ToString(s));
    if (s == GatheringState::kNew) return;
    Emit([s](AgentCore& self) {
      Agent::GatheringStateHandler h;
      {
        std::lock_guard lock(self.mu_);
        h = self.on_gathering_;
      }
      if (h) h(s);
    });
  }

  void SetState(ConnectionState s) {
    {
      std::lock_guard lock(mu_);
      if (state_ == s || state_ == ConnectionState::kClosed) return;
      state_ = s;
    }
    log_->Infof("connection state %s", ToString(s));
    Emit([s](AgentCore& self) {
      Agent::ConnectionStateHandler h;
      {
        std::lock_guard lock(self.mu_);
        h = self.on_state_;
      }
      if (h) h(s);
    });
  }

  void EmitCandidate(const Candidate& c) {
    log_->Debugf("local candidate %s", FormatCandidate(c).c_str());
    Emit([c](AgentCore& self) {
      Agent::CandidateHandler h;
      {
        std::lock_guard lock(self.mu_);
        h = self.on_candidate_;
      }
      if (h) h(c);
    });
  }

  Link::PacketHandler PacketHandler() {
    return [weak = weak_from_this()](Link* link, const Endpoint& from, std::span<uint8_t> data) {
      auto self = weak.lock();
      if (self && !self->closed_) self->OnPacket(link, from, data);
    };
  }

  std::shared_ptr<LocalCandidate> AddLocal(Candidate c, const Endpoint& base,
                                           std::shared_ptr<Link> link, uint32_t local_pref) {
    c.priority = ComputePriority(TypePreference(c.type, c.protocol), local_pref, c.component);
    auto l = std::make_shared<LocalCandidate>(
        LocalCandidate{std::move(c), base, std::move(link), local_pref});
    locals_.push_back(l);
    if (l->link) link_local_[l->link.get()] = l;
    EmitCandidate(l->c);
    for (const auto& r : remotes_) MaybePair(l, r);
    return l;
  }

  void CreateHostCandidates() {
    if (config_.transport_policy == TransportPolicy::kRelay) return;
    uint32_t index = 0;
    for (const auto& host : addresses_) {
      const uint32_t i = index++;
      if (config_.gather_udp) {
        auto link = UdpLink::Open(io_, Endpoint(host.address, 0), PacketHandler());
        if (!link.ok()) {
          log_->Warnf("no host candidate on %s: %s", host.address.to_string().c_str(),
                      link.error().message().c_str());
        } else {
          Candidate c;
          c.foundation = Foundation("host-udp", host.address, "");
          c.protocol = Protocol::kUdp;
          c.address = host.address.to_string();
          c.port = (*link)->local().port();
          c.type = CandidateType::kHost;
          AddLocal(c, (*link)->local(), *link, 65535 - i);
        }
      }
      if (config_.gather_tcp_active) {
        Candidate c;
        c.foundation = Foundation("host-tcp", host.address, "active");
        c.protocol = Protocol::kTcp;
        c.address = host.address.to_string();
        c.port = 9;
        c.type = CandidateType::kHost;
        c.tcp_type = TcpType::kActive;
        AddLocal(c, Endpoint(host.address, 0), nullptr, (6u << 13) | (8191 - (i & 8191)));
      }
      if (config_.gather_tcp_passive) StartPassive(host.address, i);
    }
  }

  void StartPassive(const asio::ip::address& address, uint32_t index) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io_);
    error_code ec;
    const asio::ip::tcp::endpoint ep(address, 0);
    acceptor->open(ep.protocol(), ec);
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(16, ec);
    if (ec) {
      log_->Warnf("no passive TCP candidate on %s: %s", address.to_string().c_str(),
                  ec.message().c_str());
      return;
    }
    const auto local = acceptor->local_endpoint(ec);
    Candidate c;
    c.foundation = Foundation("host-tcp", address, "passive");
    c.protocol = Protocol::kTcp;
    c.address = address.to_string();
    c.port = local.port();
    c.type = CandidateType::kHost;
    c.tcp_type = TcpType::kPassive;
    auto cand = AddLocal(c, ToUdp(local), nullptr, (4u << 13) | (8191 - (index & 8191)));
    acceptors_.push_back(acceptor);
    Accept(acceptor, cand);
  }

  void Accept(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor,
              const std::shared_ptr<LocalCandidate>& cand) {
    acceptor->async_accept([weak = weak_from_this(), acceptor, cand](const error_code& ec,
                                                                     asio::ip::tcp::socket socket) {
      auto self = weak.lock();
      if (!self || self->closed_ || ec == asio::error::operation_aborted) return;
      if (!ec) {
        auto conn = StreamLink::Adopt(std::move(socket), Framing::kRfc4571, self->PacketHandler(),
                                      self->ClosedHandler());
        if (!conn->closed()) {
          self->link_local_[conn.get()] = cand;
          self->conns_.push_back(conn);
        }
      }
      self->Accept(acceptor, cand);
    });
  }

  Link::ClosedHandler ClosedHandler() {
    return [weak = weak_from_this()](Link* link) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      for (auto& p : self->pairs_) {
        if (p->link.get() == link) p->state = PairState::kFailed;
      }
      self->link_local_.erase(link);
      std::erase_if(self->conns_,
                    [link](const std::shared_ptr<Link>& c) { return c.get() == link; });
    };
  }

  // ---- server-reflexive -----------------------------------------------------------------------

  void StartSrflx(const IceUrl& url) {
    if (url.scheme == IceUrl::Scheme::kStuns) {
      StartStreamSrflx(url);
      return;
    }
    ResolveStunServer(url, [](AgentCore& self, const StunAddresses& results) {
      for (const auto& r : results) self.QuerySrflx(r.endpoint());
    });
  }

  using StunAddresses = asio::ip::udp::resolver::results_type;

  // Looks up a STUN server's host name and hands its addresses to `use`; a failed lookup is
  // logged instead. Gathering is not complete while the lookup runs.
  template <typename Use>
  void ResolveStunServer(const IceUrl& url, Use use) {
    ++pending_;
    auto resolver = std::make_shared<asio::ip::udp::resolver>(io_);
    resolver->async_resolve(url.host, std::to_string(url.port),
                            [weak = weak_from_this(), resolver, host = url.host,
                             use = std::move(use)](const error_code& ec, StunAddresses results) {
                              auto self = weak.lock();
                              if (!self || self->closed_) return;
                              --self->pending_;
                              if (ec) {
                                self->log_->Warnf("could not resolve STUN server %s: %s",
                                                  host.c_str(), ec.message().c_str());
                              } else {
                                use(*self, results);
                              }
                              self->MaybeGatheringComplete();
                            });
  }

  void QuerySrflx(const Endpoint& server) {
    for (const auto& l : locals_) {
      if (l->c.type != CandidateType::kHost || l->c.protocol != Protocol::kUdp || !l->link)
        continue;
      if (l->base.address().is_v4() != server.address().is_v4()) continue;
      if (server.address().is_loopback() != l->base.address().is_loopback()) continue;
      const auto tid = stun::NewTransactionId();
      StunBuilder b(stun::method::kBinding, Class::kRequest, tid);
      b.AddFingerprint();
      SrflxQuery q{l, server, nullptr, b.Take(), config_.clock->Now() + kSrflxRto, kSrflxRto, 1};
      SendRaw(l->link.get(), q.bytes, server);
      srflx_[tid] = std::move(q);
      ++pending_;
      Hurry();
    }
  }

  // stuns: (RFC 7064), STUN over TLS. The mapping a TCP connection gets says nothing about the
  // UDP ports, so what it yields is the server-reflexive form of each active ICE-TCP candidate
  // (RFC 6544: the address the peer will see our connections come from, port 9). The server's
  // certificate is verified against the trust store and the URL's host name, as for turns:.
  void StartStreamSrflx(const IceUrl& url) {
    bool any = false;
    for (const auto& l : locals_) any = any || l->c.tcp_type == TcpType::kActive;
    if (!any) {
      log_->Debugf("%s: stuns: needs active TCP candidates; none gathered", url.host.c_str());
      return;
    }
    ResolveStunServer(url, [host = url.host](AgentCore& self, const StunAddresses& results) {
      for (const auto& l : self.locals_) {
        if (l->c.type != CandidateType::kHost || l->c.tcp_type != TcpType::kActive) continue;
        for (const auto& r : results) {
          const auto& a = r.endpoint().address();
          if (a.is_v4() == l->base.address().is_v4() &&
              a.is_loopback() == l->base.address().is_loopback()) {
            self.QueryStreamSrflx(l, r.endpoint(), host);
            break;
          }
        }
      }
    });
  }

  void QueryStreamSrflx(const std::shared_ptr<LocalCandidate>& host, const Endpoint& server,
                        const std::string& name) {
    const auto tid = stun::NewTransactionId();
    StunBuilder b(stun::method::kBinding, Class::kRequest, tid);
    b.AddFingerprint();
    auto link = StreamLink::Connect(
        io_, Endpoint(host->base.address(), 0), server, true, name, config_.tls_ca_file,
        Framing::kStunAndChannelData, PacketHandler(),
        [weak = weak_from_this(), tid](Link*) {
          if (auto self = weak.lock(); self && !self->closed_) self->EndSrflx(tid);
        },
        [weak = weak_from_this(), tid, name](StreamLink* link, Error err) {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          auto it = self->srflx_.find(tid);
          if (it == self->srflx_.end()) return;
          if (err) {
            self->log_->Warnf("STUN server %s: %s", name.c_str(), err.message().c_str());
            self->EndSrflx(tid);
            return;
          }
          self->SendRaw(link, it->second.bytes, it->second.server);
        });
    SrflxQuery q{
        host,      server,        link, b.Take(), config_.clock->Now() + kStreamSrflxTimeout,
        kSrflxRto, kSrflxAttempts};
    srflx_[tid] = std::move(q);
    ++pending_;
    Hurry();
  }

  // Ends a server-reflexive query without an answer (time-out, failed connection).
  void EndSrflx(const stun::TransactionId& tid) {
    auto it = srflx_.find(tid);
    if (it == srflx_.end()) return;
    if (it->second.stream) it->second.stream->Close();
    srflx_.erase(it);
    --pending_;
    MaybeGatheringComplete();
  }

  void OnSrflxResponse(std::map<stun::TransactionId, SrflxQuery>::iterator it,
                       const StunMessage& msg) {
    SrflxQuery q = std::move(it->second);
    srflx_.erase(it);
    --pending_;
    auto mapped = msg.GetXorAddress(stun::attr::kXorMappedAddress);
    if (!mapped) mapped = msg.GetAddress(stun::attr::kMappedAddress);
    if (q.stream) {
      q.stream->Close();
      if (msg.cls() == Class::kSuccess && mapped && mapped->address() != q.host->base.address()) {
        AddStreamSrflx(*q.host, mapped->address(), q.server);
      }
      MaybeGatheringComplete();
      return;
    }
    if (msg.cls() == Class::kSuccess && mapped && *mapped != q.host->base) {
      bool dup = false;
      for (const auto& l : locals_) {
        dup = dup || (l->c.type == CandidateType::kServerReflexive &&
                      l->c.address == mapped->address().to_string() && l->c.port == mapped->port());
      }
      if (!dup) {
        Candidate c;
        c.foundation = Foundation("srflx", q.host->base.address(), q.server.address().to_string());
        c.protocol = Protocol::kUdp;
        c.address = mapped->address().to_string();
        c.port = mapped->port();
        c.type = CandidateType::kServerReflexive;
        c.related_address = q.host->base.address().to_string();
        c.related_port = q.host->base.port();
        AddLocal(c, q.host->base, nullptr, q.host->local_preference);
      }
    }
    MaybeGatheringComplete();
  }

  void AddStreamSrflx(const LocalCandidate& host, const asio::ip::address& mapped,
                      const Endpoint& server) {
    const std::string address = mapped.to_string();
    for (const auto& l : locals_) {
      if (l->c.type == CandidateType::kServerReflexive && l->c.protocol == Protocol::kTcp &&
          l->c.address == address && l->base == host.base) {
        return;
      }
    }
    Candidate c;
    c.foundation = Foundation("srflx-tcp", host.base.address(), server.address().to_string());
    c.protocol = Protocol::kTcp;
    c.address = address;
    c.port = 9;
    c.type = CandidateType::kServerReflexive;
    c.related_address = host.base.address().to_string();
    c.related_port = 9;
    c.tcp_type = TcpType::kActive;
    AddLocal(c, host.base, nullptr, host.local_preference);
  }

  // ---- relayed --------------------------------------------------------------------------------

  void StartTurn(size_t index) {
    if (turns_.size() < turn_urls_.size()) turns_.resize(turn_urls_.size());
    const TurnUrl& t = turn_urls_[index];
    ++pending_;
    auto resolver = std::make_shared<asio::ip::udp::resolver>(io_);
    resolver->async_resolve(
        t.url.host, std::to_string(t.url.port),
        [weak = weak_from_this(), resolver, index](const error_code& ec,
                                                   asio::ip::udp::resolver::results_type results) {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          const TurnUrl& t = self->turn_urls_[index];
          if (ec || results.empty()) {
            self->log_->Warnf("could not resolve TURN server %s", t.url.host.c_str());
            --self->pending_;
            self->MaybeGatheringComplete();
            return;
          }
          self->Allocate(index, results.begin()->endpoint());
        });
  }

  void Allocate(size_t index, const Endpoint& server) {
    const TurnUrl& t = turn_urls_[index];
    TurnClient::Config cfg;
    cfg.server = server;
    cfg.transport = t.url.transport == IceUrl::Transport::kUdp   ? TurnTransport::kUdp
                    : t.url.transport == IceUrl::Transport::kTcp ? TurnTransport::kTcp
                                                                 : TurnTransport::kTls;
    cfg.host = t.url.host;
    cfg.username = t.username;
    cfg.password = t.credential;
    cfg.ca_file = config_.tls_ca_file;
    cfg.bind = Endpoint(server.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                 : asio::ip::address(asio::ip::address_v6::any()),
                        0);
    for (const auto& h : addresses_) {
      if (h.address.is_v4() == server.address().is_v4() &&
          h.address.is_loopback() == server.address().is_loopback()) {
        cfg.bind = Endpoint(h.address, 0);
        break;
      }
    }
    const IceUrl::Transport transport = t.url.transport;
    auto clock = config_.clock;
    auto client = std::make_shared<TurnClient>(
        io_, std::move(cfg), [clock] { return clock->Now(); }, turn_log_, PacketHandler());
    turns_[index] = client;
    client->SetRequestHook([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Hurry();
    });
    std::weak_ptr<TurnClient> weak_client = client;
    client->Start(
        [weak = weak_from_this(), weak_client, index, transport](Result<Endpoint> relayed) {
          auto self = weak.lock();
          auto client = weak_client.lock();
          if (!self || self->closed_ || !client) return;
          --self->pending_;
          if (!relayed.ok()) {
            self->log_->Warnf("no relay candidate from %s: %s",
                              self->turn_urls_[index].url.host.c_str(),
                              relayed.error().message().c_str());
          } else {
            Candidate c;
            c.foundation =
                Foundation("relay", relayed->address(), self->turn_urls_[index].url.host);
            c.protocol = Protocol::kUdp;
            c.address = relayed->address().to_string();
            c.port = relayed->port();
            c.type = CandidateType::kRelay;
            const Endpoint local = client->config().bind;
            c.related_address = local.address().to_string();
            c.related_port = local.port();
            const uint32_t pref =
                65535 - static_cast<uint32_t>(transport) - 3 * static_cast<uint32_t>(index);
            self->AddLocal(c, *relayed, client, pref);
          }
          self->MaybeGatheringComplete();
        },
        [weak = weak_from_this(), weak_client] {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          Link* link = weak_client.lock().get();
          for (auto& p : self->pairs_) {
            if (p->link.get() == link) p->state = PairState::kFailed;
          }
          std::erase_if(self->locals_, [link](const auto& l) { return l->link.get() == link; });
          self->link_local_.erase(link);
        });
  }

  void MaybeGatheringComplete() {
    if (pending_ == 0 && gathering_ == GatheringState::kGathering)
      SetGathering(GatheringState::kComplete);
  }

  // ---- pairs ----------------------------------------------------------------------------------

  uint64_t PairPriority(const LocalCandidate& l, const RemoteCandidate& r) const {
    const uint64_t lp = l.c.priority, rp = r.c.priority;
    const bool controlling = CurrentRole() == Role::kControlling;
    const uint64_t g = controlling ? lp : rp, d = controlling ? rp : lp;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
  }

  bool Compatible(const LocalCandidate& l, const RemoteCandidate& r) const {
    if (l.c.component != r.c.component) return false;
    if (l.base.address().is_v4() != r.endpoint.address().is_v4()) return false;
    if (r.endpoint.address().is_loopback() && !config_.include_loopback) return false;
    // Loopback reaches only loopback.
    if (l.base.address().is_loopback() != r.endpoint.address().is_loopback()) return false;
    if (r.endpoint.port() == 0 || r.endpoint.address().is_unspecified()) return false;
    if (config_.transport_policy == TransportPolicy::kRelay && l.c.type != CandidateType::kRelay)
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

  std::shared_ptr<Pair> MaybePair(const std::shared_ptr<LocalCandidate>& l,
                                  const std::shared_ptr<RemoteCandidate>& r) {
    if (!Compatible(*l, *r)) return nullptr;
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
  void SetInitialState(const std::shared_ptr<Pair>& p) {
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

  bool FoundationBusy(const std::string& foundation) const {
    for (const auto& q : pairs_) {
      if (q->foundation == foundation &&
          (q->state == PairState::kWaiting || q->state == PairState::kInProgress)) {
        return true;
      }
    }
    return false;
  }

  // RFC 8445 section 7.2.5.3.3: a success unfreezes the pairs of the same foundation.
  void Unfreeze(const std::string& foundation) {
    for (const auto& q : pairs_) {
      if (q->state == PairState::kFrozen && q->foundation == foundation)
        q->state = PairState::kWaiting;
    }
  }

  // ---- packets --------------------------------------------------------------------------------

  bool SendRaw(Link* link, std::span<const uint8_t> data, const Endpoint& to) {
    if (config_.packet_filter && !config_.packet_filter(true, data)) return true;
    return link->SendTo(data, to);
  }

  void OnPacket(Link* link, const Endpoint& from, std::span<uint8_t> data) {
    if (config_.packet_filter && !config_.packet_filter(false, data)) return;
    if (!data.empty() && data[0] < 4) {
      if (stun::LooksLikeStun(data)) OnStun(link, from, data);
      return;
    }
    if (link == sel_link_ && from == sel_remote_) {
      ++rx_count_;
      Deliver(data);
      return;
    }
    // Traffic on any other checked pair (the peer may have switched first), or on a pair that
    // the peer checked successfully before we did: its first DTLS flight can arrive then.
    for (const auto& p : pairs_) {
      if ((p->state == PairState::kSucceeded || p->peer_checked) && p->link.get() == link &&
          p->remote->endpoint == from) {
        Deliver(data);
        return;
      }
    }
  }

  void Deliver(std::span<const uint8_t> data) {
    std::shared_ptr<PacketTransport::Receiver> r;
    {
      std::lock_guard lock(recv_mu_);
      if (!receiver_) return;
      r = receiver_;
      delivering_ = true;
    }
    (*r)(data);
    {
      std::lock_guard lock(recv_mu_);
      delivering_ = false;
    }
    recv_cv_.notify_all();
  }

  void OnStun(Link* link, const Endpoint& from, std::span<const uint8_t> data) {
    auto parsed = StunMessage::Parse(data);
    if (!parsed.ok()) return;
    const StunMessage& msg = *parsed;
    if (msg.method() != stun::method::kBinding) return;
    switch (msg.cls()) {
      case Class::kRequest:
        OnRequest(link, from, msg);
        return;
      case Class::kSuccess:
      case Class::kError:
        if (auto it = srflx_.find(msg.transaction_id()); it != srflx_.end()) {
          if (from == it->second.server &&
              (!it->second.stream || it->second.stream.get() == link) &&
              (!msg.Has(stun::attr::kFingerprint) || msg.VerifyFingerprint())) {
            OnSrflxResponse(it, msg);
          }
          return;
        }
        OnResponse(link, from, msg);
        return;
      case Class::kIndication:
        return;
    }
  }

  void SendError(Link* link, const Endpoint& to, const StunMessage& req, int code,
                 std::string_view reason) {
    StunBuilder b(stun::method::kBinding, Class::kError, req.transaction_id());
    b.AddErrorCode(code, reason);
    b.AddIntegrity(Bytes(local_pwd_snapshot_));
    b.AddFingerprint();
    SendRaw(link, b.bytes(), to);
  }

  void OnRequest(Link* link, const Endpoint& from, const StunMessage& msg) {
    if (!msg.VerifyFingerprint()) return;
    auto username = msg.GetString(stun::attr::kUsername);
    {
      std::lock_guard lock(mu_);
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
    if (config_.transport_policy == TransportPolicy::kRelay &&
        local->c.type != CandidateType::kRelay)
      return;

    // Role conflicts (RFC 8445 section 7.3.1.1).
    const Role role = CurrentRole();
    if (auto theirs = msg.GetU64(stun::attr::kIceControlling);
        theirs && role == Role::kControlling) {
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
  void Trigger(const std::shared_ptr<Pair>& pair) {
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

  std::shared_ptr<Link> LinkPtr(Link* link) {
    for (const auto& c : conns_) {
      if (c.get() == link) return c;
    }
    return nullptr;
  }

  void OnResponse(Link* link, const Endpoint& from, const StunMessage& msg) {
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
  std::shared_ptr<LocalCandidate> LocalForMapped(const Pair& pair, const Endpoint& mapped) {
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

  void Nominated(const std::shared_ptr<Pair>& pair) {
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
      std::lock_guard lock(send_mu_);
      path_link_ = pair->link;
      path_to_ = pair->remote->endpoint;
    }
    {
      std::lock_guard lock(mu_);
      selected_public_ = pub;
    }
    log_->Infof("selected pair %s <-> %s", FormatCandidate(pub.local).c_str(),
                FormatCandidate(pub.remote).c_str());
    Emit([pub](AgentCore& self) {
      Agent::SelectedPairHandler h;
      {
        std::lock_guard lock(self.mu_);
        h = self.on_selected_;
      }
      if (h) h(pub);
    });
    SetState(ConnectionState::kConnected);
  }

  void StartChecking() {
    checking_since_ = config_.clock->Now();
    SetState(ConnectionState::kChecking);
  }

  // ---- checks ---------------------------------------------------------------------------------

  void SendCheck(const std::shared_ptr<Pair>& pair, bool use_candidate, bool keepalive) {
    if (remote_ufrag_.empty()) return;
    const Role role = CurrentRole();
    const auto tid = stun::NewTransactionId();
    StunBuilder b(stun::method::kBinding, Class::kRequest, tid);
    std::string local_ufrag;
    {
      std::lock_guard lock(mu_);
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

  void Connect(const std::shared_ptr<Pair>& pair) {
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

  void Tick() {
    ++tick_;
    const auto now = config_.clock->Now();
    for (auto& t : turns_) {
      if (t) t->Tick();
    }
    // Server-reflexive queries.
    for (auto it = srflx_.begin(); it != srflx_.end();) {
      SrflxQuery& q = it->second;
      if (now < q.next) {
        ++it;
        continue;
      }
      if (q.attempts < kSrflxAttempts) {
        q.attempts++;
        q.rto *= 2;
        q.next = now + q.rto;
        SendRaw(q.host->link.get(), q.bytes, q.server);
        ++it;
        continue;
      }
      const auto tid = it->first;
      ++it;
      EndSrflx(tid);
    }
    // Check retransmissions and time-outs.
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
    const ConnectionState st = state();
    if (!remote_ufrag_.empty() && st != ConnectionState::kFailed) RunChecks(now);
    Watch(now);
  }

  void RunChecks(TimePoint now) {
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
  bool HoldOrdinaryChecks(TimePoint now) {
    if (CurrentRole() != Role::kControlled) return false;
    if (std::any_of(pairs_.begin(), pairs_.end(), [](const auto& p) { return p->peer_checked; })) {
      return false;
    }
    if (!hold_since_) hold_since_ = now;
    return now - *hold_since_ < kControlledHold;
  }

  // Regular nomination by the controlling side: the best succeeded pair, once no better pair
  // may still succeed or after kNominationWaitTicks of waiting for one.
  void MaybeNominate() {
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
  void KickChecks() {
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
      self->RunChecks(self->config_.clock->Now());
    });
  }

  void Watch(TimePoint now) {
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
    if (st == ConnectionState::kChecking && gathering_ == GatheringState::kComplete &&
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

  void Shutdown() {
    error_code ec;
    timer_.cancel();
    for (auto& a : acceptors_) a->close(ec);
    for (auto& t : turns_) {
      if (t) t->Close();
    }
    for (auto& l : locals_) {
      if (l->link) l->link->Close();
    }
    for (auto& c : conns_) c->Close();
    for (auto& [tid, q] : srflx_) {
      if (q.stream) q.stream->Close();
    }
    acceptors_.clear();
    turns_.clear();
    locals_.clear();
    prflx_locals_.clear();
    conns_.clear();
    link_local_.clear();
    pairs_.clear();
    remotes_.clear();
    checks_.clear();
    srflx_.clear();
    triggered_.clear();
    selected_.reset();
    nominating_.reset();
    {
      std::lock_guard lock(mu_);
      state_ = ConnectionState::kClosed;
      on_candidate_ = nullptr;
      on_gathering_ = nullptr;
      on_state_ = nullptr;
      on_selected_ = nullptr;
    }
    {
      std::lock_guard lock(recv_mu_);
      receiver_.reset();
    }
    work_.reset();
  }

  // Declared first: destroyed last, after everything that uses it.
  asio::io_context io_;
  AgentConfig config_;
  std::vector<IceUrl> stun_urls_;
  std::vector<TurnUrl> turn_urls_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  ScopedLoggerPtr log_, turn_log_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex join_mu_;
  std::atomic<bool> closed_{false};

  // Shared with other threads, under mu_.
  mutable std::mutex mu_;
  Role role_;
  ConnectionState state_ = ConnectionState::kNew;
  GatheringState gathering_ = GatheringState::kNew;
  std::string local_ufrag_, local_pwd_;
  std::optional<CandidatePair> selected_public_;
  Agent::CandidateHandler on_candidate_;
  Agent::GatheringStateHandler on_gathering_;
  Agent::ConnectionStateHandler on_state_;
  Agent::SelectedPairHandler on_selected_;

  // The send path, under send_mu_.
  std::mutex send_mu_;
  std::shared_ptr<Link> path_link_;
  Endpoint path_to_;

  // The receiver.
  std::mutex recv_mu_;
  std::condition_variable recv_cv_;
  std::shared_ptr<PacketTransport::Receiver> receiver_;
  bool delivering_ = false;

  // io thread only.
  const uint64_t tie_breaker_;
  std::string local_ufrag_snapshot_, local_pwd_snapshot_;
  std::string remote_ufrag_, remote_pwd_;
  bool gathered_once_ = false;
  int pending_ = 0;
  int resolving_ = 0;
  std::vector<HostAddress> addresses_;
  std::vector<std::shared_ptr<LocalCandidate>> locals_;
  std::vector<std::shared_ptr<LocalCandidate>> prflx_locals_;  // learned from checks
  std::vector<std::shared_ptr<RemoteCandidate>> remotes_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::deque<std::shared_ptr<Pair>> triggered_;
  std::map<Link*, std::shared_ptr<LocalCandidate>> link_local_;
  std::vector<std::shared_ptr<Link>> conns_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<TurnClient>> turns_;
  std::map<stun::TransactionId, CheckTransaction> checks_;
  std::map<stun::TransactionId, SrflxQuery> srflx_;
  std::shared_ptr<Pair> selected_, nominating_;
  Link* sel_link_ = nullptr;
  Endpoint sel_remote_;
  uint64_t rx_count_ = 0, rx_seen_ = 0;
  TimePoint last_rx_{}, next_keepalive_{}, checking_since_{};
  int generation_ = 0;
  long tick_ = 0, first_valid_tick_ = -1;
  // Until the peer checks us, and for at most kControlledHold from here, a controlled agent
  // sends no ordinary check.
  std::optional<TimePoint> hold_since_;
  long last_check_tick_ = -1;  // the tick in which the last new check went out
  bool kick_posted_ = false;
  bool slow_tick_ = false;  // the pending tick is the settled one
};

// ---- Agent ----------------------------------------------------------------------------------

Result<std::shared_ptr<Agent>> Agent::New(AgentConfig config, Role role) {
  std::vector<IceUrl> stun_urls;
  std::vector<std::pair<IceUrl, const IceServer*>> turn_urls;
  for (const auto& server : config.ice_servers) {
    for (const auto& text : server.urls) {
      auto url = ParseIceUrl(text);
      if (!url.ok()) return Error::Wrap(text.substr(0, text.find('?')) + ": ", url.error());
      if (url->is_turn()) {
        if (server.username.empty() || server.credential.empty()) {
          return Error("TURN server without username or credential");
        }
        turn_urls.emplace_back(*url, &server);
      } else {
        stun_urls.push_back(*url);
      }
    }
  }
  auto core = std::make_shared<AgentCore>(std::move(config), role, std::move(stun_urls),
                                          std::move(turn_urls));
  core->Start();
  return std::shared_ptr<Agent>(new Agent(std::move(core)));
}

Agent::~Agent() {
  core_->Close();
}

void Agent::OnCandidate(CandidateHandler h) {
  core_->SetHandlers(&h, nullptr, nullptr, nullptr);
}
void Agent::OnGatheringStateChange(GatheringStateHandler h) {
  core_->SetHandlers(nullptr, &h, nullptr, nullptr);
}
void Agent::OnConnectionStateChange(ConnectionStateHandler h) {
  core_->SetHandlers(nullptr, nullptr, &h, nullptr);
}
void Agent::OnSelectedCandidatePairChange(SelectedPairHandler h) {
  core_->SetHandlers(nullptr, nullptr, nullptr, &h);
}

std::pair<std::string, Secret> Agent::LocalCredentials() const {
  return core_->LocalCredentials();
}

Error Agent::GatherCandidates() {
  if (core_->closed()) return ErrClosed();
  core_->Post([](AgentCore& c) { c.Gather(); });
  return Error();
}

Error Agent::SetRemoteCredentials(const std::string& ufrag, const Secret& pwd) {
  if (core_->closed()) return ErrClosed();
  // RFC 8445 section 5.3: ufrag at least 4 and pwd at least 22 characters.
  if (ufrag.size() < 4 || ufrag.size() > 256 || pwd.Reveal().size() < 22 ||
      pwd.Reveal().size() > 256) {
    return Error("invalid remote ICE credentials");
  }
  core_->Post([ufrag, pwd](AgentCore& c) { c.SetRemoteCredentials(ufrag, pwd.Reveal()); });
  return Error();
}

Error Agent::AddRemoteCandidate(const std::string& text) {
  auto c = ParseCandidate(text);
  if (!c.ok()) {
    if (c.error().Is(MdnsCandidateError())) return Error();
    return c.error();
  }
  return AddRemoteCandidate(*c);
}

Error Agent::AddRemoteCandidate(const Candidate& candidate) {
  if (core_->closed()) return ErrClosed();
  error_code ec;
  asio::ip::make_address(candidate.address, ec);
  if (ec) {
    if (IsMdnsName(candidate.address)) return Error();  // skipped, as in the text form
    if (!IsHostName(candidate.address)) return Error("unresolvable candidate address");
    core_->Post([candidate](AgentCore& c) { c.ResolveRemote(candidate); });
    return Error();
  }
  core_->Post([candidate](AgentCore& c) { (void)c.AddRemote(candidate); });
  return Error();
}

void Agent::SetRole(Role role) {
  core_->Post([role](AgentCore& c) { c.SetRoleNow(role); });
}
Role Agent::role() const {
  return core_->role();
}

Error Agent::Restart() {
  if (core_->closed()) return ErrClosed();
  core_->RenewLocalCredentials();
  core_->Post([](AgentCore& c) { c.Restart(); });
  return Error();
}

ConnectionState Agent::connection_state() const {
  return core_->state();
}
GatheringState Agent::gathering_state() const {
  return core_->gathering();
}
Result<CandidatePair> Agent::GetSelectedCandidatePair() const {
  return core_->Selected();
}
Error Agent::Send(std::span<const uint8_t> packet) {
  return core_->Send(packet);
}
void Agent::SetReceiver(Receiver receiver) {
  core_->SetReceiver(std::move(receiver));
}
void Agent::Close() {
  core_->Close();
}

}  // namespace tavrin::rtc::ice
