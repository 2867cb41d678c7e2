// Sequence numbering and packetization of media frames into RTP packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>
#include "common/mutex.h"

#include "rtc/rtp/payloader.h"
#include "rtc/rtp/rtp_packet.h"

namespace tavrin::rtc::rtp {

// Hands out consecutive 16-bit sequence numbers; thread-safe.
class Sequencer {
 public:
  // The first number handed out is start + 1.
  explicit Sequencer(uint16_t start) : seq_(start) {}
  // A sequencer starting at a pseudo-random value in [0, 32766].
  static std::shared_ptr<Sequencer> NewRandom();

  uint16_t NextSequenceNumber();
  // How often the sequence number has wrapped from 65535 to 0.
  uint16_t RollOverCount() const;

 private:
  mutable Mutex mu_;
  uint16_t seq_ GUARDED_BY(mu_);
  uint16_t roll_over_count_ GUARDED_BY(mu_) = 0;
};

// The packets of one frame. Most frames (every audio frame) make one packet, which is kept
// inline so that packetizing costs no allocation beyond the payload itself.
using PacketBatch = boost::container::small_vector<Packet, 1>;

// Turns frames into RTP packets with the payloader, numbering them from the sequencer and
// stamping them with a running RTP timestamp. Not thread-safe; callers serialise.
class Packetizer {
 public:
  // mtu: largest packet including the 12-byte fixed header.
  Packetizer(size_t mtu, uint8_t payload_type, uint32_t ssrc, std::unique_ptr<Payloader> payloader,
             std::shared_ptr<Sequencer> sequencer, uint32_t clock_rate, uint32_t initial_timestamp);

  // One packet per payload; all share the current timestamp, the marker is set on the last one.
  // The running timestamp then advances by `samples`. An empty frame yields no packet and does
  // not advance the timestamp.
  PacketBatch Packetize(std::span<const uint8_t> frame, uint32_t samples);
  // Advances the running timestamp (dropped media, gaps).
  void SkipSamples(uint32_t samples) { timestamp_ += samples; }

  uint32_t Timestamp() const { return timestamp_; }
  uint32_t ClockRate() const { return clock_rate_; }
  size_t PayloadRoom() const { return mtu_ > kHeaderSize ? mtu_ - kHeaderSize : 0; }

 private:
  size_t mtu_;
  uint8_t payload_type_;
  uint32_t ssrc_;
  std::unique_ptr<Payloader> payloader_;
  std::shared_ptr<Sequencer> sequencer_;
  uint32_t clock_rate_;
  uint32_t timestamp_;
  std::vector<std::vector<uint8_t>> payloads_;  // reused between frames
};

}  // namespace tavrin::rtc::rtp
