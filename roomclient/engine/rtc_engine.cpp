/*
 * Runs one client session of a media room over a signal connection and two WebRTC transports, one
 * for publishing and one for subscribing. A join connects the signal client, stores the session
 * parameters, builds and wires the transports, and waits for ICE on the primary one. Signal
 * messages are passed to the transports, whose offers, answers and candidates go back through the
 * signal client; results reach the application through the events record. pclock_ guards the
 * transport pair, dclock_ the publisher used for data, session_mu_ the URL, token and parameters.
 * Close hands the teardown to its own thread, and WaitClosed waits for that.
 */
#include "roomclient/engine/rtc_engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/owned_thread.h"
#include "common/strings.h"
#include "roomclient/signal/codec.h"
#include "rtc/ice/candidate.h"

namespace tavrin::roomclient {

namespace {

using namespace std::chrono_literals;

class SteadyClock final : public EngineClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  // Sleeps for d in real time, or less if ctx is cancelled: the hook sets woken and signals the
  // condition variable. With a null ctx there is no hook and the full time passes.
  void Sleep(std::chrono::nanoseconds d, const net::ContextPtr& ctx) override {
    Mutex mu;
    CondVar cv;
    bool woken = false;
    // Declared after mu, cv and woken, which its callback uses by reference, so it is destroyed
    // before them.
    std::unique_ptr<net::ScopedHook> hook;
    if (ctx) {
      hook = std::make_unique<net::ScopedHook>(ctx, [&] {
        MutexLock lock(mu);
        woken = true;
        cv.NotifyAll();
      });
    }
    // Taken only once the hook is in place, so a callback that runs meanwhile can get mu. A cancel
    // before the wait is not lost either, because the predicate looks at woken first.
    MutexLock lock(mu);
    cv.WaitFor(lock, d, [&] { return woken; });
  }
};

// Set while this thread runs a signal handler of the engine, so that a teardown on it does not
// wait for the signal read worker, which is this very thread.
thread_local bool tInSignalHandler = false;

// Restores the previous value instead of clearing the flag, so a nested scope does not end the
// outer one early.
struct SignalHandlerScope {
  SignalHandlerScope() : previous(tInSignalHandler) { tInSignalHandler = true; }
  ~SignalHandlerScope() { tInSignalHandler = previous; }
  bool previous;
};

// Gives nullopt for kUnknown, and for a value outside the enum, so that such a description is
// turned into an error by ToRtc and does not reach a transport.
std::optional<rtc::SdpType> ToRtcType(SDPType t) {
  switch (t) {
    case SDPType::kOffer:
      return rtc::SdpType::kOffer;
    case SDPType::kPranswer:
      return rtc::SdpType::kPranswer;
    case SDPType::kAnswer:
      return rtc::SdpType::kAnswer;
    case SDPType::kRollback:
      return rtc::SdpType::kRollback;
    case SDPType::kUnknown:
      break;
  }
  return std::nullopt;
}

Result<rtc::SessionDescriptionInit> ToRtc(const SessionDescriptionInit& sd) {
  auto type = ToRtcType(sd.type);
  if (!type) return Error("unknown SDP type");
  return rtc::SessionDescriptionInit{*type, sd.sdp};
}

SessionDescriptionInit FromRtc(const rtc::SessionDescriptionInit& sd) {
  return SessionDescriptionInit{FromRtcType(sd.type), sd.sdp};
}

rtc::IceCandidateInit ToRtc(const ICECandidateInit& c) {
  return rtc::IceCandidateInit{c.candidate, c.sdp_mid, c.sdp_m_line_index, c.username_fragment};
}

ICECandidateInit FromRtc(const rtc::IceCandidateInit& c) {
  return ICECandidateInit{c.candidate, c.sdp_mid, c.sdp_mline_index, c.username_fragment};
}

// Text for the log only: the local candidate stands left of the arrow, the remote one right.
std::string FormatPair(const rtc::ice::CandidatePair& pair) {
  return rtc::ice::FormatCandidate(pair.local) + " <-> " + rtc::ice::FormatCandidate(pair.remote);
}

}  // namespace

// The reverse of ToRtcType. It has no failure result: a value outside the cases comes out as
// kUnknown.
SDPType FromRtcType(rtc::SdpType t) {
  switch (t) {
    case rtc::SdpType::kOffer:
      return SDPType::kOffer;
    case rtc::SdpType::kPranswer:
      return SDPType::kPranswer;
    case rtc::SdpType::kAnswer:
      return SDPType::kAnswer;
    case rtc::SdpType::kRollback:
      return SDPType::kRollback;
  }
  return SDPType::kUnknown;
}

std::shared_ptr<EngineClock> SteadyEngineClock() {
  return std::make_shared<SteadyClock>();
}

// ---------------------------------------------------------------------------------------------
// TrackPublishedQueue

void TrackPublishedQueue::Put(Shared<pb::TrackPublishedResponse> response) {
  {
    MutexLock lock(mu_);
    // There is one slot, not a list: a second response that arrives before Take replaces the
    // first.
    item_ = std::move(response);
  }
  cv_.NotifyAll();
}

// Waits up to timeout for a response and empties the slot as it returns it, so each response is
// handed out once. Returns null when the time runs out. A response put before the call is returned
// at once, since the predicate is checked before sleeping.
Shared<pb::TrackPublishedResponse> TrackPublishedQueue::Take(std::chrono::nanoseconds timeout) {
  MutexLock lock(mu_);
  cv_.WaitFor(lock, timeout, [&]() REQUIRES(mu_) { return item_ != nullptr; });
  return std::exchange(item_, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Construction and the signal handlers

RTCEngine::RTCEngine(RTCEngineOptions options)
    : clock_(options.clock ? std::move(options.clock) : SteadyEngineClock()),
      adjust_stack_settings_(std::move(options.adjust_stack_settings)),
      client_(SignalClient::NewSignalClient(std::move(options.signal))) {}

// Construction has two steps because weak_from_this gives an empty pointer until a shared_ptr owns
// the object; handlers wired in the constructor would never find the engine.
std::shared_ptr<RTCEngine> RTCEngine::NewRTCEngine(RTCEngineOptions options) {
  std::shared_ptr<RTCEngine> e(new RTCEngine(std::move(options)));
  e->WireSignalHandlers();
  return e;
}

void RTCEngine::WireSignalHandlers() {
  // Held weakly because the engine owns the client and the client owns these handlers; a strong
  // pointer here would be a cycle that keeps both alive for good.
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  // Each handler runs on the signal read worker with the engine kept alive for the call.
  auto with = [weak](auto fn) {
    return [weak, fn](auto&&... args) {
      if (auto self = weak.lock()) {
        SignalHandlerScope scope;
        fn(*self, std::forward<decltype(args)>(args)...);
      }
    };
  };
  client_->on_participant_update =
      with([](RTCEngine& e, std::vector<Shared<pb::ParticipantInfo>> list) {
        e.Emit(&EngineEvents::on_participant_update, std::move(list));
      });
  client_->on_speakers_changed = with([](RTCEngine& e, std::vector<Shared<pb::SpeakerInfo>> list) {
    e.Emit(&EngineEvents::on_speakers_changed, std::move(list));
  });
  // Not sent out as an event: the answer goes to the queue that was registered for the track's
  // cid.
  client_->on_local_track_published = with(
      [](RTCEngine& e, Shared<pb::TrackPublishedResponse> r) { e.HandleLocalTrackPublished(r); });
  client_->on_local_track_unpublished =
      with([](RTCEngine& e, Shared<pb::TrackUnpublishedResponse> r) {
        e.Emit(&EngineEvents::on_local_track_unpublished, std::move(r));
      });
  client_->on_track_remote_muted = with([](RTCEngine& e, Shared<pb::MuteTrackRequest> r) {
    e.Emit(&EngineEvents::on_track_remote_muted, std::move(r));
  });
  client_->on_connection_quality =
      with([](RTCEngine& e, std::vector<Shared<pb::ConnectionQualityInfo>> list) {
        e.Emit(&EngineEvents::on_connection_quality, std::move(list));
      });
  client_->on_room_update = with([](RTCEngine& e, Shared<pb::Room> room) {
    e.Emit(&EngineEvents::on_room_update, std::move(room));
  });
  client_->on_leave = with([](RTCEngine& e, Shared<pb::LeaveRequest> r) { e.HandleLeave(r); });
  client_->on_token_refresh = with([](RTCEngine& e, std::string token) {
    // Replaces the token that JoinContext stored, under the same lock as the other session
    // parameters.
    MutexLock lock(e.session_mu_);
    e.token_ = Secret(std::move(token));
  });
  // A lost signal connection takes the same path as failed ICE in WatchConnectivity.
  client_->on_close = with([](RTCEngine& e) { e.HandleDisconnect(false); });
  client_->on_offer =
      with([](RTCEngine& e, SessionDescriptionInit offer) { e.OnSignalOffer(offer); });
  client_->on_answer =
      with([](RTCEngine& e, SessionDescriptionInit answer) { e.OnSignalAnswer(answer); });
  client_->on_trickle = with([](RTCEngine& e, ICECandidateInit c, pb::SignalTarget target) {
    e.OnSignalTrickle(c, target);
  });
}

RTCEngine::~RTCEngine() {
  // Remembers whether Close came first. If so, its task has already closed the transports and the
  // client, because that task holds a reference and the destructor cannot start before it lets go.
  const bool was_closed = closed_.exchange(true);
  close_ctx_->Cancel();
  // Stopped before the transports are taken, so that no reconnection task works on them while they
  // are being closed.
  reconnect_tasks_.Stop();
  OwnedThread closer;
  {
    MutexLock lock(close_mu_);
    closer = OwnedThread(std::move(close_thread_));
  }
  // On the close task itself (it dropped the last reference) the thread is let go: it ends
  // right after.
  closer.JoinOrDetach();
  if (!was_closed) {
    TakeAndCloseTransports();
    // On the read worker itself the connection is left to the signal client's own teardown.
    if (!tInSignalHandler) client_->Close();
  }
}

// Replaces the whole record at once. Calls that already hold the old record through events()
// finish with it.
void RTCEngine::SetEvents(EngineEvents events) {
  auto next = std::make_shared<const EngineEvents>(std::move(events));
  MutexLock lock(events_mu_);
  events_.swap(next);
  // The old record goes after the lock is released (with `next`), unless a call holds it.
}

// Returns a shared snapshot, so a caller can invoke handlers without holding events_mu_, and a
// handler may itself call SetEvents without a deadlock.
std::shared_ptr<const EngineEvents> RTCEngine::events() const {
  MutexLock lock(events_mu_);
  return events_;
}

log::LoggerPtr RTCEngine::logger() const {
  return log_.Get();
}

void RTCEngine::SetLogger(log::LoggerPtr logger) {
  // Stored before pclock_ is taken. If Configure is just building transports with the old logger,
  // this waits for it and then finds the new pair in place; transports built later read the stored
  // one.
  log_.Set(logger);
  client_->SetLogger(logger);
  MutexLock lock(pclock_);
  if (publisher_) publisher_->SetLogger(logger);
  if (subscriber_) subscriber_->SetLogger(logger);
}

// Makes a context that ends with the parent's deadline, with the parent's cancellation or with the
// engine's close. The hooks are put in the caller's vector and the link lasts as long as they do,
// so the vector has to outlive the operation. A null parent leaves only the engine's close.
net::ContextPtr RTCEngine::LinkedContext(
    const net::ContextPtr& parent, std::vector<std::unique_ptr<net::ScopedHook>>& hooks) const {
  auto deadline = parent ? parent->Deadline() : std::nullopt;
  auto ctx = deadline ? net::Context::WithDeadline(*deadline) : net::Context::Background();
  // Weak, so that the hooks do not prolong the life of the derived context.
  std::weak_ptr<net::Context> weak = ctx;
  auto cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel();
  };
  if (parent) hooks.push_back(std::make_unique<net::ScopedHook>(parent, cancel));
  hooks.push_back(std::make_unique<net::ScopedHook>(close_ctx_, cancel));
  return ctx;
}

// ---------------------------------------------------------------------------------------------
// Joining

Result<Shared<pb::JoinResponse>> RTCEngine::Join(const std::string& url, const Secret& token,
                                                 const SignalClientConnectParams& params) {
  return JoinContext(net::Context::Background(), url, token, params);
}

// Connects the signal client, then sets up the transports and returns once the primary one is
// connected. An error can come from any of these stages; after a failure past Configure the new
// transports stay in place until they are retired or the engine is torn down.
Result<Shared<pb::JoinResponse>> RTCEngine::JoinContext(const net::ContextPtr& ctx,
                                                        const std::string& url, const Secret& token,
                                                        const SignalClientConnectParams& params) {
  Shared<pb::JoinResponse> join;
  {
    // Lives just for this block, so cancelling ctx or closing the engine ends the connect, and the
    // link is dropped as soon as it is over.
    std::vector<std::unique_ptr<net::ScopedHook>> hooks;
    auto res = client_->JoinContext(LinkedContext(ctx, hooks), url, token, params);
    if (!res.ok()) return res.error();
    join = std::move(res).value();
  }
  {
    // Stored only after a successful connect, so a failed one keeps the previous values, and
    // before Configure, which reads the URL and the parameters back from here.
    MutexLock lock(session_mu_);
    url_ = url;
    token_ = token;
    conn_params_ = params;
  }
  if (auto err =
          Configure(join->ice_servers(),
                    join->has_client_configuration() ? &join->client_configuration() : nullptr,
                    join->subscriber_primary())) {
    return err;
  }
  // Comes after Configure because OnSignalOffer and OnSignalAnswer report an error when there is
  // no transport to take the description.
  client_->Start();
  // With a primary publisher the wait below depends on its ICE, which needs an offer from this
  // side. With a primary subscriber the server makes the offer, and the publisher is negotiated
  // here only if fast_publish asks for it; otherwise EnsurePublisherConnected does it on demand.
  if (!join->subscriber_primary() || join->fast_publish()) {
    auto publisher = Publisher();
    if (!publisher) return Error("peer connection not established");
    publisher->Negotiate();
  }
  if (auto err = WaitUntilConnected(join_timeout_, [this] { return ConnectedCheck(); })) {
    return err;
  }
  // Connected again: a full restart asked for during the reconnection is no longer needed.
  requires_full_reconnect_.store(false);
  has_connected_.store(true);
  return join;
}

// Turns the server's ICE list and both sides' relay wishes into a transport configuration. Relay
// is used if either side wants it: kAll in the parameters with force_relay ENABLED gives kRelay,
// and so does kRelay in the parameters with no client configuration. The server cannot loosen a
// relay policy set locally.
rtc::Configuration RTCEngine::BuildConfiguration(
    const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
    const pb::ClientConfiguration* client_configuration) const {
  rtc::Configuration config;
  for (const auto& s : servers) {
    rtc::ice::IceServer server;
    server.urls.assign(s.urls().begin(), s.urls().end());
    server.username = s.username();
    server.credential = Secret(s.credential());
    config.ice_servers.push_back(std::move(server));
  }
  {
    MutexLock lock(session_mu_);
    config.ice_transport_policy = conn_params_.ice_transport_policy == TransportPolicy::kRelay
                                      ? rtc::IceTransportPolicy::kRelay
                                      : rtc::IceTransportPolicy::kAll;
  }
  if (client_configuration != nullptr &&
      client_configuration->force_relay() == pb::ClientConfigSetting::ENABLED) {
    config.ice_transport_policy = rtc::IceTransportPolicy::kRelay;
  }
  return config;
}

// Replaces the transport pair: the old one is closed first, then a new one is built, wired and
// given its data channels. When building fails, publisher_ and subscriber_ stay null, so
// IsConnected reports false.
Error RTCEngine::Configure(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
                           const pb::ClientConfiguration* client_configuration,
                           bool subscriber_primary) {
  const rtc::Configuration config = BuildConfiguration(servers, client_configuration);
  // However it ends, the waits for connectivity look at the new transports and channels.
  struct Notify {
    RTCEngine& e;
    // The object is declared before the lock on pclock_ and so is destroyed after it: the woken
    // checks do not run into a lock still held here.
    ~Notify() { e.NotifyConnectivityChanged(); }
  } notify{*this};

  // Has to run before pclock_ is taken below, since it locks that mutex itself and closes
  // transports. It also emits an event, whose handler may call back into the engine.
  rtc::DataChannel::Undelivered undelivered = RetireTransports();

  // The new transports are set up under pclock, so that nobody sees them half wired.
  MutexLock lock(pclock_);
  auto made = NewTransports(config);
  if (!made.ok()) return made.error();
  const auto [pub, sub] = *made;
  LogICEServers(config);
  publisher_ = pub;
  subscriber_ = sub;
  // Set together with the pair under pclock_, so IsConnected never judges the new transports by
  // the old choice of primary.
  subscriber_primary_ = subscriber_primary;
  WireSignalling(pub, sub);
  WatchConnectivity(pub, sub, subscriber_primary);
  WireSubscriberMedia(sub);
  // Takes dclock_ while pclock_ is held, so the order is pclock_ before dclock_. Code that takes
  // them the other way round could deadlock.
  return CreatePublisherDataChannels(pub, std::move(undelivered.unsent));
}

void RTCEngine::TakeAndCloseTransports() {
  // Taken out under pclock and closed outside it: closing joins the stack's threads, whose
  // callbacks may need the engine's locks.
  std::shared_ptr<PCTransport> publisher, subscriber;
  {
    MutexLock lock(pclock_);
    publisher = std::move(publisher_);
    subscriber = std::move(subscriber_);
  }
  if (publisher) publisher->Close();
  if (subscriber) subscriber->Close();
}

// Closes the current pair and collects what its reliable channel still owed. On the first join
// there is no data publisher and the result is empty.
rtc::DataChannel::Undelivered RTCEngine::RetireTransports() {
  TakeAndCloseTransports();
  // Closing the old publisher ended its association; what its reliable channel could not deliver
  // is sorted by now. Messages that never left this end go first on the new channel (they
  // cannot arrive twice); the ones that were on the wire unacknowledged are reported.
  rtc::DataChannel::Undelivered undelivered;
  {
    ReaderMutexLock dlock(dclock_);
    // data_publisher_ still refers to the old publisher although publisher_ was just moved out,
    // which is how its channel can be reached after the close.
    if (auto old = data_publisher_ ? data_publisher_->DataChannel(kReliableLabel) : nullptr) {
      undelivered = old->TakeUndelivered();
    }
  }
  if (!undelivered.unsent.empty()) {
    logger()->Info("sending again what the old connection never sent", "packets",
                   undelivered.unsent.size());
  }
  if (undelivered.unacknowledged > 0) {
    // Emitted after dclock_ is released, so that a handler may use the data channels.
    Emit(&EngineEvents::on_data_unacknowledged, undelivered.unacknowledged);
  }
  return undelivered;
}

// Builds both transports without storing them in the engine, so a failure leaves no half-made
// pair. Only the publisher gets the pacer, the interceptors and the RTT callback; the RTT it
// measures is passed on to the subscriber by SetRTT.
Result<std::pair<std::shared_ptr<PCTransport>, std::shared_ptr<PCTransport>>>
RTCEngine::NewTransports(const rtc::Configuration& config) {
  SignalClientConnectParams params;
  std::string url;
  {
    // Copied out under session_mu_, which is here taken inside pclock_; no code may take these two
    // in the opposite order.
    MutexLock lock(session_mu_);
    params = conn_params_;
    url = url_;
  }
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  PCTransportSettings pub_settings;
  pub_settings.configuration = config;
  pub_settings.retransmit_buffer_size = params.retransmit_buffer_size;
  pub_settings.pacer = params.pacer;
  pub_settings.interceptors = params.interceptors;
  pub_settings.on_rtt_update = [weak](uint32_t rtt) {
    if (auto self = weak.lock()) self->SetRTT(rtt);
  };
  pub_settings.for_publisher = true;
  // Loopback candidates are of use only if the server runs on this machine, so the server's URL
  // decides.
  pub_settings.include_loopback = IsLoopbackURL(url);
  pub_settings.adjust_stack_settings = adjust_stack_settings_;
  auto publisher = PCTransport::NewPCTransport(std::move(pub_settings));
  if (!publisher.ok()) return publisher.error();

  PCTransportSettings sub_settings;
  sub_settings.configuration = config;
  sub_settings.retransmit_buffer_size = params.retransmit_buffer_size;
  sub_settings.for_publisher = false;
  sub_settings.include_loopback = IsLoopbackURL(url);
  sub_settings.adjust_stack_settings = adjust_stack_settings_;
  auto subscriber = PCTransport::NewPCTransport(std::move(sub_settings));
  if (!subscriber.ok()) {
    (*publisher)->Close();
    return subscriber.error();
  }
  auto log = logger();
  (*publisher)->SetLogger(log);
  (*subscriber)->SetLogger(log);
  return std::make_pair(*publisher, *subscriber);
}

// Writes one entry per server with its URLs and username; the credential is left out of the log.
void RTCEngine::LogICEServers(const rtc::Configuration& config) const {
  std::string servers_text = "[";
  for (const auto& s : config.ice_servers) {
    // The text starts as a single bracket, so a length above 1 means that an entry is already
    // there and a comma is due.
    if (servers_text.size() > 1) servers_text += ", ";
    servers_text += "{urls: [";
    for (size_t i = 0; i < s.urls.size(); ++i) servers_text += (i ? ", " : "") + s.urls[i];
    servers_text += "], username: " + s.username + "}";
  }
  servers_text += "]";
  logger()->Debug("Using ICE servers", "servers", servers_text);
}

// Connects what the transports produce to the signal client: the subscriber's answers, the
// candidates of both, and the publisher's offers. The callbacks live in the transports, which the
// engine owns, so strong references back would form a cycle.
void RTCEngine::WireSignalling(const std::shared_ptr<PCTransport>& pub,
                               const std::shared_ptr<PCTransport>& sub) {
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  std::weak_ptr<PCTransport> weak_sub = sub;
  // The answer is made here and not in OnSignalOffer, once the transport reports that the remote
  // description has settled.
  sub->OnRemoteDescriptionSettled([weak, weak_sub]() -> Error {
    auto self = weak.lock();
    auto s = weak_sub.lock();
    if (!self || !s) return Error();
    return self->CreatePublisherAnswerAndSend(s);
  });

  // The target goes with each candidate so that the server can tell which of the two connections
  // it belongs to.
  for (const auto& [transport, target] : {std::pair{pub, pb::SignalTarget::PUBLISHER},
                                          std::pair{sub, pb::SignalTarget::SUBSCRIBER}}) {
    transport->PeerConnection()->OnIceCandidate(
        [weak, target = target](const std::optional<rtc::IceCandidateInit>& candidate) {
          auto self = weak.lock();
          if (!self || !candidate) return;  // the end of gathering is not signalled
          const ICECandidateInit init = FromRtc(*candidate);
          auto log = self->logger();
          log->Debug("local ICE candidate", "target", EnumName(target), "candidate",
                     init.candidate);
          if (auto err = self->client_->SendICECandidate(init, target)) {
            log->Error(err, target == pb::SignalTarget::PUBLISHER
                                ? "could not send ICE candidates for publisher"
                                : "could not send ICE candidates for subscriber");
          }
        });
  }

  pub->on_offer = [weak](const rtc::SessionDescriptionInit& offer) {
    auto self = weak.lock();
    if (!self) return;
    // Set before the offer is sent. The first offer makes a publisher that is not primary count in
    // PublisherWatched, which can change the result of ResumedCheck, so the waits are woken to
    // look again.
    if (!self->has_publish_.exchange(true)) self->NotifyConnectivityChanged();
    if (auto err = self->client_->SendOffer(FromRtc(offer))) {
      self->logger()->Error(err, "could not send offer");
    }
  };
}

void RTCEngine::WatchConnectivity(const std::shared_ptr<PCTransport>& pub,
                                  const std::shared_ptr<PCTransport>& sub,
                                  bool subscriber_primary) {
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  // The primary transport's ICE state decides whether the session is connected. The publisher
  // is watched as well once it has made an offer: when it fails while the subscriber is primary,
  // audio and data have nowhere to go although the session still counts as connected. Every
  // change of either transport wakes the waits for connectivity.
  for (const auto& [transport, isPublisher] : {std::pair{pub, true}, std::pair{sub, false}}) {
    // With subscriber_primary true this is true != true, so false, for the publisher and false !=
    // true, so true, for the subscriber. With it false the two results swap.
    const bool is_primary = isPublisher != subscriber_primary;
    const bool watched = is_primary || isPublisher;  // not the subscriber when it is not primary
    std::weak_ptr<PCTransport> weak_transport = transport;
    transport->PeerConnection()->OnIceConnectionStateChange(
        [weak, weak_transport, is_primary, watched](rtc::IceConnectionState state) {
          auto self = weak.lock();
          if (!self) return;
          // Comes before the filters below, because a wait may depend on a transport whose state
          // is not acted on here.
          self->NotifyConnectivityChanged();
          if (!watched) return;
          // A publisher that is not primary matters only once it carries something.
          if (!is_primary && !self->has_publish_.load()) return;
          auto log = self->logger();
          switch (state) {
            case rtc::IceConnectionState::kConnected: {
              auto t = weak_transport.lock();
              auto pair = t ? t->GetSelectedCandidatePair()
                            : Result<rtc::ice::CandidatePair>(Error("closed"));
              if (pair.ok()) {
                log->Debug("ICE connected", "iceCandidatePair", FormatPair(*pair));
              } else {
                log->Debug("ICE connected");
              }
              break;
            }
            // Only logged, since ICE can return from disconnected to connected by itself; the
            // failed state is the one that starts the disconnect handling.
            case rtc::IceConnectionState::kDisconnected:
              log->Info("ICE disconnected");
              break;
            case rtc::IceConnectionState::kFailed:
              log->Info("ICE failed");
              self->HandleDisconnect(false);
              break;
            default:
              break;
          }
        });
  }
}

void RTCEngine::WireSubscriberMedia(const std::shared_ptr<PCTransport>& sub) {
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  sub->PeerConnection()->OnTrack(
      [weak](std::shared_ptr<rtc::TrackRemote> track, std::shared_ptr<rtc::RtpReceiver> receiver) {
        if (auto self = weak.lock())
          self->Emit(&EngineEvents::on_media_track, std::move(track), std::move(receiver));
      });
  // The media server's channels on the subscriber carry data packets too.
  sub->OnRemoteDataChannel([weak](const std::shared_ptr<rtc::RtcDataChannel>& dc) {
    // Channels with other labels get no message handler, so their messages are not decoded as data
    // packets.
    if (dc->label() != kReliableLabel && dc->label() != kLossyLabel) return;
    dc->SetOnMessage([weak](std::span<const uint8_t> data, bool is_string) {
      if (auto e = weak.lock()) e->HandleDataPacket(is_string, data);
    });
  });
}

// Creates the lossy and the reliable channel on the new publisher and hands over the messages left
// from the old one. Messages can arrive on these channels too, and their opening wakes waits that
// ask for DataPubChannelReady.
Error RTCEngine::CreatePublisherDataChannels(
    const std::shared_ptr<PCTransport>& pub,
    std::vector<rtc::DataChannel::Undelivered::Message> unsent) {
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  auto on_message = [weak](std::span<const uint8_t> data, bool is_string) {
    if (auto e = weak.lock()) e->HandleDataPacket(is_string, data);
  };
  auto on_open = [weak] {
    if (auto e = weak.lock()) e->NotifyConnectivityChanged();
  };
  rtc::DataChannelOptions lossy;
  lossy.ordered = true;
  // One retransmission means that a message is sent at most twice and is then given up, so a lost
  // one holds up the ordered stream only briefly.
  lossy.max_retransmits = 1;
  auto lossy_dc = pub->CreateDataChannel(kLossyLabel, lossy);
  if (!lossy_dc.ok()) return lossy_dc.error();
  (*lossy_dc)->SetOnMessage(on_message);
  (*lossy_dc)->SetOnOpen(on_open);
  // With no retransmission limit set, the channel keeps trying for as long as the association
  // lasts.
  rtc::DataChannelOptions reliable;
  reliable.ordered = true;
  auto reliable_dc = pub->CreateDataChannel(kReliableLabel, reliable);
  if (!reliable_dc.ok()) return reliable_dc.error();
  // Queued before data_publisher_ is switched below, so the old messages come ahead of those that
  // senders put on the new channel. A failure is only logged: the session goes on without them.
  if (Error err = (*reliable_dc)->QueueBeforeOpen(std::move(unsent))) {
    logger()->Warn("could not send again what the old connection never sent", err);
  }
  (*reliable_dc)->SetOnMessage(on_message);
  (*reliable_dc)->SetOnOpen(on_open);
  {
    // Switched last, when both channels exist. Until then GetDataChannel returns the old
    // publisher's channels, and an early error return leaves it that way.
    WriterMutexLock dlock(dclock_);
    data_publisher_ = pub;
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Signal messages for the transports

void RTCEngine::OnSignalOffer(const SessionDescriptionInit& offer) {
  auto log = logger();
  if (closed_.load()) {
    log->Debug("ignoring SDP offer after closed");
    return;
  }
  log->Debug("received offer for subscriber");
  auto subscriber = Subscriber();
  Error err;
  if (!subscriber) {
    err = Error("peer connection not established");
  } else if (auto sd = ToRtc(offer); !sd.ok()) {
    err = sd.error();
  } else {
    err = subscriber->SetRemoteDescription(*sd);
  }
  if (err) log->Error(err, "could not set remote description");
}

// Completes a negotiation that the publisher began with its own offer, so the description goes to
// the publisher.
void RTCEngine::OnSignalAnswer(const SessionDescriptionInit& answer) {
  auto log = logger();
  if (closed_.load()) {
    log->Debug("ignoring SDP answer after closed");
    return;
  }
  auto publisher = Publisher();
  Error err;
  if (!publisher) {
    err = Error("peer connection not established");
  } else if (auto sd = ToRtc(answer); !sd.ok()) {
    err = sd.error();
  } else {
    err = publisher->SetRemoteDescription(*sd);
  }
  if (err) {
    log->Error(err, "could not set remote description");
  } else {
    log->Debug("successfully set publisher answer");
  }
}

void RTCEngine::OnSignalTrickle(const ICECandidateInit& candidate, pb::SignalTarget target) {
  auto log = logger();
  if (closed_.load()) {
    log->Debug("ignoring trickle after closed");
    return;
  }
  log->Debug("remote ICE candidate", "target", EnumName(target), "candidate", candidate.candidate);
  // Stays null for a target that is neither of the two, and for a transport not set up yet; the
  // candidate is then dropped without an error.
  std::shared_ptr<PCTransport> transport;
  if (target == pb::SignalTarget::PUBLISHER) {
    transport = Publisher();
  } else if (target == pb::SignalTarget::SUBSCRIBER) {
    transport = Subscriber();
  }
  if (!transport) return;
  if (auto err = transport->AddICECandidate(ToRtc(candidate))) {
    log->Error(err, "could not add ICE candidate");
  }
}

// Works on the subscriber's connection: it answers the server's offer there. The answer is applied
// locally before it is sent, so the server never gets one that this side could not apply. Each
// failure is logged here and also returned to the transport.
Error RTCEngine::CreatePublisherAnswerAndSend(const std::shared_ptr<PCTransport>& subscriber) {
  auto log = logger();
  auto pc = subscriber->PeerConnection();
  auto answer = pc->CreateAnswer();
  if (!answer.ok()) {
    log->Error(answer.error(), "could not create answer");
    return answer.error();
  }
  if (auto err = pc->SetLocalDescription(*answer)) {
    log->Error(err, "could not set subscriber local description");
    return err;
  }
  if (auto err = client_->SendAnswer(FromRtc(*answer))) {
    log->Error(err, "could not send answer for subscriber");
    return err;
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------
// State

std::shared_ptr<PCTransport> RTCEngine::Publisher() const {
  MutexLock lock(pclock_);
  return publisher_;
}

std::shared_ptr<PCTransport> RTCEngine::Subscriber() const {
  MutexLock lock(pclock_);
  return subscriber_;
}

// Only the primary transport counts. Both have to exist, so the session is not connected while a
// pair is being replaced.
bool RTCEngine::IsConnected() const {
  MutexLock lock(pclock_);
  if (!publisher_ || !subscriber_) return false;
  return (subscriber_primary_ ? subscriber_ : publisher_)->IsConnected();
}

bool RTCEngine::ConnectedCheck() {
  return IsConnected();
}

// True when the publisher's own state matters: it is the primary transport or has made an offer.
bool RTCEngine::PublisherWatched() const {
  MutexLock lock(pclock_);
  return !subscriber_primary_ || has_publish_.load();
}

// Stricter than ConnectedCheck: with a primary subscriber and a publisher that has already made an
// offer, both must be connected. If no offer was made, an idle publisher does not hold up the
// result.
bool RTCEngine::ResumedCheck() {
  if (!ConnectedCheck()) return false;
  if (!PublisherWatched()) return true;
  auto publisher = Publisher();
  return publisher && publisher->IsConnected();
}

void RTCEngine::NotifyConnectivityChanged() {
  {
    MutexLock lock(connectivity_mu_);
    // Counted under the mutex, so a waiter sees the change either in its predicate or through the
    // notification that follows.
    ++connectivity_epoch_;
  }
  connectivity_cv_.NotifyAll();
}

// Returns as soon as check holds, with a cancel error after a close, or with a timeout error. For
// example, seen is 4 and a change during check makes the epoch 5: the wait ends at once because 5
// != 4, and check runs again. With a zero timeout check still runs twice before the error.
Error RTCEngine::WaitUntilConnected(std::chrono::nanoseconds timeout,
                                    const std::function<bool()>& check) {
  // The epoch is read before each check, so a change during the check is not missed.
  uint64_t seen;
  {
    MutexLock lock(connectivity_mu_);
    seen = connectivity_epoch_;
  }
  // Runs without connectivity_mu_, as the checks take the engine's other locks and may start a
  // negotiation.
  if (check()) return Error();
  const auto deadline = clock_->Now() + timeout;
  for (;;) {
    {
      MutexLock lock(connectivity_mu_);
      // The deadline is on the engine's clock; the sleep is real time up to it.
      const auto remaining = deadline - clock_->Now();
      if (remaining > std::chrono::nanoseconds::zero()) {
        connectivity_cv_.WaitFor(lock, remaining, [&]() REQUIRES(connectivity_mu_) {
          // Close sets closed_ before it notifies through connectivity_mu_, so a close cannot slip
          // in between this test and the sleep.
          return connectivity_epoch_ != seen || closed_.load();
        });
      }
      seen = connectivity_epoch_;
    }
    if (closed_.load()) return net::ErrCanceled();
    if (check()) return Error();
    // Tested after check, so a connection that comes up right at the deadline still counts as a
    // success.
    if (clock_->Now() >= deadline) return Error("could not connect after timeout");
  }
}

// Uses data_publisher_ under dclock_ rather than publisher_, so it need not wait for Configure,
// which holds pclock_ throughout the setup. Returns null before the first setup.
std::shared_ptr<rtc::RtcDataChannel> RTCEngine::GetDataChannel(pb::DataPacket::Kind kind) const {
  ReaderMutexLock lock(dclock_);
  if (!data_publisher_) return nullptr;
  return data_publisher_->DataChannel(kind == pb::DataPacket::RELIABLE ? kReliableLabel
                                                                       : kLossyLabel);
}

Error RTCEngine::WaitForReliableDataAcknowledged(std::chrono::nanoseconds timeout) const {
  auto channel = GetDataChannel(pb::DataPacket::RELIABLE);
  if (!channel) return Error();  // nothing was ever sent
  // The deadline is on the real steady clock, not on the engine's clock, which options may
  // replace.
  return channel->WaitUntilAcknowledged(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

PCTransport::Stats RTCEngine::PublisherStats() const {
  auto publisher = Publisher();
  return publisher ? publisher->GetStats() : PCTransport::Stats{};
}

std::shared_ptr<rtc::RtcDataChannel> RTCEngine::GetDataChannelSub(pb::DataPacket::Kind kind) const {
  auto subscriber = Subscriber();
  if (!subscriber) return nullptr;
  return subscriber->DataChannel(kind == pb::DataPacket::RELIABLE ? kReliableLabel : kLossyLabel);
}

// Both channels must be open, whichever kind the caller means to send.
bool RTCEngine::DataPubChannelReady() const {
  const auto reliable = GetDataChannel(pb::DataPacket::RELIABLE);
  const auto lossy = GetDataChannel(pb::DataPacket::LOSSY);
  return reliable && lossy && reliable->ready_state() == rtc::DataChannelState::kOpen &&
         lossy->ready_state() == rtc::DataChannelState::kOpen;
}

// Waits until the publisher can be used, and with ensure_data_ready until both data channels are
// open as well. With a primary publisher the join already made the offer, so waiting is enough;
// with a primary subscriber the publisher may not have been negotiated yet, and this call starts
// that.
Error RTCEngine::EnsurePublisherConnected(bool ensure_data_ready) {
  bool subscriber_primary;
  {
    MutexLock lock(pclock_);
    subscriber_primary = subscriber_primary_;
  }
  if (!subscriber_primary) {
    // Connected ICE is not enough for data: DTLS, SCTP and the channels' opening follow it.
    Error err = WaitUntilConnected(join_timeout_, [this, ensure_data_ready] {
      return ConnectedCheck() && (!ensure_data_ready || DataPubChannelReady());
    });
    // The session is seen connected, as at the end of a join or a resume.
    if (!err) requires_full_reconnect_.store(false);
    return err;
  }
  // The check runs again after each connectivity change; the flag keeps it from asking for another
  // negotiation on every wake.
  bool negotiated = false;
  return WaitUntilConnected(join_timeout_, [&] {
    auto publisher = Publisher();
    if (!publisher) return false;
    if (publisher->IsConnected() && (!ensure_data_ready || DataPubChannelReady())) return true;
    if (!negotiated) {
      negotiated = true;
      publisher->Negotiate();
    }
    return false;
  });
}

void RTCEngine::RegisterTrackPublishedListener(const std::string& cid,
                                               std::shared_ptr<TrackPublishedQueue> queue) {
  MutexLock lock(track_published_listeners_lock_);
  // One queue per cid: registering the same cid again replaces the earlier queue.
  track_published_listeners_[cid] = std::move(queue);
}

void RTCEngine::UnregisterTrackPublishedListener(const std::string& cid) {
  MutexLock lock(track_published_listeners_lock_);
  track_published_listeners_.erase(cid);
}

// Passes the server's answer to whoever waits for this cid. If nobody is registered, the answer is
// dropped.
void RTCEngine::HandleLocalTrackPublished(const Shared<pb::TrackPublishedResponse>& response) {
  std::shared_ptr<TrackPublishedQueue> queue;
  {
    MutexLock lock(track_published_listeners_lock_);
    auto it = track_published_listeners_.find(response->cid());
    if (it == track_published_listeners_.end()) return;
    // Copied so that the queue outlives an unregister on another thread, and Put runs without the
    // map's lock.
    queue = it->second;
  }
  queue->Put(response);  // never blocks
}

void RTCEngine::SetRTT(uint32_t rtt_ms) {
  if (auto subscriber = Subscriber()) subscriber->SetRTT(rtt_ms);
}

// ---------------------------------------------------------------------------------------------
// Data packets

void RTCEngine::HandleDataPacket(bool is_string, std::span<const uint8_t> data) {
  auto packet = std::make_shared<pb::DataPacket>();
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (is_string ? DecodeDataPacketJSON(text, packet.get())
                : DecodeDataPacketBinary(text, packet.get())) {
    return;  // undecodable: dropped
  }
  switch (packet->value_case()) {
    case pb::DataPacket::kUser: {
      auto user = packet->mutable_user();
      // Fields missing in the inner user packet are filled from the outer one, so a handler that
      // gets only the user packet still sees the sender and the destinations. Values already
      // present are kept.
      if (user->participant_identity().empty()) {
        user->set_participant_identity(packet->participant_identity());
      }
      if (user->destination_identities().empty()) {
        *user->mutable_destination_identities() = packet->destination_identities();
      }
      // Points at the inner message but shares ownership of the whole packet, so a handler can
      // keep it without a copy and without the packet being freed under it.
      Shared<pb::UserPacket> shared(packet, user);
      Emit(&EngineEvents::on_data_received, shared);
      // Asked first because this event needs a copy of the payload, which would be wasted if
      // nobody listens.
      if (events()->on_data_packet) {
        // The outer identity wins here, unlike in the event above. With outer "a" and inner "b"
        // this event carries "a", while on_data_received shows "b".
        std::string identity = packet->participant_identity().empty()
                                   ? user->participant_identity()
                                   : packet->participant_identity();
        auto user_data = std::make_shared<UserDataPacket>(
            std::vector<uint8_t>(user->payload().begin(), user->payload().end()),
            user->has_topic() ? user->topic() : std::string());
        Emit(&EngineEvents::on_data_packet, std::move(identity), std::move(user_data));
      }
      break;
    }
    case pb::DataPacket::kTranscription:
      Emit(&EngineEvents::on_transcription,
           Shared<pb::Transcription>(packet, &packet->transcription()));
      break;
    case pb::DataPacket::kSipDtmf:
      Emit(&EngineEvents::on_data_packet, packet->participant_identity(),
           std::make_shared<SipDTMF>(packet->sip_dtmf()));
      break;
    default:
      break;  // no value, or a kind this client does not handle
  }
}

// ---------------------------------------------------------------------------------------------
// Leave and close

DisconnectionReason RTCEngine::ReasonText(pb::DisconnectReason reason) {
  switch (reason) {
    case pb::DisconnectReason::CLIENT_INITIATED:
      return DisconnectionReason(kLeaveRequested);
    case pb::DisconnectReason::DUPLICATE_IDENTITY:
      return DisconnectionReason(kDuplicateIdentity);
    case pb::DisconnectReason::PARTICIPANT_REMOVED:
      return DisconnectionReason(kParticipantRemoved);
    case pb::DisconnectReason::STATE_MISMATCH:
    case pb::DisconnectReason::JOIN_FAILURE:
    case pb::DisconnectReason::SIGNAL_CLOSE:
      return DisconnectionReason(kRoomFailed);
    case pb::DisconnectReason::ROOM_CLOSED:
      return DisconnectionReason(kRoomClosed);
    case pb::DisconnectReason::USER_UNAVAILABLE:
      return DisconnectionReason(kUserUnavailable);
    case pb::DisconnectReason::USER_REJECTED:
      return DisconnectionReason(kRejectedByUser);
    default:
      return DisconnectionReason(kOtherReason);
  }
}

// A leave that allows a reconnect goes to the disconnect handling and emits nothing here. Any
// other, a null request included, is reported as a disconnection; the engine itself is not closed
// by this.
void RTCEngine::HandleLeave(const Shared<pb::LeaveRequest>& request) {
  if (request && request->can_reconnect()) {
    HandleDisconnect(true);
    return;
  }
  const auto reason = request ? request->reason() : pb::DisconnectReason::UNKNOWN_REASON;
  logger()->Info("server initiated leave", "reason", EnumName(reason), "canReconnect",
                 request ? request->can_reconnect() : false);
  Emit(&EngineEvents::on_disconnected, ReasonText(reason));
}

bool RTCEngine::IsLoopbackURL(const std::string& url) {
  std::string_view rest(url);
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  // The path is cut before the search for '@', so an '@' in a path or query is not taken for the
  // end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (EqualsIgnoreCase(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Starts the teardown and returns without waiting for it, so it can be called from a callback on a
// thread that the teardown will join. Only the first call has an effect.
void RTCEngine::Close() {
  if (closed_.exchange(true)) return;
  close_ctx_->Cancel();         // ends a connect in progress
  NotifyConnectivityChanged();  // and a wait for connectivity
  // Held while the thread is created, so WaitClosed sees close_started_ and the thread together,
  // and FinishClose cannot get past its first lock before the thread is stored.
  MutexLock lock(close_mu_);
  close_started_ = true;
  close_thread_ = std::thread(
      [self = shared_from_this()] { RunCatching("engine close", [&] { self->FinishClose(); }); });
}

// Runs on the close thread: waits for a reconnection to end, then closes the transports and after
// them the signal client, and reports completion.
void RTCEngine::FinishClose() {
  {
    // The reconnection task clears reconnecting_ under close_mu_ and notifies as it ends.
    MutexLock lock(close_mu_);
    close_cv_.Wait(lock, [&] { return !reconnecting_.load(); });
  }
  std::shared_ptr<PCTransport> pub, sub;
  {
    MutexLock lock(pclock_);
    // Copied and not moved out, so Publisher() and Subscriber() still return the closed transports
    // afterwards. They are closed without pclock_, which their callbacks may need.
    pub = publisher_;
    sub = subscriber_;
  }
  if (pub) pub->Close();
  if (sub) sub->Close();
  client_->Close();
  {
    MutexLock lock(close_mu_);
    close_done_ = true;
  }
  close_cv_.NotifyAll();
}

// Blocks until the teardown is done, and returns at once if none was started.
void RTCEngine::WaitClosed() {
  std::thread closer;
  {
    MutexLock lock(close_mu_);
    close_cv_.Wait(lock, [&]() REQUIRES(close_mu_) { return !close_started_ || close_done_; });
    // A thread cannot join itself, so the close thread leaves its own handle alone. Moving the
    // handle out under the lock means that it is joined only once when several threads wait.
    if (close_thread_.joinable() && close_thread_.get_id() != std::this_thread::get_id()) {
      closer = std::move(close_thread_);
    }
  }
  // Joined, so that once this returns the close task no longer holds the engine.
  if (closer.joinable()) closer.join();
}

}  // namespace tavrin::roomclient
