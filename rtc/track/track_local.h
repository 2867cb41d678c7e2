// The seam between an RTP sender of the stack and a local track whose media the application
// supplies.
//
// When a sender starts sending a track, the stack calls TrackLocal::Bind with a TrackLocalContext
// describing that sender; the track answers with the codec it will send and from then on writes
// RTP through the context's write stream. When the sender stops, the stack calls Unbind with the
// same context. One track may be bound to several senders at once; each binding has its own id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/media/media_config.h"
#include "rtc/rtp/rtp_packet.h"

namespace tavrin::rtc {

// The RTCP that arrives for one sender.
class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  // Blocks until one compound RTCP packet is copied into `buf`; returns its size. Returns an
  // error once the sender is closed or the binding this reader belongs to is unbound.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// The sender's path towards the wire (interceptors, SRTP, transport).
class TrackLocalWriter {
 public:
  virtual ~TrackLocalWriter() = default;
  // Sends one RTP packet; the header already carries this binding's SSRC and payload type.
  virtual Result<size_t> WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) = 0;
};

// Everything a track learns about one sender when it is bound to it.
struct TrackLocalContext {
  std::string id;                                              // identifies this binding
  std::vector<RtpCodecParameters> codecs;                      // negotiated codecs, preferred first
  std::vector<RtpHeaderExtensionParameter> header_extensions;  // negotiated URIs with their IDs
  uint32_t ssrc = 0;                                           // SSRC of the media stream
  uint32_t ssrc_rtx = 0;                                       // retransmission SSRC, 0 = none
  uint32_t ssrc_fec = 0;                           // forward error correction SSRC, 0 = none
  std::shared_ptr<RtcpReader> rtcp_reader;         // RTCP received for this sender
  std::shared_ptr<TrackLocalWriter> write_stream;  // where the track writes its RTP
};

// What the stack needs of a local track.
class TrackLocal {
 public:
  virtual ~TrackLocal() = default;
  // Attaches the track to a sender; returns the negotiated codec the track will send.
  virtual Result<RtpCodecParameters> Bind(const TrackLocalContext& context) = 0;
  // Detaches the track from the sender that `context` (same id as at Bind) describes.
  virtual Error Unbind(const TrackLocalContext& context) = 0;
  virtual std::string ID() const = 0;        // track id (the msid's track part)
  virtual std::string StreamID() const = 0;  // stream id (the msid's stream part)
  virtual std::string RID() const = 0;       // RTP stream id of a simulcast layer, "" otherwise
  virtual std::optional<MediaKind> Kind() const = 0;  // absent when neither audio nor video
};

// What a track needs of the transceiver that carries it (simulcast layers label their packets
// with its MID).
class TrackTransceiver {
 public:
  virtual ~TrackTransceiver() = default;
  virtual std::string Mid() const = 0;  // negotiated MID, "" before negotiation
};

}  // namespace tavrin::rtc
