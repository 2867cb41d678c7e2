// The peer connection: offer/answer negotiation over our own ICE agent, DTLS transport and SCTP
// association, shaped after the W3C RTCPeerConnection.
//
// One connection uses one transport for everything (BUNDLE, RTCP multiplexed): the ICE agent,
// the demultiplexer above it (DTLS on one port, RTP/RTCP on the other), the DTLS transport in
// the role that the setup attributes decide, authenticated by the remote fingerprint, and the
// SCTP association over DTLS for the data channels. Media sections of a remote offer are kept
// and answered inactive; the application section carries the data channels.
//
// Threads and callbacks: the connection owns one event thread and one event loop (the ICE
// agent's sockets and timers, the DTLS retransmission timer, the interceptors' RTCP tickers and
// the SRTP warm-up; see rtc/base/event_loop.h). ICE candidates, the end of
// gathering and every state change are reported on it, in order, without any lock of the stack
// held, so a callback may call back into the connection. Incoming data channels and data channel
// events are reported on the SCTP transport's worker. Close() is idempotent, closes every
// transport and joins every thread; from a callback it only starts the teardown, which a later
// Close() or the destructor completes. Once Close() has returned no callback runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "rtc/base/callback_slot.h"
#include "rtc/base/event_loop.h"
#include "rtc/base/log.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/ice/ice_agent.h"
#include "rtc/interceptor/chain.h"
#include "rtc/media/media_config.h"
#include "rtc/pc/data_channel.h"
#include "rtc/pc/serial_executor.h"
#include "rtc/pc/types.h"
#include "rtc/sctp/sctp_transport.h"
#include "rtc/sdp/sdp.h"
#include "rtc/srtp/srtp_transport.h"
#include "rtc/track/rtp_endpoints.h"
#include "rtc/track/track_local.h"

namespace tavrin::rtc {

class PeerConnection;
class RtpPipe;
class TrackRemoteImpl;

// The ICE transport of a connection (W3C RTCIceTransport).
class RtcIceTransport {
 public:
  Result<ice::CandidatePair> GetSelectedCandidatePair() const;
  IceConnectionState state() const;
  IceGatheringState gathering_state() const;

 private:
  friend class PeerConnection;
  explicit RtcIceTransport(std::shared_ptr<ice::Agent> agent) : agent_(std::move(agent)) {}
  const std::shared_ptr<ice::Agent> agent_;
};

// The DTLS transport of a connection (W3C RTCDtlsTransport).
class RtcDtlsTransport {
 public:
  std::shared_ptr<RtcIceTransport> ice_transport() const { return ice_; }
  DtlsState state() const;

 private:
  friend class PeerConnection;
  RtcDtlsTransport(std::weak_ptr<PeerConnection> pc, std::shared_ptr<RtcIceTransport> ice)
      : pc_(std::move(pc)), ice_(std::move(ice)) {}
  const std::weak_ptr<PeerConnection> pc_;
  const std::shared_ptr<RtcIceTransport> ice_;
};

// The SCTP transport of a connection (W3C RTCSctpTransport); present once an application
// section has been negotiated.
class RtcSctpTransport {
 public:
  std::shared_ptr<RtcDtlsTransport> transport() const { return dtls_; }
  SctpState state() const;
  // The largest message the peer accepts (0: no limit).
  size_t max_message_size() const;

 private:
  friend class PeerConnection;
  RtcSctpTransport(std::weak_ptr<PeerConnection> pc, std::shared_ptr<RtcDtlsTransport> dtls)
      : pc_(std::move(pc)), dtls_(std::move(dtls)) {}
  const std::weak_ptr<PeerConnection> pc_;
  const std::shared_ptr<RtcDtlsTransport> dtls_;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // A local candidate, or nullopt at the end of a gathering.
  using IceCandidateCallback = std::function<void(const std::optional<IceCandidateInit>&)>;

  // Errors callers recognise.
  static const Error& ErrClosed();        // "peer connection is closed"
  static const Error& ErrInvalidState();  // "invalid signaling state"

  // A remote track arrived (on its first packet), with the receiver that carries it.
  using TrackCallback =
      std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)>;

  // Makes the connection; nothing is gathered before the first SetLocalDescription. Fails on an
  // unusable ICE server URL, when no certificate can be made or when an interceptor factory
  // fails. `media` defaults to NewDefaultMediaConfiguration(); without `interceptors` the RTP
  // path has no interceptors at all.
  static Result<std::shared_ptr<PeerConnection>> New(
      Configuration config, Settings settings = {}, std::optional<MediaConfiguration> media = {},
      std::shared_ptr<const interceptor::Registry> interceptors = nullptr);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  Result<SessionDescriptionInit> CreateOffer(OfferOptions options = {});
  Result<SessionDescriptionInit> CreateAnswer();
  Error SetLocalDescription(const SessionDescriptionInit& description);
  Error SetRemoteDescription(const SessionDescriptionInit& description);

  // The descriptions in force; a local one lists the candidates gathered so far.
  std::optional<SessionDescriptionInit> LocalDescription() const;
  std::optional<SessionDescriptionInit> CurrentLocalDescription() const;
  std::optional<SessionDescriptionInit> PendingLocalDescription() const;
  std::optional<SessionDescriptionInit> RemoteDescription() const;
  std::optional<SessionDescriptionInit> CurrentRemoteDescription() const;
  std::optional<SessionDescriptionInit> PendingRemoteDescription() const;

  // A remote candidate; before any remote description it is an error.
  Error AddIceCandidate(const IceCandidateInit& candidate);

  // Certificates, bundle and RTCP-mux policy cannot change. New ICE servers and transport
  // policy are kept; the ICE agent in use keeps the ones it was made with.
  Error SetConfiguration(Configuration config);
  Configuration GetConfiguration() const;

  Result<std::shared_ptr<RtcDataChannel>> CreateDataChannel(std::string label,
                                                            DataChannelOptions options = {});

  // Media (W3C addTrack): reuses a transceiver of the track's kind that has no track and has
  // never sent, else adds a send-receive one. The track is bound to the sender once a
  // negotiation makes the sender send. Fails for a track without a kind or one already added.
  Result<std::shared_ptr<RtpSender>> AddTrack(std::shared_ptr<TrackLocal> track);
  // Stops the sender (its tracks are unbound) and makes its transceiver receive-only (or
  // inactive); a new negotiation tells the peer.
  Error RemoveTrack(const std::shared_ptr<RtpSender>& sender);
  // A transceiver without a track, e.g. receive-only.
  Result<std::shared_ptr<RtpTransceiver>> AddTransceiverFromKind(
      MediaKind kind, sdp::Direction direction = sdp::Direction::kSendRecv);
  std::vector<std::shared_ptr<RtpTransceiver>> GetTransceivers() const;
  // The senders of every transceiver that has one.
  std::vector<std::shared_ptr<RtpSender>> GetSenders() const;

  // Sends one compound RTCP packet (W3C-style "write RTCP on the connection"), e.g. a picture
  // loss indication for the SSRC of a remote track: it passes the interceptor chain's RTCP
  // writer like the stages' own reports, then SRTCP. Returns the bytes of the compound packet.
  // Any thread, also from a callback; it runs on the caller's thread without the connection's
  // mutex. Fails with ErrClosed() once Close() has begun (a write racing with Close() may
  // instead be dropped) and for an empty or unencodable list. Before DTLS-SRTP is keyed (not
  // yet connected) the packet is dropped, as the wire would lose it, and the write succeeds.
  Result<size_t> WriteRTCP(std::span<const rtcp::Packet> packets);

  // Idempotent; see the notes at the top of this file.
  void Close();

  SignalingState signaling_state() const;
  IceGatheringState ice_gathering_state() const;
  IceConnectionState ice_connection_state() const;
  PeerConnectionState connection_state() const;

  // Present once an application section was negotiated.
  std::shared_ptr<RtcSctpTransport> sctp() const;
  // The transport of every section (one, since everything is bundled).
  std::shared_ptr<RtcDtlsTransport> dtls_transport() const { return dtls_view_; }
  // The DTLS-SRTP side for the media layers; null before the DTLS transport exists.
  std::shared_ptr<SrtpTransport> srtp_transport() const;
  // The negotiated keying material once DTLS is connected.
  Result<SrtpKeyingMaterial> ExportSrtpKeyingMaterial() const;

  void OnIceCandidate(IceCandidateCallback cb) { on_candidate_.Set(std::move(cb)); }
  void OnIceGatheringStateChange(std::function<void(IceGatheringState)> cb) {
    on_gathering_.Set(std::move(cb));
  }
  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> cb) {
    on_ice_state_.Set(std::move(cb));
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> cb) {
    on_state_.Set(std::move(cb));
  }
  void OnSignalingStateChange(std::function<void(SignalingState)> cb) {
    on_signaling_.Set(std::move(cb));
  }
  // A channel that the remote side opened; called on the SCTP worker before any of its
  // messages, so handlers installed in the callback miss nothing.
  void OnDataChannel(std::function<void(std::shared_ptr<RtcDataChannel>)> cb) {
    on_data_channel_.Set(std::move(cb));
  }
  // Called on the event thread.
  void OnTrack(TrackCallback cb) { on_track_.Set(std::move(cb)); }

 private:
  friend class RtcDtlsTransport;
  friend class RtcSctpTransport;
  struct Negotiated;
  struct State;

  PeerConnection(Configuration config, Settings settings, MediaConfiguration media,
                 std::shared_ptr<const DtlsCertificate> certificate);
  Error Init(const interceptor::Registry* interceptors);

  // Event handlers of the layers below; they run on the event thread.
  void HandleCandidate(const ice::Candidate& candidate);
  void HandleGathering(IceGatheringState state);
  void HandleIceState(IceConnectionState state);
  void HandleDtlsState(DtlsState state);
  void HandleSctpState(SctpState state);
  void HandleIncomingChannel(const std::shared_ptr<DataChannel>& channel);

  bool Post(std::function<void(PeerConnection&)> fn);
  void UpdateConnectionState();
  void StartTransports();
  void StartSctp();
  std::vector<std::function<void()>> TakeCandidateEventsLocked() REQUIRES(mu_);
  void PostEventsLocked(std::vector<std::function<void()>> events) REQUIRES(mu_);

  // Under mu_.
  Result<sdp::SessionDescription> BuildOfferLocked(const OfferOptions& options) REQUIRES(mu_);
  Result<sdp::SessionDescription> BuildAnswerLocked() REQUIRES(mu_);
  sdp::Setup AnswerSetupLocked(std::optional<sdp::Setup> remote) const REQUIRES(mu_);
  Error ApplyRemoteTransportLocked(const sdp::SessionDescription& sd, bool is_offer) REQUIRES(mu_);
  Error NegotiationDoneLocked() REQUIRES(mu_);
  // Media: gives every media section of a remote offer a transceiver; settles what each
  // transceiver sends and receives once a negotiation completes (the returned actions bind and
  // unbind tracks and run without the lock); finds the remote track of a new SSRC.
  void AssociateTransceiversLocked(const sdp::SessionDescription& offer) REQUIRES(mu_);
  std::vector<std::function<void()>> NegotiateMediaLocked(const sdp::SessionDescription& local,
                                                          const sdp::SessionDescription& remote)
      REQUIRES(mu_);
  std::shared_ptr<TrackRemoteImpl> ResolveRemoteStream(uint32_t ssrc,
                                                       std::span<const uint8_t> packet);
  void SetSignalingLocked(SignalingState s, std::vector<std::function<void()>>& events)
      REQUIRES(mu_);
  std::optional<SessionDescriptionInit> RenderLocal(const sdp::SessionDescription* sd,
                                                    SdpType type) const REQUIRES(mu_);

  const Settings settings_;
  const MediaConfiguration media_;
  const std::shared_ptr<const DtlsCertificate> certificate_;
  ScopedLoggerPtr log_;
  SerialExecutor events_;
  std::shared_ptr<interceptor::Chain> chain_;  // set by Init, never replaced
  std::shared_ptr<RtpPipe> pipe_;              // set by Init, never replaced
  // Timers and short tasks of the layers below; made first by Init, stopped last by Close.
  EventLoopPtr loop_;

  std::shared_ptr<ice::Agent> agent_;
  std::shared_ptr<RtcIceTransport> ice_view_;
  std::shared_ptr<RtcDtlsTransport> dtls_view_;
  std::shared_ptr<RtcSctpTransport> sctp_view_;

  mutable Mutex mu_;
  const std::unique_ptr<State> st_ PT_GUARDED_BY(mu_);

  CallbackSlot<const std::optional<IceCandidateInit>&> on_candidate_;
  CallbackSlot<IceGatheringState> on_gathering_;
  CallbackSlot<IceConnectionState> on_ice_state_;
  CallbackSlot<PeerConnectionState> on_state_;
  CallbackSlot<SignalingState> on_signaling_;
  CallbackSlot<std::shared_ptr<RtcDataChannel>> on_data_channel_;
  CallbackSlot<std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>> on_track_;
};

}  // namespace tavrin::rtc
