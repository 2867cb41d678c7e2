// A local track for tests of the RTP path: records its bindings and writes packets through the
// latest one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/media/negotiation.h"
#include "rtc/track/track_local.h"
#include "tests/dtls/support/wait.h"

namespace tavrin::rtc::testing {

class TestTrack final : public TrackLocal {
 public:
  TestTrack(std::string id, std::string stream_id, MediaKind kind = MediaKind::kAudio,
            std::string mime = std::string(kMimeOpus), std::string rid = "")
      : id_(std::move(id)),
        stream_id_(std::move(stream_id)),
        kind_(kind),
        mime_(std::move(mime)),
        rid_(std::move(rid)) {}

  Result<RtpCodecParameters> Bind(const TrackLocalContext& context) override {
    for (const auto& c : context.codecs) {
      if (EqualsIgnoreCase(c.capability.mime_type, mime_)) {
        w_.Update([&] {
          bound_ = context;
          codec_ = c;
          ++binds_;
        });
        if (after_bind) after_bind();
        return c;
      }
    }
    return Error("no " + mime_ + " among the negotiated codecs");
  }
  Error Unbind(const TrackLocalContext& context) override {
    w_.Update([&] {
      if (bound_ && bound_->id == context.id) bound_.reset();
      ++unbinds_;
    });
    return Error();
  }
  // Runs at the end of each successful Bind, before it returns; set before the track is added.
  std::function<void()> after_bind;

  std::string ID() const override { return id_; }
  std::string StreamID() const override { return stream_id_; }
  std::string RID() const override { return rid_; }
  std::optional<MediaKind> Kind() const override { return kind_; }

  bool WaitBinds(int n) {
    return w_.WaitFor([&] { return binds_ >= n; });
  }
  bool WaitUnbinds(int n) {
    return w_.WaitFor([&] { return unbinds_ >= n; });
  }
  std::optional<TrackLocalContext> context() {
    std::lock_guard lock(w_.mutex());
    return bound_;
  }
  RtpCodecParameters codec() {
    std::lock_guard lock(w_.mutex());
    return codec_;
  }

  // One packet through the current binding; fails when unbound.
  Result<size_t> Write(uint16_t seq, uint32_t ts, std::span<const uint8_t> payload,
                       bool marker = false) {
    std::shared_ptr<TrackLocalWriter> writer;
    rtp::Header h;
    {
      std::lock_guard lock(w_.mutex());
      if (!bound_) return Error("not bound");
      writer = bound_->write_stream;
      h.ssrc = bound_->ssrc;
      h.payload_type = codec_.payload_type;
      // A simulcast layer labels its packets with its RID.
      const uint16_t rid_id = HeaderExtensionIdFor(bound_->header_extensions, kSdesRtpStreamIdUri);
      if (!rid_.empty() && rid_id != 0) {
        auto e =
            h.SetExtension(static_cast<uint8_t>(rid_id),
                           std::span(reinterpret_cast<const uint8_t*>(rid_.data()), rid_.size()));
        if (e) return e;
      }
    }
    h.sequence_number = seq;
    h.timestamp = ts;
    h.marker = marker;
    return writer->WriteRTP(h, payload);
  }

 private:
  const std::string id_, stream_id_;
  const MediaKind kind_;
  const std::string mime_, rid_;
  Waiter w_;
  std::optional<TrackLocalContext> bound_;
  RtpCodecParameters codec_;
  int binds_ = 0;
  int unbinds_ = 0;
};

// The payload of packet `i` of a test stream: its size varies, its bytes show the index.
inline std::vector<uint8_t> TestPayload(size_t i) {
  std::vector<uint8_t> p(60 + i % 80);
  for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i * 31 + k);
  return p;
}

}  // namespace tavrin::rtc::testing
