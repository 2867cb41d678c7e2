// The ICE agent's core (internal): the state behind `Agent`, one object per agent, used only on
// the thread of the agent's event loop (the connection's, or one of its own) except where a
// member says otherwise. Its member functions are
// defined by concern:
//
//   ice_agent.cpp   the public operations, the loop, the timer tick, the connection and
//                   gathering states with their callbacks, the packet path (demultiplexing, the
//                   receiver, the send path of the selected pair) and the shut-down
//   gathering.cpp   host, ICE-TCP and server-reflexive candidates; the end of gathering
//   relay.cpp       TURN allocations and their relayed candidates
//   check_list.cpp  remote candidates, pairs, checks sent and answered, triggered checks,
//                   nomination, the selected pair, keep-alives and the failure timers
//
// Locks: mu_ guards what other threads read (role, states, credentials, callbacks, the public
// selected pair); send_mu_ the send path; recv_mu_ the receiver. Each is a leaf, and none is held
// while a callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include "common/mutex.h"

#include "common/guarded.h"
#include "rtc/base/event_loop.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/check_list.h"
#include "rtc/ice/gathering.h"
#include "rtc/ice/ice_agent.h"
#include "rtc/ice/ice_url.h"
#include "rtc/ice/links.h"
#include "rtc/ice/relay.h"
#include "rtc/ice/stun.h"
#include "rtc/ice/turn_client.h"

namespace tavrin::rtc::ice {

using TimePoint = std::chrono::steady_clock::time_point;

// A random string of ICE characters (RFC 8445 section 5.3).
std::string RandomIceString(size_t n);

class AgentCore : public std::enable_shared_from_this<AgentCore> {
 public:
  // ---- ice_agent.cpp: public operations (any thread) --------------------------------------------
  AgentCore(AgentConfig config, Role role, std::vector<IceUrl> stun_urls,
            std::vector<std::pair<IceUrl, const IceServer*>> turn_urls);
  void Start();
  std::pair<std::string, Secret> LocalCredentials() const;
  void SetHandlers(Agent::CandidateHandler* c, Agent::GatheringStateHandler* g,
                   Agent::ConnectionStateHandler* s, Agent::SelectedPairHandler* p);
  ConnectionState state() const;
  GatheringState gathering() const;
  Role role() const;
  Result<CandidatePair> Selected() const;
  void RenewLocalCredentials();
  Error Send(std::span<const uint8_t> packet);
  void SetReceiver(PacketTransport::Receiver receiver);
  void Close();
  bool closed() const { return closed_; }

  // Runs `f` on the loop unless the agent is gone or closed; an exception out of it fails the
  // connection (FailAfterException).
  template <typename F>
  void Post(F&& f) {
    boost::asio::post(io_, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
      auto self = weak.lock();
      if (self && !self->closed_) self->Guarded([&] { f(*self); });
    });
  }

  // ---- ice_agent.cpp: on the agent's loop; Post runs the operations below -----------------------
  template <typename F>
  void Guarded(F&& f) {
    RunGuarded(f, [this](const char* what) { FailAfterException(what); });
  }
  void FailAfterException(const std::string& what);
  void Restart();

  // ---- gathering.cpp ----------------------------------------------------------------------------
  void Gather();

  // ---- check_list.cpp ---------------------------------------------------------------------------
  void SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  Error AddRemote(const Candidate& c);
  void ResolveRemote(const Candidate& c);
  void SetRoleNow(Role r);

 private:
  // ---- ice_agent.cpp: timer, states and callbacks, packet path ----------------------------------
  void NewLocalCredentials();
  Role CurrentRole() const;
  void ScheduleTick();
  void ArmTick(std::chrono::milliseconds after);
  void Hurry();
  bool Settled() const;
  void SetGathering(GatheringState s);
  void SetState(ConnectionState s);
  void EmitCandidate(const Candidate& c);
  Link::PacketHandler PacketHandler();
  Link::ClosedHandler ClosedHandler();
  std::shared_ptr<Link> LinkPtr(Link* link);
  bool SendRaw(Link* link, std::span<const uint8_t> data, const Endpoint& to);
  void OnPacket(Link* link, const Endpoint& from, std::span<uint8_t> data);
  void Deliver(std::span<const uint8_t> data);
  void OnStun(Link* link, const Endpoint& from, std::span<const uint8_t> data);
  void Tick();
  void Shutdown();

  template <typename F>
  void Emit(F&& f) {
    Post(std::forward<F>(f));
  }

  // ---- gathering.cpp: host, ICE-TCP and server-reflexive candidates -----------------------------
  using StunAddresses = boost::asio::ip::udp::resolver::results_type;
  void MaybeGatheringComplete();
  std::shared_ptr<LocalCandidate> AddLocal(Candidate c, const Endpoint& base,
                                           std::shared_ptr<Link> link, uint32_t local_pref);
  void CreateHostCandidates();
  void StartPassive(const boost::asio::ip::address& address, uint32_t index);
  void Accept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor,
              const std::shared_ptr<LocalCandidate>& cand);
  void StartSrflx(const IceUrl& url);
  template <typename Use>
  void ResolveStunServer(const IceUrl& url, Use use);
  void QuerySrflx(const Endpoint& server);
  void StartStreamSrflx(const IceUrl& url);
  void QueryStreamSrflx(const std::shared_ptr<LocalCandidate>& host, const Endpoint& server,
                        const std::string& name);
  void EndSrflx(const stun::TransactionId& tid);
  void OnSrflxResponse(std::map<stun::TransactionId, SrflxQuery>::iterator it,
                       const stun::StunMessage& msg);
  void AddStreamSrflx(const LocalCandidate& host, const boost::asio::ip::address& mapped,
                      const Endpoint& server);
  void TickSrflx(TimePoint now);

  // ---- relay.cpp: TURN allocations --------------------------------------------------------------
  void StartTurn(size_t index);
  void Allocate(size_t index, const Endpoint& server);
  void TickRelays();
  bool RelaysBusy() const;

  // ---- check_list.cpp: pairs, checks, nomination, keep-alives, failure timers -------------------
  void ResetChecks();
  uint64_t PairPriority(const LocalCandidate& l, const RemoteCandidate& r) const;
  std::shared_ptr<Pair> MaybePair(const std::shared_ptr<LocalCandidate>& l,
                                  const std::shared_ptr<RemoteCandidate>& r);
  void SetInitialState(const std::shared_ptr<Pair>& p);
  bool FoundationBusy(const std::string& foundation) const;
  void Unfreeze(const std::string& foundation);
  void SendError(Link* link, const Endpoint& to, const stun::StunMessage& req, int code,
                 std::string_view reason);
  void OnRequest(Link* link, const Endpoint& from, const stun::StunMessage& msg);
  void Trigger(const std::shared_ptr<Pair>& pair);
  void OnResponse(Link* link, const Endpoint& from, const stun::StunMessage& msg);
  std::shared_ptr<LocalCandidate> LocalForMapped(const Pair& pair, const Endpoint& mapped);
  void Nominated(const std::shared_ptr<Pair>& pair);
  void StartChecking();
  void SendCheck(const std::shared_ptr<Pair>& pair, bool use_candidate, bool keepalive);
  void Connect(const std::shared_ptr<Pair>& pair);
  void RunChecks(TimePoint now);
  bool HoldOrdinaryChecks(TimePoint now);
  void MaybeNominate();
  void KickChecks();
  void Watch(TimePoint now);
  void TickChecks(TimePoint now);

  // Declared first: the loop and its io_context outlive everything of the agent on them.
  const EventLoopPtr loop_;
  const bool own_loop_;  // made for this agent alone: Close() stops it
  boost::asio::io_context& io_;
  AgentConfig config_;
  std::vector<IceUrl> stun_urls_;
  std::vector<TurnUrl> turn_urls_;
  boost::asio::steady_timer timer_;
  ScopedLoggerPtr log_, turn_log_;
  std::atomic<bool> closed_{false};
  // Close() waits (off the loop) until the shut-down task has run or was dropped by a stopped
  // loop; Shutdown runs once, on the loop or, when the loop dropped it, on the closing thread
  // after the loop's thread is done.
  struct ShutdownSignal {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  const std::shared_ptr<ShutdownSignal> shutdown_signal_ = std::make_shared<ShutdownSignal>();
  std::once_flag shutdown_once_;

  // Shared with other threads, under mu_.
  mutable Mutex mu_;
  Role role_ GUARDED_BY(mu_);
  ConnectionState state_ GUARDED_BY(mu_) = ConnectionState::kNew;
  GatheringState gathering_ GUARDED_BY(mu_) = GatheringState::kNew;
  std::string local_ufrag_ GUARDED_BY(mu_);
  std::string local_pwd_ GUARDED_BY(mu_);
  std::optional<CandidatePair> selected_public_ GUARDED_BY(mu_);
  Agent::CandidateHandler on_candidate_ GUARDED_BY(mu_);
  Agent::GatheringStateHandler on_gathering_ GUARDED_BY(mu_);
  Agent::ConnectionStateHandler on_state_ GUARDED_BY(mu_);
  Agent::SelectedPairHandler on_selected_ GUARDED_BY(mu_);

  // The send path, under send_mu_.
  Mutex send_mu_;
  std::shared_ptr<Link> path_link_ GUARDED_BY(send_mu_);
  Endpoint path_to_ GUARDED_BY(send_mu_);

  // The receiver.
  Mutex recv_mu_;
  CondVar recv_cv_;
  std::shared_ptr<PacketTransport::Receiver> receiver_ GUARDED_BY(recv_mu_);
  bool delivering_ GUARDED_BY(recv_mu_) = false;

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
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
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

}  // namespace tavrin::rtc::ice
