// Reconnection of the RTC engine: one task at a time, up to ten attempts, each a resume or a
// full restart, with pauses of n² × 300 ms between them.
#include "roomclient/engine/rtc_engine.h"

#include "common/guarded.h"

namespace tavrin::roomclient {

void RTCEngine::handleDisconnect(bool fullReconnect) {
  if (closed_.load() || leaving_.load() || !hasConnected_.load()) return;
  bool expected = false;
  if (reconnecting_.compare_exchange_strong(expected, true)) {
    const bool started = reconnectTasks_.Run(
        [self = shared_from_this(), fullReconnect] { self->ReconnectTask(fullReconnect); });
    if (!started) {
      {
        MutexLock lock(close_mu_);
        reconnecting_.store(false);
      }
      close_cv_.NotifyAll();
    }
    return;
  }
  if (fullReconnect) requiresFullReconnect_.store(true);
}

namespace {

// An exception out of an attempt (or out of a callback it runs) fails that attempt like any
// other error instead of ending the process.
Error guardedAttempt(const std::function<Error()>& attempt) {
  Error err;
  RunGuarded([&] { err = attempt(); },
             [&](const char* what) { err = Error(std::string("exception: ") + what); });
  return err;
}

// A callback to the room whose exception is logged and goes no further.
void guardedCall(const log::LoggerPtr& log, const std::function<void()>& fn) {
  RunGuarded(fn, [&](const char* what) {
    log->Error(Error(what), "reconnection callback failed with an exception");
  });
}

}  // namespace

void RTCEngine::ReconnectTask(bool fullReconnect) {
  // However the task ends, the close task must see it end.
  struct Done {
    RTCEngine& e;
    ~Done() {
      {
        MutexLock lock(e.close_mu_);
        e.reconnecting_.store(false);
      }
      e.close_cv_.NotifyAll();
    }
  } done{*this};
  auto log = logger();
  bool full = fullReconnect;
  bool succeeded = false;
  for (int n = 0; n < kMaxReconnectAttempts; ++n) {
    if (closed_.load()) break;
    if (requiresFullReconnect_.load()) full = true;
    if (full) {
      if (n == 0) guardedCall(log, [this] { Emit(&EngineEvents::OnRestarting); });
      log->Info("restarting connection...", "reconnectCount", n);
      auto err = guardedAttempt([this] { return RestartConnection(); });
      if (!err) {
        succeeded = true;
        break;
      }
      log->Error(err, "restart connection failed");
    } else {
      if (n == 0) guardedCall(log, [this] { Emit(&EngineEvents::OnResuming); });
      log->Info("resuming connection...", "reconnectCount", n);
      auto err = guardedAttempt([this] { return ResumeConnection(); });
      if (!err) {
        succeeded = true;
        break;
      }
      log->Error(err, "resume connection failed");
    }
    // A Close during the pause ends it early; the loop then stops before the next attempt.
    if (n < kMaxReconnectAttempts - 1) clock_->Sleep(kReconnectPauseUnit * (n * n), closeCtx_);
  }
  if (!succeeded)
    guardedCall(log,
                [this] { Emit(&EngineEvents::OnDisconnected, DisconnectionReason(kRoomFailed)); });
}

Error RTCEngine::ResumeConnection() {
  std::string url;
  Secret token;
  SignalClientConnectParams params;
  {
    MutexLock lock(session_mu_);
    url = url_;
    token = token_;
    params = connParams_;
  }
  const std::string sid = Emit(&EngineEvents::GetLocalParticipantSID);

  Shared<pb::ReconnectResponse> response;
  {
    std::vector<std::unique_ptr<net::ScopedHook>> hooks;
    auto res = client_->ReconnectContext(LinkedContext(nullptr, hooks), url, token, sid, params);
    if (!res.ok()) return res.error();
    response = std::move(res).value();
  }
  if (response) {
    const auto config = BuildConfiguration(
        response->ice_servers(),
        response->has_client_configuration() ? &response->client_configuration() : nullptr);
    MutexLock lock(pclock_);
    if (publisher_) {
      if (auto err = publisher_->SetConfiguration(config)) {
        log::DefaultLogger()->Error(err, "could not set rtc configuration for publisher");
        return err;
      }
    }
    if (subscriber_) {
      if (auto err = subscriber_->SetConfiguration(config)) {
        log::DefaultLogger()->Error(err, "could not set rtc configuration for subscriber");
        return err;
      }
    }
  }
  client_->Start();

  bool needOffer;
  std::shared_ptr<PCTransport> publisher;
  {
    MutexLock lock(pclock_);
    needOffer = !subscriberPrimary_ || hasPublish_.load();
    publisher = publisher_;
  }
  if (needOffer && publisher) {
    if (auto err = publisher->createAndSendOffer(rtc::OfferOptions{true})) return err;
  }
  // A publisher that carries something must be back as well: its failure may be what started
  // this resume.
  if (auto err = WaitUntilConnected(JoinTimeout, [this] { return ResumedCheck(); })) return err;
  // Connected again: a full restart asked for during the resume is no longer needed.
  requiresFullReconnect_.store(false);
  Emit(&EngineEvents::OnResumed);
  return Error();
}

Error RTCEngine::RestartConnection() {
  if (client_->IsStarted()) {
    pb::SignalRequest leave;
    leave.mutable_leave();
    (void)client_->SendRequest(leave);
  }
  client_->Close();  // its OnClose finds this task running and does nothing

  std::string url;
  Secret token;
  SignalClientConnectParams params;
  {
    MutexLock lock(session_mu_);
    url = url_;
    token = token_;
    params = connParams_;
  }
  auto join = JoinContext(net::Context::Background(), url, token, params);
  if (!join.ok()) return join.error();
  return Emit(&EngineEvents::OnRestarted, *join);
}

}  // namespace tavrin::roomclient
