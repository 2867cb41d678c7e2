// The interceptor framework: stages that wrap the readers and writers of RTP and RTCP between
// a peer connection's tracks and its transport.
//
// An Interceptor is made per peer connection by a Factory. Each binding operation receives the
// reader or writer built so far and returns it unchanged or wrapped. A read or write carries an
// Attributes record in which a stage finds what earlier stages already parsed; the first stage
// that needs a parsed header stores it there for the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/interceptor/clock.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp_packet.h"

namespace tavrin::rtc::interceptor {

struct RTCPFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "", "pli", "fir"
  bool operator==(const RTCPFeedback&) const = default;
};

struct RTPHeaderExtension {
  std::string uri;
  uint8_t id = 0;
  bool operator==(const RTPHeaderExtension&) const = default;
};

inline constexpr const char* kTransportCCExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// What a stage knows about one RTP stream.
struct StreamInfo {
  std::string id;
  uint32_t ssrc = 0;
  uint32_t ssrc_retransmission = 0;
  uint32_t ssrc_forward_error_correction = 0;
  uint8_t payload_type = 0;
  uint8_t payload_type_retransmission = 0;
  uint8_t payload_type_forward_error_correction = 0;
  std::string mime_type;
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RTPHeaderExtension> rtp_header_extensions;
  std::vector<RTCPFeedback> rtcp_feedback;

  // The negotiated id of a header extension, or 0.
  uint8_t ExtensionId(const std::string& uri) const {
    for (const auto& e : rtp_header_extensions) {
      if (e.uri == uri) return e.id;
    }
    return 0;
  }
  bool HasFeedback(const std::string& type, const std::string& parameter) const {
    for (const auto& f : rtcp_feedback) {
      if (f.type == type && f.parameter == parameter) return true;
    }
    return false;
  }
};

// Per-read/per-write scratch shared along the chain. Empty Attributes own no heap memory.
// Each read or write starts with fresh (or Clear()ed) Attributes: what is cached here belongs
// to one packet.
class Attributes {
 public:
  // The RTP header of `buf`, parsed once and then kept.
  Result<const rtp::Header*> GetRTPHeader(std::span<const uint8_t> buf) {
    if (!rtp_header_) {
      rtp::Header h;
      auto n = h.Unmarshal(buf);
      if (!n.ok()) return n.error();
      rtp_header_ = std::move(h);
    }
    return &*rtp_header_;
  }
  // The RTCP packets of `buf`, parsed once and then kept.
  Result<const std::vector<rtcp::Packet>*> GetRTCPPackets(std::span<const uint8_t> buf) {
    if (!rtcp_packets_) {
      std::vector<rtcp::Packet> pkts;
      if (Error err = rtcp::UnmarshalInto(buf, pkts)) return err;
      rtcp_packets_ = std::move(pkts);
    }
    return &*rtcp_packets_;
  }
  void SetRTPHeader(rtp::Header h) { rtp_header_ = std::move(h); }
  void SetRTCPPackets(std::vector<rtcp::Packet> p) { rtcp_packets_ = std::move(p); }
  const rtp::Header* rtp_header() const { return rtp_header_ ? &*rtp_header_ : nullptr; }
  const std::vector<rtcp::Packet>* rtcp_packets() const {
    return rtcp_packets_ ? &*rtcp_packets_ : nullptr;
  }
  void Clear() {
    rtp_header_.reset();
    rtcp_packets_.reset();
  }

 private:
  std::optional<rtp::Header> rtp_header_;
  std::optional<std::vector<rtcp::Packet>> rtcp_packets_;
};

// Writes one outgoing RTP packet; returns the bytes written.
class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  virtual Result<size_t> Write(const rtp::Header& header, std::span<const uint8_t> payload,
                               Attributes& attributes) = 0;
};

// Reads one incoming RTP packet into `buf`; returns its size.
class RTPReader {
 public:
  virtual ~RTPReader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) = 0;
};

// Writes outgoing RTCP packets as one compound packet; returns the bytes written.
class RTCPWriter {
 public:
  virtual ~RTCPWriter() = default;
  virtual Result<size_t> Write(std::span<const rtcp::Packet> packets, Attributes& attributes) = 0;
};

// Reads one incoming compound RTCP packet into `buf`; returns its size.
class RTCPReader {
 public:
  virtual ~RTCPReader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) = 0;
};

using RTPWriterPtr = std::shared_ptr<RTPWriter>;
using RTPReaderPtr = std::shared_ptr<RTPReader>;
using RTCPWriterPtr = std::shared_ptr<RTCPWriter>;
using RTCPReaderPtr = std::shared_ptr<RTCPReader>;

// Adapters from callables, for the ends of a chain and for tests.
template <typename Fn>
class RTPWriterFunc final : public RTPWriter {
 public:
  explicit RTPWriterFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> p, Attributes& a) override {
    return fn_(h, p, a);
  }

 private:
  Fn fn_;
};
template <typename Fn>
class RTPReaderFunc final : public RTPReader {
 public:
  explicit RTPReaderFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return fn_(b, a); }

 private:
  Fn fn_;
};
template <typename Fn>
class RTCPWriterFunc final : public RTCPWriter {
 public:
  explicit RTCPWriterFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<size_t> Write(std::span<const rtcp::Packet> p, Attributes& a) override {
    return fn_(p, a);
  }

 private:
  Fn fn_;
};
template <typename Fn>
class RTCPReaderFunc final : public RTCPReader {
 public:
  explicit RTCPReaderFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return fn_(b, a); }

 private:
  Fn fn_;
};

template <typename Fn>
RTPWriterPtr MakeRTPWriter(Fn fn) {
  return std::make_shared<RTPWriterFunc<Fn>>(std::move(fn));
}
template <typename Fn>
RTPReaderPtr MakeRTPReader(Fn fn) {
  return std::make_shared<RTPReaderFunc<Fn>>(std::move(fn));
}
template <typename Fn>
RTCPWriterPtr MakeRTCPWriter(Fn fn) {
  return std::make_shared<RTCPWriterFunc<Fn>>(std::move(fn));
}
template <typename Fn>
RTCPReaderPtr MakeRTCPReader(Fn fn) {
  return std::make_shared<RTCPReaderFunc<Fn>>(std::move(fn));
}

// One stage of the chain. The defaults pass everything through unchanged.
class Interceptor {
 public:
  virtual ~Interceptor() = default;

  // Wraps the reader of incoming RTCP.
  virtual RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) { return reader; }
  // Wraps or remembers the writer of outgoing RTCP.
  virtual RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) { return writer; }
  // Wraps the writer of an outgoing RTP stream.
  virtual RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) {
    return writer;
  }
  virtual void UnbindLocalStream(const StreamInfo& info) {}
  // Wraps the reader of an incoming RTP stream.
  virtual RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) {
    return reader;
  }
  virtual void UnbindRemoteStream(const StreamInfo& info) {}
  // Stops the stage's tasks; idempotent.
  virtual Error Close() { return Error(); }
};

using InterceptorPtr = std::shared_ptr<Interceptor>;

// What a peer connection lends the stages it builds.
struct ConnectionContext {
  // Runs the stages' periodic work on the connection's event loop; empty without a connection
  // (a stage then runs its tickers on threads of their own).
  TickerFactory ticker;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // Makes the stage for one peer connection, identified by `id`.
  virtual Result<InterceptorPtr> NewInterceptor(const std::string& id) = 0;
  // The same with what the connection lends; a factory whose stages tick overrides it to use
  // the connection's tickers. By default as NewInterceptor(id).
  virtual Result<InterceptorPtr> NewInterceptorFor(const std::string& id,
                                                   const ConnectionContext& context) {
    (void)context;
    return NewInterceptor(id);
  }
};

using FactoryPtr = std::shared_ptr<Factory>;

}  // namespace tavrin::rtc::interceptor
