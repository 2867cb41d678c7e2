// Reconnection of the RTC engine: one task at a time, up to ten attempts, each a resume or a
// full restart, with pauses of n² × 300 ms between them.
#include "roomclient/engine/rtc_engine.h"

#include "common/guarded.h"

namespace tavrin::roomclient {

void RTCEngine::HandleDisconnect(bool full_reconnect) {
  if (closed_.load() || leaving_.load() || !has_connected_.load()) return;
  bool expected = false;
  if (reconnecting_.compare_exchange_strong(expected, true)) {
    const bool started = reconnect_tasks_.Run(
        [self = shared_from_this(), full_reconnect] { self->ReconnectTask(full_reconnect); });
    if (!started) {
      {
        MutexLock lock(close_mu_);
        reconnecting_.store(false);
      }
      close_cv_.NotifyAll();
    }
    return;
  }
  if (full_reconnect) requires_full_reconnect_.store(true);
}

namespace {

// An exception out of an attempt (or out of a callback it runs) fails that attempt like any
// other error instead of ending the process.
Error GuardedAttempt(const std::function<Error()>& attempt) {
  Error err;
  RunGuarded([&] { err = attempt(); },
             [&](const char* what) { err = Error(std::string("exception: ") + what); });
  return err;
}

// A callback to the room whose exception is logged and goes no further.
void GuardedCall(const log::LoggerPtr& log, const std::function<void()>& fn) {
  RunGuarded(fn, [&](const char* what) {
    log->Error(Error(what), "reconnection callback failed with an exception");
  });
}

}  // namespace

void RTCEngine::ReconnectTask(bool full_reconnect) {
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
  bool full = full_reconnect;
  bool succeeded = false;
  for (int n = 0; n < kMaxReconnectAttempts; ++n) {
    if (closed_.load()) break;
    if (requires_full_reconnect_.load()) full = true;
    // A full restart and a resume differ only in their event, texts and attempt.
    const auto event = full ? &EngineEvents::on_restarting : &EngineEvents::on_resuming;
    if (n == 0) GuardedCall(log, [this, event] { Emit(event); });
    log->Info(full ? "restarting connection..." : "resuming connection...", "reconnectCount", n);
    auto err =
        GuardedAttempt([this, full] { return full ? RestartConnection() : ResumeConnection(); });
    if (!err) {
      succeeded = true;
      break;
    }
    log->Error(err, full ? "restart connection failed" : "resume connection failed");
    // A Close during the pause ends it early; the loop then stops before the next attempt.
    if (n < kMaxReconnectAttempts - 1) clock_->Sleep(kReconnectPauseUnit * (n * n), close_ctx_);
  }
  if (!succeeded)
    GuardedCall(log,
                [this] { Emit(&EngineEvents::on_disconnected, DisconnectionReason(kRoomFailed)); });
}

Error RTCEngine::ResumeConnection() {
  std::string url;
  Secret token;
  SignalClientConnectParams params;
  {
    MutexLock lock(session_mu_);
    url = url_;
    token = token_;
    params = conn_params_;
  }
  const std::string sid = Emit(&EngineEvents::get_local_participant_sid);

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

  bool need_offer;
  std::shared_ptr<PCTransport> publisher;
  {
    MutexLock lock(pclock_);
    need_offer = !subscriber_primary_ || has_publish_.load();
    publisher = publisher_;
  }
  if (need_offer && publisher) {
    if (auto err = publisher->CreateAndSendOffer(rtc::OfferOptions{true})) return err;
  }
  // A publisher that carries something must be back as well: its failure may be what started
  // this resume.
  if (auto err = WaitUntilConnected(join_timeout_, [this] { return ResumedCheck(); })) return err;
  // Connected again: a full restart asked for during the resume is no longer needed.
  requires_full_reconnect_.store(false);
  Emit(&EngineEvents::on_resumed);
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
    params = conn_params_;
  }
  auto join = JoinContext(net::Context::Background(), url, token, params);
  if (!join.ok()) return join.error();
  return Emit(&EngineEvents::on_restarted, *join);
}

}  // namespace tavrin::roomclient
