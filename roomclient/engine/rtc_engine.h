// The RTC engine: the media-session core of the room client.
//
// It owns the session's signal client and the publisher and subscriber peer-connection transports,
// which hold the four data channels ("_lossy" and "_reliable" made on the publisher, the server's
// two on the subscriber). JoinContext turns a URL and a token into a connected session; signal
// messages are routed to the transports, room-level events are reported through one EngineEvents
// record, data packets are decoded, and connectivity is watched. After a loss of connectivity the
// engine runs one reconnection task at a time: up to ten attempts, each a resume (new signal
// connection in reconnect mode, configuration refresh, publisher ICE restart) or a full restart
// (leave, close, join again), with pauses of n² × 300 ms.
//
// Threads: the caller's thread runs JoinContext; the signal read worker runs every signal handler
// one message at a time; the stack's threads run candidate, ICE-state, track, data-channel and
// message handlers; the reconnection task and the close task run in the background and are joined
// by the destructor. Locks, in nesting order: pclock_ before dclock_ before a transport's lock
// before the signal client's write lock; the listener lock is never held while a queue is fed.
// connectivity_mu_ is a leaf: the waits for connectivity sleep on it and run their checks without
// it, and the events that may make a check pass (ICE states, a data channel opening, new
// transports, the first offer, Close) wake them. Callbacks run without any engine lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/secret.h"
#include "net/context.h"
#include "roomclient/base/logger.h"
#include "roomclient/base/types.h"
#include "roomclient/engine/engine_events.h"
#include "roomclient/engine/pc_transport.h"
#include "roomclient/signal/signal_client.h"
#include "roomclient/track/data_packet.h"
#include "rtc/pc/data_channel.h"
#include "rtc/track/rtp_endpoints.h"

namespace tavrin::roomclient {

// The time of the engine's waits and pauses; tests replace it so that long pauses take no time.
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Sleeps for `d`, or less once `ctx` (may be null) is cancelled.
  virtual void Sleep(std::chrono::nanoseconds d, const net::ContextPtr& ctx) = 0;
};
// The steady clock.
std::shared_ptr<EngineClock> SteadyEngineClock();

// The signalling form of a stack description's type.
SDPType FromRtcType(rtc::SdpType t);

// A queue of capacity one for the server's confirmation of one published track. Put never blocks:
// a response that arrives while one still waits replaces it.
class TrackPublishedQueue {
 public:
  void Put(Shared<pb::TrackPublishedResponse> response);
  // Waits up to `timeout`; null when nothing came.
  Shared<pb::TrackPublishedResponse> Take(std::chrono::nanoseconds timeout);

 private:
  Mutex mu_;
  CondVar cv_;
  Shared<pb::TrackPublishedResponse> item_ GUARDED_BY(mu_);
};

// Settings of the platform under the engine (deployment and tests).
struct RTCEngineOptions {
  SignalNetSettings signal;
  // Null: the steady clock.
  std::shared_ptr<EngineClock> clock;
  // Applied to both peer connections' stack settings after the fixed ones.
  std::function<void(rtc::Settings&)> adjust_stack_settings;
};

class RTCEngine : public std::enable_shared_from_this<RTCEngine> {
 public:
  static constexpr std::chrono::seconds kJoinTimeout{15};
  static constexpr int kMaxReconnectAttempts = 10;
  static constexpr std::chrono::milliseconds kReconnectPauseUnit{300};
  static constexpr const char* kReliableLabel = "_reliable";
  static constexpr const char* kLossyLabel = "_lossy";

  static std::shared_ptr<RTCEngine> NewRTCEngine(RTCEngineOptions options = {});
  ~RTCEngine();
  RTCEngine(const RTCEngine&) = delete;
  RTCEngine& operator=(const RTCEngine&) = delete;

  Result<Shared<pb::JoinResponse>> Join(const std::string& url, const Secret& token,
                                        const SignalClientConnectParams& params);
  // The context reaches the signal connection only; the wait for connectivity is bounded by
  // JoinTimeout. Close ends both at once.
  Result<Shared<pb::JoinResponse>> JoinContext(const net::ContextPtr& ctx, const std::string& url,
                                               const Secret& token,
                                               const SignalClientConnectParams& params);
  // Starts the teardown and returns at once; the teardown waits for a running reconnection.
  void Close();
  // The application is leaving: the leave is about to go out and Close follows. The server may
  // drop the connection as soon as it has the leave; that is no loss to reconnect from.
  void BeginLeave() { leaving_.store(true); }
  // Blocks until the teardown that Close started has finished (at once when never closed).
  void WaitClosed();

  bool IsConnected() const;
  // The current transports; null before the first join and while a full restart replaces them.
  std::shared_ptr<PCTransport> Publisher() const;
  std::shared_ptr<PCTransport> Subscriber() const;
  // RELIABLE: the reliable channel; every other kind the lossy one.
  std::shared_ptr<rtc::RtcDataChannel> GetDataChannel(pb::DataPacket::Kind kind) const;
  // Waits (at most `timeout`) until the media server has acknowledged every reliable data packet
  // handed over so far. Fails at once when the publisher's reliable channel is not open (the
  // connection is gone or being replaced) and when the engine closes meanwhile.
  Error WaitForReliableDataAcknowledged(std::chrono::nanoseconds timeout) const;
  // The publisher connection's statistics; empty while there is no publisher.
  PCTransport::Stats PublisherStats() const;
  // The same for the subscriber's channels, which may be null.
  std::shared_ptr<rtc::RtcDataChannel> GetDataChannelSub(pb::DataPacket::Kind kind) const;
  std::shared_ptr<SignalClient> Client() const { return client_; }

  // Blocks until the publisher can carry data, or fails.
  Error EnsurePublisherConnected(bool ensure_data_ready);
  bool DataPubChannelReady() const;

  void RegisterTrackPublishedListener(const std::string& cid,
                                      std::shared_ptr<TrackPublishedQueue> queue);
  void UnregisterTrackPublishedListener(const std::string& cid);

  void SetLogger(log::LoggerPtr logger);

  // Succeeds once `check` passes; fails with "could not connect after timeout" after `timeout`
  // (on the engine's clock), and with "context canceled" once the engine is closed. `check` runs
  // again whenever something it may read has changed: a transport's ICE state, a publisher data
  // channel opening, the transports being replaced, the publisher's first offer, and Close.
  Error WaitUntilConnected(std::chrono::nanoseconds timeout, const std::function<bool()>& check);

  bool HasConnected() const { return has_connected_.load(); }
  bool HasPublish() const { return has_publish_.load(); }
  bool Reconnecting() const { return reconnecting_.load(); }
  bool Closed() const { return closed_.load(); }

  // Limit of every wait for connectivity (15 s); set only right after construction.
  std::chrono::nanoseconds JoinTimeout() const { return join_timeout_; }
  void SetJoinTimeout(std::chrono::nanoseconds timeout) { join_timeout_ = timeout; }

  // Replaces the whole record of events (see engine_events.h); any time, from any thread.
  void SetEvents(EngineEvents events);

  // Takes the round trip a transport measured (the room passes it to the media server's view).
  void SetRTT(uint32_t rtt_ms);
  // The single entry point of reconnection.
  void HandleDisconnect(bool full_reconnect);

  // The reason text for a leave's DisconnectReason.
  static DisconnectionReason ReasonText(pb::DisconnectReason reason);
  // True when the URL's host is a loopback address (or "localhost").
  static bool IsLoopbackURL(const std::string& url);

 private:
  explicit RTCEngine(RTCEngineOptions options);
  void WireSignalHandlers();
  // The signal client's handlers for data packets on the channels, a leave request and a
  // published track.
  void HandleDataPacket(bool is_string, std::span<const uint8_t> data);
  void HandleLeave(const Shared<pb::LeaveRequest>& request);
  void HandleLocalTrackPublished(const Shared<pb::TrackPublishedResponse>& response);

  // Replaces the transports with new ones for a (re)join, in the steps below.
  Error Configure(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
                  const pb::ClientConfiguration* client_configuration, bool subscriber_primary);
  // Takes both transports out and closes them (no engine lock held while closing).
  void TakeAndCloseTransports();
  // Takes the transports out and closes them; what the old reliable channel could not deliver:
  // the unacknowledged ones are reported here, the unsent ones returned to be sent again.
  rtc::DataChannel::Undelivered RetireTransports();
  // Makes the publisher and the subscriber transport.
  Result<std::pair<std::shared_ptr<PCTransport>, std::shared_ptr<PCTransport>>> NewTransports(
      const rtc::Configuration& config);
  void LogICEServers(const rtc::Configuration& config) const;
  // The settled hook that answers the server's offers, local candidates, the publisher's offers.
  void WireSignalling(const std::shared_ptr<PCTransport>& pub,
                      const std::shared_ptr<PCTransport>& sub);
  // The ICE states that start a reconnection and wake the waits for connectivity.
  void WatchConnectivity(const std::shared_ptr<PCTransport>& pub,
                         const std::shared_ptr<PCTransport>& sub, bool subscriber_primary);
  // Remote tracks and the media server's data channels on the subscriber.
  void WireSubscriberMedia(const std::shared_ptr<PCTransport>& sub);
  // The publisher's "_lossy" and "_reliable" channels; `unsent` goes first on the reliable one.
  Error CreatePublisherDataChannels(const std::shared_ptr<PCTransport>& pub,
                                    std::vector<rtc::DataChannel::Undelivered::Message> unsent);
  rtc::Configuration BuildConfiguration(
      const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
      const pb::ClientConfiguration* client_configuration) const;
  Error CreatePublisherAnswerAndSend(const std::shared_ptr<PCTransport>& subscriber);
  bool ConnectedCheck();
  // The resume's check: the primary transport and, while it is watched, the publisher.
  bool ResumedCheck();
  // Whether a failure of the publisher's ICE is a loss to reconnect from: it is the primary
  // transport, or it has made an offer.
  bool PublisherWatched() const;
  log::LoggerPtr logger() const;
  // The current record of events.
  std::shared_ptr<const EngineEvents> events() const;
  // Calls one entry of the current record without any engine lock held; the entry's default
  // result when it is not set.
  template <typename R, typename... P, typename... A>
  R Emit(std::function<R(P...)> EngineEvents::*entry, A&&... args) const {
    const std::shared_ptr<const EngineEvents> current = events();
    const auto& fn = (*current).*entry;
    if (!fn) return R();
    return fn(std::forward<A>(args)...);
  }
  // Wakes the waits for connectivity so that they run their checks again.
  void NotifyConnectivityChanged();
  // A context cancelled by `parent` (may be null) or by Close, with the parent's deadline.
  net::ContextPtr LinkedContext(const net::ContextPtr& parent,
                                std::vector<std::unique_ptr<net::ScopedHook>>& hooks) const;

  void OnSignalOffer(const SessionDescriptionInit& offer);
  void OnSignalAnswer(const SessionDescriptionInit& answer);
  void OnSignalTrickle(const ICECandidateInit& candidate, pb::SignalTarget target);

  // Reconnection.
  void ReconnectTask(bool full_reconnect);
  Error ResumeConnection();
  Error RestartConnection();
  void FinishClose();

  const std::shared_ptr<EngineClock> clock_;
  const std::function<void(rtc::Settings&)> adjust_stack_settings_;
  std::chrono::nanoseconds join_timeout_ = kJoinTimeout;
  const net::ContextPtr close_ctx_ = net::Context::Background();

  log::LoggerSlot log_;

  mutable Mutex events_mu_;  // a leaf lock: guards events_, replaced whole
  std::shared_ptr<const EngineEvents> events_ GUARDED_BY(events_mu_) =
      std::make_shared<const EngineEvents>();

  mutable Mutex pclock_ ACQUIRED_BEFORE(dclock_);
  std::shared_ptr<PCTransport> publisher_ GUARDED_BY(pclock_);
  std::shared_ptr<PCTransport> subscriber_ GUARDED_BY(pclock_);
  bool subscriber_primary_ GUARDED_BY(pclock_) = false;

  const std::shared_ptr<SignalClient> client_;

  // The publisher whose channels are the session's publisher channels. It is replaced only once
  // a new publisher has made its channels, so that while a full restart replaces the transports
  // the old, closed channels still answer (a send or a wait for acknowledgement fails).
  mutable SharedMutex dclock_;
  std::shared_ptr<PCTransport> data_publisher_ GUARDED_BY(dclock_);

  Mutex track_published_listeners_lock_;
  std::map<std::string, std::shared_ptr<TrackPublishedQueue>> track_published_listeners_
      GUARDED_BY(track_published_listeners_lock_);

  std::atomic<bool> has_connected_{false};
  std::atomic<bool> has_publish_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> leaving_{false};  // BeginLeave was called
  std::atomic<bool> reconnecting_{false};
  // A full restart was asked for while a reconnection ran: its next attempt restarts. Cleared
  // where the session is seen connected (the end of a join, of a resume, of a wait for the
  // primary publisher).
  std::atomic<bool> requires_full_reconnect_{false};

  mutable Mutex session_mu_;
  std::string url_ GUARDED_BY(session_mu_);
  Secret token_ GUARDED_BY(session_mu_);
  SignalClientConnectParams conn_params_ GUARDED_BY(session_mu_);

  // A leaf lock: a wait for connectivity sleeps on connectivity_cv_ until connectivity_epoch_
  // moves (something a check reads has changed) or the engine closes.
  Mutex connectivity_mu_;
  CondVar connectivity_cv_;
  uint64_t connectivity_epoch_ GUARDED_BY(connectivity_mu_) = 0;

  TaskGroup reconnect_tasks_;
  Mutex close_mu_;    // guards the fields below and the end of reconnecting_
  CondVar close_cv_;  // the reconnection task ended, or the teardown did
  bool close_started_ GUARDED_BY(close_mu_) = false;
  bool close_done_ GUARDED_BY(close_mu_) = false;
  std::thread close_thread_;
};

}  // namespace tavrin::roomclient
