// RIFF/WAVE reader for 16-bit PCM, mono or stereo, at a sample rate Opus encodes directly.
//
// The reader takes the whole file as bytes and never trusts a size field: unknown chunks are
// skipped (with the pad byte after an odd-sized chunk), and a data chunk that claims more bytes
// than the file holds is clipped to what is there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin::feed {

struct WavAudio {
  uint32_t sample_rate = 0;      // 8000, 12000, 16000, 24000 or 48000
  uint16_t channels = 0;         // 1 or 2
  std::vector<int16_t> samples;  // interleaved, channels per sample frame

  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// True for the sample rates the Opus encoder accepts.
bool IsOpusSampleRate(uint32_t rate);

// Parses a WAV file held in memory.
Result<WavAudio> ParseWav(std::span<const uint8_t> file);

// Reads and parses the WAV file at `path`; errors name the path.
Result<WavAudio> ReadWavFile(const std::string& path);

// A canonical 16-bit PCM WAV file of `audio` (for tests and tools).
std::vector<uint8_t> EncodeWav(const WavAudio& audio);

}  // namespace tavrin::feed
