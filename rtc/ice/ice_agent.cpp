// The agent's public operations, its loop and timer, its states and callbacks, and the packet
// path. Gathering, TURN allocations and the check list are in gathering.cpp, relay.cpp and
// check_list.cpp (see agent_core.h).
#include "rtc/ice/ice_agent.h"

#include <openssl/rand.h>

#include <cctype>

#include "common/guarded.h"
#include "common/monotonic_clock.h"
#include "common/strings.h"
#include "rtc/ice/agent_core.h"

namespace tavrin::rtc::ice {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using stun::Class;
using stun::StunMessage;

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

const Error& ErrSendFailed() {
  static const Error e = Error::Sentinel("ice: packet could not be sent");
  return e;
}

uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

bool IsMdnsName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return EndsWithIgnoreCase(name, ".local");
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

}  // namespace

std::string RandomIceString(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes(n);
  RAND_bytes(bytes.data(), static_cast<int>(n));
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[bytes[i] & 63];
  return s;
}

// ---- public operations (any thread) ---------------------------------------------------------

AgentCore::AgentCore(AgentConfig config, Role role, std::vector<IceUrl> stun_urls,
                     std::vector<std::pair<IceUrl, const IceServer*>> turn_urls)
    : loop_(config.loop ? config.loop : EventLoop::Create("ice-agent")),
      own_loop_(!config.loop),
      io_(loop_->io_context()),
      config_(std::move(config)),
      stun_urls_(std::move(stun_urls)),
      timer_(io_),
      role_(role),
      tie_breaker_(RandomU64()) {
  if (!config_.clock) config_.clock = std::make_shared<SystemMonotonicClock>();
  if (!config_.logger_factory) config_.logger_factory = LoggerFactory::FromEnvironment();
  log_ = config_.logger_factory->NewLogger("ice");
  turn_log_ = config_.logger_factory->NewLogger("turn");
  for (auto& [url, server] : turn_urls)
    turn_urls_.push_back({url, server->username, server->credential});
  NewLocalCredentials();
}

void AgentCore::Start() {
  asio::post(io_, [self = shared_from_this()] { self->Guarded([&] { self->ScheduleTick(); }); });
}

std::pair<std::string, Secret> AgentCore::LocalCredentials() const {
  MutexLock lock(mu_);
  return {local_ufrag_, Secret(local_pwd_)};
}

void AgentCore::SetHandlers(Agent::CandidateHandler* c, Agent::GatheringStateHandler* g,
                            Agent::ConnectionStateHandler* s, Agent::SelectedPairHandler* p) {
  MutexLock lock(mu_);
  if (c) on_candidate_ = std::move(*c);
  if (g) on_gathering_ = std::move(*g);
  if (s) on_state_ = std::move(*s);
  if (p) on_selected_ = std::move(*p);
}

ConnectionState AgentCore::state() const {
  // Closed as soon as Close() was called, also when called on the agent's own thread, where
  // the shutdown itself runs only after the current callback returns.
  if (closed_) return ConnectionState::kClosed;
  MutexLock lock(mu_);
  return state_;
}

GatheringState AgentCore::gathering() const {
  MutexLock lock(mu_);
  return gathering_;
}

Role AgentCore::role() const {
  MutexLock lock(mu_);
  return role_;
}

Result<CandidatePair> AgentCore::Selected() const {
  MutexLock lock(mu_);
  if (!selected_public_) return ErrNoSelectedPair();
  return *selected_public_;
}

void AgentCore::RenewLocalCredentials() {
  NewLocalCredentials();
}

Error AgentCore::Send(std::span<const uint8_t> packet) {
  if (config_.packet_filter && !config_.packet_filter(true, packet)) return Error();
  MutexLock lock(send_mu_);
  if (!path_link_) return closed_ ? ErrClosed() : ErrNoSelectedPair();
  if (!path_link_->SendTo(packet, path_to_)) return ErrSendFailed();
  return Error();
}

void AgentCore::SetReceiver(PacketTransport::Receiver receiver) {
  auto next = receiver ? std::make_shared<PacketTransport::Receiver>(std::move(receiver)) : nullptr;
  MutexLock lock(recv_mu_);
  receiver_ = std::move(next);
  if (!loop_->IsCurrent()) {
    recv_cv_.Wait(lock, [this]() REQUIRES(recv_mu_) { return !delivering_; });
  }
}

// On the loop the shut-down runs after the current handler (the caller may be iterating over
// what it clears). Elsewhere Close() returns once it has run: no callback of the agent runs after
// that. A loop stopped before the task ran drops it; it then runs here, once the loop's thread
// is done.
void AgentCore::Close() {
  if (!closed_.exchange(true)) {
    {
      MutexLock lock(send_mu_);
      path_link_.reset();
    }
    // Fires when the task has run or was dropped.
    std::shared_ptr<void> signal(nullptr, [s = shutdown_signal_](void*) {
      {
        MutexLock lock(s->mu);
        s->done = true;
      }
      s->cv.NotifyAll();
    });
    loop_->Post([self = shared_from_this(), signal] {
      std::call_once(self->shutdown_once_, [&] { self->Shutdown(); });
    });
  }
  if (loop_->IsCurrent()) return;
  {
    MutexLock lock(shutdown_signal_->mu);
    shutdown_signal_->cv.Wait(
        lock, [this]() REQUIRES(shutdown_signal_->mu) { return shutdown_signal_->done; });
  }
  // The agent's own loop is joined here; a shared loop that was stopped is waited for, and
  // the shut-down it dropped runs now.
  if (own_loop_ || loop_->Stopped()) loop_->Stop();
  std::call_once(shutdown_once_, [this] { Shutdown(); });
}

// ---- on the loop ----------------------------------------------------------------------------

// An exception that escapes a handler of the agent (ours, a socket's, or a callback of the layers
// above) must not end the process: it is logged and fails the connection, and the loop goes on,
// so that Close() and an ICE restart still work.

void AgentCore::FailAfterException(const std::string& what) {
  log_->Errorf("exception on the ICE agent's thread: %s", what.c_str());
  {
    // A receiver that threw left its delivery unfinished.
    MutexLock lock(recv_mu_);
    delivering_ = false;
  }
  recv_cv_.NotifyAll();
  if (closed_) return;
  {
    MutexLock lock(send_mu_);
    path_link_.reset();
  }
  selected_.reset();
  nominating_.reset();
  {
    MutexLock lock(mu_);
    selected_public_.reset();
  }
  SetState(ConnectionState::kFailed);
  // The tick may be what threw; without it no timer runs again.
  ArmTick(kTa);
}

// The new local credentials are made by the caller, so that they are visible at once.
void AgentCore::Restart() {
  remote_ufrag_.clear();
  remote_pwd_.clear();
  ResetChecks();
  remotes_.clear();
  SetGathering(GatheringState::kNew);
  Gather();
}

void AgentCore::NewLocalCredentials() {
  MutexLock lock(mu_);
  local_ufrag_ = RandomIceString(16);
  local_pwd_ = RandomIceString(32);
}

Role AgentCore::CurrentRole() const {
  MutexLock lock(mu_);
  return role_;
}

void AgentCore::ScheduleTick() {
  ArmTick(Settled() ? kSettledTick : kTa);
}

void AgentCore::ArmTick(std::chrono::milliseconds after) {
  if (closed_) return;
  slow_tick_ = after > kTa;
  // Re-arming cancels a pending wait, whose handler then returns without a tick.
  timer_.expires_after(after);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (!self || ec || self->closed_) return;
    self->Guarded([&] {
      self->Tick();
      self->ScheduleTick();
    });
  });
}

// Work that needs the check pacing has begun: back to the fast tick at once.
void AgentCore::Hurry() {
  if (slow_tick_) ArmTick(kTa);
}

// Nothing but keep-alives in flight on a connected agent.
bool AgentCore::Settled() const {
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
  return !RelaysBusy();
}

void AgentCore::SetGathering(GatheringState s) {
  {
    MutexLock lock(mu_);
    if (gathering_ == s) return;
    gathering_ = s;
  }
  log_->Debugf("gathering state %s", ToString(s));
  if (s == GatheringState::kNew) return;
  Emit([s](AgentCore& self) {
    Agent::GatheringStateHandler h;
    {
      MutexLock lock(self.mu_);
      h = self.on_gathering_;
    }
    if (h) h(s);
  });
}

void AgentCore::SetState(ConnectionState s) {
  {
    MutexLock lock(mu_);
    if (state_ == s || state_ == ConnectionState::kClosed) return;
    state_ = s;
  }
  log_->Infof("connection state %s", ToString(s));
  Emit([s](AgentCore& self) {
    Agent::ConnectionStateHandler h;
    {
      MutexLock lock(self.mu_);
      h = self.on_state_;
    }
    if (h) h(s);
  });
}

void AgentCore::EmitCandidate(const Candidate& c) {
  log_->Debugf("local candidate %s", FormatCandidate(c).c_str());
  Emit([c](AgentCore& self) {
    Agent::CandidateHandler h;
    {
      MutexLock lock(self.mu_);
      h = self.on_candidate_;
    }
    if (h) h(c);
  });
}

Link::PacketHandler AgentCore::PacketHandler() {
  return [weak = weak_from_this()](Link* link, const Endpoint& from, std::span<uint8_t> data) {
    auto self = weak.lock();
    if (self && !self->closed_) self->Guarded([&] { self->OnPacket(link, from, data); });
  };
}

Link::ClosedHandler AgentCore::ClosedHandler() {
  return [weak = weak_from_this()](Link* link) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    for (auto& p : self->pairs_) {
      if (p->link.get() == link) p->state = PairState::kFailed;
    }
    self->link_local_.erase(link);
    std::erase_if(self->conns_, [link](const std::shared_ptr<Link>& c) { return c.get() == link; });
  };
}

std::shared_ptr<Link> AgentCore::LinkPtr(Link* link) {
  for (const auto& c : conns_) {
    if (c.get() == link) return c;
  }
  return nullptr;
}

// ---- packets --------------------------------------------------------------------------------

bool AgentCore::SendRaw(Link* link, std::span<const uint8_t> data, const Endpoint& to) {
  if (config_.packet_filter && !config_.packet_filter(true, data)) return true;
  return link->SendTo(data, to);
}

void AgentCore::OnPacket(Link* link, const Endpoint& from, std::span<uint8_t> data) {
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

void AgentCore::Deliver(std::span<const uint8_t> data) {
  std::shared_ptr<PacketTransport::Receiver> r;
  {
    MutexLock lock(recv_mu_);
    if (!receiver_) return;
    r = receiver_;
    delivering_ = true;
  }
  (*r)(data);
  {
    MutexLock lock(recv_mu_);
    delivering_ = false;
  }
  recv_cv_.NotifyAll();
}

void AgentCore::OnStun(Link* link, const Endpoint& from, std::span<const uint8_t> data) {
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
        if (from == it->second.server && (!it->second.stream || it->second.stream.get() == link) &&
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

// ---- tick and shut-down ---------------------------------------------------------------------

// One tick of the agent's timer, in this order: TURN transactions, server-reflexive queries,
// check retransmissions and time-outs, the next check, and the watch on the selected pair.
void AgentCore::Tick() {
  ++tick_;
  const auto now = config_.clock->Now();
  TickRelays();
  TickSrflx(now);
  TickChecks(now);
  const ConnectionState st = state();
  if (!remote_ufrag_.empty() && st != ConnectionState::kFailed) RunChecks(now);
  Watch(now);
}

void AgentCore::Shutdown() {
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
    MutexLock lock(mu_);
    state_ = ConnectionState::kClosed;
    on_candidate_ = nullptr;
    on_gathering_ = nullptr;
    on_state_ = nullptr;
    on_selected_ = nullptr;
  }
  {
    MutexLock lock(recv_mu_);
    receiver_.reset();
  }
}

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
