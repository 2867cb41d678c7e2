// Where the audio comes from (a generated tone, a WAV file, raw PCM or an Ogg Opus stream) and its
// 20 ms Opus packets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "feed/input.h"
#include "feed/ogg.h"
#include "feed/wav.h"

struct OpusEncoder;

namespace tavrin::feed {

inline constexpr int kFramesPerSecond = 50;  // 20 ms frames

// 16-bit PCM in 20 ms blocks.
class PcmSource {
 public:
  virtual ~PcmSource() = default;
  virtual uint32_t sample_rate() const = 0;
  virtual uint16_t channels() const = 0;
  // Fills `block` (sample_rate/50 sample frames, interleaved) with the next 20 ms; returns
  // EndOfAudio() (pacer.h) instead when the input has ended.
  virtual Error Next(std::span<int16_t> block) = 0;
};

// A sine tone on every channel, continuing without a seam from one block to the next.
class ToneSource final : public PcmSource {
 public:
  // `amplitude` is a fraction of full scale.
  ToneSource(double frequency_hz, uint32_t sample_rate, uint16_t channels, double amplitude = 0.25);
  uint32_t sample_rate() const override { return rate_; }
  uint16_t channels() const override { return channels_; }
  Error Next(std::span<int16_t> block) override;

 private:
  const double frequency_;
  const uint32_t rate_;
  const uint16_t channels_;
  const double amplitude_;
  uint64_t position_ = 0;  // sample frames produced so far
};

// The samples of a WAV file, from the start again after the end; the last block of a pass is
// filled up with silence so that every pass starts on a block boundary.
class WavSource final : public PcmSource {
 public:
  explicit WavSource(WavAudio audio) : audio_(std::move(audio)) {}
  uint32_t sample_rate() const override { return audio_.sample_rate; }
  uint16_t channels() const override { return audio_.channels; }
  Error Next(std::span<int16_t> block) override;
  // Whole 20 ms blocks in one pass over the file (the last one padded).
  int64_t BlocksPerPass() const;

 private:
  const WavAudio audio_;
  size_t position_ = 0;  // index into the interleaved samples
};

// Raw signed 16-bit little-endian PCM, interleaved, read block by block as it arrives (never all
// at once: standard input may not end). A last partial block is filled up with silence; an input
// without a single sample is an error.
class RawPcmSource final : public PcmSource {
 public:
  RawPcmSource(std::unique_ptr<InputFile> in, uint32_t sample_rate, uint16_t channels)
      : in_(std::move(in)), rate_(sample_rate), channels_(channels) {}
  uint32_t sample_rate() const override { return rate_; }
  uint16_t channels() const override { return channels_; }
  Error Next(std::span<int16_t> block) override;

 private:
  const std::unique_ptr<InputFile> in_;
  const uint32_t rate_;
  const uint16_t channels_;
  std::vector<uint8_t> bytes_;
  bool ended_ = false;
  int64_t blocks_ = 0;
};

// Where the frames come from: the next 20 ms Opus packet, or EndOfAudio() once the input has
// ended.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual Result<std::vector<uint8_t>> Next() = 0;
};

// The Opus encoder for one source: OPUS_APPLICATION_AUDIO at the source's rate and channels,
// 64 kbit/s for stereo or 32 kbit/s for mono, constant bit rate (160 or 80 bytes a packet).
class OpusPacketEncoder {
 public:
  static Result<std::unique_ptr<OpusPacketEncoder>> New(uint32_t sample_rate, uint16_t channels);
  ~OpusPacketEncoder();
  OpusPacketEncoder(const OpusPacketEncoder&) = delete;
  OpusPacketEncoder& operator=(const OpusPacketEncoder&) = delete;

  // Sample frames per 20 ms block.
  size_t block_frames() const { return block_frames_; }
  // Encodes one 20 ms block (block_frames() × channels samples) into one Opus packet.
  Result<std::vector<uint8_t>> Encode(std::span<const int16_t> block);

 private:
  OpusPacketEncoder(OpusEncoder* enc, size_t block_frames, uint16_t channels)
      : enc_(enc), block_frames_(block_frames), channels_(channels) {}
  OpusEncoder* enc_;
  const size_t block_frames_;
  const uint16_t channels_;
};

// A PCM source and its encoder: the next 20 ms as one Opus packet.
class OpusPacketSource final : public PacketSource {
 public:
  static Result<std::unique_ptr<OpusPacketSource>> New(std::unique_ptr<PcmSource> pcm);
  Result<std::vector<uint8_t>> Next() override;

 private:
  OpusPacketSource(std::unique_ptr<PcmSource> pcm, std::unique_ptr<OpusPacketEncoder> enc);
  std::unique_ptr<PcmSource> pcm_;
  std::unique_ptr<OpusPacketEncoder> enc_;
  std::vector<int16_t> block_;
};

// The packets of an Ogg Opus stream as they are, without re-encoding (feed/ogg.h), read as they
// arrive. The track takes 20 ms packets: a packet of another duration is refused with an error
// that names the duration.
class OggPacketSource final : public PacketSource {
 public:
  explicit OggPacketSource(std::unique_ptr<InputFile> in) : in_(std::move(in)) {}
  Result<std::vector<uint8_t>> Next() override;

 private:
  const std::unique_ptr<InputFile> in_;
  OggOpusReader reader_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
  bool ended_ = false;
};

}  // namespace tavrin::feed
