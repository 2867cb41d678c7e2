// What the layers above see of a peer connection's media: remote tracks, RTP receivers and
// senders, and the transceivers that pair them.
//
// These are interfaces so that code above the stack can be tested with fakes; the peer
// connection (rtc/pc) implements them. Every blocking read returns an error once its object is
// stopped (or its connection closed), so a task that loops on a read ends by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/media/media_config.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp_packet.h"
#include "rtc/sdp/sdp.h"
#include "rtc/track/track_local.h"

namespace tavrin::rtc {

// One incoming RTP stream (W3C MediaStreamTrack of a receiver, per SSRC).
class TrackRemote {
 public:
  virtual ~TrackRemote() = default;
  virtual std::string ID() const = 0;        // msid track part (or the transceiver's mid)
  virtual std::string StreamID() const = 0;  // msid stream part
  virtual std::string RID() const = 0;       // RTP stream id of a simulcast layer, "" otherwise
  virtual MediaKind Kind() const = 0;
  virtual uint32_t SSRC() const = 0;
  virtual uint8_t PayloadType() const = 0;
  virtual RtpCodecParameters Codec() const = 0;  // the codec of the first packet's payload type
  // Blocks until one RTP packet (after the receive side of the interceptor chain) is copied
  // into `buf`; returns its size. Packets that nobody reads are dropped, oldest first, once a
  // small queue is full.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // The same, parsed.
  virtual Result<rtp::Packet> ReadRTP() = 0;
};

// The receiving half of a transceiver.
class RtpReceiver {
 public:
  virtual ~RtpReceiver() = default;
  // The first remote track (null before one arrived) and all of them (one per simulcast layer).
  virtual std::shared_ptr<TrackRemote> Track() const = 0;
  virtual std::vector<std::shared_ptr<TrackRemote>> Tracks() const = 0;
  // Blocks until one compound RTCP packet about this receiver's streams arrives; returns its
  // packets. Fails once the receiver is stopped.
  virtual Result<std::vector<rtcp::Packet>> ReadRTCP() = 0;
  // Stops receiving; idempotent. Pending and later reads fail.
  virtual Error Stop() = 0;
};

// The sending half of a transceiver.
class RtpSender {
 public:
  virtual ~RtpSender() = default;
  // The track being sent (the first encoding's), null once removed.
  virtual std::shared_ptr<TrackLocal> Track() const = 0;
  // Adds a simulcast layer: `track` must have the kind and ID of the first encoding's track and
  // a RID of its own; fails once the sender was negotiated.
  virtual Error AddEncoding(std::shared_ptr<TrackLocal> track) = 0;
  // Blocks until one compound RTCP packet about this sender's streams arrives; returns its
  // packets. Fails once the sender is stopped.
  virtual Result<std::vector<rtcp::Packet>> ReadRTCP() = 0;
  // Stops sending (unbinds every track); idempotent.
  virtual Error Stop() = 0;
};

class RtpTransceiver {
 public:
  virtual ~RtpTransceiver() = default;
  virtual std::string Mid() const = 0;  // "" until an offer or answer assigned one
  virtual MediaKind Kind() const = 0;
  virtual sdp::Direction Direction() const = 0;  // the preferred direction
  // The sender, null when the transceiver has none (a receive-only one made for a remote offer
  // that never had a track added).
  virtual std::shared_ptr<RtpSender> Sender() const = 0;
  virtual std::shared_ptr<RtpReceiver> Receiver() const = 0;
};

}  // namespace tavrin::rtc
