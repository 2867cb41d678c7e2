// The peer-connection transport: one WebRTC peer connection of a room session, with the media
// set-up the media server expects and the negotiation discipline around it.
//
// NewPCTransport builds the connection from a fixed codec set, header extensions, RTCP feedback,
// stack settings and an interceptor chain. Negotiate asks for an offer, debounced by 20 ms on a
// timer thread; an offer asked for while the previous one is unanswered follows the answer.
// Candidates that arrive before the first remote description are held back and added right after
// it. A remote offer with new ICE credentials is an ICE restart; one that arrives while the local
// side gathers is held back until gathering completes, and so is a local ICE-restart request.
//
// The transport keeps its data channels by label: those it makes (the publisher's) and those the
// remote side opens (the subscriber receives the media server's).
//
// Threads and locks: `lock` (mu_) serialises offers, remote descriptions and the fields it
// guards; it is held while OnOffer runs (so an offer reaches the signal connection before the
// next one is made) and released before the settled hook runs. Lock order: the engine's locks,
// then this transport's lock, then the signal client's write lock. Short tasks (renegotiation,
// gathering completion) and the debouncer's timer thread are joined by Close, which is
// idempotent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "roomclient/base/logger.h"
#include "roomclient/base/task_group.h"
#include "roomclient/signal/signal_client.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/stats.h"
#include "rtc/pc/data_channel.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/types.h"

namespace tavrin::roomclient {

namespace interceptor {
class PacerFactory;
class NackGeneratorInterceptorFactory;
}  // namespace interceptor

// Runs only the last of a burst of calls, `delay` after that call, on a timer thread of its own
// that lives only while a call waits or runs (the next call starts a new one). The time source is
// replaceable so tests can move time by hand (then Poke() makes the timer thread look at the clock
// again). Always held by a shared_ptr: the timer thread keeps it alive.
class Debouncer : public std::enable_shared_from_this<Debouncer> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using NowFn = std::function<TimePoint()>;

  explicit Debouncer(std::chrono::nanoseconds delay, NowFn now = nullptr);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Replaces any pending call and schedules `fn` `delay` from now. Ignored once stopped.
  void Call(std::function<void()> fn);
  // True while a call waits for its time.
  bool Pending() const;
  // Wakes the timer thread to re-read the clock.
  void Poke();
  // Drops the pending call and joins the timer thread (unless called from it). Idempotent.
  void Stop();

 private:
  void Run();

  const std::chrono::nanoseconds delay_;
  const NowFn now_;
  mutable Mutex mu_;
  CondVar cv_;
  std::function<void()> pending_ GUARDED_BY(mu_);
  TimePoint due_ GUARDED_BY(mu_){};
  bool stopped_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;         // a call is being run
  bool thread_running_ GUARDED_BY(mu_) = false;  // the timer thread has not ended yet
  std::thread thread_;
};

struct PCTransportSettings {
  // ICE servers and transport policy; every other member at its default.
  rtc::Configuration configuration;
  // Packets kept for answering NACKs; 0: the stack's default (1024).
  uint16_t retransmit_buffer_size = 0;
  std::shared_ptr<interceptor::PacerFactory> pacer;
  // Supplied (even empty): replaces the whole default interceptor chain.
  std::optional<std::vector<std::shared_ptr<rtc::interceptor::Factory>>> interceptors;
  // Round-trip times measured from RTCP receiver reports.
  std::function<void(uint32_t rtt_ms)> on_rtt_update;
  bool for_publisher = false;

  // Deployment settings below the room protocol.
  // Gather loopback candidates (the media server is on this host).
  bool include_loopback = false;
  // Applied to the stack settings after the fixed ones (interface filters, test hooks).
  std::function<void(rtc::Settings&)> adjust_stack_settings;
  // The negotiation debouncer; null: a 20 ms one on the steady clock.
  std::shared_ptr<Debouncer> negotiation_debouncer;
};

class PCTransport : public std::enable_shared_from_this<PCTransport> {
 public:
  static constexpr std::chrono::milliseconds kNegotiationDelay{20};

  // "operation was aborted": an offer asked for after Close.
  static const Error& ErrAborted();

  static Result<std::shared_ptr<PCTransport>> NewPCTransport(PCTransportSettings settings);
  ~PCTransport();
  PCTransport(const PCTransport&) = delete;
  PCTransport& operator=(const PCTransport&) = delete;

  // Asks for an offer, debounced.
  void Negotiate();
  // Makes an offer now (see the notes at the top).
  Error CreateAndSendOffer(std::optional<rtc::OfferOptions> options = std::nullopt);
  Error SetRemoteDescription(const rtc::SessionDescriptionInit& description);
  void OnRemoteDescriptionSettled(std::function<Error()> hook);
  Error AddICECandidate(const rtc::IceCandidateInit& candidate);
  Error SetConfiguration(const rtc::Configuration& configuration);
  Result<rtc::ice::CandidatePair> GetSelectedCandidatePair() const;
  // What the local tracks have sent and what the remote side reported about them, and the
  // selected candidate pair when there is one.
  struct Stats {
    std::vector<rtc::interceptor::OutboundStreamStats> outbound;
    std::optional<rtc::ice::CandidatePair> selected_pair;
  };
  Stats GetStats() const;
  bool IsConnected() const;
  // Waits until the peer connection is connected (ICE and DTLS: media can flow); false at the
  // deadline or once the transport is closed.
  bool WaitUntilConnected(std::chrono::steady_clock::time_point deadline);
  void SetRTT(uint32_t rtt_ms);
  void HandleRTTUpdate(uint32_t rtt_ms);
  std::shared_ptr<rtc::PeerConnection> PeerConnection() const { return pc_; }
  // Makes a data channel on this connection and keeps it under its label (a later one with the
  // same label replaces it).
  Result<std::shared_ptr<rtc::RtcDataChannel>> CreateDataChannel(
      const std::string& label, const rtc::DataChannelOptions& options);
  // The channel kept under `label`, made here or opened by the remote side; null when none.
  std::shared_ptr<rtc::RtcDataChannel> DataChannel(const std::string& label) const;
  // Runs for each channel the remote side opens, once it is kept and before its first message
  // (on the stack's thread).
  void OnRemoteDataChannel(std::function<void(const std::shared_ptr<rtc::RtcDataChannel>&)> fn);
  void SetLogger(log::LoggerPtr logger);
  // Closes the connection and joins the transport's tasks. Idempotent.
  void Close();

  // Receives every offer made; without it the transport makes no offers.
  Handler<const rtc::SessionDescriptionInit&> on_offer;

  // The media configuration the connection was built with.
  const rtc::MediaConfiguration& MediaConfig() const { return media_; }
  // Whether round-trip times now come from extended reports only.
  bool RTTFromXR() const { return rtt_from_xr_.load(); }

  // The ICE credential "ufrag:pwd" of a remote offer and whether it restarts ICE against
  // `current` (empty: no offer accepted yet, never a restart).
  static Result<std::pair<std::string, bool>> IsRemoteOfferRestartICE(const std::string& sdp,
                                                                      const std::string& current);

 private:
  explicit PCTransport(PCTransportSettings settings);

  Error RegisterDefaultInterceptors(rtc::interceptor::Registry& registry,
                                    const PCTransportSettings& settings);
  void OnIceGatheringStateChange(rtc::IceGatheringState state);
  void OnRemoteDataChannel(std::shared_ptr<rtc::RtcDataChannel> channel);
  log::LoggerPtr logger() const;
  // Starts a short task; it is joined by Close. False once closed.
  bool StartTask(std::function<void(const std::shared_ptr<PCTransport>&)> fn);
  void OnXRRTT(uint32_t rtt_ms);

  const bool for_publisher_;
  std::shared_ptr<Debouncer> debounced_negotiate_;
  std::function<void(uint32_t)> on_rtt_update_;
  rtc::MediaConfiguration media_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<interceptor::NackGeneratorInterceptorFactory> nack_generator_;
  const std::shared_ptr<rtc::interceptor::OutboundStatsFactory> outbound_stats_ =
      std::make_shared<rtc::interceptor::OutboundStatsFactory>();
  std::atomic<bool> rtt_from_xr_{false};

  Mutex state_mu_;  // a leaf lock
  CondVar state_cv_;
  rtc::PeerConnectionState state_ GUARDED_BY(state_mu_) = rtc::PeerConnectionState::kNew;
  bool state_closed_ GUARDED_BY(state_mu_) = false;

  log::LoggerSlot log_;

  mutable Mutex channels_mu_;  // a leaf lock
  std::map<std::string, std::shared_ptr<rtc::RtcDataChannel>> channels_ GUARDED_BY(channels_mu_);
  std::function<void(const std::shared_ptr<rtc::RtcDataChannel>&)> on_remote_data_channel_
      GUARDED_BY(channels_mu_);

  Mutex mu_;  // `lock`; taken before the signal client's write lock
  std::vector<rtc::IceCandidateInit> pending_candidates_ GUARDED_BY(mu_);
  bool renegotiate_ GUARDED_BY(mu_) = false;
  std::string current_offer_ice_credential_ GUARDED_BY(mu_);
  std::optional<rtc::SessionDescriptionInit> pending_restart_ice_offer_ GUARDED_BY(mu_);
  bool restart_after_gathering_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<Error()> on_remote_description_settled_ GUARDED_BY(mu_);

  TaskGroup tasks_;
};

}  // namespace tavrin::roomclient
