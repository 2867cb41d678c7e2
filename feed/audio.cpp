/*
 * Produces audio as 20 ms steps and hands each out as one Opus packet. PCM sources fill a block
 * the caller supplies; OpusPacketSource pulls such a block into its own reused buffer and encodes
 * it, while OggPacketSource bypasses the encoder and passes on packets already in the stream. The
 * end of the input travels as an error value along the same path as real failures, so callers have
 * to tell the two apart. Tone and WAV sources never report an end.
 */
#include "feed/audio.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/byte_order.h"
#include "feed/pacer.h"

namespace tavrin::feed {

ToneSource::ToneSource(double frequency_hz, uint32_t sample_rate, uint16_t channels,
                       double amplitude)
    : frequency_(frequency_hz), rate_(sample_rate), channels_(channels), amplitude_(amplitude) {}

Error ToneSource::Next(std::span<int16_t> block) {
  const size_t frames = block.size() / channels_;
  for (size_t i = 0; i < frames; ++i, ++position_) {
    // The phase from the whole-number position keeps the tone exact over long runs.
    const double cycles = std::fmod(static_cast<double>(position_) * frequency_ / rate_, 1.0);
    const double v = amplitude_ * std::sin(2 * std::numbers::pi * cycles);
    // An amplitude of 1.0 peaks at 32767, still within int16_t; the default 0.25 peaks at 8192.
    const auto s = static_cast<int16_t>(std::lround(v * 32767.0));
    for (size_t c = 0; c < channels_; ++c) block[i * channels_ + c] = s;
  }
  return Error();
}

Error WavSource::Next(std::span<int16_t> block) {
  // position_ is left below the sample count after every call, or at 0 for an empty file, so the
  // subtraction cannot wrap. With 2500 samples and blocks of 960, the third block gets 580 samples
  // and 380 zeros, and the fourth starts again at sample 0.
  const size_t n = std::min(block.size(), audio_.samples.size() - position_);
  std::copy_n(audio_.samples.begin() + static_cast<ptrdiff_t>(position_), n, block.begin());
  std::fill(block.begin() + static_cast<ptrdiff_t>(n), block.end(), int16_t{0});
  position_ += n;
  if (position_ >= audio_.samples.size()) position_ = 0;
  return Error();
}

Error RawPcmSource::Next(std::span<int16_t> block) {
  if (ended_) return EndOfAudio();
  bytes_.resize(block.size() * 2);
  auto got = in_->Read(bytes_);
  if (!got.ok()) return got.error();
  const size_t samples = *got / 2;  // an odd last byte is half a sample: dropped
  // A short read is taken as the end of the input. This block still goes out, padded, and the flag
  // makes the next call report the end without reading again.
  if (samples < block.size()) ended_ = true;
  if (samples == 0) {
    // An end before the first block means there was no audio at all, which is a failure rather
    // than a normal finish.
    return blocks_ == 0 ? Error(in_->name() + ": the PCM input is empty") : EndOfAudio();
  }
  for (size_t i = 0; i < samples; ++i) {
    block[i] = static_cast<int16_t>(GetLe16(&bytes_[2 * i]));
  }
  std::fill(block.begin() + static_cast<ptrdiff_t>(samples), block.end(), int16_t{0});
  ++blocks_;
  return Error();
}

int64_t WavSource::BlocksPerPass() const {
  const size_t block = audio_.sample_rate / kFramesPerSecond;
  // Rounds up to count the padded block: at 48000 Hz a block is 960 frames, so 100000 frames make
  // 105 blocks.
  return static_cast<int64_t>((audio_.frames() + block - 1) / block);
}

Result<std::unique_ptr<OpusPacketEncoder>> OpusPacketEncoder::New(uint32_t sample_rate,
                                                                  uint16_t channels) {
  if (!IsOpusSampleRate(sample_rate)) {
    return Error("Opus cannot encode at " + std::to_string(sample_rate) + " Hz");
  }
  if (channels != 1 && channels != 2) {
    return Error("Opus encodes 1 or 2 channels, not " + std::to_string(channels));
  }
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(sample_rate), channels,
                                         OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || enc == nullptr) {
    return Error(std::string("create Opus encoder: ") + opus_strerror(err));
  }
  // 64 kbit/s for stereo and 32 kbit/s for mono at a constant rate: good quality for speech and
  // music, and packets of 160 or 80 bytes, below 255 bytes, the largest packet that one Ogg
  // lacing value describes and all that some recorders handle.
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(channels == 2 ? 64000 : 32000));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  return std::unique_ptr<OpusPacketEncoder>(
      new OpusPacketEncoder(enc, sample_rate / kFramesPerSecond, channels));
}

OpusPacketEncoder::~OpusPacketEncoder() {
  opus_encoder_destroy(enc_);
}

Result<std::vector<uint8_t>> OpusPacketEncoder::Encode(std::span<const int16_t> block) {
  // opus_encode takes a frame count per channel and reads that many times the channel count from
  // the pointer, so a shorter block would be read past its end. Stereo at 48000 Hz needs 960 * 2 =
  // 1920 samples.
  if (block.size() != block_frames_ * channels_) {
    return Error("an Opus block holds " + std::to_string(block_frames_ * channels_) +
                 " samples, not " + std::to_string(block.size()));
  }
  // 1275 bytes is the largest Opus frame; a 20 ms packet of one frame never needs more.
  std::vector<uint8_t> packet(1500);
  const opus_int32 n = opus_encode(enc_, block.data(), static_cast<int>(block_frames_),
                                   packet.data(), static_cast<opus_int32>(packet.size()));
  if (n < 0) return Error(std::string("Opus encode: ") + opus_strerror(n));
  packet.resize(static_cast<size_t>(n));
  return packet;
}

Result<std::unique_ptr<OpusPacketSource>> OpusPacketSource::New(std::unique_ptr<PcmSource> pcm) {
  auto enc = OpusPacketEncoder::New(pcm->sample_rate(), pcm->channels());
  if (!enc.ok()) return enc.error();
  return std::unique_ptr<OpusPacketSource>(
      new OpusPacketSource(std::move(pcm), std::move(enc).value()));
}

// block_ is sized through the members, since the parameters are already moved from; this relies on
// pcm_ and enc_ being declared before block_.
OpusPacketSource::OpusPacketSource(std::unique_ptr<PcmSource> pcm,
                                   std::unique_ptr<OpusPacketEncoder> enc)
    : pcm_(std::move(pcm)), enc_(std::move(enc)), block_(enc_->block_frames() * pcm_->channels()) {}

Result<std::vector<uint8_t>> OpusPacketSource::Next() {
  if (Error err = pcm_->Next(block_)) return err;
  return enc_->Encode(block_);
}

Result<std::vector<uint8_t>> OggPacketSource::Next() {
  for (;;) {
    // Packets the reader already holds are drained before more input is read, since one read may
    // bring in several.
    auto next = reader_.Next();
    if (!next.ok()) return Error::Wrap(in_->name() + ": ", next.error());
    if (*next) {
      const int samples = (*next)->samples;
      // Durations are counted at 48 kHz, so 20 ms is 960 samples.
      if (samples != 48000 / kFramesPerSecond) {
        const std::string duration = OpusDurationText(samples);
        return Error(in_->name() + ": the Ogg stream holds " +
                     (reader_.packets() == 1 ? duration + " Opus packets"
                                             : "a " + duration + " Opus packet (audio packet " +
                                                   std::to_string(reader_.packets()) + ")") +
                     "; the track takes 20 ms packets");
      }
      return std::move((*next)->data);
    }
    if (ended_) return EndOfAudio();
    auto got = in_->ReadSome(buf_);
    if (!got.ok()) return got.error();
    if (*got == 0) {
      // Set before Finish() so that later calls neither read the input nor finish the reader a
      // second time.
      ended_ = true;
      if (Error err = reader_.Finish()) return Error::Wrap(in_->name() + ": ", err);
      return EndOfAudio();
    }
    reader_.Write(std::span<const uint8_t>(buf_).first(*got));
  }
}

}  // namespace tavrin::feed
