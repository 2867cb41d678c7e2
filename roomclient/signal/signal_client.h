// The signal client: the session's one WebSocket connection to the media server.
//
// JoinContext and Reconnect dial "/rtc" with the token as a bearer header and return the server's
// first message (the join or reconnect response). When the dial fails, the server's validation
// endpoint says why. Start runs the read worker, a thread of its own that decodes every later
// server message and calls the matching handler, one message at a time. Any thread may send
// requests; each write of one message is exclusive. Close closes the connection without a close
// frame and waits for the read worker.
//
// Handlers are replaceable at any time; each is read at the moment of the event and called without
// any of the client's locks held. Decoded messages are shared, never copied: handlers receive
// pointers that keep the whole response alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/callback.h"
#include "common/deadline_mutex.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/one_shot.h"
#include "common/owned_thread.h"
#include "common/secret.h"
#include "net/context.h"
#include "net/websocket.h"
#include "roomclient/base/logger.h"
#include "roomclient/signal/codec.h"

namespace tavrin::rtc::interceptor {
class Factory;
}  // namespace tavrin::rtc::interceptor

namespace tavrin::roomclient {

// ---------------------------------------------------------------------------------------------
// Records at the interface

enum class SDPType { kUnknown, kOffer, kPranswer, kAnswer, kRollback };

// A WebRTC session description: the SDP type and text.
struct SessionDescriptionInit {
  SDPType type = SDPType::kUnknown;
  std::string sdp;
  friend bool operator==(const SessionDescriptionInit&, const SessionDescriptionInit&) = default;
};

// Made by the interceptor code; only carried here.
namespace interceptor {
class PacerFactory;
}  // namespace interceptor

// Which ICE candidates the peer connections may use.
enum class TransportPolicy { kAll, kRelay };

// The connection's parameters, a plain record: a caller sets the fields it needs and the others
// keep these defaults.
struct SignalClientConnectParams {
  bool auto_subscribe = true;
  bool reconnect = false;
  bool disable_region_discovery = false;
  uint16_t retransmit_buffer_size = 0;  // 0: the WebRTC stack's default
  std::shared_ptr<interceptor::PacerFactory> pacer = nullptr;
  // Supplied (even empty): replaces the whole default interceptor chain.
  std::optional<std::vector<std::shared_ptr<rtc::interceptor::Factory>>> interceptors =
      std::nullopt;
  TransportPolicy ice_transport_policy = TransportPolicy::kAll;
};

// A replaceable callback (common/callback.h). Assigning replaces it (any thread); calling reads it
// at that moment and runs it without holding the holder's lock. An absent callback is not called,
// and a call returns whether one was.
template <typename... Args>
using Handler = ::tavrin::Callback<void(Args...)>;

template <typename M>
using Shared = std::shared_ptr<const M>;

// ---------------------------------------------------------------------------------------------
// Constants and helpers

inline constexpr int kProtocolVersion = 12;
inline constexpr const char* kClientVersion = "2.4.2";
inline constexpr const char* kSDKIdentifier = "cpp";
inline constexpr std::chrono::seconds kHandshakeTimeout{45};
// The validation request after a failed dial: a server that accepts the connection and then
// stalls must not hold a join or a resume for ever.
inline constexpr std::chrono::seconds kValidateTimeout{10};
// How much of the validation answer's body goes into the join's error (it ends up in a status
// line and in logs).
inline constexpr size_t kMaxValidationBodyInError = 256;
// Every request's write: a server that stops reading must not hold the write lock (and the
// transport lock of an offer) for ever; when it passes, the connection is closed.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// The leave: sent on the way out, where a peer that stopped reading must not hold up the end.
inline constexpr std::chrono::milliseconds kLeaveWriteTimeout{1000};
// How long the first message after a successful dial may take when the caller's context has no
// deadline of its own.
inline constexpr std::chrono::seconds kDefaultFirstMessageTimeout{15};

// "http..." -> "ws...", so https becomes wss and http becomes ws; anything else unchanged.
std::string ToWebsocketURL(std::string_view url);
// "ws..." -> "http...", so wss becomes https and ws becomes http; anything else unchanged.
std::string ToHttpURL(std::string_view url);
// The one header "Authorization: Bearer <token>".
std::vector<net::Header> NewHeaderWithToken(const Secret& token);
pb::SessionDescription ToProtoSessionDescription(const SessionDescriptionInit& sd);
SessionDescriptionInit FromProtoSessionDescription(const pb::SessionDescription& sd);
// True for errors that end a read loop in the normal way (no error, end of stream, locally closed
// connection, reset by the peer, close codes 1000, 1001, 1005, 1006).
bool IsIgnoredWebsocketError(const Error& err);
// The lower-case name of the operating system, e.g. "linux".
std::string OperatingSystemName();

// The signal URL's path and query for the given parameters (the participant SID only matters
// with Reconnect on).
std::string SignalPathAndQuery(const SignalClientConnectParams& params,
                               std::string_view participant_sid);

// ---------------------------------------------------------------------------------------------

// Settings of the platform under the client (deployment and tests).
struct SignalNetSettings {
  // nullopt: proxies from the process environment; "": never a proxy.
  std::optional<std::string> proxy;
  std::string extra_root_certificates_pem;
  // The WebSocket dialer; empty: net::DialWebSocket. Tests replace it to produce failures that
  // loopback cannot (a failing DNS server).
  std::function<net::DialResult(const net::ContextPtr&, const std::string& url,
                                const net::DialOptions&)>
      dial;
  // The limits above; tests shorten them.
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds validate_timeout = kValidateTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::chrono::milliseconds leave_write_timeout = kLeaveWriteTimeout;
};

class SignalClient : public std::enable_shared_from_this<SignalClient> {
 public:
  static std::shared_ptr<SignalClient> NewSignalClient(SignalNetSettings settings = {});
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  void SetLogger(log::LoggerPtr logger);

  // Dials a join and returns the join response. The context bounds the dial, the validation
  // request and (through its deadline, else kDefaultFirstMessageTimeout) the first message;
  // cancelling it ends any of them at once.
  Result<Shared<pb::JoinResponse>> JoinContext(const net::ContextPtr& ctx, const std::string& url,
                                               const Secret& token,
                                               const SignalClientConnectParams& params);
  Result<Shared<pb::JoinResponse>> Join(const std::string& url, const Secret& token,
                                        const SignalClientConnectParams& params);
  // Dials a resume. A null response without error means the first message was neither a
  // reconnect nor a leave; the read worker handles it first once started.
  Result<Shared<pb::ReconnectResponse>> Reconnect(const std::string& url, const Secret& token,
                                                  const std::string& participant_sid,
                                                  const SignalClientConnectParams& params);
  // Reconnect under a context that bounds (and, cancelled, ends) the dial, the validation request
  // and the wait for the first message, as for JoinContext. Lets the owner's shutdown end a resume
  // that waits on the network.
  Result<Shared<pb::ReconnectResponse>> ReconnectContext(const net::ContextPtr& ctx,
                                                         const std::string& url,
                                                         const Secret& token,
                                                         const std::string& participant_sid,
                                                         const SignalClientConnectParams& params);
  // Starts the read worker for the current connection; nothing when one runs.
  void Start();
  bool IsStarted() const { return is_started_.load(); }
  // Closes the current connection (no close frame) and waits for the read worker, if one runs.
  // Idempotent. Must not be called from a handler while the worker still runs (OnClose may).
  void Close();

  // Writes one request. The write ends within the settings' write_timeout (its wait for an
  // earlier write included); when that passes the connection is closed and the error
  // Is(net::ErrWriteTimeout()).
  Error SendRequest(const pb::SignalRequest& request);
  Error SendOffer(const SessionDescriptionInit& offer);
  Error SendAnswer(const SessionDescriptionInit& answer);
  Error SendICECandidate(const ICECandidateInit& candidate, pb::SignalTarget target);
  Error SendMuteTrack(const std::string& sid, bool muted);
  Error SendSyncState(const pb::SyncState& state);
  // The leave goes out with the short leave_write_timeout.
  Error SendLeave();
  Error SendLeaveWithReason(pb::DisconnectReason reason);
  Error SendUpdateTrackSettings(const pb::UpdateTrackSettings& settings);
  Error SendUpdateParticipantMetadata(const pb::UpdateParticipantMetadata& metadata);

  // Handlers, called on the read worker's thread.
  Handler<> on_close;
  Handler<SessionDescriptionInit> on_answer;
  Handler<SessionDescriptionInit> on_offer;
  Handler<ICECandidateInit, pb::SignalTarget> on_trickle;
  Handler<std::vector<Shared<pb::ParticipantInfo>>> on_participant_update;
  Handler<Shared<pb::TrackPublishedResponse>> on_local_track_published;
  Handler<std::vector<Shared<pb::SpeakerInfo>>> on_speakers_changed;
  Handler<std::vector<Shared<pb::ConnectionQualityInfo>>> on_connection_quality;
  Handler<Shared<pb::Room>> on_room_update;
  Handler<Shared<pb::MuteTrackRequest>> on_track_remote_muted;
  Handler<Shared<pb::TrackUnpublishedResponse>> on_local_track_unpublished;
  Handler<std::string> on_token_refresh;
  Handler<Shared<pb::LeaveRequest>> on_leave;

 private:
  explicit SignalClient(SignalNetSettings settings);

  using ConnPtr = std::shared_ptr<net::WebSocketConn>;

  log::LoggerPtr logger() const;
  ConnPtr conn() const;
  Result<std::shared_ptr<pb::SignalResponse>> ConnectContext(
      const net::ContextPtr& ctx, const std::string& url, const Secret& token,
      const std::string& participant_sid, const SignalClientConnectParams& params);
  Result<std::shared_ptr<pb::SignalResponse>> ReadResponse(
      const ConnPtr& conn, std::optional<net::Clock::time_point> deadline);
  void ReadWorker(ConnPtr conn, std::shared_ptr<OneShot> closed);
  void HandleResponse(const std::shared_ptr<const pb::SignalResponse>& response);
  Error SendRequest(const pb::SignalRequest& request, std::chrono::milliseconds timeout);

  const SignalNetSettings settings_;

  log::LoggerSlot log_;

  mutable Mutex conn_mu_;  // guards the reference only
  ConnPtr conn_ GUARDED_BY(conn_mu_);

  DeadlineMutex lock_;  // serializes writes to the connection

  std::atomic<bool> is_started_{false};

  Mutex state_mu_;
  std::shared_ptr<const pb::SignalResponse> pending_response_ GUARDED_BY(state_mu_);
  std::shared_ptr<OneShot> reader_closed_ch_ GUARDED_BY(state_mu_);
  OwnedThread worker_ GUARDED_BY(state_mu_);
  std::shared_ptr<OneShot> worker_closed_ GUARDED_BY(state_mu_);  // the OneShot of worker_
};

}  // namespace tavrin::roomclient
