/*
 * Splits a media frame into RTP packets: the payloader cuts the frame, then each piece gets a
 * header with the next number from the sequencer. The sequencer locks itself, but Packetize
 * changes its buffer and timestamp without a lock, so calls on one packetizer must not overlap.
 */
#include "rtc/rtp/packetizer.h"

#include <random>

namespace tavrin::rtc::rtp {

std::shared_ptr<Sequencer> Sequencer::NewRandom() {
  std::random_device rd;
  // Starting at 32766 or below leaves at least 32769 packets before the number wraps to 0.
  std::uniform_int_distribution<int> dist(0, 32766);
  return std::make_shared<Sequencer>(static_cast<uint16_t>(dist(rd)));
}

uint16_t Sequencer::NextSequenceNumber() {
  MutexLock lock(mu_);
  // Increments first, so a start of 10 gives 11; 65535 becomes 0 and counts as a roll-over.
  ++seq_;
  if (seq_ == 0) ++roll_over_count_;
  return seq_;
}

uint16_t Sequencer::RollOverCount() const {
  MutexLock lock(mu_);
  return roll_over_count_;
}

Packetizer::Packetizer(size_t mtu, uint8_t payload_type, uint32_t ssrc,
                       std::unique_ptr<Payloader> payloader, std::shared_ptr<Sequencer> sequencer,
                       uint32_t clock_rate, uint32_t initial_timestamp)
    : mtu_(mtu),
      payload_type_(payload_type),
      ssrc_(ssrc),
      payloader_(std::move(payloader)),
      sequencer_(std::move(sequencer)),
      clock_rate_(clock_rate),
      timestamp_(initial_timestamp) {}

PacketBatch Packetizer::Packetize(std::span<const uint8_t> frame, uint32_t samples) {
  PacketBatch packets;
  if (frame.empty() || !payloader_) return packets;
  auto& payloads = payloads_;
  payloads.clear();
  payloader_->PayloadInto(PayloadRoom(), frame, payloads);
  if (payloads.empty()) return packets;
  packets.resize(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    Packet& p = packets[i];
    p.header.version = 2;
    p.header.marker = i + 1 == payloads.size();
    p.header.payload_type = payload_type_;
    p.header.sequence_number = sequencer_->NextSequenceNumber();
    p.header.timestamp = timestamp_;
    p.header.ssrc = ssrc_;
    p.payload = std::move(payloads[i]);
  }
  // Advanced after the loop, so all packets of a frame share one timestamp; the early returns
  // above leave it unchanged.
  timestamp_ += samples;
  return packets;
}

}  // namespace tavrin::rtc::rtp
