/*
 * Runs the offer/answer exchange of one WebRTC peer connection and the timer that merges bursts of
 * offer requests. A request goes through the debouncer to a timer thread, which makes the offer
 * and hands it to on_offer; the answer comes back through SetRemoteDescription, which adds
 * held-back candidates and starts an offer that was postponed meanwhile. Work that must wait for
 * ICE gathering is left in fields guarded by mu_ and picked up by a task when gathering completes.
 * Connection state and data channels have leaf locks of their own, so reading them does not wait
 * for a negotiation.
 */
#include "roomclient/engine/pc_transport.h"

#include <utility>

#include "common/owned_thread.h"
#include "roomclient/interceptor/limit_size_interceptor.h"
#include "roomclient/interceptor/nack_generator.h"
#include "roomclient/interceptor/pacer_interceptor.h"
#include "roomclient/interceptor/packet_pool.h"
#include "roomclient/interceptor/rtt_interceptor.h"
#include "roomclient/interceptor/xr_rtt_interceptor.h"
#include "rtc/interceptor/chain.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/report.h"
#include "rtc/interceptor/twcc.h"
#include "rtc/sdp/sdp.h"

namespace tavrin::roomclient {

namespace {

using namespace std::chrono_literals;
namespace ri = ::tavrin::rtc::interceptor;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Debouncer

Debouncer::Debouncer(std::chrono::nanoseconds delay, NowFn now)
    : delay_(delay),
      now_(now ? std::move(now) : NowFn([] { return std::chrono::steady_clock::now(); })) {}

// The timer thread owns a reference, so this may run on that very thread when it drops the last
// one; Stop copes with that case.
Debouncer::~Debouncer() {
  Stop();
}

// Each call overwrites the function and moves the deadline. With a 20 ms delay, calls at 0, 10 and
// 25 ms set the deadline to 20, 30 and 45 ms, and only the third function runs, at 45 ms.
void Debouncer::Call(std::function<void()> fn) {
  OwnedThread ended;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    pending_ = std::move(fn);
    due_ = now_() + delay_;
    if (!thread_running_) {
      // The previous timer thread, if any, has ended (it touches nothing after its last
      // unlock): it is joined below, and a new one waits for this call.
      ended = OwnedThread(std::move(thread_));
      thread_running_ = true;
      // The strong reference keeps the object alive until Run returns, even if its owners let go
      // first. The new thread blocks on mu_ until this call releases it.
      thread_ = std::thread([self = shared_from_this()] { self->Run(); });
    }
  }
  cv_.NotifyAll();
  ended.JoinOrDetach();
}

// Also true while the function executes: Run empties pending_ before it starts the function, and
// running_ covers that stretch.
bool Debouncer::Pending() const {
  MutexLock lock(mu_);
  return static_cast<bool>(pending_) || running_;
}

// Changes no state; the woken loop in Run works out the remaining time again from now_().
void Debouncer::Poke() {
  cv_.NotifyAll();
}

void Debouncer::Stop() {
  OwnedThread t;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    pending_ = nullptr;
    // Taking the thread out under the lock leaves nothing to join for a second Stop. The join
    // itself happens after the unlock, because Run needs mu_ to see stopped_ and finish.
    t = OwnedThread(std::move(thread_));
  }
  cv_.NotifyAll();
  t.JoinOrDetach();  // on the timer thread itself: it ends right after and touches nothing more
}

// Holds mu_ except while waiting and while the function runs, so the function may itself use Call:
// that finds thread_running_ set, stores the new function, and this loop serves it.
void Debouncer::Run() {
  MutexLock lock(mu_);
  // Nothing left to wait for ends the thread, so an idle transport keeps none.
  while (!stopped_ && pending_) {
    const auto now = now_();
    if (now >= due_) {
      auto fn = std::move(pending_);
      // A moved-from std::function has an unspecified value, and the loop condition tests
      // pending_, so it is emptied explicitly.
      pending_ = nullptr;
      running_ = true;
      lock.Unlock();
      RunCatching("negotiation", fn);
      lock.Lock();
      running_ = false;
      continue;
    }
    // An early or spurious wake-up is harmless: the loop compares the clock with due_ again and
    // waits for the rest.
    cv_.WaitFor(lock, due_ - now);
  }
  // Cleared under the same hold of mu_ as the test that ended the loop. A concurrent Call
  // therefore either gets its function in before that test or sees false and starts a new thread;
  // no function is left without a thread.
  thread_running_ = false;
}

// ---------------------------------------------------------------------------------------------
// PCTransport

const Error& PCTransport::ErrAborted() {
  static const Error kErr = Error::Sentinel("operation was aborted");
  return kErr;
}

PCTransport::PCTransport(PCTransportSettings settings)
    : for_publisher_(settings.for_publisher),
      debounced_negotiate_(settings.negotiation_debouncer
                               ? std::move(settings.negotiation_debouncer)
                               : std::make_shared<Debouncer>(kNegotiationDelay)),
      on_rtt_update_(std::move(settings.on_rtt_update)) {}

PCTransport::~PCTransport() {
  Close();
}

// Set-up that needs weak references to the transport happens here and not in the constructor,
// since weak_from_this works only once a shared_ptr owns the object. An early error return
// destroys a transport whose pc_ is still null, which Close allows for.
Result<std::shared_ptr<PCTransport>> PCTransport::NewPCTransport(PCTransportSettings settings) {
  // The media set-up: the default codecs and the audio level, mid and rtp-stream-id extensions.
  rtc::MediaConfiguration media;
  if (auto err = media.RegisterDefaultCodecs()) return err;
  if (auto err = media.RegisterHeaderExtension(rtc::kAudioLevelUri, rtc::MediaKind::kAudio))
    return err;
  if (auto err = media.RegisterHeaderExtension(rtc::kSdesMidUri, rtc::MediaKind::kVideo))
    return err;
  if (auto err = media.RegisterHeaderExtension(rtc::kSdesRtpStreamIdUri, rtc::MediaKind::kVideo))
    return err;

  auto registry = std::make_shared<ri::Registry>();
  // The settings are copied, not moved, because they are read again below. The constructor is
  // private, so make_shared cannot be used.
  std::shared_ptr<PCTransport> t(new PCTransport(settings));
  if (settings.interceptors) {
    for (const auto& f : *settings.interceptors) registry->Add(f);
  } else if (auto err = t->RegisterDefaultInterceptors(*registry, settings)) {
    return err;
  }
  // Last, so that it counts what the tracks wrote (outgoing packets meet it first).
  registry->Add(t->outbound_stats_);

  // NACK and transport-wide congestion-control feedback: nack, nack pli and transport-cc on every
  // video codec, transport-cc on every audio codec, the transport-wide sequence number extension
  // on both kinds.
  if (auto err = media.RegisterTransportWideCC()) return err;
  // Copied before the configuration is moved into the peer connection, for MediaConfig to return.
  t->media_ = media;

  rtc::Settings stack;
  stack.srtp_profiles = {rtc::SrtpProfile::kAeadAes128Gcm, rtc::SrtpProfile::kAes128CmHmacSha1_80};
  stack.dtls_retransmit_interval = 100ms;
  stack.ice_disconnected_timeout = 10s;
  stack.ice_failed_timeout = 5s;
  stack.ice_keepalive_interval = 2s;
  stack.include_loopback = settings.include_loopback;
  if (settings.adjust_stack_settings) settings.adjust_stack_settings(stack);

  auto pc = rtc::PeerConnection::New(settings.configuration, std::move(stack), std::move(media),
                                     registry);
  if (!pc.ok()) return pc.error();
  t->pc_ = std::move(pc).value();
  // The transport owns the connection and the connection owns these callbacks, so strong captures
  // would form a cycle and neither would be freed.
  std::weak_ptr<PCTransport> weak = t;
  t->pc_->OnIceGatheringStateChange([weak](rtc::IceGatheringState state) {
    if (auto self = weak.lock()) self->OnIceGatheringStateChange(state);
  });
  t->pc_->OnDataChannel([weak](std::shared_ptr<rtc::RtcDataChannel> channel) {
    if (auto self = weak.lock()) self->OnRemoteDataChannel(std::move(channel));
  });
  t->pc_->OnConnectionStateChange([weak](rtc::PeerConnectionState state) {
    auto self = weak.lock();
    if (!self) return;
    {
      MutexLock lock(self->state_mu_);
      // Mirrored under state_mu_ for WaitUntilConnected. The callback does not take mu_, so it
      // need not wait for an offer or a Close in progress.
      self->state_ = state;
    }
    self->state_cv_.NotifyAll();
  });
  return t;
}

// Runs only when the settings bring no chain of their own. With a supplied chain nack_generator_
// stays null, which is why its users test it.
Error PCTransport::RegisterDefaultInterceptors(ri::Registry& registry,
                                               const PCTransportSettings& settings) {
  std::weak_ptr<PCTransport> weak = weak_from_this();
  if (settings.pacer) {
    auto pool = std::make_shared<interceptor::PacketPool>(std::vector<size_t>{500, 1500});
    registry.Add(std::make_shared<interceptor::PacerInterceptorFactory>(settings.pacer, pool));
  }
  nack_generator_ = std::make_shared<interceptor::NackGeneratorInterceptorFactory>();
  registry.Add(nack_generator_);
  registry.Add(std::make_shared<ri::NackResponderFactory>(settings.retransmit_buffer_size));
  ri::ReportOptions reports;
  reports.interval = 1s;
  registry.Add(std::make_shared<ri::ReceiverReportFactory>(reports));
  registry.Add(std::make_shared<ri::SenderReportFactory>(reports));
  ri::TransportCCOptions feedback;
  feedback.interval = 100ms;
  registry.Add(std::make_shared<ri::TransportCCFactory>(feedback));
  registry.Add(std::make_shared<interceptor::LimitSizeInterceptorFactory>());
  if (settings.on_rtt_update) {
    registry.Add(std::make_shared<interceptor::RTTInterceptorFactory>([weak](uint32_t rtt) {
      if (auto self = weak.lock()) self->HandleRTTUpdate(rtt);
    }));
  }
  registry.Add(std::make_shared<interceptor::XRRTTInterceptorFactory>([weak](uint32_t rtt) {
    if (auto self = weak.lock()) self->OnXRRTT(rtt);
  }));
  return Error();
}

// The first measurement from extended reports latches rtt_from_xr_, and nothing resets it. On a
// subscriber, SetRTT(80) takes effect, a 50 arriving here replaces it, and a later SetRTT(90) is
// ignored. A publisher ignores these measurements and keeps following SetRTT.
void PCTransport::OnXRRTT(uint32_t rtt_ms) {
  if (for_publisher_) return;
  rtt_from_xr_.store(true);
  if (nack_generator_) nack_generator_->SetRTT(rtt_ms);
}

void PCTransport::SetRTT(uint32_t rtt_ms) {
  if (rtt_from_xr_.load()) return;
  if (nack_generator_) nack_generator_->SetRTT(rtt_ms);
}

// The callback gets the value even when SetRTT drops it in favour of extended reports.
void PCTransport::HandleRTTUpdate(uint32_t rtt_ms) {
  SetRTT(rtt_ms);
  if (on_rtt_update_) on_rtt_update_(rtt_ms);
}

log::LoggerPtr PCTransport::logger() const {
  return log_.Get();
}

void PCTransport::SetLogger(log::LoggerPtr logger) {
  log_.Set(std::move(logger));
}

// The offer is made on the debouncer's timer thread and its error is dropped. The weak reference
// lets the transport be destroyed while a request still waits.
void PCTransport::Negotiate() {
  std::weak_ptr<PCTransport> weak = weak_from_this();
  debounced_negotiate_->Call([weak] {
    if (auto self = weak.lock()) (void)self->CreateAndSendOffer();
  });
}

// Success does not prove that an offer was sent: it is also returned when there is no handler,
// when an ICE restart waits for gathering to end, and when an earlier offer is still unanswered.
Error PCTransport::CreateAndSendOffer(std::optional<rtc::OfferOptions> options) {
  if (!on_offer) return Error();
  auto log = logger();
  MutexLock lock(mu_);
  if (closed_) {
    log->Debug("aborting Offer since transport is closed");
    return ErrAborted();
  }
  const bool restart = options && options->ice_restart;
  if (restart) {
    if (pc_->ice_gathering_state() == rtc::IceGatheringState::kGathering) {
      // Picked up by OnIceGatheringStateChange, which asks for the restart again once gathering
      // completes.
      restart_after_gathering_ = true;
      return Error();
    }
    log->Debug("restarting ICE");
  }
  if (pc_->signaling_state() == rtc::SignalingState::kHaveLocalOffer) {
    if (!restart) {
      // A flag and not a counter: however many requests arrive before the answer, one offer
      // follows it, covering them together.
      renegotiate_ = true;
      return Error();
    }
    // Back to stable with the answer in force, so the restart offer can be made.
    if (auto current = pc_->CurrentRemoteDescription()) {
      if (auto err = pc_->SetRemoteDescription(*current)) return err;
    }
  }
  log->Debug("starting to negotiate");
  auto offer = pc_->CreateOffer(options.value_or(rtc::OfferOptions{}));
  if (!offer.ok()) {
    log->Error(offer.error(), "could not negotiate");
    return offer.error();
  }
  // The SDP carries the ICE password, so the log gets a redacted copy.
  log->Debug("create offer", "offer", rtc::sdp::RedactIcePwd(offer->sdp));
  if (auto err = pc_->SetLocalDescription(*offer)) {
    log->Error(err, "could not set local description");
    return err;
  }
  // Cleared only once the local description is set. If an earlier step fails, the request stays
  // and the next completed gathering tries it again.
  restart_after_gathering_ = false;
  // Under the lock, so this offer reaches the signal connection before another is made.
  on_offer(*offer);
  return Error();
}

// With an empty `current`, an offer carrying u1 and p1 gives "u1:p1" and false. Against "u1:p1"
// the same offer gives false again, while one carrying u2 and p2 gives "u2:p2" and true.
Result<std::pair<std::string, bool>> PCTransport::IsRemoteOfferRestartICE(
    const std::string& sdp, const std::string& current) {
  auto parsed = rtc::sdp::Parse(sdp);
  if (!parsed.ok()) return parsed.error();
  auto creds = rtc::sdp::SessionIceCredentials(*parsed);
  if (!creds.ok()) return creds.error();
  std::string credential = creds->ufrag + ":" + creds->pwd;
  const bool restart = !current.empty() && current != credential;
  return std::make_pair(std::move(credential), restart);
}

// The order matters: the restart check comes before the description is applied, candidates are
// added once it is in force, and the postponed offer and the hook come last. An error on the way
// returns before the hook runs.
Error PCTransport::SetRemoteDescription(const rtc::SessionDescriptionInit& description) {
  auto log = logger();
  std::function<Error()> hook;
  {
    MutexLock lock(mu_);
    std::string credential;
    bool restart = false;
    if (description.type == rtc::SdpType::kOffer) {
      auto r = IsRemoteOfferRestartICE(description.sdp, current_offer_ice_credential_);
      if (!r.ok()) {
        log->Error(r.error(), "check remote offer restart ICE failed");
        return r.error();
      }
      credential = std::move(r->first);
      restart = r->second;
      if (restart && pc_->ice_gathering_state() == rtc::IceGatheringState::kGathering) {
        log->Debug("remote offer restart ice while ice gathering");
        // Reported as success though not yet applied. A newer restart offer arriving during the
        // same gathering replaces this one.
        pending_restart_ice_offer_ = description;
        return Error();
      }
    }
    if (auto err = pc_->SetRemoteDescription(description)) return err;
    // Stored only after the description was accepted, so a refused offer does not change what
    // later offers are compared with. For an answer `credential` is empty and `restart` is false,
    // so a stored value is kept.
    if (current_offer_ice_credential_.empty() || restart)
      current_offer_ice_credential_ = credential;
    for (const auto& c : pending_candidates_) {
      if (auto err = pc_->AddIceCandidate(c)) return err;  // the list stays held back
    }
    pending_candidates_.clear();
    if (renegotiate_) {
      renegotiate_ = false;
      // A task, because CreateAndSendOffer takes mu_, which is held here.
      StartTask([](const std::shared_ptr<PCTransport>& self) { (void)self->CreateAndSendOffer(); });
    }
    // Copied under the lock and run after its release, so the hook may call members that take mu_.
    // Its error becomes the result of this method.
    hook = on_remote_description_settled_;
  }
  if (hook) return hook();
  return Error();
}

void PCTransport::OnRemoteDescriptionSettled(std::function<Error()> hook) {
  MutexLock lock(mu_);
  on_remote_description_settled_ = std::move(hook);
}

// Success may mean only that the candidate was held back; an error in adding it then surfaces from
// SetRemoteDescription.
Error PCTransport::AddICECandidate(const rtc::IceCandidateInit& candidate) {
  {
    // Checked under the lock that SetRemoteDescription holds while it applies a description and
    // drains the held-back list, so a candidate is never held back after that list was drained.
    MutexLock lock(mu_);
    if (!pc_->RemoteDescription()) {
      pending_candidates_.push_back(candidate);
      return Error();
    }
  }
  return pc_->AddIceCandidate(candidate);
}

Error PCTransport::SetConfiguration(const rtc::Configuration& configuration) {
  return pc_->SetConfiguration(configuration);
}

// The ICE transport is reached through SCTP and DTLS, so there is an error, not a pair, until each
// of these layers exists.
Result<rtc::ice::CandidatePair> PCTransport::GetSelectedCandidatePair() const {
  auto sctp = pc_->sctp();
  if (!sctp) return Error("no SCTP");
  auto dtls = sctp->transport();
  if (!dtls) return Error("no DTLS transport");
  auto ice = dtls->ice_transport();
  if (!ice) return Error("no ICE transport");
  return ice->GetSelectedCandidatePair();
}

PCTransport::Stats PCTransport::GetStats() const {
  Stats stats;
  stats.outbound = outbound_stats_->Snapshot();
  if (auto pair = GetSelectedCandidatePair(); pair.ok()) stats.selected_pair = std::move(*pair);
  return stats;
}

Result<std::shared_ptr<rtc::RtcDataChannel>> PCTransport::CreateDataChannel(
    const std::string& label, const rtc::DataChannelOptions& options) {
  auto channel = pc_->CreateDataChannel(label, options);
  if (!channel.ok()) return channel.error();
  MutexLock lock(channels_mu_);
  channels_[label] = *channel;
  return *channel;
}

std::shared_ptr<rtc::RtcDataChannel> PCTransport::DataChannel(const std::string& label) const {
  MutexLock lock(channels_mu_);
  auto it = channels_.find(label);
  return it == channels_.end() ? nullptr : it->second;
}

// Applies to channels opened from now on. Earlier ones are not replayed but can be found with
// DataChannel.
void PCTransport::OnRemoteDataChannel(
    std::function<void(const std::shared_ptr<rtc::RtcDataChannel>&)> fn) {
  MutexLock lock(channels_mu_);
  on_remote_data_channel_ = std::move(fn);
}

// The channel is stored before the hook runs, and the hook runs without the lock, so it can
// already look the channel up by label.
void PCTransport::OnRemoteDataChannel(std::shared_ptr<rtc::RtcDataChannel> channel) {
  std::function<void(const std::shared_ptr<rtc::RtcDataChannel>&)> hook;
  {
    MutexLock lock(channels_mu_);
    channels_[channel->label()] = channel;
    hook = on_remote_data_channel_;
  }
  if (hook) hook(channel);
}

bool PCTransport::WaitUntilConnected(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(state_mu_);
  state_cv_.WaitUntil(lock, deadline, [this]() REQUIRES(state_mu_) {
    return state_closed_ || state_ == rtc::PeerConnectionState::kConnected;
  });
  // Tested again because the wait also ends at the deadline or on Close. Closing wins even if the
  // last state seen was connected.
  return !state_closed_ && state_ == rtc::PeerConnectionState::kConnected;
}

// Looks at ICE alone, so it can be true while DTLS is still being set up; WaitUntilConnected goes
// by the state of the whole connection.
bool PCTransport::IsConnected() const {
  return pc_->ice_connection_state() == rtc::IceConnectionState::kConnected;
}

void PCTransport::OnIceGatheringStateChange(rtc::IceGatheringState state) {
  if (state != rtc::IceGatheringState::kComplete) return;
  // Done in a task so that the connection's callback does not wait for mu_.
  StartTask([](const std::shared_ptr<PCTransport>& self) {
    auto log = self->logger();
    MutexLock lock(self->mu_);
    if (self->restart_after_gathering_) {
      // Released first, because CreateAndSendOffer takes mu_ itself. If gathering has begun again
      // by then, it merely leaves the request standing for the next completion.
      lock.Unlock();
      log->Debug("restarting ICE after ICE gathering");
      if (auto err = self->CreateAndSendOffer(rtc::OfferOptions{true})) {
        log->Error(err, "could not restart ICE");
      }
    } else if (self->pending_restart_ice_offer_) {
      log->Debug("accept remote restart ice offer after ICE gathering");
      auto offer = std::move(*self->pending_restart_ice_offer_);
      // Taken out before the unlock so that the offer is applied once; SetRemoteDescription may
      // store it again if gathering has restarted.
      self->pending_restart_ice_offer_.reset();
      lock.Unlock();
      if (auto err = self->SetRemoteDescription(offer)) {
        log->Error(err, "could not accept remote restart ICE offer");
      }
    }
  });
}

// A task that has not started does not keep the transport alive and does nothing once it is gone;
// a running one holds it until `fn` returns.
bool PCTransport::StartTask(std::function<void(const std::shared_ptr<PCTransport>&)> fn) {
  std::weak_ptr<PCTransport> weak = weak_from_this();
  return tasks_.Run([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(self);
  });
}

// Taking mu_ lets an offer or description in progress finish first, and later offers get
// ErrAborted. Waiters are then released, and the timer thread and tasks are stopped last, with no
// lock held, since they may need mu_ to finish.
void PCTransport::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    if (pc_) pc_->Close();
  }
  {
    MutexLock lock(state_mu_);
    state_closed_ = true;
  }
  state_cv_.NotifyAll();
  debounced_negotiate_->Stop();
  tasks_.Stop();
}

}  // namespace tavrin::roomclient
