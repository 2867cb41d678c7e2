/*
 * Moves RTP and RTCP between application tracks and the SRTP transport, passing both directions
 * through the interceptor chain. An outgoing packet goes from a track to its binding's writer,
 * through the chain and into the pipe, which serialises it and hands it to SRTP. An incoming one
 * is looked up by SSRC, pulled through the chain and queued until the application reads it, while
 * RTCP is fanned out to the senders and receivers registered for the SSRCs it concerns. State is
 * guarded by small per-object mutexes, which are released before calls into the chain, the
 * transport or a track. Teardown detaches a stream from its sources before unbinding it.
 */
#include "rtc/pc/rtp_media.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <set>

#include "common/byte_order.h"
#include "rtc/interceptor/periodic.h"
#include "rtc/srtp/srtp_session.h"

namespace tavrin::rtc {

namespace {

// Room for a full-size packet and the SRTP trailer; larger packets take a heap buffer.
constexpr size_t kStackPacket = 1500 + SrtpSession::kMaxTrailer;

// Describes one stream to the interceptors, for local and remote streams alike. Extension ids are
// narrowed to eight bits, so they must be at most 255.
interceptor::StreamInfo MakeInfo(const std::string& id, uint32_t ssrc,
                                 const RtpCodecParameters& codec,
                                 const std::vector<RtpHeaderExtensionParameter>& extensions) {
  interceptor::StreamInfo info;
  info.id = id;
  info.ssrc = ssrc;
  info.payload_type = codec.payload_type;
  info.mime_type = codec.capability.mime_type;
  info.clock_rate = codec.capability.clock_rate;
  info.channels = codec.capability.channels;
  info.sdp_fmtp_line = codec.capability.sdp_fmtp_line;
  for (const auto& e : extensions) {
    info.rtp_header_extensions.push_back({e.uri, static_cast<uint8_t>(e.id)});
  }
  for (const auto& f : codec.capability.rtcp_feedback) {
    info.rtcp_feedback.push_back({f.type, f.parameter});
  }
  return info;
}

// The SSRCs a compound packet is about: the destinations of every packet, and the senders of
// sender reports (a receiver's remote sender describes itself there).
std::set<uint32_t> RtcpTargets(const std::vector<rtcp::Packet>& packets) {
  // A set, so an SSRC named by several packets counts once. A sender report from SSRC 10 with a
  // report block about SSRC 20 gives {10, 20}: it concerns the receiver of 10 as well as the
  // sender of 20.
  std::set<uint32_t> out;
  for (const auto& p : packets) {
    for (uint32_t s : rtcp::DestinationSsrcs(p)) out.insert(s);
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) out.insert(sr->ssrc);
  }
  return out;
}

// One static object is shared by all callers, so the error can be recognised by identity rather
// than by its text.
const Error& ErrStopped() {
  static const Error kErr = Error::Sentinel("the RTP sender or receiver is stopped");
  return kErr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RtpPipe

std::shared_ptr<RtpPipe> RtpPipe::Create(std::shared_ptr<interceptor::Chain> chain,
                                         Filter send_filter, Filter receive_filter) {
  // The pipe must be owned by a shared_ptr before the chain is bound, because the RTCP writer at
  // the chain's end captures a weak reference to it. Writes that arrive after the pipe is gone get
  // ErrStopped.
  std::shared_ptr<RtpPipe> pipe(
      new RtpPipe(std::move(chain), std::move(send_filter), std::move(receive_filter)));
  std::weak_ptr<RtpPipe> weak = pipe;
  pipe->rtcp_writer_ = pipe->chain_->BindRTCPWriter(interceptor::MakeRTCPWriter(
      [weak](std::span<const rtcp::Packet> packets, interceptor::Attributes&) -> Result<size_t> {
        auto self = weak.lock();
        if (!self) return ErrStopped();
        return self->SendRtcp(packets);
      }));
  // The reader at the end of the chain hands out the compound packet being received.
  RtpPipe* raw = pipe.get();
  // This reader takes no bytes from a source of its own: OnRtcp points current_rtcp_ at the packet
  // and then pulls through the chain, which ends here. The raw pointer holds as long as reads come
  // from OnRtcp, a method of the live pipe.
  pipe->rtcp_reader_ = pipe->chain_->BindRTCPReader(interceptor::MakeRTCPReader(
      [raw](std::span<uint8_t> buf, interceptor::Attributes&) -> Result<size_t> {
        const auto cur = raw->current_rtcp_;
        if (cur.size() > buf.size()) return Error("RTCP packet larger than the read buffer");
        std::memcpy(buf.data(), cur.data(), cur.size());
        return cur.size();
      }));
  return pipe;
}

void RtpPipe::SetResolver(Resolver resolver) {
  MutexLock lock(mu_);
  resolver_ = std::move(resolver);
}

// Connects the pipe to a transport. The receive filter goes in before the receivers, so no packet
// reaches OnRtp ahead of it. The callbacks hold the pipe weakly, so the transport does not keep it
// alive.
void RtpPipe::Attach(std::shared_ptr<SrtpTransport> srtp) {
  if (receive_filter_) srtp->SetRtpReceiveFilter(receive_filter_);
  std::weak_ptr<RtpPipe> weak = weak_from_this();
  srtp->SetRtpReceiver([weak](std::span<uint8_t> p) {
    if (auto self = weak.lock()) self->OnRtp(p);
  });
  srtp->SetRtcpReceiver([weak](std::span<uint8_t> p) {
    if (auto self = weak.lock()) self->OnRtcp(p);
  });
  MutexLock lock(mu_);
  // After Close the transport is not kept, so later sends still find no transport and count their
  // packets as lost.
  if (!closed_) srtp_ = std::move(srtp);
}

// The last step of the outgoing path, called by the base writer under the chain. The result is the
// plain packet length, without the SRTP trailer, and a packet dropped before keying or by the
// filter reports the same length as a sent one.
Result<size_t> RtpPipe::SendRtp(const rtp::Header& header, std::span<const uint8_t> payload) {
  std::shared_ptr<SrtpTransport> srtp;
  {
    // Only the pointer is copied under the lock. The shared_ptr keeps the transport alive through
    // the send even if Close runs meanwhile.
    MutexLock lock(mu_);
    srtp = srtp_;
  }
  const size_t header_size = header.MarshalSize();
  const size_t length = header_size + payload.size();
  if (!srtp) return length;  // not connected yet: lost, as on the wire
  std::array<uint8_t, kStackPacket> stack;
  std::vector<uint8_t> heap;
  std::span<uint8_t> buf(stack);
  // SRTP encrypts in place and appends its trailer, so the buffer needs that room beyond the
  // packet. A 12-byte header with 1488 bytes of payload makes 1500 and still fits the stack; one
  // byte more goes to the heap.
  if (length + SrtpSession::kMaxTrailer > stack.size()) {
    heap.resize(length + SrtpSession::kMaxTrailer);
    buf = heap;
  }
  auto n = header.MarshalTo(buf);
  if (!n) return n.error();
  if (!payload.empty()) std::memcpy(buf.data() + *n, payload.data(), payload.size());
  // The filter sees the serialised packet before encryption. A refusal is reported as success, so
  // the track does not take it for a failure.
  if (send_filter_ && !send_filter_(buf.first(length))) return length;
  if (Error err = srtp->SendRtp(buf, length)) {
    if (err.Is(SrtpTransport::ErrNotKeyed())) return length;
    return err;
  }
  return length;
}

// Writes all packets back to back as one compound packet, encrypted as a unit. Sizes are summed
// first, so a packet that cannot be sized fails the call even while there is no transport.
Result<size_t> RtpPipe::SendRtcp(std::span<const rtcp::Packet> packets) {
  std::shared_ptr<SrtpTransport> srtp;
  {
    MutexLock lock(mu_);
    srtp = srtp_;
  }
  size_t length = 0;
  for (const auto& p : packets) {
    auto n = rtcp::MarshalSize(p);
    if (!n) return n.error();
    length += *n;
  }
  if (!srtp) return length;
  std::vector<uint8_t> buf(length + SrtpSession::kMaxTrailer);
  size_t off = 0;
  for (const auto& p : packets) {
    // Each packet starts where the previous one ended: after an 8-byte packet, a 12-byte one is
    // written at offset 8 and the total is 20. The trailer room stays free at the end.
    auto n = rtcp::MarshalTo(p, std::span<uint8_t>(buf).subspan(off));
    if (!n) return n.error();
    off += *n;
  }
  if (Error err = srtp->SendRtcp(buf, length)) {
    if (err.Is(SrtpTransport::ErrNotKeyed())) return length;
    return err;
  }
  return length;
}

const Error& RtpPipe::ErrClosed() {
  static const Error kErr = Error::Sentinel("the RTP pipe is closed");
  return kErr;
}

// Entry point for RTCP from outside the chain; it comes back to SendRtcp once the interceptors
// have seen it. The lock covers only the closed check, because SendRtcp takes mu_ again at the end
// of the same call.
Result<size_t> RtpPipe::WriteRtcp(std::span<const rtcp::Packet> packets) {
  if (packets.empty()) return Error("no RTCP packets to write");
  {
    MutexLock lock(mu_);
    if (closed_) return ErrClosed();
  }
  interceptor::Attributes attributes;
  return rtcp_writer_->Write(packets, attributes);
}

// Registers who receives RTCP about this SSRC, replacing an earlier entry. The reference is weak,
// so registration does not extend a sink's life, and OnRtcp skips expired ones.
void RtpPipe::AddRtcpSink(uint32_t ssrc, std::weak_ptr<RtcpSink> sink) {
  MutexLock lock(mu_);
  if (!closed_) rtcp_sinks_[ssrc] = std::move(sink);
}

void RtpPipe::RemoveRtcpSink(uint32_t ssrc) {
  MutexLock lock(mu_);
  rtcp_sinks_.erase(ssrc);
}

void RtpPipe::AddRemoteStream(uint32_t ssrc, std::shared_ptr<TrackRemoteImpl> track) {
  MutexLock lock(mu_);
  if (!closed_) remote_[ssrc] = std::move(track);
}

void RtpPipe::RemoveRemoteStream(uint32_t ssrc) {
  MutexLock lock(mu_);
  remote_.erase(ssrc);
}

// Takes everything out under the lock and acts on it afterwards, since stopping a track calls into
// the chain. A second call finds an empty map and no transport and does nothing more.
void RtpPipe::Close() {
  std::map<uint32_t, std::shared_ptr<TrackRemoteImpl>> remote;
  std::shared_ptr<SrtpTransport> srtp;
  {
    MutexLock lock(mu_);
    closed_ = true;
    remote.swap(remote_);
    rtcp_sinks_.clear();
    resolver_ = nullptr;
    srtp = std::move(srtp_);
  }
  if (srtp) {
    srtp->SetRtpReceiver(nullptr);
    srtp->SetRtcpReceiver(nullptr);
  }
  for (auto& [ssrc, track] : remote) track->Stop();
}

// Runs for each incoming RTP packet. An unknown SSRC goes to the resolver, whose answer is used
// for this packet but not stored here: until AddRemoteStream registers the SSRC, the resolver is
// asked again for every packet.
void RtpPipe::OnRtp(std::span<uint8_t> packet) {
  // The fixed RTP header is 12 bytes, with the SSRC in bytes 8 to 11, so anything shorter cannot
  // be read below.
  if (packet.size() < 12) return;
  const uint32_t ssrc = GetBe32(packet.data() + 8);
  std::shared_ptr<TrackRemoteImpl> track;
  Resolver resolver;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    auto it = remote_.find(ssrc);
    if (it != remote_.end()) {
      track = it->second;
    } else {
      resolver = resolver_;
    }
  }
  // Called without mu_, so the resolver is free to call AddRemoteStream, which takes it. A null
  // result drops the packet.
  if (!track && resolver) track = resolver(ssrc, packet);
  if (track) track->Receive(packet);
}

// Pulls the packet through the chain, then delivers it. current_rtcp_ has no lock and is valid
// only during the Read, so calls must not overlap.
void RtpPipe::OnRtcp(std::span<uint8_t> packet) {
  std::vector<uint8_t> buf(packet.size());
  interceptor::Attributes attributes;
  current_rtcp_ = packet;
  auto n = rtcp_reader_->Read(buf, attributes);
  current_rtcp_ = {};
  if (!n) return;
  buf.resize(*n);
  auto received = std::make_shared<ReceivedRtcp>();
  // An interceptor that already parsed the packet leaves the result in the attributes, which saves
  // parsing it again.
  if (const auto* parsed = attributes.rtcp_packets()) {
    received->packets = *parsed;
  } else if (Error err = rtcp::UnmarshalInto(buf, received->packets)) {
    return;  // not well-formed: nobody can use it
  }
  received->raw = std::move(buf);
  std::vector<std::shared_ptr<RtcpSink>> sinks;
  {
    MutexLock lock(mu_);
    for (uint32_t ssrc : RtcpTargets(received->packets)) {
      auto it = rtcp_sinks_.find(ssrc);
      if (it == rtcp_sinks_.end()) continue;
      if (auto s = it->second.lock()) {
        // A sink registered for several SSRCs gets the packet once. If a sender owns 100 and 200
        // and the packet concerns both, it is listed once here and its DeliverRtcp spreads the
        // packet over its layers.
        if (std::find(sinks.begin(), sinks.end(), s) == sinks.end()) sinks.push_back(s);
      }
    }
  }
  // The sinks were locked into shared_ptrs above, so they outlive the registry entry, and each can
  // take its own mutex here without mu_ being held.
  for (const auto& s : sinks) s->DeliverRtcp(received);
}

// ---------------------------------------------------------------------------------------------
// Remote tracks and receivers

std::shared_ptr<TrackRemoteImpl> TrackRemoteImpl::Create(
    Params params, const std::shared_ptr<interceptor::Chain>& chain) {
  // The track exists before its reader is bound, because the chain's innermost reader copies from
  // the track's current_, which Receive sets just before it pulls.
  std::shared_ptr<TrackRemoteImpl> track(new TrackRemoteImpl(std::move(params)));
  TrackRemoteImpl* raw = track.get();
  track->chain_ = chain;
  track->reader_ = chain->BindRemoteStream(
      track->Info(), interceptor::MakeRTPReader(
                         [raw](std::span<uint8_t> buf, interceptor::Attributes&) -> Result<size_t> {
                           const auto cur = raw->current_;
                           if (cur.size() > buf.size()) {
                             return Error("RTP packet larger than the read buffer");
                           }
                           std::memcpy(buf.data(), cur.data(), cur.size());
                           return cur.size();
                         }));
  return track;
}

// Adding the SSRC keeps streams with the same id apart: id "v" with SSRC 7 becomes "v:7". Stop
// builds the description again from the same parameters to unbind the stream.
interceptor::StreamInfo TrackRemoteImpl::Info() const {
  return MakeInfo(p_.id + ":" + std::to_string(p_.ssrc), p_.ssrc, p_.codec, p_.header_extensions);
}

// Runs one packet through the interceptors and queues what comes out, so they see it on arrival
// and not when the application reads. As with RTCP, current_ is valid only during the Read, and
// calls must not overlap.
void TrackRemoteImpl::Receive(std::span<const uint8_t> packet) {
  if (queue_.closed()) return;
  std::vector<uint8_t> buf(packet.size());
  interceptor::Attributes attributes;
  current_ = packet;
  auto n = reader_->Read(buf, attributes);
  current_ = {};
  if (!n) return;
  buf.resize(*n);
  queue_.Push(std::move(buf));
}

// Takes one whole packet per call. The packet has left the queue before its size is checked, so it
// is not returned again after a too small buffer. ReadRTP draws on the same queue, so a packet
// goes to one or the other.
Result<size_t> TrackRemoteImpl::Read(std::span<uint8_t> buf) {
  auto p = queue_.Pop();
  if (!p) return p.error();
  if (p->size() > buf.size()) return Error("RTP packet larger than the read buffer");
  std::memcpy(buf.data(), p->data(), p->size());
  return p->size();
}

Result<rtp::Packet> TrackRemoteImpl::ReadRTP() {
  auto p = queue_.Pop();
  if (!p) return p.error();
  rtp::Packet packet;
  if (Error err = packet.Unmarshal(*p)) return err;
  return packet;
}

void TrackRemoteImpl::Stop() {
  // Reached from both the pipe's Close and the receiver's Stop, so call_once keeps the chain from
  // unbinding the stream twice. The queue closes first, which makes Receive drop later packets
  // before they enter the chain.
  std::call_once(stopped_, [&] {
    queue_.Close();
    if (auto chain = chain_.lock()) chain->UnbindRemoteStream(Info());
  });
}

std::shared_ptr<TrackRemote> RtpReceiverImpl::Track() const {
  MutexLock lock(mu_);
  return tracks_.empty() ? nullptr : tracks_.front();
}

std::vector<std::shared_ptr<TrackRemote>> RtpReceiverImpl::Tracks() const {
  MutexLock lock(mu_);
  return {tracks_.begin(), tracks_.end()};
}

Result<std::vector<rtcp::Packet>> RtpReceiverImpl::ReadRTCP() {
  auto p = rtcp_.Pop();
  if (!p) return ErrStopped();
  return std::move(*p);
}

// Setting stopped_ and copying the list under one lock makes the copy complete, as AddTrack
// refuses from then on. Each track leaves the pipe's tables before it is stopped, so new packets
// no longer find it. If the pipe is gone, the tracks are still stopped.
Error RtpReceiverImpl::Stop() {
  std::vector<std::shared_ptr<TrackRemoteImpl>> tracks;
  {
    MutexLock lock(mu_);
    if (stopped_) return Error();
    stopped_ = true;
    tracks = tracks_;
  }
  rtcp_.Close();
  auto pipe = pipe_.lock();
  for (const auto& t : tracks) {
    if (pipe) {
      pipe->RemoveRemoteStream(t->SSRC());
      pipe->RemoveRtcpSink(t->SSRC());
    }
    t->Stop();
  }
  return Error();
}

void RtpReceiverImpl::DeliverRtcp(const std::shared_ptr<const ReceivedRtcp>& rtcp) {
  rtcp_.Push(rtcp->packets);
}

// False means the receiver has stopped and did not take the track; the caller still has to dispose
// of it.
bool RtpReceiverImpl::AddTrack(const std::shared_ptr<TrackRemoteImpl>& track) {
  MutexLock lock(mu_);
  if (stopped_) return false;
  tracks_.push_back(track);
  return true;
}

std::shared_ptr<TrackRemoteImpl> RtpReceiverImpl::FindTrack(uint32_t ssrc,
                                                            const std::string& rid) const {
  MutexLock lock(mu_);
  for (const auto& t : tracks_) {
    // The RID also matches when the SSRC differs: a track with SSRC 100 and RID "h" is found by
    // (200, "h"). An empty RID is ignored, otherwise it would match any track without one.
    if (t->SSRC() == ssrc || (!rid.empty() && t->RID() == rid)) return t;
  }
  return nullptr;
}

bool RtpReceiverImpl::has_tracks() const {
  MutexLock lock(mu_);
  return !tracks_.empty();
}

// ---------------------------------------------------------------------------------------------
// Senders

// One encoding bound to its track: the context handed to the track, and the writer that runs
// the track's packets through the chain.
struct RtpSenderImpl::Binding {
  class Reader final : public RtcpReader {
   public:
    Result<size_t> Read(std::span<uint8_t> buf) override {
      auto p = queue.Pop();
      if (!p) return p.error();
      if ((*p)->raw.size() > buf.size()) return Error("RTCP packet larger than the read buffer");
      std::memcpy(buf.data(), (*p)->raw.data(), (*p)->raw.size());
      return (*p)->raw.size();
    }
    // Holds shared references to the received packet, so layers that get the same compound packet
    // do not copy its bytes.
    BlockingQueue<std::shared_ptr<const ReceivedRtcp>> queue{64};
  };
  class Writer final : public TrackLocalWriter {
   public:
    Result<size_t> WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
      interceptor::RTPWriterPtr w;
      {
        MutexLock lock(mu);
        // The track may write as soon as its Bind has returned, a moment before the chain is
        // attached here: such a packet waits for the attachment instead of being lost.
        // Only then is the clock read: the usual packet finds its writer and goes on.
        if (writer == nullptr && attaching) {
          cv.WaitFor(lock, kAttachWait,
                     [&]() REQUIRES(mu) { return writer != nullptr || !attaching; });
        }
        // The writer is copied out so that the chain runs without the lock. Attach(nullptr)
        // therefore stops later packets, while a write already past this point finishes with the
        // old writer.
        w = writer;
      }
      // Not (or no longer) bound to the chain: the packet is lost.
      if (!w) return header.MarshalSize() + payload.size();
      interceptor::Attributes attributes;
      return w->Write(header, payload, attributes);
    }
    // Ends the attachment with `chained`, or with nothing when the bind failed.
    void Attach(interceptor::RTPWriterPtr chained) {
      {
        MutexLock lock(mu);
        writer = std::move(chained);
        attaching = false;
      }
      cv.NotifyAll();
    }
    static constexpr std::chrono::milliseconds kAttachWait{100};
    Mutex mu;
    CondVar cv;
    interceptor::RTPWriterPtr writer GUARDED_BY(mu);
    bool attaching GUARDED_BY(mu) = true;  // from creation until Attach
  };

  TrackLocalContext context;
  std::shared_ptr<Reader> reader = std::make_shared<Reader>();
  std::shared_ptr<Writer> writer = std::make_shared<Writer>();
  interceptor::StreamInfo info;
  bool chain_bound = false;
};

RtpSenderImpl::RtpSenderImpl(MediaKind kind, std::shared_ptr<TrackLocal> track,
                             std::weak_ptr<RtpPipe> pipe)
    : kind_(kind), pipe_(std::move(pipe)) {
  // The track must not be null. Its RID is read before the pointer is moved into the encoding, and
  // the SSRC chosen here stays with the encoding across stops and restarts of sending.
  Encoding e;
  e.rid = track->RID();
  e.track = std::move(track);
  e.ssrc = interceptor::RandomSsrc();
  encodings_.push_back(std::move(e));
}

RtpSenderImpl::~RtpSenderImpl() = default;

std::shared_ptr<TrackLocal> RtpSenderImpl::Track() const {
  MutexLock lock(mu_);
  if (stopped_ || encodings_.empty()) return nullptr;
  return encodings_.front().track;
}

// Adds a simulcast layer. All layers share kind and track ID and are told apart by RID, so the
// first one needs a RID too: with "q" present, "h" is accepted and a second "q" is refused.
Error RtpSenderImpl::AddEncoding(std::shared_ptr<TrackLocal> track) {
  if (!track) return Error("no track");
  MutexLock lock(mu_);
  if (stopped_) return ErrStopped();
  if (negotiated_) return Error("encodings cannot be added once the sender was negotiated");
  const auto& first = encodings_.front().track;
  if (track->Kind() != kind_) return Error("the encoding's kind differs from the track's");
  if (track->ID() != first->ID()) return Error("the encoding's track ID differs from the track's");
  if (track->RID().empty() || first->RID().empty()) {
    return Error("every encoding of a layered sender needs a RID");
  }
  for (const auto& e : encodings_) {
    if (e.rid == track->RID()) return Error("duplicate RID \"" + track->RID() + "\"");
  }
  Encoding e;
  e.rid = track->RID();
  e.track = std::move(track);
  e.ssrc = interceptor::RandomSsrc();
  encodings_.push_back(std::move(e));
  return Error();
}

Result<std::vector<rtcp::Packet>> RtpSenderImpl::ReadRTCP() {
  auto p = rtcp_.Pop();
  if (!p) return ErrStopped();
  return std::move(*p);
}

// ReadRTCP gets every delivered packet, while a layer's own reader gets it only if its SSRC is
// concerned and it is bound. A reader receives the whole compound packet, including parts about
// other layers.
void RtpSenderImpl::DeliverRtcp(const std::shared_ptr<const ReceivedRtcp>& rtcp) {
  rtcp_.Push(rtcp->packets);
  MutexLock lock(mu_);
  std::set<uint32_t> targets = RtcpTargets(rtcp->packets);
  for (const auto& e : encodings_) {
    if (e.binding && targets.count(e.ssrc)) e.binding->reader->queue.Push(rtcp);
  }
}

std::vector<RtpSenderImpl::Layer> RtpSenderImpl::Layers() const {
  MutexLock lock(mu_);
  std::vector<Layer> out;
  for (const auto& e : encodings_) out.push_back({e.rid, e.ssrc});
  return out;
}

std::string RtpSenderImpl::TrackId() const {
  MutexLock lock(mu_);
  // front() is valid because the constructor adds one encoding and no method here removes any.
  return encodings_.front().track->ID();
}

std::string RtpSenderImpl::StreamId() const {
  MutexLock lock(mu_);
  return encodings_.front().track->StreamID();
}

bool RtpSenderImpl::stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

bool RtpSenderImpl::negotiated() const {
  MutexLock lock(mu_);
  return negotiated_;
}

void RtpSenderImpl::MarkNegotiated() {
  MutexLock lock(mu_);
  negotiated_ = true;
}

bool RtpSenderImpl::sending() const {
  MutexLock lock(mu_);
  for (const auto& e : encodings_) {
    // The binding is set before the track's Bind is called, so this is already true while Bind
    // runs.
    if (e.binding) return true;
  }
  return false;
}

// Binds each encoding that has no binding yet, so a repeated call after renegotiation leaves
// running layers alone. bind_mu_ is held throughout and mu_ only briefly, so a track may query the
// sender from Bind, while a concurrent StopSending waits and then undoes the finished bindings.
void RtpSenderImpl::StartSending(const NegotiatedMedia& negotiated) {
  MutexLock bind_lock(bind_mu_);
  auto pipe = pipe_.lock();
  if (!pipe) return;
  std::vector<Encoding*> todo;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    negotiated_ = true;
    for (auto& e : encodings_) {
      if (!e.binding) todo.push_back(&e);
    }
  }
  // Encodings are only appended before negotiation, and only StartSending, StopSending and Stop
  // (serialised by bind_mu_) touch their bindings, so the pointers stay valid here.
  for (Encoding* e : todo) {
    auto b = std::make_shared<Binding>();
    // The RID is added only when there is one: SSRC 1234 gives "1234", and with RID "h" it gives
    // "1234-h".
    b->context.id = std::to_string(e->ssrc) + (e->rid.empty() ? "" : "-" + e->rid);
    b->context.codecs = negotiated.codecs;
    b->context.header_extensions = negotiated.header_extensions;
    b->context.ssrc = e->ssrc;
    b->context.rtcp_reader = b->reader;
    b->context.write_stream = b->writer;
    {
      MutexLock lock(mu_);
      e->binding = b;  // RTCP for the binding is queued from now on
    }
    auto codec = e->track->Bind(b->context);
    if (!codec) {
      {
        MutexLock lock(mu_);
        // Clearing the binding lets a later StartSending try this layer again. Closing the queue
        // and ending the attachment release anything the track began to read or write during Bind;
        // the other layers carry on.
        e->binding.reset();
      }
      b->reader->queue.Close();
      b->writer->Attach(nullptr);
      continue;
    }
    b->info = MakeInfo(b->context.id, e->ssrc, *codec, negotiated.header_extensions);
    std::weak_ptr<RtpPipe> weak_pipe = pipe;
    // Innermost writer of the chain. It holds the pipe weakly, so a bound stream does not keep the
    // pipe alive.
    auto base = interceptor::MakeRTPWriter([weak_pipe](const rtp::Header& h,
                                                       std::span<const uint8_t> payload,
                                                       interceptor::Attributes&) -> Result<size_t> {
      auto p = weak_pipe.lock();
      if (!p) return ErrStopped();
      return p->SendRtp(h, payload);
    });
    auto chained = pipe->chain()->BindLocalStream(b->info, std::move(base));
    b->chain_bound = true;
    // From here the track's packets flow, including one waiting in WriteRTP. This has to follow
    // BindLocalStream, which supplies the writer.
    b->writer->Attach(std::move(chained));
    pipe->AddRtcpSink(e->ssrc, weak_from_this());
  }
}

void RtpSenderImpl::StopSending() {
  MutexLock bind_lock(bind_mu_);
  struct Bound {
    std::shared_ptr<TrackLocal> track;
    uint32_t ssrc;
    std::shared_ptr<Binding> binding;
  };
  std::vector<Bound> bound;
  {
    MutexLock lock(mu_);
    for (auto& e : encodings_) {
      // Moving the binding out leaves it null, so sending() turns false at once and DeliverRtcp
      // passes the layer by. A later StartSending makes a fresh binding with the same SSRC.
      if (e.binding) bound.push_back({e.track, e.ssrc, std::move(e.binding)});
    }
  }
  auto pipe = pipe_.lock();
  for (auto& [track, ssrc, b] : bound) {
    // Writes are cut off before the chain unbinds the stream, and the reader is closed before
    // Unbind, so a track waiting for RTCP is released first. Unbind runs even if the pipe is gone.
    b->writer->Attach(nullptr);
    b->reader->queue.Close();
    if (pipe) {
      pipe->RemoveRtcpSink(ssrc);
      if (b->chain_bound) pipe->chain()->UnbindLocalStream(b->info);
    }
    track->Unbind(b->context);
  }
}

Error RtpSenderImpl::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_) return Error();
    stopped_ = true;
  }
  // mu_ must be free here: StopSending takes bind_mu_ and then mu_, as StartSending does, and
  // holding mu_ first would reverse that order. A StartSending already under way finishes before
  // its bindings are undone.
  StopSending();
  rtcp_.Close();
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Transceivers

RtpTransceiverImpl::RtpTransceiverImpl(MediaKind kind, sdp::Direction direction,
                                       std::shared_ptr<RtpSenderImpl> sender,
                                       std::weak_ptr<RtpPipe> pipe)
    : kind_(kind), pipe_(std::move(pipe)), direction_(direction), sender_(std::move(sender)) {
  // A receiver exists from the start whatever the direction is, whereas the sender may be null.
  receiver_ = std::make_shared<RtpReceiverImpl>(kind_);
  receiver_->SetPipe(pipe_);
}

std::string RtpTransceiverImpl::Mid() const {
  MutexLock lock(mu_);
  return mid_;
}

sdp::Direction RtpTransceiverImpl::Direction() const {
  MutexLock lock(mu_);
  return direction_;
}

std::shared_ptr<RtpSender> RtpTransceiverImpl::Sender() const {
  MutexLock lock(mu_);
  return sender_;
}

std::shared_ptr<RtpReceiver> RtpTransceiverImpl::Receiver() const {
  MutexLock lock(mu_);
  return receiver_;
}

void RtpTransceiverImpl::SetMid(std::string mid) {
  MutexLock lock(mu_);
  mid_ = std::move(mid);
}

void RtpTransceiverImpl::SetDirection(sdp::Direction d) {
  MutexLock lock(mu_);
  direction_ = d;
}

std::shared_ptr<RtpSenderImpl> RtpTransceiverImpl::sender_impl() const {
  MutexLock lock(mu_);
  return sender_;
}

// The previous sender is only released, not stopped; stopping it is up to the caller.
void RtpTransceiverImpl::SetSender(std::shared_ptr<RtpSenderImpl> sender) {
  MutexLock lock(mu_);
  sender_ = std::move(sender);
}

std::shared_ptr<RtpReceiverImpl> RtpTransceiverImpl::receiver_impl() const {
  MutexLock lock(mu_);
  return receiver_;
}

// After the swap, fresh holds the old receiver, which is returned still running. The caller has to
// stop it, so that its tracks leave the pipe.
std::shared_ptr<RtpReceiverImpl> RtpTransceiverImpl::ReplaceReceiver() {
  auto fresh = std::make_shared<RtpReceiverImpl>(kind_);
  fresh->SetPipe(pipe_);
  MutexLock lock(mu_);
  std::swap(receiver_, fresh);
  return fresh;
}

bool RtpTransceiverImpl::has_sent() const {
  MutexLock lock(mu_);
  return has_sent_;
}

// No method here resets the flag, so a transceiver that has sent once stays marked and is not
// reused for a new track.
void RtpTransceiverImpl::MarkSent() {
  MutexLock lock(mu_);
  has_sent_ = true;
}

}  // namespace tavrin::rtc
