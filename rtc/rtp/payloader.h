// RTP payloaders: split one encoded media frame into RTP payloads of at most `mtu` bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavrin::rtc::rtp {

class Payloader {
 public:
  virtual ~Payloader() = default;
  // The payloads for one frame, in order. An empty frame or an mtu too small to carry anything
  // yields no payload.
  virtual std::vector<std::vector<uint8_t>> Payload(size_t mtu, std::span<const uint8_t> frame) = 0;
  // The same payloads, appended to `out`, whose own storage the caller reuses between frames.
  virtual void PayloadInto(size_t mtu, std::span<const uint8_t> frame,
                           std::vector<std::vector<uint8_t>>& out) {
    for (auto& payload : Payload(mtu, frame)) out.push_back(std::move(payload));
  }
};

// Opus (RFC 7587): one payload per frame, a copy of the whole frame.
class OpusPayloader final : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(size_t mtu, std::span<const uint8_t> frame) override;
  void PayloadInto(size_t mtu, std::span<const uint8_t> frame,
                   std::vector<std::vector<uint8_t>>& out) override;
};

// G.711 PCMU/PCMA and G.722 (RFC 3551): sample-oriented, so any split at byte boundaries works.
class G711Payloader final : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(size_t mtu, std::span<const uint8_t> frame) override;
};
class G722Payloader final : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(size_t mtu, std::span<const uint8_t> frame) override;
};

// H.264 (RFC 6184, packetization mode 1). Input: an Annex B byte stream (NAL units behind
// 00 00 01 or 00 00 00 01 start codes). Access unit delimiters and filler data are dropped;
// SPS and PPS are held back and sent together in one STAP-A before the next NAL unit; a NAL
// unit larger than the mtu is split into FU-A fragments.
class H264Payloader final : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(size_t mtu, std::span<const uint8_t> frame) override;

 private:
  void Emit(size_t mtu, std::span<const uint8_t> nalu, std::vector<std::vector<uint8_t>>& out);
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
};

// VP8 (RFC 7741) with a 15-bit picture ID (7 bits while it is below 128) that advances by one
// per frame.
class VP8Payloader final : public Payloader {
 public:
  explicit VP8Payloader(uint16_t initial_picture_id = 0)
      : picture_id_(initial_picture_id & 0x7FFF) {}
  std::vector<std::vector<uint8_t>> Payload(size_t mtu, std::span<const uint8_t> frame) override;

 private:
  uint16_t picture_id_;
};

// VP9 (RFC 9628) in non-flexible mode without layer indices: a 15-bit picture ID, B and E
// marking the first and last payload of the frame, P set for inter frames (read from the
// frame's uncompressed header).
class VP9Payloader final : public Payloader {
 public:
  explicit VP9Payloader(uint16_t initial_picture_id = 0)
      : picture_id_(initial_picture_id & 0x7FFF) {}
  std::vector<std::vector<uint8_t>> Payload(size_t mtu, std::span<const uint8_t> frame) override;

 private:
  uint16_t picture_id_;
};

}  // namespace tavrin::rtc::rtp
