// The ICE agent (RFC 8445) at the bottom of the stack: gathers host, server-reflexive, relayed
// (TURN over UDP, TCP or TLS) and ICE-TCP candidates and trickles them out one by one, runs the
// connectivity checks in either role, nominates or accepts a nomination, keeps the selected pair
// alive and watches it, and carries the layers above over the selected pair as a
// PacketTransport: Send() goes out on the selected pair, and every non-STUN datagram received on
// a checked pair reaches the one receiver installed with SetReceiver().
//
// Threads: the agent's sockets, timers and callbacks run on an event loop: the one given in
// AgentConfig::loop (a peer connection's, shared with its other timers), else one the agent
// makes for itself. Public operations may be called from any thread; callbacks run on the loop
// without any of the agent's locks held, so they may call back into the agent. Close() is
// idempotent; off the loop it returns once the agent's shut-down has run (and its own loop is
// joined), on the loop it only starts it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/monotonic_clock.h"
#include "common/secret.h"
#include "rtc/base/event_loop.h"
#include "rtc/base/log.h"
#include "rtc/base/packet_transport.h"
#include "rtc/ice/candidate.h"

namespace tavrin::rtc::ice {

enum class Role { kControlling, kControlled };
enum class GatheringState { kNew, kGathering, kComplete };
enum class ConnectionState {
  kNew,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed
};
enum class TransportPolicy { kAll, kRelay };

const char* ToString(GatheringState state);   // "new", "gathering", "complete"
const char* ToString(ConnectionState state);  // "new", "checking", "connected", ...

struct IceServer {
  std::vector<std::string> urls;  // stun:, stuns:, turn:, turns: (RFC 7064, RFC 7065)
  std::string username;
  Secret credential;
};

// Monotonic time source; tests drive the long timers with a manual clock.
using Clock = ::tavrin::MonotonicClock;

struct AgentConfig {
  std::vector<IceServer> ice_servers;
  TransportPolicy transport_policy = TransportPolicy::kAll;
  // Loopback addresses are gathered (and remote loopback candidates paired) only when set.
  bool include_loopback = false;
  std::chrono::milliseconds disconnected_timeout{10000};
  std::chrono::milliseconds failed_timeout{5000};
  std::chrono::milliseconds keepalive_interval{2000};
  // Which local interfaces and addresses to gather from; all when empty.
  std::function<bool(const std::string& interface_name, const std::string& address)>
      interface_filter;
  bool gather_udp = true;           // host UDP candidates (and server-reflexive ones from them)
  bool gather_tcp_active = true;    // active ICE-TCP candidates (RFC 6544)
  bool gather_tcp_passive = false;  // passive ICE-TCP candidates: listen for the peer
  // Extra trust anchor (PEM file) for turns: servers, besides the system store.
  std::string tls_ca_file;
  std::shared_ptr<const Clock> clock;  // steady_clock when null
  LoggerFactoryPtr logger_factory;     // LoggerFactory::FromEnvironment() when null
  // Test hook, called for every datagram on a candidate pair: return false to drop it.
  std::function<bool(bool outbound, std::span<const uint8_t> packet)> packet_filter;
  // The loop the agent runs on; when null the agent makes one of its own ("ice-agent").
  EventLoopPtr loop;
};

struct CandidatePair {
  Candidate local;
  Candidate remote;
};

class AgentCore;

class Agent final : public PacketTransport {
 public:
  using CandidateHandler = std::function<void(const Candidate& candidate)>;
  using GatheringStateHandler = std::function<void(GatheringState state)>;
  using ConnectionStateHandler = std::function<void(ConnectionState state)>;
  using SelectedPairHandler = std::function<void(const CandidatePair& pair)>;

  // Starts the agent on its loop. Errors: unusable ICE server URLs.
  static Result<std::shared_ptr<Agent>> New(AgentConfig config, Role role);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Install the callbacks before GatherCandidates.
  void OnCandidate(CandidateHandler handler);                  // each local candidate, as found
  void OnGatheringStateChange(GatheringStateHandler handler);  // kComplete ends a gathering
  void OnConnectionStateChange(ConnectionStateHandler handler);
  void OnSelectedCandidatePairChange(SelectedPairHandler handler);

  // The local ufrag and password (RFC 8445 section 5.3), new after each Restart.
  std::pair<std::string, Secret> LocalCredentials() const;

  Error GatherCandidates();
  Error SetRemoteCredentials(const std::string& ufrag, const Secret& pwd);
  // A remote candidate in the candidate-attribute syntax, before or after the credentials.
  // mDNS candidates are skipped without error.
  Error AddRemoteCandidate(const std::string& text);
  Error AddRemoteCandidate(const Candidate& candidate);

  void SetRole(Role role);
  Role role() const;

  // ICE restart: new local credentials, forgets the remote ones and their candidates, gathers
  // again. The selected pair keeps carrying traffic until a new pair is selected.
  Error Restart();

  ConnectionState connection_state() const;
  GatheringState gathering_state() const;
  Result<CandidatePair> GetSelectedCandidatePair() const;

  // PacketTransport over the selected pair.
  Error Send(std::span<const uint8_t> packet) override;
  void SetReceiver(Receiver receiver) override;

  void Close();

 private:
  explicit Agent(std::shared_ptr<AgentCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AgentCore> core_;
};

// Errors callers may recognise.
const Error& ErrClosed();          // "ice agent closed"
const Error& ErrNoSelectedPair();  // "no selected candidate pair"

}  // namespace tavrin::rtc::ice
