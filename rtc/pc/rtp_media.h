// The RTP side of a peer connection: the path of every RTP and RTCP packet between the
// transceivers and SRTP, through the connection's interceptor chain, and the senders, receivers,
// remote tracks and transceivers that the application sees.
//
// Outgoing: a bound local track writes through its binding's writer, which runs the packet
// through the chain's local stream and then into RtpPipe::SendRtp (marshal into a stack buffer,
// protect, send). Before SRTP is keyed packets are dropped silently, as a peer would lose them.
// Incoming: SRTP hands each plain packet to RtpPipe on the ICE thread; RTP is routed by SSRC to
// its remote track (the peer connection resolves unknown SSRCs), read through the chain's remote
// stream and queued for the application; RTCP is read through the chain's RTCP reader and
// delivered to every sender and receiver it is about.
// RTCP that the application writes (RtpPipe::WriteRtcp, e.g. a receiver's key-frame request)
// enters through the chain's RTCP writer, as the stages' own reports do, and ends in SendRtcp.
//
// Locks: RtpPipe::mu_ and the objects' own mutexes are leaves, except RtpSenderImpl::bind_mu_,
// which serialises binding and unbinding and is held while the track's Bind/Unbind run (a track
// never calls back into its sender).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "rtc/interceptor/chain.h"
#include "rtc/media/negotiation.h"
#include "rtc/srtp/srtp_transport.h"
#include "rtc/track/rtp_endpoints.h"

namespace tavrin::rtc {

// A bounded queue of packets with blocking reads; full queues drop their oldest entry.
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}
  void Push(T item) {
    {
      MutexLock lock(mu_);
      if (closed_) return;
      if (items_.size() >= capacity_) items_.pop_front();
      items_.push_back(std::move(item));
    }
    cv_.NotifyOne();
  }
  // Blocks for the next item; fails once closed.
  Result<T> Pop() {
    MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (closed_) return ErrClosedQueue();
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
      items_.clear();
    }
    cv_.NotifyAll();
  }
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  static const Error& ErrClosedQueue() {
    static const Error kErr = Error::Sentinel("the stream is closed");
    return kErr;
  }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A compound RTCP packet as received, with its parsed packets.
struct ReceivedRtcp {
  std::vector<uint8_t> raw;
  std::vector<rtcp::Packet> packets;
};

// Whatever RTCP is addressed to: a sender or a receiver.
class RtcpSink {
 public:
  virtual ~RtcpSink() = default;
  virtual void DeliverRtcp(const std::shared_ptr<const ReceivedRtcp>& rtcp) = 0;
};

class TrackRemoteImpl;

class RtpPipe : public std::enable_shared_from_this<RtpPipe> {
 public:
  using Filter = std::function<bool(std::span<const uint8_t>)>;
  // Finds (making it if need be) the remote track of a packet with an SSRC not seen yet; null
  // drops the packet. Runs on the ICE thread.
  using Resolver =
      std::function<std::shared_ptr<TrackRemoteImpl>(uint32_t ssrc, std::span<const uint8_t>)>;

  static std::shared_ptr<RtpPipe> Create(std::shared_ptr<interceptor::Chain> chain,
                                         Filter send_filter, Filter receive_filter);

  const std::shared_ptr<interceptor::Chain>& chain() const { return chain_; }
  void SetResolver(Resolver resolver);
  // Starts sending and receiving over `srtp` (it is keyed later, when DTLS connects).
  void Attach(std::shared_ptr<SrtpTransport> srtp);

  Result<size_t> SendRtp(const rtp::Header& header, std::span<const uint8_t> payload);
  // The end of the chain's RTCP writer: marshal, protect, send.
  Result<size_t> SendRtcp(std::span<const rtcp::Packet> packets);
  // Writes one compound packet from the application through the chain's RTCP writer, so the
  // stages see it as they see their own. Fails with ErrClosed() once closed and for an empty
  // or unencodable packet list; before SRTP is keyed the packet is dropped and the write
  // succeeds. Any thread; no lock is held while the chain and SRTP run.
  Result<size_t> WriteRtcp(std::span<const rtcp::Packet> packets);
  static const Error& ErrClosed();  // "the RTP pipe is closed"

  void AddRtcpSink(uint32_t ssrc, std::weak_ptr<RtcpSink> sink);
  void RemoveRtcpSink(uint32_t ssrc);
  void AddRemoteStream(uint32_t ssrc, std::shared_ptr<TrackRemoteImpl> track);
  void RemoveRemoteStream(uint32_t ssrc);

  // Stops both directions and drops every route; idempotent.
  void Close();

 private:
  RtpPipe(std::shared_ptr<interceptor::Chain> chain, Filter send_filter, Filter receive_filter)
      : chain_(std::move(chain)),
        send_filter_(std::move(send_filter)),
        receive_filter_(std::move(receive_filter)) {}
  void OnRtp(std::span<uint8_t> packet);
  void OnRtcp(std::span<uint8_t> packet);

  const std::shared_ptr<interceptor::Chain> chain_;
  const Filter send_filter_;
  const Filter receive_filter_;
  interceptor::RTCPWriterPtr rtcp_writer_;  // set in Create, read-only afterwards
  interceptor::RTCPReaderPtr rtcp_reader_;  // set in Create, read-only afterwards
  std::span<const uint8_t> current_rtcp_;   // the packet OnRtcp is reading (ICE thread only)

  mutable Mutex mu_;
  std::shared_ptr<SrtpTransport> srtp_ GUARDED_BY(mu_);
  Resolver resolver_ GUARDED_BY(mu_);
  std::map<uint32_t, std::weak_ptr<RtcpSink>> rtcp_sinks_ GUARDED_BY(mu_);
  std::map<uint32_t, std::shared_ptr<TrackRemoteImpl>> remote_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// One incoming stream.
class TrackRemoteImpl final : public TrackRemote {
 public:
  struct Params {
    std::string id, stream_id, rid;
    MediaKind kind = MediaKind::kAudio;
    uint32_t ssrc = 0;
    RtpCodecParameters codec;
    std::vector<RtpHeaderExtensionParameter> header_extensions;
  };
  // Binds the stream on `chain`; the reader at the end of the chain returns the packet being
  // received.
  static std::shared_ptr<TrackRemoteImpl> Create(Params params,
                                                 const std::shared_ptr<interceptor::Chain>& chain);

  std::string ID() const override { return p_.id; }
  std::string StreamID() const override { return p_.stream_id; }
  std::string RID() const override { return p_.rid; }
  MediaKind Kind() const override { return p_.kind; }
  uint32_t SSRC() const override { return p_.ssrc; }
  uint8_t PayloadType() const override { return p_.codec.payload_type; }
  RtpCodecParameters Codec() const override { return p_.codec; }
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<rtp::Packet> ReadRTP() override;

  // On the ICE thread: one packet through the chain into the queue.
  void Receive(std::span<const uint8_t> packet);
  // Unbinds from the chain; reads fail from now on. Idempotent.
  void Stop();

 private:
  explicit TrackRemoteImpl(Params p) : p_(std::move(p)) {}
  interceptor::StreamInfo Info() const;

  const Params p_;
  std::weak_ptr<interceptor::Chain> chain_;
  interceptor::RTPReaderPtr reader_;  // set in Create
  std::span<const uint8_t> current_;  // the packet Receive is reading (ICE thread only)
  BlockingQueue<std::vector<uint8_t>> queue_{256};
  std::once_flag stopped_;
};

class RtpReceiverImpl final : public RtpReceiver, public RtcpSink {
 public:
  explicit RtpReceiverImpl(MediaKind kind) : kind_(kind) {}
  std::shared_ptr<TrackRemote> Track() const override;
  std::vector<std::shared_ptr<TrackRemote>> Tracks() const override;
  Result<std::vector<rtcp::Packet>> ReadRTCP() override;
  Error Stop() override;
  void DeliverRtcp(const std::shared_ptr<const ReceivedRtcp>& rtcp) override;

  MediaKind kind() const { return kind_; }
  // Adds a track unless stopped; returns false when stopped.
  bool AddTrack(const std::shared_ptr<TrackRemoteImpl>& track);
  std::shared_ptr<TrackRemoteImpl> FindTrack(uint32_t ssrc, const std::string& rid) const;
  bool has_tracks() const;
  // The pipe the tracks are routed in, so that Stop removes the routes.
  void SetPipe(std::weak_ptr<RtpPipe> pipe) { pipe_ = std::move(pipe); }

 private:
  const MediaKind kind_;
  std::weak_ptr<RtpPipe> pipe_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<TrackRemoteImpl>> tracks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  BlockingQueue<std::vector<rtcp::Packet>> rtcp_{64};
};

class RtpSenderImpl final : public RtpSender,
                            public RtcpSink,
                            public std::enable_shared_from_this<RtpSenderImpl> {
 public:
  RtpSenderImpl(MediaKind kind, std::shared_ptr<TrackLocal> track, std::weak_ptr<RtpPipe> pipe);
  ~RtpSenderImpl() override;

  std::shared_ptr<TrackLocal> Track() const override;
  Error AddEncoding(std::shared_ptr<TrackLocal> track) override;
  Result<std::vector<rtcp::Packet>> ReadRTCP() override;
  Error Stop() override;
  void DeliverRtcp(const std::shared_ptr<const ReceivedRtcp>& rtcp) override;

  // What the offer or answer says of this sender.
  struct Layer {
    std::string rid;
    uint32_t ssrc = 0;
  };
  std::vector<Layer> Layers() const;
  std::string TrackId() const;
  std::string StreamId() const;
  bool stopped() const;
  bool negotiated() const;
  void MarkNegotiated();
  // Binds every encoding not bound yet with what the negotiation settled on. Call without the
  // peer connection's lock.
  void StartSending(const NegotiatedMedia& negotiated);
  // Unbinds every encoding.
  void StopSending();
  bool sending() const;

 private:
  struct Binding;
  struct Encoding {
    std::shared_ptr<TrackLocal> track;
    std::string rid;
    uint32_t ssrc = 0;
    std::shared_ptr<Binding> binding;
  };

  const MediaKind kind_;
  const std::weak_ptr<RtpPipe> pipe_;
  Mutex bind_mu_ ACQUIRED_BEFORE(mu_);  // serialises StartSending, StopSending and Stop
  mutable Mutex mu_;
  std::vector<Encoding> encodings_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool negotiated_ GUARDED_BY(mu_) = false;
  BlockingQueue<std::vector<rtcp::Packet>> rtcp_{64};
};

class RtpTransceiverImpl final : public RtpTransceiver {
 public:
  RtpTransceiverImpl(MediaKind kind, sdp::Direction direction,
                     std::shared_ptr<RtpSenderImpl> sender, std::weak_ptr<RtpPipe> pipe);

  std::string Mid() const override;
  MediaKind Kind() const override { return kind_; }
  sdp::Direction Direction() const override;
  std::shared_ptr<RtpSender> Sender() const override;
  std::shared_ptr<RtpReceiver> Receiver() const override;

  // Under the peer connection's lock.
  void SetMid(std::string mid);
  void SetDirection(sdp::Direction d);
  std::shared_ptr<RtpSenderImpl> sender_impl() const;
  void SetSender(std::shared_ptr<RtpSenderImpl> sender);
  std::shared_ptr<RtpReceiverImpl> receiver_impl() const;
  // Stops the receiver and puts a fresh one in its place; returns the old one.
  std::shared_ptr<RtpReceiverImpl> ReplaceReceiver();
  bool has_sent() const;
  void MarkSent();

 private:
  const MediaKind kind_;
  const std::weak_ptr<RtpPipe> pipe_;
  mutable Mutex mu_;
  std::string mid_ GUARDED_BY(mu_);
  sdp::Direction direction_ GUARDED_BY(mu_);
  std::shared_ptr<RtpSenderImpl> sender_ GUARDED_BY(mu_);
  std::shared_ptr<RtpReceiverImpl> receiver_ GUARDED_BY(mu_);
  bool has_sent_ GUARDED_BY(mu_) = false;
};

}  // namespace tavrin::rtc
