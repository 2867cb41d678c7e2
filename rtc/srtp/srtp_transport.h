// The media side of DTLS-SRTP: the demultiplexer that splits what arrives from ICE and the
// transport that protects outgoing and unprotects incoming RTP and RTCP.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "common/error.h"
#include "common/mutex.h"
#include "rtc/base/callback_slot.h"
#include "rtc/base/packet_transport.h"
#include "rtc/srtp/srtp_session.h"

namespace tavrin::rtc {

// Splits the datagrams of one ICE transport by their first byte (RFC 7983): DTLS records go to
// the dtls() port, RTP and RTCP to the media() port, anything else is dropped. Both ports send
// straight through to ICE. Receivers run on the ICE transport's thread. The dtls() port holds
// the first few records that arrive before its receiver is installed and hands them over then
// (on the installing thread).
class PacketDemuxer : public std::enable_shared_from_this<PacketDemuxer> {
 public:
  static std::shared_ptr<PacketDemuxer> Create(std::shared_ptr<PacketTransport> ice);
  ~PacketDemuxer();

  std::shared_ptr<PacketTransport> dtls() const;
  std::shared_ptr<PacketTransport> media() const;

  // Stops delivering; idempotent.
  void Close();

 private:
  class Port;
  explicit PacketDemuxer(std::shared_ptr<PacketTransport> ice);
  void OnPacket(std::span<const uint8_t> packet);

  const std::shared_ptr<PacketTransport> ice_;
  std::shared_ptr<Port> dtls_;
  std::shared_ptr<Port> media_;
  std::once_flag closed_;
};

// Protects RTP and RTCP with the session keyed from DTLS and sends them on the media port;
// unprotects what arrives there (RTCP told apart from RTP as in RFC 5761) and hands the plain
// packets to the receivers, on the lower transport's thread. Until SetKeys() nothing is sent and
// everything that arrives is dropped.
class SrtpTransport : public std::enable_shared_from_this<SrtpTransport> {
 public:
  // The plain packet; valid for the duration of the call, and writable so that the layers above
  // can parse in place.
  using PlainReceiver = std::function<void(std::span<uint8_t> packet)>;

  static std::shared_ptr<SrtpTransport> Create(std::shared_ptr<PacketTransport> media);
  ~SrtpTransport();

  Error SetKeys(const SrtpKeyingMaterial& keys);

  // `buffer` holds the packet in its first `length` bytes and SrtpSession::kMaxTrailer bytes of
  // room after it; the packet is protected in place.
  Error SendRtp(std::span<uint8_t> buffer, size_t length);
  Error SendRtcp(std::span<uint8_t> buffer, size_t length);

  void SetRtpReceiver(PlainReceiver receiver) { rtp_receiver_.Set(std::move(receiver)); }
  void SetRtcpReceiver(PlainReceiver receiver) { rtcp_receiver_.Set(std::move(receiver)); }

  // Test hook for loss: `filter` sees every arriving RTP packet before it is unprotected (the
  // header is in the clear) and drops it by returning false.
  void SetRtpReceiveFilter(std::function<bool(std::span<const uint8_t>)> filter);

  // Packets dropped because they failed authentication or were replays.
  uint64_t dropped() const;

  // Detaches from the media port; idempotent.
  void Close();

  static const Error& ErrNotKeyed();

 private:
  explicit SrtpTransport(std::shared_ptr<PacketTransport> media) : media_(std::move(media)) {}
  std::shared_ptr<SrtpSession> session() const;
  Error Send(std::span<uint8_t> buffer, size_t length, bool rtcp);
  void OnPacket(std::span<const uint8_t> packet);

  const std::shared_ptr<PacketTransport> media_;
  mutable Mutex mu_;
  std::shared_ptr<SrtpSession> session_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const std::function<bool(std::span<const uint8_t>)>> receive_filter_
      GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  CallbackSlot<std::span<uint8_t>> rtp_receiver_;
  CallbackSlot<std::span<uint8_t>> rtcp_receiver_;
};

}  // namespace tavrin::rtc
