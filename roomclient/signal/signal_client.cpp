/*
 * Runs the signalling WebSocket: dials it, reads the first message, then passes later messages to
 * callbacks while callers send requests. JoinContext or ReconnectContext comes first; both use
 * ConnectContext, which stores the connection and returns the first message. Start then launches
 * ReadWorker, which reads until an error or a close. The connection pointer is guarded by
 * conn_mu_, the worker and the pending message by state_mu_, and writes are serialized by lock_.
 * Close ends the connection and waits for the worker, unless it is called on the worker itself.
 */
#include "roomclient/signal/signal_client.h"

#include <sys/utsname.h>

#include <cctype>

#include "common/strings.h"
#include "net/http_client.h"
#include "net/url.h"

namespace tavrin::roomclient {

std::string ToWebsocketURL(std::string_view url) {
  if (url.substr(0, 4) == "http") return "ws" + std::string(url.substr(4));
  return std::string(url);
}

std::string ToHttpURL(std::string_view url) {
  if (url.substr(0, 2) == "ws") return "http" + std::string(url.substr(2));
  return std::string(url);
}

std::vector<net::Header> NewHeaderWithToken(const Secret& token) {
  // The token is unwrapped into plain text here, so the returned headers must not be logged.
  return {net::Header{"Authorization", "Bearer " + token.Reveal()}};
}

pb::SessionDescription ToProtoSessionDescription(const SessionDescriptionInit& sd) {
  pb::SessionDescription out;
  switch (sd.type) {
    case SDPType::kOffer:
      out.set_type("offer");
      break;
    case SDPType::kPranswer:
      out.set_type("pranswer");
      break;
    case SDPType::kAnswer:
      out.set_type("answer");
      break;
    case SDPType::kRollback:
      out.set_type("rollback");
      break;
    default:
      out.set_type("unknown");
      break;
  }
  out.set_sdp(sd.sdp);
  return out;
}

SessionDescriptionInit FromProtoSessionDescription(const pb::SessionDescription& sd) {
  SessionDescriptionInit out;
  const std::string& t = sd.type();
  // A type that matches none of these is not an error; `out.type` then keeps the value it was
  // initialised with.
  if (t == "offer") {
    out.type = SDPType::kOffer;
  } else if (t == "pranswer") {
    out.type = SDPType::kPranswer;
  } else if (t == "answer") {
    out.type = SDPType::kAnswer;
  } else if (t == "rollback") {
    out.type = SDPType::kRollback;
  }
  out.sdp = sd.sdp();
  return out;
}

bool IsIgnoredWebsocketError(const Error& err) {
  // No error counts as ignorable, so callers need not test for one first.
  if (!err) return true;
  if (err.Is(net::ErrEOF()) || err.Is(net::ErrClosedLocally()) ||
      err.Is(net::ErrConnectionReset())) {
    return true;
  }
  // WebSocket close codes for a normal closure, an endpoint going away, no status received, and an
  // abnormal closure.
  for (int code : {1000, 1001, 1005, 1006}) {
    if (err.Is(net::ErrCloseCode(code))) return true;
  }
  // Falls back on the message text for errors that match none of the identities above.
  const std::string& text = err.message();
  return text.find("use of closed network connection") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

std::string OperatingSystemName() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  return ToLowerAscii(u.sysname);
}

std::string SignalPathAndQuery(const SignalClientConnectParams& params,
                               std::string_view participant_sid) {
  // The text must begin with "/rtc": ConnectContext replaces that part to build the validation
  // path.
  std::string q =
      "/rtc?protocol=" + std::to_string(kProtocolVersion) + "&version=" + kClientVersion;
  q += params.auto_subscribe ? "&auto_subscribe=1" : "&auto_subscribe=0";
  if (params.reconnect) {
    q += "&reconnect=1";
    // The participant sid is sent only on a reconnect; otherwise a given one is ignored.
    if (!participant_sid.empty()) q += "&sid=" + std::string(participant_sid);
  }
  q += std::string("&sdk=") + kSDKIdentifier + "&os=" + OperatingSystemName();
  return q;
}

namespace {

// The start of the validation answer's body, cut before kMaxValidationBodyInError bytes and
// never inside a UTF-8 sequence: the server's explanation, not whatever page it may have sent.
std::string ValidationBodyForError(const std::string& body) {
  if (body.size() <= kMaxValidationBodyInError) return body;
  // `body[end]` is the first byte left out, and it exists because the body is longer than the
  // limit. If that byte is the A9 of "é" (C3 A9), the loop steps back to C3 and both bytes are
  // dropped.
  size_t end = kMaxValidationBodyInError;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::shared_ptr<SignalClient> SignalClient::NewSignalClient(SignalNetSettings settings) {
  // Start calls shared_from_this, so the client has to be owned by a shared_ptr from the
  // beginning.
  return std::shared_ptr<SignalClient>(new SignalClient(std::move(settings)));
}

SignalClient::SignalClient(SignalNetSettings settings) : settings_(std::move(settings)) {}

SignalClient::~SignalClient() {
  // The worker holds a reference to the client, so it has ended unless this runs on it.
  if (ConnPtr c = conn()) c->CloseNow();
  worker_.JoinOrDetach();
}

void SignalClient::SetLogger(log::LoggerPtr logger) {
  log_.Set(std::move(logger));
}

log::LoggerPtr SignalClient::logger() const {
  return log_.Get();
}

SignalClient::ConnPtr SignalClient::conn() const {
  // Returns its own reference, so the caller can go on using the connection after conn_ is reset
  // or replaced.
  MutexLock lock(conn_mu_);
  return conn_;
}

Result<Shared<pb::JoinResponse>> SignalClient::JoinContext(
    const net::ContextPtr& ctx, const std::string& url, const Secret& token,
    const SignalClientConnectParams& params) {
  auto res = ConnectContext(ctx, url, token, "", params);
  if (!res.ok()) return res.error();
  std::shared_ptr<pb::SignalResponse> msg = std::move(res).value();
  if (msg->message_case() == pb::SignalResponse::kJoin) {
    // The join part lives inside `msg`, so `msg` is handed over with the pointer to keep it alive.
    return Shared<pb::JoinResponse>(msg, &msg->join());
  }
  return Error("unexpected response: " + MessageText(*msg));
}

Result<Shared<pb::JoinResponse>> SignalClient::Join(const std::string& url, const Secret& token,
                                                    const SignalClientConnectParams& params) {
  return JoinContext(net::Context::Background(), url, token, params);
}

Result<Shared<pb::ReconnectResponse>> SignalClient::Reconnect(
    const std::string& url, const Secret& token, const std::string& participant_sid,
    const SignalClientConnectParams& params) {
  return ReconnectContext(net::Context::Background(), url, token, participant_sid, params);
}

Result<Shared<pb::ReconnectResponse>> SignalClient::ReconnectContext(
    const net::ContextPtr& ctx, const std::string& url, const Secret& token,
    const std::string& participant_sid, const SignalClientConnectParams& params) {
  // Works on a copy, so the caller's parameters stay unchanged while the query gets reconnect=1.
  SignalClientConnectParams p = params;
  p.reconnect = true;
  auto res = ConnectContext(ctx, url, token, participant_sid, p);
  if (!res.ok()) return res.error();
  std::shared_ptr<pb::SignalResponse> msg = std::move(res).value();
  {
    // Drops a message left by an earlier reconnect, which the next worker would otherwise deliver
    // as if it belonged to this connection.
    MutexLock lock(state_mu_);
    pending_response_.reset();
  }
  logger()->Debug("reconnect received response", "response", MessageText(*msg));
  switch (msg->message_case()) {
    case pb::SignalResponse::kLeave: {
      Shared<pb::LeaveRequest> leave(msg, &msg->leave());
      // Runs the leave handler on the calling thread, not on a worker; the caller also gets an
      // error.
      on_leave(leave);
      return Error("reconnect received left, reason: " + EnumName(leave->reason()));
    }
    case pb::SignalResponse::kReconnect:
      return Shared<pb::ReconnectResponse>(msg, &msg->reconnect());
    default: {
      // Any other first message still means the reconnect worked. It is kept for ReadWorker, which
      // handles it before reading more, and the caller gets an empty pointer that must be tested
      // before use.
      MutexLock lock(state_mu_);
      pending_response_ = std::move(msg);
      return Shared<pb::ReconnectResponse>();
    }
  }
}

Result<std::shared_ptr<pb::SignalResponse>> SignalClient::ConnectContext(
    const net::ContextPtr& ctx, const std::string& url, const Secret& token,
    const std::string& participant_sid, const SignalClientConnectParams& params) {
  if (url.empty()) return Error("URL was not provided");
  const std::string ws_url = ToWebsocketURL(url);
  const std::string path_query = SignalPathAndQuery(params, participant_sid);
  // Parsed only to report a malformed URL before dialling; the dial itself takes the text.
  auto parsed = net::ParseURL(ws_url + path_query);
  if (!parsed.ok()) return parsed.error();

  net::DialOptions options;
  options.headers = NewHeaderWithToken(token);
  options.handshake_timeout = settings_.handshake_timeout;
  options.write_timeout = settings_.write_timeout;
  options.proxy = settings_.proxy;
  options.extra_root_certificates_pem = settings_.extra_root_certificates_pem;
  // A dial function in the settings replaces the built-in WebSocket dial.
  net::DialResult dial = settings_.dial ? settings_.dial(ctx, ws_url + path_query, options)
                                        : net::DialWebSocket(ctx, ws_url + path_query, options);

  if (dial.error) {
    auto log = logger();
    if (dial.http_status != 0) {
      log->Error(dial.error, "error establishing signal connection", "status", dial.http_status);
    } else {
      log->Error(dial.error, "error establishing signal connection");
    }
    // The validation request below goes to the same host and would need the same name lookup, so
    // it is skipped.
    if (dial.error.Is(net::ErrDNSServerFailure())) {
      return Error("could not dial signal connection");
    }
    std::string validate_path = path_query;
    // Turns "/rtc?protocol=..." into "/rtc/validate?protocol=...", with the query kept, so the
    // server judges the same parameters over plain HTTP and can explain the refusal. The search
    // always succeeds because SignalPathAndQuery starts with "/rtc".
    validate_path.replace(validate_path.find("/rtc"), 4, "/rtc/validate");
    const std::string validate_url = ToHttpURL(ws_url) + validate_path;
    net::HttpGetOptions http_options;
    http_options.headers = NewHeaderWithToken(token);
    http_options.extra_root_certificates_pem = settings_.extra_root_certificates_pem;
    http_options.timeout = settings_.validate_timeout;
    auto res = net::HttpGet(ctx, validate_url, http_options);
    if (!res.ok()) {
      if (res.error().Is(net::ErrBadRequest())) {
        log->Error(res.error(), "error creating validate request");
      } else {
        log->Error(res.error(), "error getting validation", "httpResponse",
                   log::Value::Raw{"null"});
      }
      return Error("could not dial signal connection");
    }
    // The server accepts the request over HTTP, so there is no explanation to pass on and only the
    // failed WebSocket is reported.
    if (res->status == 200) {
      log->Info("validate succeeded");
      return Error("could not establish signal connection");
    }
    std::string prefix;
    // A 401 with body "token expired" gives "unauthorized: token expired"; a status not listed,
    // such as 500, gives the body alone.
    switch (res->status) {
      case 401:
        prefix = "unauthorized: ";
        break;
      case 404:
        prefix = "not found: ";
        break;
      case 503:
        prefix = "unavailable: ";
        break;
      default:
        break;
    }
    if (res->body_error) return Error(prefix);
    return Error(prefix + ValidationBodyForError(res->body));
  }

  // Retires the previous connection and its worker only now, so a failed dial leaves them in
  // place. It must come before conn_ is set, or it would close the new connection.
  Close();
  {
    MutexLock lock(conn_mu_);
    conn_ = dial.conn;
  }

  // The first message: bounded by the caller's deadline, else by the default limit, and ended
  // by a cancellation of the caller's context.
  net::Clock::time_point deadline =
      ctx->Deadline().value_or(net::Clock::now() + kDefaultFirstMessageTimeout);
  auto first = [&] {
    // The hook lives only as long as this lambda, so cancelling the context after the first
    // message no longer closes the connection through it.
    net::ScopedHook cancel(ctx, [c = dial.conn] { c->CloseNow(); });
    return ReadResponse(dial.conn, deadline);
  }();
  if (!first.ok()) {
    if (first.error().Is(net::ErrReadTimeout())) {
      return Error::WithCause("timed out waiting for the first signal message",
                              net::ErrReadTimeout());
    }
    // Cancellation shows up as a read error on the closed connection; the context's own error
    // gives the real reason.
    if (ctx->Cancelled()) return ctx->Err();
  }
  return first;
}

Result<std::shared_ptr<pb::SignalResponse>> SignalClient::ReadResponse(
    const ConnPtr& conn, std::optional<net::Clock::time_point> deadline) {
  // Reached when Start runs without a connection: the worker then ends with this error.
  if (!conn) return Error("cannot read response before join");
  auto msg = conn->Read(deadline);
  if (!msg.ok()) return msg.error();
  auto response = std::make_shared<pb::SignalResponse>();
  // The form is chosen for each message by its frame type: text frames hold JSON, others the
  // binary form.
  Error err = msg->type == net::MessageType::kText
                  ? DecodeSignalResponseJSON(msg->data, response.get())
                  : DecodeSignalResponseBinary(msg->data, response.get());
  // ReadWorker treats a decode error like a read error, so one malformed message ends the
  // connection.
  if (err) return err;
  return response;
}

void SignalClient::Start() {
  // The exchange lets one caller through; a second Start does nothing while a worker runs.
  // ReadWorker clears the flag at its end, so Start works again after a reconnect.
  if (is_started_.exchange(true)) return;
  OwnedThread previous;
  // Each worker has its own signal, so a Close waiting for one worker is not released by another.
  auto closed = std::make_shared<OneShot>();
  ConnPtr current = conn();
  {
    MutexLock lock(state_mu_);
    previous = std::move(worker_);
    reader_closed_ch_ = closed;
  }
  // The previous worker has ended already (isStarted was false); reap its thread.
  previous.JoinOrDetach();
  // ReadWorker begins by taking this mutex, so the new thread cannot get to a handler before
  // worker_ and worker_closed_ are both set.
  MutexLock lock(state_mu_);
  worker_closed_ = closed;
  // The thread owns a reference to the client, which therefore outlives the loop, and it keeps
  // reading the connection captured here even if conn_ changes.
  worker_ = OwnedThread(
      [self = shared_from_this(), current, closed] { self->ReadWorker(current, closed); });
}

void SignalClient::ReadWorker(ConnPtr conn, std::shared_ptr<OneShot> closed) {
  std::shared_ptr<const pb::SignalResponse> pending;
  {
    // The message is taken out under the lock but handled after its release, because a handler may
    // call Close, which locks state_mu_ too.
    MutexLock lock(state_mu_);
    pending = std::move(pending_response_);
    pending_response_.reset();
  }
  if (pending) HandleResponse(pending);

  Error err;
  for (;;) {
    // No deadline: the read blocks until a message arrives, the connection fails or CloseNow ends
    // it.
    auto res = ReadResponse(conn, std::nullopt);
    if (!res.ok()) {
      err = res.error();
      break;
    }
    HandleResponse(std::move(res).value());
  }
  if (!IsIgnoredWebsocketError(err)) {
    logger()->Info("error while reading from signal client", "err", err);
  }

  // Cleared before the signal fires, so that a caller returning from Close can call Start at once;
  // with the flag still set, that Start would do nothing.
  is_started_.store(false);
  {
    MutexLock lock(conn_mu_);
    // Resets only its own connection. A handler that connected again from this thread may have
    // stored a newer one.
    if (conn_ == conn) conn_.reset();
  }
  if (conn) conn->CloseNow();
  conn.reset();
  // Releases a waiting Close. on_close comes last, so its handler finds the flag cleared and this
  // connection gone from conn_.
  closed->Fire();
  on_close();
}

void SignalClient::HandleResponse(const std::shared_ptr<const pb::SignalResponse>& msg) {
  using R = pb::SignalResponse;
  switch (msg->message_case()) {
    case R::kAnswer:
      // The handler is fetched first, so the conversion is skipped when none is set.
      if (auto fn = on_answer.Get()) fn(FromProtoSessionDescription(msg->answer()));
      break;
    case R::kOffer:
      if (auto fn = on_offer.Get()) fn(FromProtoSessionDescription(msg->offer()));
      break;
    case R::kTrickle:
      if (auto fn = on_trickle.Get()) {
        auto init = CandidateInitFromJSON(msg->trickle().candidateinit());
        // An unreadable candidate does not stop the call: the handler gets an empty init along
        // with the target.
        fn(init.ok() ? std::move(init).value() : ICECandidateInit{}, msg->trickle().target());
      }
      break;
    case R::kUpdate:
      if (auto fn = on_participant_update.Get()) {
        std::vector<Shared<pb::ParticipantInfo>> list;
        // The entries are not copied: each points into `msg` and is given `msg` as well to keep it
        // alive.
        for (const auto& p : msg->update().participants()) list.emplace_back(msg, &p);
        fn(std::move(list));
      }
      break;
    case R::kTrackPublished:
      on_local_track_published(Shared<pb::TrackPublishedResponse>(msg, &msg->track_published()));
      break;
    case R::kTrackUnpublished:
      on_local_track_unpublished(
          Shared<pb::TrackUnpublishedResponse>(msg, &msg->track_unpublished()));
      break;
    case R::kLeave:
      on_leave(Shared<pb::LeaveRequest>(msg, &msg->leave()));
      break;
    case R::kMute:
      on_track_remote_muted(Shared<pb::MuteTrackRequest>(msg, &msg->mute()));
      break;
    case R::kSpeakersChanged:
      if (auto fn = on_speakers_changed.Get()) {
        std::vector<Shared<pb::SpeakerInfo>> list;
        for (const auto& s : msg->speakers_changed().speakers()) list.emplace_back(msg, &s);
        fn(std::move(list));
      }
      break;
    case R::kRoomUpdate:
      // An absent room reads as the default (empty) Room.
      on_room_update(Shared<pb::Room>(msg, &msg->room_update().room()));
      break;
    case R::kConnectionQuality:
      if (auto fn = on_connection_quality.Get()) {
        std::vector<Shared<pb::ConnectionQualityInfo>> list;
        for (const auto& u : msg->connection_quality().updates()) list.emplace_back(msg, &u);
        fn(std::move(list));
      }
      break;
    case R::kRefreshToken:
      on_token_refresh(msg->refresh_token());
      break;
    default:
      // join, reconnect, stream state, subscribed quality, permission updates, pongs,
      // subscription and request responses, track subscribed, and no variant: dropped.
      break;
  }
}

Error SignalClient::SendRequest(const pb::SignalRequest& request) {
  return SendRequest(request, settings_.write_timeout);
}

Error SignalClient::SendRequest(const pb::SignalRequest& request,
                                std::chrono::milliseconds timeout) {
  ConnPtr c = conn();
  if (!c) return Error("client is not connected");
  // Encoded before the lock is taken, so a bad request fails without delaying other senders or
  // touching the connection.
  auto bytes = EncodeSignalRequest(request);
  if (!bytes.ok()) return bytes.error();
  // One deadline covers both the wait for the lock and the write: with a 5 s timeout, 2 s spent
  // waiting leaves 3 s to write.
  const net::Clock::time_point deadline = net::Clock::now() + timeout;
  std::unique_lock<DeadlineMutex> lock(lock_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) {
    // An earlier write is stuck on a peer that stopped reading: the connection is no use any
    // more, and closing it ends that write too.
    c->CloseNow();
    return net::ErrWriteTimeout();
  }
  return c->Write(net::MessageType::kBinary, *bytes, deadline);
}

void SignalClient::Close() {
  std::shared_ptr<OneShot> closed;
  // Read before the connection is closed, because the worker clears the flag on its way out; a
  // later read could miss that there is a worker to wait for.
  bool started = is_started_.load();
  {
    MutexLock lock(state_mu_);
    closed = reader_closed_ch_;
  }
  // Closing is what makes the worker's blocking read return, so it has to come before the wait.
  if (ConnPtr c = conn()) c->CloseNow();
  if (!started || !closed) return;
  {
    // Called from a handler on the worker itself: waiting would wait for ourselves.
    MutexLock lock(state_mu_);
    // Comparing the signals makes sure worker_ is still the thread that `closed` belongs to.
    if (worker_closed_ == closed && worker_.IsCurrent()) return;
  }
  // Waits without state_mu_, which the worker needs when it starts.
  closed->Wait();
  OwnedThread finished;
  {
    MutexLock lock(state_mu_);
    // Checked again because several Close calls may have waited together: the first takes the
    // thread, and the others find nothing to take.
    if (worker_closed_ == closed && worker_.Holds() && !worker_.IsCurrent()) {
      finished = std::move(worker_);
      worker_closed_.reset();
    }
  }
  // Done outside the lock, since ending the thread may take until its on_close handler returns.
  finished.JoinOrDetach();
}

Error SignalClient::SendOffer(const SessionDescriptionInit& offer) {
  pb::SignalRequest req;
  *req.mutable_offer() = ToProtoSessionDescription(offer);
  return SendRequest(req);
}

Error SignalClient::SendAnswer(const SessionDescriptionInit& answer) {
  pb::SignalRequest req;
  *req.mutable_answer() = ToProtoSessionDescription(answer);
  return SendRequest(req);
}

Error SignalClient::SendICECandidate(const ICECandidateInit& candidate, pb::SignalTarget target) {
  pb::SignalRequest req;
  // The candidate travels as JSON text in a string field. CandidateInitToJSON has replaced any
  // invalid UTF-8, so this field does not fail the encoder's check.
  req.mutable_trickle()->set_candidateinit(CandidateInitToJSON(candidate));
  req.mutable_trickle()->set_target(target);
  return SendRequest(req);
}

Error SignalClient::SendMuteTrack(const std::string& sid, bool muted) {
  pb::SignalRequest req;
  req.mutable_mute()->set_sid(sid);
  req.mutable_mute()->set_muted(muted);
  return SendRequest(req);
}

Error SignalClient::SendSyncState(const pb::SyncState& state) {
  // The caller's state is copied into the request. Success means the message was written; no
  // answer from the server is awaited.
  pb::SignalRequest req;
  *req.mutable_sync_state() = state;
  return SendRequest(req);
}

Error SignalClient::SendLeave() {
  pb::SignalRequest req;
  // Called for its side effect: it selects the leave variant although no field is set. Without it
  // the request would carry no variant.
  req.mutable_leave();
  return SendRequest(req, settings_.leave_write_timeout);
}

Error SignalClient::SendLeaveWithReason(pb::DisconnectReason reason) {
  pb::SignalRequest req;
  req.mutable_leave()->set_reason(reason);
  // Leave messages have their own time limit, apart from the one for other requests.
  return SendRequest(req, settings_.leave_write_timeout);
}

Error SignalClient::SendUpdateTrackSettings(const pb::UpdateTrackSettings& settings) {
  pb::SignalRequest req;
  *req.mutable_track_setting() = settings;
  return SendRequest(req);
}

Error SignalClient::SendUpdateParticipantMetadata(const pb::UpdateParticipantMetadata& metadata) {
  pb::SignalRequest req;
  *req.mutable_update_metadata() = metadata;
  return SendRequest(req);
}

}  // namespace tavrin::roomclient
