#include "feed/wav.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/byte_order.h"

namespace tavrin::feed {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The tail of the PCM sub-format GUID of WAVE_FORMAT_EXTENSIBLE (its first two bytes are the
// format tag, 1 for PCM).
constexpr uint8_t kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void PutTag(std::vector<uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

struct Format {
  uint16_t channels;
  uint32_t rate;
};

Result<Format> ParseFormat(std::span<const uint8_t> body) {
  if (body.size() < 16) return Error("WAV fmt chunk too short: " + std::to_string(body.size()));
  uint16_t tag = GetLe16(&body[0]);
  const uint16_t channels = GetLe16(&body[2]);
  const uint32_t rate = GetLe32(&body[4]);
  const uint16_t block_align = GetLe16(&body[12]);
  const uint16_t bits = GetLe16(&body[14]);
  if (tag == kFormatExtensible) {
    // cbSize(2) validBits(2) channelMask(4) subFormat(16) follow the 16 basic bytes.
    if (body.size() < 40) return Error("WAV extensible fmt chunk too short");
    if (std::memcmp(&body[26], kPcmGuidTail, sizeof kPcmGuidTail) != 0) {
      return Error("unsupported WAV encoding: extensible sub-format is not PCM");
    }
    tag = GetLe16(&body[24]);
  }
  if (tag != kFormatPcm) {
    return Error("unsupported WAV encoding: format tag " + std::to_string(tag) +
                 " (only PCM, tag 1)");
  }
  if (bits != 16) {
    return Error("unsupported WAV sample size: " + std::to_string(bits) +
                 " bits (only 16-bit PCM)");
  }
  if (channels != 1 && channels != 2) {
    return Error("unsupported WAV channel count: " + std::to_string(channels) +
                 " (only mono or stereo)");
  }
  if (!IsOpusSampleRate(rate)) {
    return Error("unsupported WAV sample rate: " + std::to_string(rate) +
                 " Hz (Opus takes 8000, 12000, 16000, 24000 or 48000)");
  }
  if (block_align != channels * 2) {
    return Error("inconsistent WAV block alignment: " + std::to_string(block_align) + " for " +
                 std::to_string(channels) + " channel(s) of 16 bits");
  }
  return Format{channels, rate};
}

}  // namespace

bool IsOpusSampleRate(uint32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

Result<WavAudio> ParseWav(std::span<const uint8_t> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return Error("not a RIFF/WAVE file");
  }
  // The RIFF size is not trusted: the chunks are read up to the end of the bytes we have.
  std::optional<Format> format;
  std::optional<std::span<const uint8_t>> data;
  size_t pos = 12;
  while (file.size() - pos >= 8) {
    const uint8_t* id = file.data() + pos;
    const uint64_t size = GetLe32(file.data() + pos + 4);
    pos += 8;
    const size_t left = file.size() - pos;
    if (std::memcmp(id, "data", 4) == 0) {
      // A data chunk that runs past the end (a cut file, or a size left open by a writer that
      // streamed) is clipped to the bytes present.
      data = file.subspan(pos, static_cast<size_t>(std::min<uint64_t>(size, left)));
      if (size >= left) break;
    } else if (std::memcmp(id, "fmt ", 4) == 0) {
      if (format) return Error("WAV file has more than one fmt chunk");
      if (size > left) return Error("WAV fmt chunk runs past the end of the file");
      auto parsed = ParseFormat(file.subspan(pos, static_cast<size_t>(size)));
      if (!parsed.ok()) return parsed.error();
      format = *parsed;
    } else if (size > left) {
      break;  // an unknown chunk cut short by the end of the file: nothing more to find
    }
    // Chunks are padded to an even size; a missing pad byte at the very end is tolerated.
    const uint64_t skip = size + (size & 1);
    if (skip >= left) break;
    pos += static_cast<size_t>(skip);
  }
  if (!format) return Error("WAV file has no fmt chunk");
  if (!data) return Error("WAV file has no data chunk");

  WavAudio audio;
  audio.sample_rate = format->rate;
  audio.channels = format->channels;
  const size_t block = size_t{2} * format->channels;
  const size_t frames = data->size() / block;  // a partial last sample frame is dropped
  if (frames == 0) return Error("WAV file has no audio samples");
  audio.samples.resize(frames * format->channels);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    audio.samples[i] = static_cast<int16_t>(GetLe16(data->data() + 2 * i));
  }
  return audio;
}

Result<WavAudio> ReadWavFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return Error(path + ": read error");
  auto audio = ParseWav(bytes);
  if (!audio.ok()) return Error::Wrap(path + ": ", audio.error());
  return audio;
}

std::vector<uint8_t> EncodeWav(const WavAudio& audio) {
  const uint32_t data_size = static_cast<uint32_t>(audio.samples.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + data_size);
  PutTag(out, "RIFF");
  AppendLe32(out, 36 + data_size);
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  AppendLe32(out, 16);
  AppendLe16(out, kFormatPcm);
  AppendLe16(out, audio.channels);
  AppendLe32(out, audio.sample_rate);
  AppendLe32(out, audio.sample_rate * audio.channels * 2);
  AppendLe16(out, static_cast<uint16_t>(audio.channels * 2));
  AppendLe16(out, 16);
  PutTag(out, "data");
  AppendLe32(out, data_size);
  for (const int16_t s : audio.samples) AppendLe16(out, static_cast<uint16_t>(s));
  return out;
}

}  // namespace tavrin::feed
