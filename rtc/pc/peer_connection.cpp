/*
 * Drives one WebRTC connection from SDP negotiation to running transports. Applying descriptions
 * on both sides leads to NegotiationDoneLocked(), which settles the DTLS role and the media. From
 * there StartTransports() brings up DTLS over ICE, and StartSctp() follows once DTLS is connected.
 * The steps share State, guarded by mu_; functions ending in Locked expect the caller to hold it.
 * Transport state changes are posted to events_, where the Handle functions record them and queue
 * the application's callbacks; incoming data channels are reported straight from the SCTP worker
 * instead.
 */
#include "rtc/pc/peer_connection.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/guarded.h"
#include "rtc/media/media_section.h"
#include "rtc/pc/rtp_media.h"

namespace tavrin::rtc {

namespace {

// RFC 8841 section 6: without a=max-message-size the peer takes 64 KiB.
constexpr size_t kDefaultRemoteMaxMessageSize = 65536;

// The type stays with the parsed description because NegotiationDoneLocked() reads it from the
// local side to tell whether we offered or answered.
struct Described {
  sdp::SessionDescription sd;
  SdpType type = SdpType::kOffer;
};

uint64_t RandomSessionId() {
  std::random_device rd;
  // RFC 8866: a 63-bit number keeps the value a positive 64-bit integer everywhere.
  return ((static_cast<uint64_t>(rd()) << 32) | rd()) & 0x3fffffffffffffffULL;
}

// The section that carries the one transport: the first of the BUNDLE group, else the first
// section that is not rejected.
std::optional<size_t> TransportSection(const sdp::SessionDescription& sd) {
  // A rejected or unknown front section does not end the search. With the group "0 1" and section
  // 0 rejected, the loop below returns index 1. An empty result means that no section is left to
  // carry a transport.
  if (auto group = sdp::BundleGroup(sd); group && !group->empty()) {
    if (auto idx = sdp::FindMediaIndexByMid(sd, group->front())) {
      if (!sd.media[*idx].rejected()) return idx;
    }
  }
  for (size_t i = 0; i < sd.media.size(); ++i) {
    if (!sd.media[i].rejected()) return i;
  }
  return std::nullopt;
}

// Whether a section rides on the transport: in the BUNDLE group, or the transport section
// itself when there is no group.
bool OnTransport(const sdp::SessionDescription& sd, size_t index, size_t transport) {
  // Without a group there is one transport for one section: with audio at index 0 and video at
  // index 1, only index 0 rides on it, and BuildAnswerLocked() rejects the video.
  if (sdp::BundleGroup(sd)) return sdp::IsBundled(sd, index);
  return index == transport;
}

// The result points into `sd`, so it is valid only while that description is alive and its media
// list unchanged. Null means there is no application section, or only rejected ones.
const sdp::MediaDescription* ApplicationSection(const sdp::SessionDescription& sd) {
  for (const auto& md : sd.media) {
    if (md.media == "application" && !md.rejected()) return &md;
  }
  return nullptr;
}

// Returns the lowest decimal number not yet taken, so {"0", "2"} gives "1". The result is not
// added to `used`; a caller that asks again has to insert it first.
std::string NextMid(const std::set<std::string>& used) {
  for (unsigned n = 0;; ++n) {
    std::string mid = std::to_string(n);
    if (!used.count(mid)) return mid;
  }
}

std::string RandomToken() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out(16, 'x');
  // sizeof counts the terminating NUL of the literal, 63 bytes for 62 characters. Taking one off
  // keeps the index in 0 to 61, so that no NUL can get into the token.
  for (auto& c : out) c = kAlphabet[rd() % (sizeof(kAlphabet) - 1)];
  return out;
}

// What an offer or answer says of a sender: msid, CNAME and SSRCs (and RIDs for layers).
std::optional<SenderDescription> DescribeSender(const std::shared_ptr<RtpSenderImpl>& s,
                                                const std::string& cname) {
  if (!s || s->stopped()) return std::nullopt;
  SenderDescription d;
  // In a=msid a "-" says that the track belongs to no stream; an empty identifier would not fit
  // the attribute's grammar.
  d.stream_id = s->StreamId().empty() ? "-" : s->StreamId();
  d.track_id = s->TrackId();
  d.cname = cname;
  auto layers = s->Layers();
  // A single layer without a RID is described by its SSRC alone. Anything else is simulcast: rids
  // and layers are filled in the same order, so that index i of one belongs to index i of the
  // other.
  if (layers.size() == 1 && layers.front().rid.empty()) {
    d.ssrc = layers.front().ssrc;
  } else {
    for (const auto& l : layers) {
      d.rids.push_back(l.rid);
      d.layers.push_back({l.ssrc, 0});
    }
  }
  return d;
}

TransceiverDescription Describe(const RtpTransceiverImpl& t, const std::string& cname) {
  return {t.Mid(), t.Kind(), t.Direction(), DescribeSender(t.sender_impl(), cname)};
}

// Both states count because an agent moves on from kConnected to kCompleted when its checks are
// finished. Testing for only one of them would hold back the DTLS client or the connected state.
bool IceUsable(IceConnectionState s) {
  return s == IceConnectionState::kConnected || s == IceConnectionState::kCompleted;
}

}  // namespace

// Negotiation and transport state; guarded by PeerConnection::mu_.
struct PeerConnection::State {
  Configuration config;
  bool closed = false;
  SignalingState signaling = SignalingState::kStable;
  uint64_t session_id = RandomSessionId();
  // Raised before each offer or answer is built, so the first description carries 1. Building one
  // counts even when it is not applied afterwards.
  uint64_t session_version = 0;

  // A pending description belongs to a negotiation under way, a current one to the last completed
  // negotiation. Readers prefer pending and fall back to current, so a pending value has to be
  // reset, not just moved from, when it becomes current.
  std::optional<Described> current_local, pending_local, current_remote, pending_remote;

  // ICE.
  bool gathering_started = false;
  bool ice_role_set = false;
  std::string applied_ufrag;  // local ufrag of the last applied local description
  // The remote credentials the agent last accepted. A description that differs from them brings a
  // new ICE generation, and AddIceCandidate() drops candidates that name another ufrag.
  std::string remote_ufrag;
  std::string remote_pwd;
  // Local candidates of the generation with ufrag `generation`; reported from the first
  // `reported` on once a local description with that ufrag is applied.
  std::string generation;
  std::vector<ice::Candidate> candidates;
  size_t reported = 0;
  bool gathered = false;      // the agent finished gathering this generation
  bool end_reported = false;  // the end of gathering went out for this generation
  IceGatheringState gathering_reported = IceGatheringState::kNew;
  IceConnectionState ice_state = IceConnectionState::kNew;

  // DTLS and SCTP.
  std::optional<DtlsRole> dtls_role;
  std::optional<DtlsFingerprint> remote_fingerprint;
  // Set once both descriptions have a live application section, and one of the conditions
  // StartSctp() waits for.
  bool application = false;  // an application section is negotiated
  uint16_t remote_sctp_port = kSctpPort;
  size_t remote_max_message_size = kDefaultRemoteMaxMessageSize;
  std::shared_ptr<PacketDemuxer> demux;
  std::shared_ptr<SrtpTransport> srtp;
  std::shared_ptr<DtlsTransport> dtls;
  bool dtls_started = false;
  DtlsState dtls_state = DtlsState::kNew;
  std::shared_ptr<SctpTransport> sctp;
  SctpState sctp_state = SctpState::kNew;
  // Makes the next offer add an application section even if no earlier description had one.
  bool want_application = false;  // a data channel was made
  // Channels made before the SCTP transport exists. StartSctp() binds them or marks them closed,
  // then empties the list.
  std::vector<std::shared_ptr<RtcDataChannel>> unbound;

  PeerConnectionState pc_state = PeerConnectionState::kNew;

  // Media.
  std::vector<std::shared_ptr<RtpTransceiverImpl>> transceivers;
  std::string cname = RandomToken();
  // What the last completed negotiation settled for each media section.
  struct SectionMedia {
    NegotiatedMedia negotiated;
    std::vector<sdp::SourceInfo> sources;  // what the remote side announced
    std::optional<sdp::Msid> msid;         // the section's first a=msid
    bool receiving = false;
  };
  // Replaced as a whole by each negotiation, so a section that is gone from the remote description
  // leaves no entry behind. ResolveRemoteStream() looks up incoming SSRCs here.
  std::map<std::string, SectionMedia> media_by_mid;
  uint16_t mid_ext = 0;  // negotiated IDs of the MID and RID header extensions
  uint16_t rid_ext = 0;

  std::shared_ptr<RtpTransceiverImpl> FindTransceiver(std::string_view mid) const {
    for (const auto& t : transceivers) {
      // Transceivers that no description has placed yet have an empty mid. Without the test for
      // emptiness, a search for "" would return the first of them.
      if (!mid.empty() && t->Mid() == mid) return t;
    }
    return nullptr;
  }
};

// The function-local static is made on first use and then shared, so callers get the same sentinel
// each time and can test for it with Is().
const Error& PeerConnection::ErrClosed() {
  static const Error kErr = Error::Sentinel("peer connection is closed");
  return kErr;
}

const Error& PeerConnection::ErrInvalidState() {
  static const Error kErr = Error::Sentinel("invalid signaling state");
  return kErr;
}

// ---------------------------------------------------------------------------------------------
// Transport views

Result<ice::CandidatePair> RtcIceTransport::GetSelectedCandidatePair() const {
  return agent_->GetSelectedCandidatePair();
}
IceConnectionState RtcIceTransport::state() const {
  return agent_->connection_state();
}
IceGatheringState RtcIceTransport::gathering_state() const {
  return agent_->gathering_state();
}

DtlsState RtcDtlsTransport::state() const {
  // `pc` is declared before the lock, so the mutex is released first when the function returns. If
  // this happens to be the last reference, the connection and its mutex are destroyed only after
  // that.
  auto pc = pc_.lock();
  if (!pc) return DtlsState::kClosed;
  MutexLock lock(pc->mu_);
  return pc->st_->dtls_state;
}

SctpState RtcSctpTransport::state() const {
  auto pc = pc_.lock();
  if (!pc) return SctpState::kClosed;
  MutexLock lock(pc->mu_);
  return pc->st_->sctp_state;
}

size_t RtcSctpTransport::max_message_size() const {
  auto pc = pc_.lock();
  // Zero once the connection is gone. Before the remote side has announced a size this is the
  // default of 65536.
  if (!pc) return 0;
  MutexLock lock(pc->mu_);
  return pc->st_->remote_max_message_size;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

PeerConnection::PeerConnection(Configuration config, Settings settings, MediaConfiguration media,
                               std::shared_ptr<const DtlsCertificate> certificate)
    : settings_(std::move(settings)),
      media_(std::move(media)),
      certificate_(std::move(certificate)),
      st_(std::make_unique<State>()) {
  st_->config = std::move(config);
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::New(
    Configuration config, Settings settings, std::optional<MediaConfiguration> media,
    std::shared_ptr<const interceptor::Registry> interceptors) {
  // An empty list is allowed and leads to a generated certificate; a null entry is refused here,
  // before anything could use it.
  if (config.certificates.size() > 1) return Error("at most one certificate is supported");
  std::shared_ptr<const DtlsCertificate> cert;
  if (config.certificates.empty()) {
    auto made = DtlsCertificate::Generate();
    if (!made) return Error::Wrap("generating the DTLS certificate: ", made.error());
    cert = *made;
  } else {
    cert = config.certificates.front();
    if (!cert) return Error("null certificate");
  }
  // Stored back so that GetConfiguration() returns the certificate really in use and
  // SetConfiguration() has something to compare with.
  config.certificates = {cert};
  MediaConfiguration mc;
  if (media) {
    mc = std::move(*media);
  } else {
    auto def = NewDefaultMediaConfiguration();
    if (!def) return def.error();
    mc = std::move(*def);
  }
  if (!settings.logger_factory) settings.logger_factory = LoggerFactory::FromEnvironment();
  // Creation has two steps because weak_from_this() gives an empty pointer inside the constructor.
  // Init() hands out weak references to its callbacks, so a shared_ptr has to own the object
  // first.
  std::shared_ptr<PeerConnection> pc(
      new PeerConnection(std::move(config), std::move(settings), std::move(mc), std::move(cert)));
  // Init() can fail halfway, with some members made and others still null. Close() tests those
  // pointers one by one and so can undo any such stage.
  if (auto err = pc->Init(interceptors.get())) {
    pc->Close();
    return err;
  }
  return pc;
}

Error PeerConnection::Init(const interceptor::Registry* interceptors) {
  log_ = settings_.logger_factory->NewLogger("pc");
  // Made first, because the interceptors' ticker, the ICE agent and later the DTLS transport are
  // all given this loop.
  loop_ = EventLoop::Create("rtc-loop");
  if (interceptors) {
    interceptor::ConnectionContext context;
    context.ticker = interceptor::LoopTickerFactory(loop_);
    std::string name;
    {
      MutexLock lock(mu_);  // uncontended: the connection is not shared yet
      name = "pc-" + std::to_string(st_->session_id);
    }
    auto chain = interceptors->Build(name, context);
    if (!chain) return chain.error();
    chain_ = *chain;
  } else {
    // An empty chain instead of null lets the pipe and the remote tracks take chain_ without a
    // special case for a connection without interceptors.
    chain_ = std::make_shared<interceptor::Chain>(std::vector<interceptor::InterceptorPtr>{});
  }
  pipe_ = RtpPipe::Create(chain_, settings_.rtp_send_filter, settings_.rtp_receive_filter);
  ice::AgentConfig ac;
  {
    MutexLock lock(mu_);
    ac.ice_servers = st_->config.ice_servers;
    ac.transport_policy = st_->config.ice_transport_policy == IceTransportPolicy::kRelay
                              ? ice::TransportPolicy::kRelay
                              : ice::TransportPolicy::kAll;
  }
  ac.include_loopback = settings_.include_loopback;
  ac.disconnected_timeout = settings_.ice_disconnected_timeout;
  ac.failed_timeout = settings_.ice_failed_timeout;
  ac.keepalive_interval = settings_.ice_keepalive_interval;
  ac.interface_filter = settings_.interface_filter;
  ac.gather_tcp_active = settings_.ice_tcp;
  ac.clock = settings_.clock;
  ac.logger_factory = settings_.logger_factory;
  ac.loop = loop_;
  // Only a starting value. The first applied offer, local or remote, sets the real role through
  // SetRole() and records that in ice_role_set.
  auto agent = ice::Agent::New(std::move(ac), ice::Role::kControlling);
  if (!agent) return agent.error();
  agent_ = *agent;
  // The SRTP library's first initialisation is slow; do it now, beside the negotiation, rather
  // than when DTLS connects. Only a warm-up: a failure here shows again, and is reported, when a
  // session is made; a connection closed before it ran drops it.
  if (!SrtpSession::Prepared()) {
    loop_->Post([] { RunGuarded([] { SrtpSession::Prepare(); }, [](const char*) {}); });
  }
  // The demultiplexer listens from the start: the peer's first DTLS flight can arrive as soon
  // as its ICE check succeeds, before our DTLS transport is made.
  auto demux = PacketDemuxer::Create(agent_);
  {
    MutexLock lock(mu_);
    st_->demux = std::move(demux);
  }
  ice_view_.reset(new RtcIceTransport(agent_));
  dtls_view_.reset(new RtcDtlsTransport(weak_from_this(), ice_view_));

  // The agent and the pipe belong to this connection, so callbacks holding a shared_ptr to it
  // would keep it alive for good. Each callback locks the weak pointer and does nothing once the
  // connection is gone.
  const std::weak_ptr<PeerConnection> weak = weak_from_this();
  // Unlike the ICE callbacks below, this one is not posted: the pipe needs the track as the return
  // value, and the packet is only a view of the caller's bytes. It runs on the pipe's calling
  // thread and takes mu_.
  pipe_->SetResolver([weak](uint32_t ssrc, std::span<const uint8_t> packet) {
    auto self = weak.lock();
    return self ? self->ResolveRemoteStream(ssrc, packet) : nullptr;
  });
  // The ICE callbacks only post. Their handlers take mu_, and the agent can be called while mu_ is
  // held, so handling an event inside the callback could block on the lock.
  agent_->OnCandidate([weak](const ice::Candidate& c) {
    if (auto self = weak.lock()) self->Post([c](PeerConnection& pc) { pc.HandleCandidate(c); });
  });
  agent_->OnGatheringStateChange([weak](IceGatheringState s) {
    if (auto self = weak.lock()) self->Post([s](PeerConnection& pc) { pc.HandleGathering(s); });
  });
  agent_->OnConnectionStateChange([weak](IceConnectionState s) {
    if (auto self = weak.lock()) self->Post([s](PeerConnection& pc) { pc.HandleIceState(s); });
  });
  return Error();
}

PeerConnection::~PeerConnection() {
  Close();
}

// The task holds a weak pointer while it waits, so a queued event does not prolong the
// connection's life. While it runs its reference may be the last one; the destructor, and with it
// Close(), can then run on the event thread.
bool PeerConnection::Post(std::function<void(PeerConnection&)> fn) {
  return events_.Post([weak = weak_from_this(), fn = std::move(fn)] {
    // The task keeps the connection alive while it runs.
    if (auto self = weak.lock()) fn(*self);
  });
}

// Works in two phases. Under mu_ the state is marked closed and the transports are moved out; they
// are closed after the lock is released, since callbacks such as ResolveRemoteStream() need mu_
// themselves.
void PeerConnection::Close() {
  std::shared_ptr<SctpTransport> sctp;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SrtpTransport> srtp;
  std::shared_ptr<PacketDemuxer> demux;
  std::vector<std::shared_ptr<RtcDataChannel>> unbound;
  std::vector<std::shared_ptr<RtpTransceiverImpl>> transceivers;
  {
    MutexLock lock(mu_);
    if (!st_->closed) {
      st_->closed = true;
      st_->signaling = SignalingState::kClosed;
      st_->pc_state = PeerConnectionState::kClosed;
      st_->ice_state = IceConnectionState::kClosed;
    }
    // Moving the pointers out in the same locked section that sets `closed` is what lets other
    // functions use st_->demux and the rest after testing `closed` alone.
    sctp = std::move(st_->sctp);
    dtls = std::move(st_->dtls);
    srtp = std::move(st_->srtp);
    demux = std::move(st_->demux);
    unbound = std::move(st_->unbound);
    // Copied rather than moved, so that GetTransceivers() and GetSenders() still return the list
    // after Close().
    transceivers = st_->transceivers;
  }
  // Nothing is reported after Close: events not yet delivered are dropped.
  events_.Stop();
  if (pipe_) pipe_->Close();
  for (const auto& t : transceivers) {
    // The sender can be null, for instance in a transceiver made for a remote offer, whereas the
    // receiver is used without a test.
    if (auto s = t->sender_impl()) s->Stop();
    t->receiver_impl()->Stop();
  }
  if (sctp) sctp->Close();
  if (dtls) dtls->Close();
  if (srtp) srtp->Close();
  if (demux) demux->Close();
  if (agent_) agent_->Close();
  if (chain_) chain_->Close();
  // Last: the layers closed above have nothing left on it. From a task of the loop itself this
  // only asks it to end.
  if (loop_) loop_->Stop();
  for (auto& ch : unbound) ch->MarkClosed();
  // Clearing the slots releases what the handlers captured. An application that captured a
  // shared_ptr to this connection would otherwise keep it alive through its own callback.
  on_candidate_.Set(nullptr);
  on_gathering_.Set(nullptr);
  on_ice_state_.Set(nullptr);
  on_state_.Set(nullptr);
  on_signaling_.Set(nullptr);
  on_data_channel_.Set(nullptr);
  on_track_.Set(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Accessors

SignalingState PeerConnection::signaling_state() const {
  MutexLock lock(mu_);
  return st_->signaling;
}
IceGatheringState PeerConnection::ice_gathering_state() const {
  MutexLock lock(mu_);
  return st_->gathering_reported;
}
IceConnectionState PeerConnection::ice_connection_state() const {
  MutexLock lock(mu_);
  return st_->ice_state;
}
PeerConnectionState PeerConnection::connection_state() const {
  MutexLock lock(mu_);
  return st_->pc_state;
}
std::shared_ptr<RtcSctpTransport> PeerConnection::sctp() const {
  MutexLock lock(mu_);
  return sctp_view_;
}
std::shared_ptr<SrtpTransport> PeerConnection::srtp_transport() const {
  MutexLock lock(mu_);
  return st_->srtp;
}
Result<SrtpKeyingMaterial> PeerConnection::ExportSrtpKeyingMaterial() const {
  // Only the pointer is copied under mu_; the export runs without the lock, and the copy keeps the
  // transport alive if Close() comes in between.
  std::shared_ptr<DtlsTransport> dtls;
  {
    MutexLock lock(mu_);
    dtls = st_->dtls;
  }
  if (!dtls) return DtlsTransport::ErrNotConnected();
  return dtls->ExportSrtpKeyingMaterial();
}

Configuration PeerConnection::GetConfiguration() const {
  MutexLock lock(mu_);
  return st_->config;
}

Error PeerConnection::SetConfiguration(Configuration config) {
  MutexLock lock(mu_);
  if (st_->closed) return ErrClosed();
  // An empty certificate list means "unchanged" and passes. A list that is given has to equal the
  // one in use.
  if (!config.certificates.empty() && config.certificates != st_->config.certificates) {
    return Error("the certificates of a peer connection cannot change");
  }
  if (config.bundle_policy != st_->config.bundle_policy ||
      config.rtcp_mux_policy != st_->config.rtcp_mux_policy) {
    return Error("the bundle and RTCP multiplexing policies cannot change");
  }
  for (const auto& server : config.ice_servers) {
    if (server.urls.empty()) return Error("an ICE server needs at least one URL");
  }
  // The new configuration may have come without certificates; copying the old ones over keeps the
  // stored configuration complete.
  config.certificates = st_->config.certificates;
  st_->config = std::move(config);
  return Error();
}

std::optional<SessionDescriptionInit> PeerConnection::RenderLocal(const sdp::SessionDescription* sd,
                                                                  SdpType type) const {
  // The stored description is left as it was applied. Candidates found since are added to a copy
  // each time, so a later call can return more of them. The caller has to hold mu_.
  if (!sd) return std::nullopt;
  sdp::SessionDescription copy = *sd;
  auto idx = TransportSection(copy);
  const auto& st = *st_;
  // Candidates are added only when the description carries the ufrag they were gathered under.
  // After an ICE restart, the description of the earlier generation is therefore written without
  // the new candidates.
  if (idx && copy.media[*idx].ice_ufrag == st.generation) {
    auto& md = copy.media[*idx];
    for (const auto& c : st.candidates) {
      // The agent and the SDP code have separate candidate types, so the conversion goes through
      // the text form. A candidate that the SDP parser does not take is left out.
      if (auto parsed = sdp::ParseCandidate(ice::FormatCandidate(c)))
        md.candidates.push_back(*parsed);
    }
    md.end_of_candidates = st.gathered;
  }
  return SessionDescriptionInit{type, sdp::Write(copy)};
}

// Defines one getter for a remote description. `d` is a reference into State, which is why mu_ is
// held until the text is written. Remote descriptions go out as they were applied; the local
// getters below use RenderLocal() to add gathered candidates.
#define TAVRIN_PC_DESCRIPTION(Name, expr)                              \
  std::optional<SessionDescriptionInit> PeerConnection::Name() const { \
    MutexLock lock(mu_);                                               \
    const std::optional<Described>& d = (expr);                        \
    return d ? std::optional<SessionDescriptionInit>(                  \
                   SessionDescriptionInit{d->type, sdp::Write(d->sd)}) \
             : std::nullopt;                                           \
  }
TAVRIN_PC_DESCRIPTION(CurrentRemoteDescription, st_->current_remote)
TAVRIN_PC_DESCRIPTION(PendingRemoteDescription, st_->pending_remote)
TAVRIN_PC_DESCRIPTION(RemoteDescription,
                      st_->pending_remote ? st_->pending_remote : st_->current_remote)
#undef TAVRIN_PC_DESCRIPTION

std::optional<SessionDescriptionInit> PeerConnection::CurrentLocalDescription() const {
  MutexLock lock(mu_);
  const auto& d = st_->current_local;
  return d ? RenderLocal(&d->sd, d->type) : std::nullopt;
}
std::optional<SessionDescriptionInit> PeerConnection::PendingLocalDescription() const {
  MutexLock lock(mu_);
  const auto& d = st_->pending_local;
  return d ? RenderLocal(&d->sd, d->type) : std::nullopt;
}
std::optional<SessionDescriptionInit> PeerConnection::LocalDescription() const {
  MutexLock lock(mu_);
  const auto& d = st_->pending_local ? st_->pending_local : st_->current_local;
  return d ? RenderLocal(&d->sd, d->type) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Offers and answers

Result<SessionDescriptionInit> PeerConnection::CreateOffer(OfferOptions options) {
  MutexLock lock(mu_);
  if (st_->closed) return ErrClosed();
  // kHaveLocalOffer is accepted too, so an offer can be replaced by a newer one before the answer
  // arrives.
  if (st_->signaling != SignalingState::kStable &&
      st_->signaling != SignalingState::kHaveLocalOffer) {
    return Error::WithCause(
        std::string("cannot create an offer in state ") + ToString(st_->signaling),
        ErrInvalidState());
  }
  auto sd = BuildOfferLocked(options);
  if (!sd) return sd.error();
  return SessionDescriptionInit{SdpType::kOffer, sdp::Write(*sd)};
}

Result<sdp::SessionDescription> PeerConnection::BuildOfferLocked(const OfferOptions& options) {
  auto& st = *st_;
  // Restarts only if the credentials in use were already applied. When CreateOffer() is called
  // twice with ice_restart, the first call makes new credentials; the second finds them different
  // from applied_ufrag and reuses them, so the first offer stays applicable.
  if (options.ice_restart && st.gathering_started &&
      st.applied_ufrag == agent_->LocalCredentials().first) {
    // New credentials now, so that this offer carries them; the candidates of the new
    // generation are reported once the offer is applied.
    if (auto err = agent_->Restart()) return err;
    log_->Debug("restarting ICE");
  }
  auto [ufrag, pwd] = agent_->LocalCredentials();
  MediaTransport transport;
  transport.ice = {ufrag, pwd.Reveal()};
  transport.fingerprints = {
      {certificate_->fingerprint().algorithm, certificate_->fingerprint().value}};
  transport.setup = sdp::Setup::kActpass;

  std::vector<sdp::MediaDescription> media;
  std::set<std::string> mids;
  bool has_application = false;
  // The latest local description serves as the template. Offer/answer pairs media sections by
  // position, so the old ones keep their place and number, and new ones may only follow at the
  // end.
  const auto& tmpl = st.pending_local ? st.pending_local : st.current_local;
  if (tmpl) {
    for (const auto& old : tmpl->sd.media) {
      const std::string mid = old.mid.value_or(NextMid(mids));
      mids.insert(mid);
      // A rejected section still takes its slot. Dropping it would move every later section up by
      // one and pair it with the wrong one on the remote side.
      if (old.rejected()) {
        sdp::MediaDescription md = RejectMediaSection(old);
        md.mid = mid;
        media.push_back(std::move(md));
        continue;
      }
      if (old.media == "application") {
        auto md = BuildApplicationOffer(mid, transport);
        if (!md) return md.error();
        md->max_message_size = settings_.sctp_max_message_size;
        media.push_back(std::move(*md));
        has_application = true;
        continue;
      }
      auto kind = MediaKindFromString(old.media);
      // A media type this code does not handle is kept as a rejected section, for the sake of the
      // same positions.
      if (!kind) {
        sdp::MediaDescription md = RejectMediaSection(old);
        md.mid = mid;
        media.push_back(std::move(md));
        continue;
      }
      auto t = st.FindTransceiver(mid);
      // A section without a transceiver is still offered, as inactive and without a sender,
      // instead of being removed.
      TransceiverDescription desc =
          t ? Describe(*t, st.cname)
            : TransceiverDescription{mid, *kind, sdp::Direction::kInactive, std::nullopt};
      auto md = BuildOfferMediaSection(media_, desc, transport);
      if (!md) return md.error();
      media.push_back(std::move(*md));
    }
  }
  // Appends the transceivers the template did not cover. One without a mid gets the lowest free
  // number here, so building the offer already fixes it. With "0" and "1" in use, the next
  // transceiver becomes "2".
  for (const auto& t : st.transceivers) {
    if (!t->Mid().empty() && mids.count(t->Mid())) continue;
    if (t->Mid().empty()) t->SetMid(NextMid(mids));
    mids.insert(t->Mid());
    auto md = BuildOfferMediaSection(media_, Describe(*t, st.cname), transport);
    if (!md) return md.error();
    media.push_back(std::move(*md));
  }
  // Data channels share one application section, so it is added only if the template did not
  // already bring one.
  if (st.want_application && !has_application) {
    auto md = BuildApplicationOffer(NextMid(mids), transport);
    if (!md) return md.error();
    md->max_message_size = settings_.sctp_max_message_size;
    media.push_back(std::move(*md));
  }
  return BuildSessionDescription(st.session_id, ++st.session_version, std::move(media));
}

sdp::Setup PeerConnection::AnswerSetupLocked(std::optional<sdp::Setup> remote) const {
  // Once settled, the role is repeated in later answers. The DTLS transport is made only once,
  // with the role it had then, and could not follow a change.
  if (st_->dtls_role) {
    return *st_->dtls_role == DtlsRole::kClient ? sdp::Setup::kActive : sdp::Setup::kPassive;
  }
  // RFC 8842: an answer to actpass (or to an offer without the attribute) is active.
  if (remote == sdp::Setup::kActive) return sdp::Setup::kPassive;
  return sdp::Setup::kActive;
}

Result<SessionDescriptionInit> PeerConnection::CreateAnswer() {
  MutexLock lock(mu_);
  if (st_->closed) return ErrClosed();
  // An answer can be made again after a provisional one, so kHaveLocalPranswer is allowed as well.
  if (st_->signaling != SignalingState::kHaveRemoteOffer &&
      st_->signaling != SignalingState::kHaveLocalPranswer) {
    return Error::WithCause(
        std::string("cannot create an answer in state ") + ToString(st_->signaling),
        ErrInvalidState());
  }
  auto sd = BuildAnswerLocked();
  if (!sd) return sd.error();
  return SessionDescriptionInit{SdpType::kAnswer, sdp::Write(*sd)};
}

Result<sdp::SessionDescription> PeerConnection::BuildAnswerLocked() {
  auto& st = *st_;
  // The two states CreateAnswer() admits guarantee a pending remote description: it is reset only
  // by a rollback or a final answer, and both lead back to kStable.
  const sdp::SessionDescription& offer = st.pending_remote->sd;
  auto tidx = TransportSection(offer);
  auto [ufrag, pwd] = agent_->LocalCredentials();
  MediaTransport transport;
  transport.ice = {ufrag, pwd.Reveal()};
  transport.fingerprints = {
      {certificate_->fingerprint().algorithm, certificate_->fingerprint().value}};
  transport.setup = AnswerSetupLocked(tidx ? sdp::SetupFor(offer, *tidx) : std::nullopt);

  std::vector<sdp::MediaDescription> media;
  // Each offered section gets exactly one section in the answer, in the same order. Sections that
  // cannot be used are therefore rejected, not skipped.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& om = offer.media[i];
    // Without a usable transport section, or for a section outside the BUNDLE group, there is
    // nothing to carry the media, so the section is rejected.
    if (om.rejected() || !tidx || !OnTransport(offer, i, *tidx)) {
      media.push_back(RejectMediaSection(om));
      continue;
    }
    if (om.media == "application") {
      auto md = BuildApplicationAnswer(om, transport);
      if (!md) return md.error();
      // The application section may itself come back rejected, and then a message size would have
      // no meaning.
      if (!md->rejected()) md->max_message_size = settings_.sctp_max_message_size;
      media.push_back(std::move(*md));
      continue;
    }
    if (MediaKindFromString(om.media)) {
      // A section without a mid cannot be matched to a transceiver; the builder then gets a null
      // description.
      auto t = om.mid ? st.FindTransceiver(*om.mid) : nullptr;
      TransceiverDescription desc;
      if (t) desc = Describe(*t, st.cname);
      auto md = BuildAnswerMediaSection(media_, om, t ? &desc : nullptr, transport);
      if (!md) return md.error();
      media.push_back(std::move(*md));
      continue;
    }
    media.push_back(RejectMediaSection(om));
  }
  return BuildAnswerSessionDescription(st.session_id, ++st.session_version, offer,
                                       std::move(media));
}

// Collects the event instead of calling the handler, because mu_ is held here. Setting the state
// it already has adds nothing, so repeating an offer in kHaveLocalOffer causes no second
// notification. Capturing `this` works because PostEventsLocked() holds a reference while the
// events run.
void PeerConnection::SetSignalingLocked(SignalingState s,
                                        std::vector<std::function<void()>>& events) {
  if (st_->signaling == s) return;
  st_->signaling = s;
  events.push_back([this, s] { on_signaling_.Call(s); });
}

Error PeerConnection::SetLocalDescription(const SessionDescriptionInit& description) {
  MutexLock lock(mu_);
  auto& st = *st_;
  if (st.closed) return ErrClosed();
  std::vector<std::function<void()>> events;
  const SignalingState s = st.signaling;
  if (description.type == SdpType::kRollback) {
    // Only an offer can be rolled back here; a provisional answer cannot. The current descriptions
    // are not touched.
    if (s != SignalingState::kHaveLocalOffer) {
      return Error::WithCause("nothing to roll back", ErrInvalidState());
    }
    st.pending_local.reset();
    SetSignalingLocked(SignalingState::kStable, events);
  } else {
    auto sd = sdp::Parse(description.sdp);
    if (!sd) return sd.error();
    auto tidx = TransportSection(*sd);
    if (tidx) {
      // The description has to carry the credentials the agent uses now. An offer built before an
      // ICE restart names the old ufrag and is refused, as the peer's checks would not match.
      auto creds = sdp::IceCredentialsFor(*sd, *tidx);
      if (!creds) return creds.error();
      if (creds->ufrag != agent_->LocalCredentials().first) {
        return Error("the local description does not carry the ICE credentials in use");
      }
    }
    switch (description.type) {
      case SdpType::kOffer:
        if (s != SignalingState::kStable && s != SignalingState::kHaveLocalOffer) {
          return Error::WithCause("cannot apply a local offer in state " + std::string(ToString(s)),
                                  ErrInvalidState());
        }
        // The flag is shared with ApplyRemoteTransportLocked(): whichever offer is applied first,
        // ours or the peer's, settles the role, and later offers leave it alone.
        if (tidx && !st.ice_role_set) {
          // The first offerer controls (RFC 8445 6.1.1). The roles stay over ICE restarts,
          // as peers expect; a conflict would be resolved by the checks anyway.
          agent_->SetRole(ice::Role::kControlling);
          st.ice_role_set = true;
        }
        st.pending_local = Described{std::move(*sd), SdpType::kOffer};
        SetSignalingLocked(SignalingState::kHaveLocalOffer, events);
        break;
      case SdpType::kAnswer:
      case SdpType::kPranswer: {
        if (s != SignalingState::kHaveRemoteOffer && s != SignalingState::kHaveLocalPranswer) {
          return Error::WithCause(
              "cannot apply a local answer in state " + std::string(ToString(s)),
              ErrInvalidState());
        }
        const bool final_answer = description.type == SdpType::kAnswer;
        // NegotiationDoneLocked() reads the pending descriptions from State, so the new one has to
        // be in place before the call. On an error the previous value goes back and the signaling
        // state stays as it was.
        auto previous = std::move(st.pending_local);
        st.pending_local = Described{std::move(*sd), description.type};
        if (auto err = NegotiationDoneLocked()) {
          st.pending_local = std::move(previous);
          return err;
        }
        if (final_answer) {
          st.current_local = std::move(st.pending_local);
          st.current_remote = std::move(st.pending_remote);
          // Moving out of an optional leaves it engaged with an emptied value. Without the reset,
          // code that prefers pending over current would pick that empty description.
          st.pending_local.reset();
          st.pending_remote.reset();
          SetSignalingLocked(SignalingState::kStable, events);
        } else {
          SetSignalingLocked(SignalingState::kHaveLocalPranswer, events);
        }
        break;
      }
      case SdpType::kRollback:
        break;
    }
    if (tidx) {
      // After a final answer the description already sits in current_local, otherwise in
      // pending_local. `tidx` still fits, since it was computed from this same description before
      // the move. Setting applied_ufrag releases the candidates held back for that ufrag.
      const auto& applied = st.pending_local ? st.pending_local : st.current_local;
      auto creds = sdp::IceCredentialsFor(applied->sd, *tidx);
      if (creds) st.applied_ufrag = creds->ufrag;
    }
  }
  // Gathering starts with the first local description that has a transport section, and only once.
  // Later generations come from agent_->Restart() instead.
  const bool gather = !st.gathering_started && !st.applied_ufrag.empty();
  if (gather) st.gathering_started = true;
  // Candidates that were waiting for this description join the same batch behind the signaling
  // change, so the application hears of the new state before it sees them.
  for (auto& e : TakeCandidateEventsLocked()) events.push_back(std::move(e));
  PostEventsLocked(std::move(events));
  // Everything that needs State is finished, so the agent is called without mu_.
  lock.Unlock();
  if (gather) return agent_->GatherCandidates();
  return Error();
}

Error PeerConnection::ApplyRemoteTransportLocked(const sdp::SessionDescription& sd, bool is_offer) {
  auto& st = *st_;
  auto tidx = TransportSection(sd);
  if (!tidx) return Error();  // nothing to connect
  auto creds = sdp::IceCredentialsFor(sd, *tidx);
  if (!creds) return creds.error();
  auto fps = sdp::FingerprintsFor(sd, *tidx);
  if (fps.empty()) return Error("the remote description has no DTLS fingerprint");
  // Takes the last sha-256 fingerprint, or the first of the list if there is none. An offer
  // listing sha-1 and then sha-256 is thus matched by its sha-256 value.
  const sdp::Fingerprint* chosen = &fps.front();
  for (const auto& f : fps) {
    if (f.algorithm == "sha-256") chosen = &f;
  }
  auto fp = DtlsFingerprint::Parse(chosen->algorithm + " " + chosen->value);
  if (!fp) return fp.error();
  // The fingerprint is fixed by the first completed negotiation. Since the DTLS transport is not
  // made anew, a different certificate could not take effect later.
  if (st.remote_fingerprint && !st.remote_fingerprint->Matches(*fp)) {
    return Error("the remote DTLS certificate cannot change during a session");
  }
  auto setup = sdp::SetupFor(sd, *tidx);
  // actpass leaves the choice to the answerer. In an answer it would leave open which side starts
  // the handshake.
  if (!is_offer && setup == sdp::Setup::kActpass) {
    return Error("an answer must not use setup actpass");
  }
  // Unchanged credentials skip this block, so an ordinary renegotiation does not disturb ICE. The
  // first description differs from the empty initial values and always enters.
  if (creds->ufrag != st.remote_ufrag || creds->pwd != st.remote_pwd) {
    // Only an offer asks for a restart on this side. New credentials in an answer respond to our
    // own offer, for which BuildOfferLocked() has already restarted the agent; a second restart
    // would make the credentials in that offer invalid.
    if (is_offer && !st.remote_ufrag.empty()) {
      // The peer restarts ICE: new credentials on this side too (RFC 8445 9).
      log_->Debug("remote side restarts ICE");
      if (auto err = agent_->Restart()) return err;
    }
    if (is_offer && !st.ice_role_set) {
      // The offerer normally controls and this side is controlled. An ICE-lite peer sends no
      // checks of its own, so here the answering side takes control.
      agent_->SetRole(sd.ice_lite ? ice::Role::kControlling : ice::Role::kControlled);
      st.ice_role_set = true;
    }
    if (auto err = agent_->SetRemoteCredentials(creds->ufrag, Secret(creds->pwd))) return err;
    // Recorded only after the agent accepted them. If it refused, the same description counts as
    // new when it is applied again.
    st.remote_ufrag = creds->ufrag;
    st.remote_pwd = creds->pwd;
  }
  // Candidates follow the credentials, which belong to the same generation. The result of adding
  // one is ignored, so a single unusable candidate does not fail the whole description.
  for (const auto& c : sd.media[*tidx].candidates) {
    agent_->AddRemoteCandidate(sdp::CandidateToString(c));
  }
  return Error();
}

Error PeerConnection::SetRemoteDescription(const SessionDescriptionInit& description) {
  MutexLock lock(mu_);
  auto& st = *st_;
  if (st.closed) return ErrClosed();
  std::vector<std::function<void()>> events;
  const SignalingState s = st.signaling;
  if (description.type == SdpType::kRollback) {
    if (s != SignalingState::kHaveRemoteOffer) {
      return Error::WithCause("nothing to roll back", ErrInvalidState());
    }
    st.pending_remote.reset();
    SetSignalingLocked(SignalingState::kStable, events);
  } else {
    auto sd = sdp::Parse(description.sdp);
    if (!sd) return sd.error();
    if (description.type == SdpType::kOffer) {
      if (s != SignalingState::kStable && s != SignalingState::kHaveRemoteOffer) {
        return Error::WithCause("cannot apply a remote offer in state " + std::string(ToString(s)),
                                ErrInvalidState());
      }
      // The transport part can fail, so it comes before transceivers are created and the
      // description is stored. If it returns an error, neither the transceivers nor the signaling
      // state have changed.
      if (auto err = ApplyRemoteTransportLocked(*sd, true)) return err;
      AssociateTransceiversLocked(*sd);
      st.pending_remote = Described{std::move(*sd), SdpType::kOffer};
      SetSignalingLocked(SignalingState::kHaveRemoteOffer, events);
    } else {
      // Reached by final and provisional answers. Several provisional answers may follow each
      // other before the final one.
      if (s != SignalingState::kHaveLocalOffer && s != SignalingState::kHaveRemotePranswer) {
        return Error::WithCause("cannot apply a remote answer in state " + std::string(ToString(s)),
                                ErrInvalidState());
      }
      if (auto err = ApplyRemoteTransportLocked(*sd, false)) return err;
      // Same pattern as for a local answer: the new description goes in before
      // NegotiationDoneLocked() reads it, and the previous one returns if that fails.
      auto previous = std::move(st.pending_remote);
      st.pending_remote = Described{std::move(*sd), description.type};
      if (auto err = NegotiationDoneLocked()) {
        st.pending_remote = std::move(previous);
        return err;
      }
      if (description.type == SdpType::kAnswer) {
        st.current_local = std::move(st.pending_local);
        st.current_remote = std::move(st.pending_remote);
        st.pending_local.reset();
        st.pending_remote.reset();
        SetSignalingLocked(SignalingState::kStable, events);
      } else {
        SetSignalingLocked(SignalingState::kHaveRemotePranswer, events);
      }
    }
  }
  PostEventsLocked(std::move(events));
  return Error();
}

// Both sides have spoken (answer or provisional answer): settle the DTLS role and the data
// channel transport, then bring the transports up.
Error PeerConnection::NegotiationDoneLocked() {
  auto& st = *st_;
  // Works for either direction. When the peer answers, our pending offer meets the pending answer;
  // when we answer, it is the other way round.
  const auto& local = st.pending_local ? st.pending_local : st.current_local;
  const auto& remote = st.pending_remote ? st.pending_remote : st.current_remote;
  if (!local || !remote) return Error();
  auto lidx = TransportSection(local->sd);
  auto ridx = TransportSection(remote->sd);
  if (!lidx || !ridx) return Error();
  // The answer decides, so its a=setup is read from whichever side answered. If we offered and the
  // peer answers active, we become the server; if it answers passive, we become the client. Later
  // negotiations keep the first result.
  if (!st.dtls_role) {
    const bool we_answer = local->type != SdpType::kOffer;
    const auto setup =
        we_answer ? sdp::SetupFor(local->sd, *lidx) : sdp::SetupFor(remote->sd, *ridx);
    if (we_answer) {
      st.dtls_role = setup == sdp::Setup::kPassive ? DtlsRole::kServer : DtlsRole::kClient;
    } else {
      st.dtls_role = setup == sdp::Setup::kActive ? DtlsRole::kServer : DtlsRole::kClient;
    }
  }
  if (!st.remote_fingerprint) {
    auto fps = sdp::FingerprintsFor(remote->sd, *ridx);
    // front() needs a non-empty list. ApplyRemoteTransportLocked() has refused remote descriptions
    // without a fingerprint for their transport section, so there is at least one. The choice has
    // to follow the same rule as there, or the next description could look like a change of
    // certificate.
    const sdp::Fingerprint* chosen = &fps.front();
    for (const auto& f : fps) {
      if (f.algorithm == "sha-256") chosen = &f;
    }
    auto fp = DtlsFingerprint::Parse(chosen->algorithm + " " + chosen->value);
    if (!fp) return fp.error();
    st.remote_fingerprint = *fp;
  }
  const sdp::MediaDescription* lapp = ApplicationSection(local->sd);
  const sdp::MediaDescription* rapp = ApplicationSection(remote->sd);
  // Both sides need a live application section. The port and message size come from the remote
  // one, since they say where and how much the peer accepts.
  if (lapp && rapp) {
    st.application = true;
    st.remote_sctp_port = rapp->sctp_port.value_or(kSctpPort);
    st.remote_max_message_size = rapp->max_message_size
                                     ? static_cast<size_t>(*rapp->max_message_size)
                                     : kDefaultRemoteMaxMessageSize;
    // A renegotiation may change the limit while SCTP is running; otherwise StartSctp() passes it
    // in with the configuration.
    if (st.sctp) st.sctp->SetRemoteMaxMessageSize(st.remote_max_message_size);
    if (!sctp_view_) sctp_view_.reset(new RtcSctpTransport(weak_from_this(), dtls_view_));
  }
  auto media_actions = NegotiateMediaLocked(local->sd, remote->sd);
  // Starting and stopping senders and opening transports happen on the event thread, after mu_ is
  // released. The media actions run first, so senders know their negotiated parameters before the
  // transports start.
  Post([media_actions = std::move(media_actions)](PeerConnection& pc) {
    for (const auto& a : media_actions) a();
    pc.StartTransports();
  });
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Candidates

Error PeerConnection::AddIceCandidate(const IceCandidateInit& init) {
  MutexLock lock(mu_);
  auto& st = *st_;
  if (st.closed) return ErrClosed();
  const auto& remote = st.pending_remote ? st.pending_remote : st.current_remote;
  if (!remote) return Error::WithCause("no remote description", ErrInvalidState());
  // The mid takes precedence, and the index is looked at only when no mid is given. Both merely
  // check that the section exists: there is one transport, so the candidate goes to the same agent
  // either way.
  if (init.sdp_mid && !init.sdp_mid->empty()) {
    if (!sdp::FindMediaByMid(remote->sd, *init.sdp_mid)) {
      return Error("no media section with mid \"" + *init.sdp_mid + "\"");
    }
  } else if (init.sdp_mline_index) {
    if (*init.sdp_mline_index >= remote->sd.media.size()) {
      return Error("no media section with index " + std::to_string(*init.sdp_mline_index));
    }
  }
  std::string_view text = init.candidate;
  // Some applications pass the whole SDP attribute line. "a=candidate:..." and "candidate:..." are
  // treated alike, and a bare "a=" counts as empty.
  if (text.substr(0, 2) == "a=") text.remove_prefix(2);
  if (text.empty()) return Error();  // end of the remote candidates
  auto c = ice::ParseCandidate(text);
  if (!c) {
    // Candidates with an mDNS host name are skipped without an error, so that one of them does not
    // make the application give up on the rest.
    if (c.error().Is(ice::MdnsCandidateError())) return Error();
    return c.error();
  }
  if (init.username_fragment && !init.username_fragment->empty()) {
    // A candidate of an earlier generation is no error, but useless.
    if (*init.username_fragment != st.remote_ufrag) return Error();
    c->ufrag = *init.username_fragment;
  }
  return agent_->AddRemoteCandidate(*c);
}

std::vector<std::function<void()>> PeerConnection::TakeCandidateEventsLocked() {
  std::vector<std::function<void()>> out;
  auto& st = *st_;
  // Candidates may be gathered before the description that announces them is applied, for example
  // after CreateOffer() with ice_restart. They stay in State until applied_ufrag equals their
  // generation.
  if (st.closed || st.applied_ufrag.empty() || st.applied_ufrag != st.generation) return out;
  auto report_gathering = [&](IceGatheringState s) {
    if (st.gathering_reported == s) return;
    st.gathering_reported = s;
    out.push_back([this, s] { on_gathering_.Call(s); });
  };
  // Something is about to be reported, so kGathering has to come first. If gathering ended without
  // a candidate, the application still sees kGathering, the empty candidate and then kComplete.
  if (st.reported < st.candidates.size() || (st.gathered && !st.end_reported)) {
    report_gathering(IceGatheringState::kGathering);
  }
  const std::string mid = [&] {
    const auto& local = st.pending_local ? st.pending_local : st.current_local;
    if (local) {
      if (auto idx = TransportSection(local->sd)) return local->sd.media[*idx].mid.value_or("0");
    }
    return std::string("0");
  }();
  // `reported` works as a cursor. With five candidates of which three were reported, this queues
  // the last two and leaves it at 5, so a second call finds nothing to repeat.
  for (; st.reported < st.candidates.size(); ++st.reported) {
    IceCandidateInit init;
    init.candidate = ice::FormatCandidate(st.candidates[st.reported]);
    init.sdp_mid = mid;
    init.sdp_mline_index = 0;
    init.username_fragment = st.generation;
    out.push_back([this, init] { on_candidate_.Call(std::optional<IceCandidateInit>(init)); });
  }
  if (st.gathered && !st.end_reported) {
    st.end_reported = true;
    // An empty optional tells the application that there are no more candidates. It goes out once
    // per generation and before kComplete.
    out.push_back([this] { on_candidate_.Call(std::optional<IceCandidateInit>()); });
    report_gathering(IceGatheringState::kComplete);
  }
  return out;
}

// Events are queued while the lock is held, so that they reach the application in the order in
// which the state changed.
void PeerConnection::PostEventsLocked(std::vector<std::function<void()>> events) {
  if (events.empty()) return;
  events_.Post([weak = weak_from_this(), events = std::move(events)] {
    // One reference covers the whole batch. The events capture a bare `this`, which is valid only
    // because `self` is held while they run.
    if (auto self = weak.lock()) {
      for (const auto& e : events) e();
    }
  });
}

void PeerConnection::HandleCandidate(const ice::Candidate& c) {
  {
    MutexLock lock(mu_);
    auto& st = *st_;
    if (st.closed) return;
    const std::string ufrag = agent_->LocalCredentials().first;
    // A changed local ufrag means that ICE was restarted. The list, the cursor and both end flags
    // are reset together; a cursor left at 5 over a new, shorter list would hide its candidates.
    if (ufrag != st.generation) {
      st.generation = ufrag;
      st.candidates.clear();
      st.reported = 0;
      st.gathered = false;
      st.end_reported = false;
    }
    st.candidates.push_back(c);
    // Posted even though this already runs on the event thread: the handlers must not be called
    // while mu_ is held.
    PostEventsLocked(TakeCandidateEventsLocked());
  }
}

void PeerConnection::HandleGathering(IceGatheringState s) {
  std::vector<std::function<void()>> events;
  {
    MutexLock lock(mu_);
    auto& st = *st_;
    if (st.closed) return;
    const std::string ufrag = agent_->LocalCredentials().first;
    // The same reset as in HandleCandidate(), because the state change of a new generation can
    // arrive before its first candidate.
    if (ufrag != st.generation) {
      st.generation = ufrag;
      st.candidates.clear();
      st.reported = 0;
      st.gathered = false;
      st.end_reported = false;
    }
    if (s == IceGatheringState::kComplete) st.gathered = true;
    // Reports the start at once instead of waiting for a candidate, but only for a generation
    // whose description is applied. Otherwise TakeCandidateEventsLocked() reports it later.
    if (s == IceGatheringState::kGathering && st.applied_ufrag == st.generation &&
        st.gathering_reported != IceGatheringState::kGathering) {
      st.gathering_reported = s;
      events.push_back([this, s] { on_gathering_.Call(s); });
    }
    for (auto& e : TakeCandidateEventsLocked()) events.push_back(std::move(e));
    PostEventsLocked(std::move(events));
  }
}

// ---------------------------------------------------------------------------------------------
// Transports

void PeerConnection::UpdateConnectionState() {
  std::vector<std::function<void()>> events;
  {
    MutexLock lock(mu_);
    auto& st = *st_;
    if (st.closed) return;
    PeerConnectionState next;
    // The order of the tests is the priority. A failure on either layer wins, then an ICE
    // disconnect even while DTLS is still connected. ICE connected with DTLS unfinished gives
    // kConnecting, and kNew needs both layers untouched.
    if (st.ice_state == IceConnectionState::kFailed || st.dtls_state == DtlsState::kFailed) {
      next = PeerConnectionState::kFailed;
    } else if (st.ice_state == IceConnectionState::kDisconnected) {
      next = PeerConnectionState::kDisconnected;
    } else if (IceUsable(st.ice_state) && st.dtls_state == DtlsState::kConnected) {
      next = PeerConnectionState::kConnected;
    } else if (st.ice_state == IceConnectionState::kNew && st.dtls_state == DtlsState::kNew) {
      next = PeerConnectionState::kNew;
    } else {
      next = PeerConnectionState::kConnecting;
    }
    // Several handlers call this after any change, so most calls find the same value; returning
    // here keeps the application from getting duplicates.
    if (next == st.pc_state) return;
    st.pc_state = next;
    log_->Debugf("connection state %s", ToString(next));
    events.push_back([this, next] { on_state_.Call(next); });
    PostEventsLocked(std::move(events));
  }
}

void PeerConnection::HandleIceState(IceConnectionState s) {
  {
    MutexLock lock(mu_);
    if (st_->closed || st_->ice_state == s) return;
    st_->ice_state = s;
    PostEventsLocked({[this, s] { on_ice_state_.Call(s); }});
  }
  log_->Debugf("ICE connection state %s", ice::ToString(s));
  // These two calls take mu_ themselves, which is why the locked block ends before them.
  UpdateConnectionState();
  if (IceUsable(s)) StartTransports();
}

// Called after each negotiation and whenever ICE becomes usable, in either order. Each call does
// what has become possible: `dtls` guards the creation and `dtls_started` the start, so repeating
// it does no harm.
void PeerConnection::StartTransports() {
  std::shared_ptr<DtlsTransport> start;
  {
    MutexLock lock(mu_);
    auto& st = *st_;
    // The test of `closed` also protects st.demux below, which Close() moves out under the same
    // lock.
    if (st.closed || !st.dtls_role || !st.remote_fingerprint) return;
    if (!st.dtls) {
      DtlsConfig cfg;
      cfg.role = *st.dtls_role;
      cfg.certificate = certificate_;
      cfg.remote_fingerprint = *st.remote_fingerprint;
      cfg.srtp_profiles = settings_.srtp_profiles;
      cfg.retransmit_interval = settings_.dtls_retransmit_interval;
      cfg.logger_factory = settings_.logger_factory;
      cfg.loop = loop_;
      // SRTP is attached to the pipe before DTLS exists. It has no keys yet; HandleDtlsState()
      // sets them after the handshake.
      st.srtp = SrtpTransport::Create(st.demux->media());
      pipe_->Attach(st.srtp);
      // The demultiplexer may hold the peer's first flight; as a server we answer it while the
      // transport is attached, so the state callback goes in with Create.
      auto dtls = DtlsTransport::Create(
          st.demux->dtls(), std::move(cfg), [weak = weak_from_this()](DtlsState s) {
            if (auto self = weak.lock()) {
              self->Post([s](PeerConnection& pc) { pc.HandleDtlsState(s); });
            }
          });
      if (!dtls) {
        log_->Errorf("cannot make the DTLS transport: %s", dtls.error().message().c_str());
        st.dtls_state = DtlsState::kFailed;
      } else {
        st.dtls = *dtls;
      }
    }
    // The server waits for the client's first flight, which may come before our own ICE
    // check succeeds; the client starts once ICE can carry its flight.
    if (st.dtls && !st.dtls_started &&
        (*st.dtls_role == DtlsRole::kServer || IceUsable(st.ice_state))) {
      st.dtls_started = true;
      start = st.dtls;
    }
  }
  // Started after the lock is released. `start` is set by one call only, and it keeps the
  // transport alive if Close() runs meanwhile.
  if (start) {
    if (auto err = start->Start()) {
      log_->Errorf("DTLS start failed: %s", err.message().c_str());
    }
  }
  UpdateConnectionState();
  // Needed here as well as in HandleDtlsState(): when the first data channel is negotiated on a
  // connection that already carries media, DTLS is connected and no further state change would
  // start SCTP.
  StartSctp();
}

void PeerConnection::HandleDtlsState(DtlsState s) {
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SrtpTransport> srtp;
  {
    MutexLock lock(mu_);
    if (st_->closed) return;
    st_->dtls_state = s;
    dtls = st_->dtls;
    srtp = st_->srtp;
  }
  log_->Debugf("DTLS state %s", DtlsStateName(s));
  if (s == DtlsState::kFailed) log_->Error("DTLS failed");
  // The data channels first: keying SRTP may wait for the library's initialisation.
  if (s == DtlsState::kConnected) StartSctp();
  if (s == DtlsState::kConnected && dtls && srtp) {
    // Data-only connections may have negotiated no SRTP profile; media keys are optional.
    if (auto keys = dtls->ExportSrtpKeyingMaterial()) srtp->SetKeys(*keys);
  }
  UpdateConnectionState();
}

void PeerConnection::StartSctp() {
  std::shared_ptr<SctpTransport> start;
  std::vector<std::shared_ptr<RtcDataChannel>> failed;
  {
    MutexLock lock(mu_);
    auto& st = *st_;
    // All conditions have to hold together, and st.sctp makes it a one-time step. Callers need not
    // know which one was missing; they call again whenever something changes.
    if (st.closed || st.sctp || !st.application || !st.dtls ||
        st.dtls_state != DtlsState::kConnected) {
      return;
    }
    SctpConfig cfg;
    cfg.dtls_role = *st.dtls_role;
    cfg.local_port = kSctpPort;
    cfg.remote_port = st.remote_sctp_port;
    cfg.remote_max_message_size = st.remote_max_message_size;
    cfg.local_max_message_size = settings_.sctp_max_message_size;
    cfg.logger_factory = settings_.logger_factory;
    auto sctp = SctpTransport::Create(st.dtls, cfg);
    if (!sctp) {
      log_->Errorf("cannot make the SCTP transport: %s", sctp.error().message().c_str());
      return;
    }
    st.sctp = *sctp;
    const std::weak_ptr<PeerConnection> weak = weak_from_this();
    st.sctp->SetStateCallback([weak](SctpState s) {
      if (auto self = weak.lock()) self->Post([s](PeerConnection& pc) { pc.HandleSctpState(s); });
    });
    // Called directly and not posted, unlike the state callback, so that the application can
    // install its message handler before the SCTP worker goes on.
    st.sctp->SetOnDataChannel([weak](std::shared_ptr<DataChannel> ch) {
      if (auto self = weak.lock()) self->HandleIncomingChannel(ch);
    });
    // Channels are bound before Start(), so their callbacks are in place when the association
    // comes up. SctpInit() has to precede Bind(), which empties the queue of early messages that
    // SctpInit() copies.
    for (auto& ch : st.unbound) {
      auto made = st.sctp->CreateDataChannel(ch->label(), ch->SctpInit());
      if (!made) {
        log_->Warnf("data channel \"%s\" cannot open: %s", ch->label().c_str(),
                    made.error().message().c_str());
        // The channel is only marked here, because mu_ is held. Its close callback runs later on
        // the event thread, and only if the state really changed.
        if (ch->MarkClosed()) failed.push_back(ch);
        continue;
      }
      ch->Bind(*made);
    }
    st.unbound.clear();
    start = st.sctp;
  }
  if (auto err = start->Start()) log_->Errorf("SCTP start failed: %s", err.message().c_str());
  if (!failed.empty()) {
    Post([failed](PeerConnection&) {
      for (const auto& ch : failed) ch->ReportClose();
    });
  }
}

void PeerConnection::HandleSctpState(SctpState s) {
  MutexLock lock(mu_);
  st_->sctp_state = s;
  log_->Debugf("SCTP state %s", SctpStateName(s));
}

void PeerConnection::HandleIncomingChannel(const std::shared_ptr<DataChannel>& channel) {
  // On the SCTP worker: the application sees the channel before its first message.
  DataChannelOptions o;
  o.ordered = channel->init().ordered;
  o.max_retransmits = channel->init().max_retransmits;
  o.max_packet_life_time = channel->init().max_packet_life_time;
  o.protocol = channel->init().protocol;
  std::shared_ptr<RtcDataChannel> dc(new RtcDataChannel(channel->label(), std::move(o)));
  // Binding comes before the application is told, so the channel it receives can already send and
  // forwards its events. The ID is not copied into the options; id() asks the bound channel.
  dc->Bind(channel);
  on_data_channel_.Call(dc);
}

Result<std::shared_ptr<RtcDataChannel>> PeerConnection::CreateDataChannel(
    std::string label, DataChannelOptions options) {
  // The channel announcement carries both lengths in 16-bit fields: 65535 bytes still fit, 65536
  // do not.
  if (label.size() > 65535 || options.protocol.size() > 65535) {
    return Error("data channel label and protocol are limited to 65,535 bytes");
  }
  if (options.max_retransmits && options.max_packet_life_time) {
    return Error("maxRetransmits and maxPacketLifeTime cannot both be set");
  }
  if (options.negotiated && !options.id) return Error("a negotiated data channel needs an id");
  // SCTP counts streams in 16 bits, at most 65535 of them, so with numbering from 0 the highest ID
  // is 65534.
  if (options.id && *options.id > 65534) return Error("data channel id out of range");
  // For an in-band channel the association assigns the ID, so a value given by the application is
  // dropped.
  if (!options.negotiated) options.id.reset();
  std::shared_ptr<RtcDataChannel> dc(new RtcDataChannel(std::move(label), std::move(options)));
  MutexLock lock(mu_);
  auto& st = *st_;
  if (st.closed) return ErrClosed();
  st.want_application = true;
  if (st.sctp) {
    auto made = st.sctp->CreateDataChannel(dc->label(), dc->SctpInit());
    if (!made) return made.error();
    dc->Bind(*made);
  } else {
    for (const auto& other : st.unbound) {
      // The first test matters because two empty optionals compare equal: without it, a second
      // in-band channel would be refused as a duplicate. Once SCTP exists, its own
      // CreateDataChannel() reports conflicts.
      if (dc->options().id && other->options().id == dc->options().id) {
        return Error("data channel id " + std::to_string(*dc->options().id) + " is in use");
      }
    }
    st.unbound.push_back(dc);
  }
  return dc;
}

// ---------------------------------------------------------------------------------------------
// Media

Result<std::shared_ptr<RtpSender>> PeerConnection::AddTrack(std::shared_ptr<TrackLocal> track) {
  if (!track) return Error("no track");
  const auto kind = track->Kind();
  if (!kind) return Error("a track must be audio or video");
  MutexLock lock(mu_);
  auto& st = *st_;
  if (st.closed) return ErrClosed();
  for (const auto& t : st.transceivers) {
    if (auto s = t->sender_impl(); s && s->Track() == track) {
      return Error("the track is already sent by this connection");
    }
  }
  auto sender = std::make_shared<RtpSenderImpl>(*kind, track, pipe_);
  for (const auto& t : st.transceivers) {
    const auto old = t->sender_impl();
    // A transceiver is reused only if it has the same kind, has not sent before and has no running
    // sender. One made by AddTransceiverFromKind() or by a remote offer qualifies, which saves a
    // second media section.
    if (t->Kind() != *kind || t->has_sent() || (old && !old->stopped())) continue;
    t->SetSender(sender);
    // Adds sending and leaves the receiving half alone: recvonly becomes sendrecv, inactive
    // becomes sendonly. The direction is read once, so the second test does not see what the first
    // one changed.
    const auto d = t->Direction();
    if (d == sdp::Direction::kRecvOnly) t->SetDirection(sdp::Direction::kSendRecv);
    if (d == sdp::Direction::kInactive) t->SetDirection(sdp::Direction::kSendOnly);
    return std::shared_ptr<RtpSender>(sender);
  }
  st.transceivers.push_back(
      std::make_shared<RtpTransceiverImpl>(*kind, sdp::Direction::kSendRecv, sender, pipe_));
  return std::shared_ptr<RtpSender>(sender);
}

Error PeerConnection::RemoveTrack(const std::shared_ptr<RtpSender>& sender) {
  std::shared_ptr<RtpSenderImpl> impl;
  {
    MutexLock lock(mu_);
    auto& st = *st_;
    if (st.closed) return ErrClosed();
    for (const auto& t : st.transceivers) {
      auto s = t->sender_impl();
      if (!s || s != sender) continue;
      impl = s;
      // Takes away the sending half only: sendrecv becomes recvonly, sendonly becomes inactive.
      // The transceiver stays in the list, because its media section has to keep its place in
      // later descriptions.
      const auto d = t->Direction();
      if (d == sdp::Direction::kSendRecv) t->SetDirection(sdp::Direction::kRecvOnly);
      if (d == sdp::Direction::kSendOnly) t->SetDirection(sdp::Direction::kInactive);
      break;
    }
  }
  if (!impl) return Error("the sender does not belong to this connection");
  // Stopped after mu_ is released; `impl` keeps the sender alive until then.
  return impl->Stop();
}

Result<size_t> PeerConnection::WriteRTCP(std::span<const rtcp::Packet> packets) {
  {
    MutexLock lock(mu_);
    if (st_->closed) return ErrClosed();
  }
  // A Close() that begins now closes the pipe first; the write then fails the same way.
  auto n = pipe_->WriteRtcp(packets);
  if (!n && n.error().Is(RtpPipe::ErrClosed())) return ErrClosed();
  return n;
}

Result<std::shared_ptr<RtpTransceiver>> PeerConnection::AddTransceiverFromKind(
    MediaKind kind, sdp::Direction direction) {
  MutexLock lock(mu_);
  if (st_->closed) return ErrClosed();
  // Made without a sender. A later AddTrack() of the same kind can fill the gap.
  auto t = std::make_shared<RtpTransceiverImpl>(kind, direction, nullptr, pipe_);
  st_->transceivers.push_back(t);
  return std::shared_ptr<RtpTransceiver>(t);
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::GetTransceivers() const {
  MutexLock lock(mu_);
  return {st_->transceivers.begin(), st_->transceivers.end()};
}

std::vector<std::shared_ptr<RtpSender>> PeerConnection::GetSenders() const {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<RtpSender>> out;
  for (const auto& t : st_->transceivers) {
    if (auto s = t->sender_impl()) out.push_back(s);
  }
  return out;
}

void PeerConnection::AssociateTransceiversLocked(const sdp::SessionDescription& offer) {
  auto& st = *st_;
  for (const auto& md : offer.media) {
    const auto kind = MediaKindFromString(md.media);
    // Skips what cannot be placed: rejected sections, kinds other than audio and video, and
    // sections without a mid to remember them by.
    if (md.rejected() || !kind || !md.mid || md.mid->empty()) continue;
    // A section that is already placed keeps its transceiver, so applying a further offer does not
    // add another.
    if (st.FindTransceiver(*md.mid)) continue;
    std::shared_ptr<RtpTransceiverImpl> t;
    // A transceiver of ours that no description has placed yet takes the section.
    for (const auto& cand : st.transceivers) {
      // Example: we added one video track and the peer offers audio "0" and video "1". Section "0"
      // gets a new receive-only transceiver below, while "1" takes ours, so our track is sent in
      // the answer.
      if (cand->Mid().empty() && cand->Kind() == *kind) {
        t = cand;
        break;
      }
    }
    if (!t) {
      t = std::make_shared<RtpTransceiverImpl>(*kind, sdp::Direction::kRecvOnly, nullptr, pipe_);
      st.transceivers.push_back(t);
    }
    t->SetMid(*md.mid);
  }
}

std::vector<std::function<void()>> PeerConnection::NegotiateMediaLocked(
    const sdp::SessionDescription& local, const sdp::SessionDescription& remote) {
  auto& st = *st_;
  // Work on senders and receivers is returned as actions rather than done here, since mu_ is held.
  // NegotiationDoneLocked() posts them to the event thread.
  std::vector<std::function<void()>> actions;
  std::map<std::string, State::SectionMedia> by_mid;
  for (size_t i = 0; i < remote.media.size(); ++i) {
    const auto& rm = remote.media[i];
    const auto kind = MediaKindFromString(rm.media);
    if (!kind || !rm.mid) continue;
    auto t = st.FindTransceiver(*rm.mid);
    if (!t) continue;
    const sdp::MediaDescription* lm = sdp::FindMediaByMid(local, *rm.mid);
    const bool rejected = !lm || lm->rejected() || rm.rejected();
    State::SectionMedia sm;
    if (!rejected) sm.negotiated = Negotiate(media_, *kind, remote, i);
    const auto ldir = lm ? lm->EffectiveDirection() : sdp::Direction::kInactive;
    const auto rdir = rm.EffectiveDirection();
    const bool usable = !rejected && !sm.negotiated.codecs.empty();
    // Media flows only if both sides agree. With local sendrecv and remote recvonly we send and do
    // not receive. An empty codec list rules out both, even if neither side rejected the section.
    const bool sending = usable && sdp::Sends(ldir) && sdp::Receives(rdir);
    sm.receiving = usable && sdp::Receives(ldir) && sdp::Sends(rdir);
    sm.sources = sdp::SourcesOf(rm);
    if (!rm.msids.empty()) sm.msid = rm.msids.front();
    if (!rejected) {
      // Zero means the extension was not negotiated in this section, and the ID from another
      // section or an earlier negotiation is kept. One value for the connection is enough because
      // the sections share a transport.
      if (auto id = HeaderExtensionIdFor(sm.negotiated.header_extensions, kSdesMidUri)) {
        st.mid_ext = id;
      }
      if (auto id = HeaderExtensionIdFor(sm.negotiated.header_extensions, kSdesRtpStreamIdUri)) {
        st.rid_ext = id;
      }
    }
    if (auto sender = t->sender_impl(); sender && !sender->stopped()) {
      if (sending) {
        sender->MarkNegotiated();
        // Marks the transceiver as used for sending, so AddTrack() will not hand it to another
        // track later.
        t->MarkSent();
        actions.push_back([sender, neg = sm.negotiated] { sender->StartSending(neg); });
      } else {
        actions.push_back([sender] { sender->StopSending(); });
      }
    }
    // A receiver whose streams the remote side no longer sends is stopped, so that readers of
    // its tracks and its RTCP end; a fresh receiver takes whatever comes next.
    auto receiver = t->receiver_impl();
    bool replace = false;
    if (receiver->has_tracks()) {
      if (!sm.receiving) {
        // Example: the receiver has a track with SSRC 1111. If the section now announces only
        // 2222, the receiver is replaced; if it announces 1111 and 2222, it stays. Without
        // announced sources there is nothing to compare, and it stays as well.
        replace = true;
      } else if (!sm.sources.empty()) {
        replace = true;
        for (const auto& track : receiver->Tracks()) {
          for (const auto& src : sm.sources) {
            if (src.ssrc == track->SSRC()) replace = false;
          }
        }
      }
    }
    if (replace) {
      // The new receiver takes its place at once, under mu_, so streams resolved from now on go to
      // it. Only stopping the old one is deferred.
      auto old = t->ReplaceReceiver();
      actions.push_back([old] { old->Stop(); });
    }
    by_mid[*rm.mid] = std::move(sm);
  }
  st.media_by_mid = std::move(by_mid);
  return actions;
}

// Finds the section and codec for a stream and creates its track; null means that the stream gets
// none. The section comes from the announced SSRC, else from the MID extension, else from the only
// receiving section.
std::shared_ptr<TrackRemoteImpl> PeerConnection::ResolveRemoteStream(
    uint32_t ssrc, std::span<const uint8_t> packet) {
  MutexLock lock(mu_);
  auto& st = *st_;
  if (st.closed) return nullptr;
  std::string mid, rid;
  std::optional<sdp::Msid> msid;
  for (const auto& [m, sm] : st.media_by_mid) {
    for (const auto& src : sm.sources) {
      if (src.ssrc == ssrc) {
        mid = m;
        msid = src.msid;
      }
      // Retransmission and FEC streams have no track of their own.
      if (src.rtx_ssrc == ssrc || src.fec_ssrc == ssrc) return nullptr;
    }
  }
  if (st.mid_ext || st.rid_ext) {
    rtp::Header h;
    if (!h.Unmarshal(packet)) return nullptr;
    // An SSRC announced in the description outranks the MID in the packet, so the extension is
    // read only if no section was found above.
    if (st.mid_ext && mid.empty()) {
      if (auto v = h.GetExtension(static_cast<uint8_t>(st.mid_ext)))
        mid.assign(v->begin(), v->end());
    }
    if (st.rid_ext) {
      if (auto v = h.GetExtension(static_cast<uint8_t>(st.rid_ext)))
        rid.assign(v->begin(), v->end());
    }
  }
  if (mid.empty()) {
    // An unannounced stream without a MID goes to the only receiving section, if there is one.
    for (const auto& [m, sm] : st.media_by_mid) {
      if (!sm.receiving) continue;
      // A second receiving section makes the choice ambiguous. With one audio and one video
      // section receiving, the stream is refused rather than given to the wrong one.
      if (!mid.empty()) return nullptr;
      mid = m;
    }
    if (mid.empty()) return nullptr;
  }
  auto it = st.media_by_mid.find(mid);
  if (it == st.media_by_mid.end() || !it->second.receiving) return nullptr;
  auto t = st.FindTransceiver(mid);
  if (!t) return nullptr;
  // The upper bit of the second RTP byte is the marker, the lower seven are the payload type: 0xE0
  // gives 96.
  const uint8_t pt = packet[1] & 0x7f;
  const RtpCodecParameters* codec = nullptr;
  for (const auto& c : it->second.negotiated.codecs) {
    if (c.payload_type == pt) codec = &c;
  }
  // Without a negotiated codec the payload could not be interpreted. A retransmission stream is
  // also refused here by its codec, for peers that did not announce its SSRC.
  if (!codec || IsRtx(codec->capability.mime_type)) return nullptr;
  // The source's own msid comes first, then the one of the section. With neither, the mid serves
  // as track ID and the stream ID stays empty.
  if (!msid) msid = it->second.msid;
  TrackRemoteImpl::Params p;
  p.id = msid && !msid->track_id.empty() ? msid->track_id : mid;
  p.stream_id = msid ? msid->stream_id : std::string();
  p.rid = rid;
  p.kind = t->Kind();
  p.ssrc = ssrc;
  p.codec = *codec;
  p.header_extensions = it->second.negotiated.header_extensions;
  auto receiver = t->receiver_impl();
  auto track = TrackRemoteImpl::Create(std::move(p), chain_);
  // The receiver may refuse the track. It has been created on the chain by then, so it is stopped
  // before it is dropped.
  if (!receiver->AddTrack(track)) {
    track->Stop();
    return nullptr;
  }
  // Both registrations precede the event, so the stream is already routed to its track, and its
  // RTCP to the receiver, when the application hears of it.
  pipe_->AddRemoteStream(ssrc, track);
  pipe_->AddRtcpSink(ssrc, receiver);
  PostEventsLocked({[this, track, receiver] {
    on_track_.Call(std::shared_ptr<TrackRemote>(track), std::shared_ptr<RtpReceiver>(receiver));
  }});
  return track;
}

}  // namespace tavrin::rtc
