// The WAV reader against files built chunk by chunk: each rate and channel count, extra and odd
// chunks, sizes that lie, and the formats it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "feed/wav.h"

namespace tavrin::feed {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps only the low 16 bits of `v`, so Le32 can hand over either half as it is. Bytes go out low
// first: 0x1234 becomes 34 12.
void Le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, which keeps all four bytes in little-endian order: 16000 (0x3E80) becomes 80 3E
// 00 00.
void Le32(Bytes& b, uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}

// Builds the 16-byte body of a plain fmt chunk. Without `block_align` the fields agree with one
// another: stereo, 16 bits, 48000 Hz gives an alignment of 4 and a byte rate of 192000. A given
// alignment replaces the computed one and also feeds the byte rate.
Bytes Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
          std::optional<uint16_t> block_align = std::nullopt) {
  Bytes b;
  Le16(b, tag);
  Le16(b, channels);
  Le32(b, rate);
  const uint16_t align = block_align.value_or(static_cast<uint16_t>(channels * bits / 8));
  Le32(b, rate * align);
  Le16(b, align);
  Le16(b, bits);
  return b;
}

// WAVE_FORMAT_EXTENSIBLE with the given sub-format tag.
Bytes FmtExtensible(uint16_t subformat, uint16_t channels, uint32_t rate) {
  // The plain 16-byte body comes first and 24 bytes follow, 40 in all. cbSize does not count
  // itself: 2 (valid bits) + 4 (mask) + 2 (tag) + 14 (tail) = 22.
  Bytes b = Fmt(0xFFFE, channels, rate, 16);
  Le16(b, 22);         // cbSize
  Le16(b, 16);         // valid bits
  Le32(b, 0x3);        // channel mask
  Le16(b, subformat);  // the GUID: tag, then the fixed tail
  const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  b.insert(b.end(), tail, tail + 14);
  return b;
}

// The cast keeps the two's complement bits, so -2 is stored as FE FF and -32768 as 00 80.
Bytes Samples(const std::vector<int16_t>& s) {
  Bytes b;
  for (int16_t v : s) Le16(b, static_cast<uint16_t>(v));
  return b;
}

// One chunk for File to write. `id` is copied out as it stands, so it must have exactly four
// characters, including the trailing space of "fmt ". `declared` changes only the size field,
// never the bytes of the body.
struct Chunk {
  Chunk(std::string i, Bytes b, std::optional<uint32_t> d = std::nullopt, bool p = true)
      : id(std::move(i)), body(std::move(b)), declared(d), pad(p) {}
  std::string id;
  Bytes body;
  std::optional<uint32_t> declared;  // a size field that differs from the body
  bool pad = true;                   // the pad byte after an odd body
};

// Joins the chunks behind a RIFF/WAVE header. The RIFF size is filled in last, once the length is
// known, and it is always the true one; only chunk sizes can be made to lie.
Bytes File(const std::vector<Chunk>& chunks) {
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) {
    b.insert(b.end(), c.id.begin(), c.id.end());
    Le32(b, c.declared.value_or(static_cast<uint32_t>(c.body.size())));
    b.insert(b.end(), c.body.begin(), c.body.end());
    // Padding follows the real body length, not the declared one, and the size field does not
    // count it: a 3-byte body is written as size 3, three bytes and a zero.
    if (c.pad && c.body.size() % 2 == 1) b.push_back(0);
  }
  // The RIFF size leaves out the first 8 bytes. A 16-byte fmt and 8 bytes of data make 12 + 24 +
  // 16 = 52 bytes, so the field holds 44.
  const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  std::memcpy(&b[4], &riff, 4);  // little-endian host
  return b;
}

// Four values fit both layouts: four mono frames or two stereo frames. The negative ones show a
// lost sign or swapped bytes.
const std::vector<int16_t> kFour = {1, -2, 300, -32768};

TEST(WavReader, Accepts) {
  struct Case {
    std::string name;
    Bytes file;
    uint32_t rate;
    uint16_t channels;
    std::vector<int16_t> samples;
  };
  std::vector<Case> cases;
  for (uint32_t rate : {8000u, 12000u, 16000u, 24000u, 48000u}) {
    cases.push_back({"mono " + std::to_string(rate),
                     File({{"fmt ", Fmt(1, 1, rate, 16)}, {"data", Samples(kFour)}}), rate, 1,
                     kFour});
    cases.push_back({"stereo " + std::to_string(rate),
                     File({{"fmt ", Fmt(1, 2, rate, 16)}, {"data", Samples(kFour)}}), rate, 2,
                     kFour});
  }
  // These extra bodies all have even lengths, so the case tests skipping alone; padding has its
  // own cases below.
  cases.push_back({"extra chunks before, between and after",
                   File({{"LIST", Bytes(26, 'x')},
                         {"fmt ", Fmt(1, 1, 16000, 16)},
                         {"fact", Bytes(4, 0)},
                         {"data", Samples(kFour)},
                         {"id3 ", Bytes(10, 'y')}}),
                   16000, 1, kFour});
  // The data chunk starts four bytes after the start of the junk body. A reader that skipped only
  // the declared three would take the pad byte for the start of the next id.
  cases.push_back(
      {"odd chunk with its pad byte",
       File({{"fmt ", Fmt(1, 1, 8000, 16)}, {"junk", Bytes(3, 'j')}, {"data", Samples(kFour)}}),
       8000, 1, kFour});
  // Stepping over the absent pad byte would land one past the end of the file, which must not turn
  // a complete file into an error.
  cases.push_back({"odd chunk at the end without its pad byte",
                   File({{"fmt ", Fmt(1, 1, 8000, 16)},
                         {"data", Samples(kFour)},
                         {"junk", Bytes(3, 'j'), std::nullopt, false}}),
                   8000, 1, kFour});
  cases.push_back({"fmt chunk with an 18-byte body (cbSize 0)",
                   File({{"fmt ",
                          [] {
                            Bytes f = Fmt(1, 2, 48000, 16);
                            Le16(f, 0);
                            return f;
                          }()},
                         {"data", Samples(kFour)}}),
                   48000, 2, kFour});
  // The body has 8 bytes against a declared 1000. The reader has to take what is there.
  cases.push_back({"data chunk that claims more than the file has",
                   File({{"fmt ", Fmt(1, 1, 24000, 16)}, {"data", Samples(kFour), 1000}}), 24000, 1,
                   kFour});
  // Added to an offset in 32 bits, this size would wrap around, so the bound must be checked
  // without such a sum.
  cases.push_back({"data size left open by a streaming writer",
                   File({{"fmt ", Fmt(1, 2, 48000, 16)}, {"data", Samples(kFour), 0xFFFFFFFF}}),
                   48000, 2, kFour});
  // Five samples are 10 bytes and a stereo frame takes 4, so two frames (four samples) remain and
  // the last 2 bytes go.
  cases.push_back({"a half sample frame at the end is dropped",
                   File({{"fmt ", Fmt(1, 2, 48000, 16)}, {"data", Samples({1, 2, 3, 4, 5})}}),
                   48000,
                   2,
                   {1, 2, 3, 4}});
  // The body is 5 bytes: two samples and one byte over. File adds a pad byte after it, which lies
  // outside the declared size and must not complete a third sample.
  cases.push_back({"an odd byte at the end is dropped",
                   File({{"fmt ", Fmt(1, 1, 8000, 16)},
                         {"data",
                          [] {
                            Bytes b = Samples({7, 8});
                            b.push_back(9);
                            return b;
                          }()}}),
                   8000,
                   1,
                   {7, 8}});
  cases.push_back({"extensible PCM",
                   File({{"fmt ", FmtExtensible(1, 2, 48000)}, {"data", Samples(kFour)}}), 48000, 2,
                   kFour});
  // The samples cannot be interpreted until fmt has been read, so the reader must not depend on
  // the order of the two chunks.
  cases.push_back({"data before fmt",
                   File({{"data", Samples(kFour)}, {"fmt ", Fmt(1, 1, 12000, 16)}}), 12000, 1,
                   kFour});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wav = ParseWav(c.file);
    ASSERT_TRUE(wav.ok()) << wav.error().message();
    EXPECT_EQ(wav->sample_rate, c.rate);
    EXPECT_EQ(wav->channels, c.channels);
    EXPECT_EQ(wav->samples, c.samples);
  }
}

TEST(WavReader, Refuses) {
  struct Case {
    std::string name;
    Bytes file;
    std::string error;  // the whole message
  };
  const Bytes data = Samples(kFour);
  // Eight bytes: the file stops before the form type that should follow the size.
  Bytes riff_only = {'R', 'I', 'F', 'F', 4, 0, 0, 0};
  Bytes not_wave = File({{"fmt ", Fmt(1, 1, 8000, 16)}, {"data", data}});
  // Offset 8 holds the form type. The chunks behind it stay valid, so only the form can cause the
  // refusal.
  std::memcpy(&not_wave[8], "AVI ", 4);
  // The whole file is 12 + 8 + 16 = 36 bytes. Cutting 4 leaves 12 bytes of a body declared as 16.
  // Unlike a short data chunk, a short fmt chunk is an error.
  Bytes cut_fmt = File({{"fmt ", Fmt(1, 1, 8000, 16)}});
  cut_fmt.resize(cut_fmt.size() - 4);
  // Some cases also fix the order of the checks. The float file has 32-bit samples too, yet the
  // encoding is what gets reported. The 14 zero bytes of the short fmt body must fail on length
  // before their tag of 0 is judged.
  const std::vector<Case> cases = {
      {"empty", {}, "not a RIFF/WAVE file"},
      {"too short", riff_only, "not a RIFF/WAVE file"},
      {"garbage", Bytes(64, 0x5A), "not a RIFF/WAVE file"},
      {"another RIFF form", not_wave, "not a RIFF/WAVE file"},
      {"float samples", File({{"fmt ", Fmt(3, 1, 48000, 32)}, {"data", data}}),
       "unsupported WAV encoding: format tag 3 (only PCM, tag 1)"},
      {"8-bit", File({{"fmt ", Fmt(1, 1, 8000, 8)}, {"data", data}}),
       "unsupported WAV sample size: 8 bits (only 16-bit PCM)"},
      {"24-bit", File({{"fmt ", Fmt(1, 2, 48000, 24)}, {"data", data}}),
       "unsupported WAV sample size: 24 bits (only 16-bit PCM)"},
      {"44.1 kHz", File({{"fmt ", Fmt(1, 2, 44100, 16)}, {"data", data}}),
       "unsupported WAV sample rate: 44100 Hz (Opus takes 8000, 12000, 16000, 24000 or 48000)"},
      {"six channels", File({{"fmt ", Fmt(1, 6, 48000, 16)}, {"data", data}}),
       "unsupported WAV channel count: 6 (only mono or stereo)"},
      {"no channels", File({{"fmt ", Fmt(1, 0, 48000, 16)}, {"data", data}}),
       "unsupported WAV channel count: 0 (only mono or stereo)"},
      {"block alignment that disagrees", File({{"fmt ", Fmt(1, 2, 48000, 16, 2)}, {"data", data}}),
       "inconsistent WAV block alignment: 2 for 2 channel(s) of 16 bits"},
      {"extensible float", File({{"fmt ", FmtExtensible(3, 2, 48000)}, {"data", data}}),
       "unsupported WAV encoding: format tag 3 (only PCM, tag 1)"},
      {"extensible with a foreign GUID",
       File({{"fmt ",
              [] {
                Bytes f = FmtExtensible(1, 2, 48000);
                // Flips one bit in the last byte of the GUID while the tag still says PCM, so the
                // reader has to compare the tail to its very end.
                f.back() ^= 1;
                return f;
              }()},
             {"data", data}}),
       "unsupported WAV encoding: extensible sub-format is not PCM"},
      {"fmt body too short", File({{"fmt ", Bytes(14, 0)}, {"data", data}}),
       "WAV fmt chunk too short: 14"},
      {"fmt cut by the end of the file", cut_fmt, "WAV fmt chunk runs past the end of the file"},
      {"two fmt chunks",
       File({{"fmt ", Fmt(1, 1, 8000, 16)}, {"fmt ", Fmt(1, 1, 8000, 16)}, {"data", data}}),
       "WAV file has more than one fmt chunk"},
      {"no fmt", File({{"data", data}}), "WAV file has no fmt chunk"},
      {"no data", File({{"fmt ", Fmt(1, 1, 8000, 16)}, {"LIST", Bytes(4, 0)}}),
       "WAV file has no data chunk"},
      {"data hidden behind a chunk that runs past the end",
       File({{"fmt ", Fmt(1, 1, 8000, 16)}, {"LIST", Bytes(4, 0), 4096}, {"data", data}}),
       "WAV file has no data chunk"},
      {"empty data", File({{"fmt ", Fmt(1, 1, 8000, 16)}, {"data", {}}}),
       "WAV file has no audio samples"},
      {"one byte of data", File({{"fmt ", Fmt(1, 1, 8000, 16)}, {"data", {1}}}),
       "WAV file has no audio samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wav = ParseWav(c.file);
    ASSERT_FALSE(wav.ok());
    EXPECT_EQ(wav.error().message(), c.error);
  }
}

TEST(WavReader, EncodeRoundTripAndFileErrorsNameThePath) {
  // Six interleaved values over two channels are three frames. Both ends of the 16-bit range are
  // among them.
  WavAudio audio{16000, 2, {0, 1, -1, 32767, -32768, 5}};
  auto back = ParseWav(EncodeWav(audio));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->samples, audio.samples);
  EXPECT_EQ(back->frames(), 3u);

  const std::string missing = ::testing::TempDir() + "/no-such-file.wav";
  auto r = ReadWavFile(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), missing + ": No such file or directory");

  const std::string bad = ::testing::TempDir() + "/garbage.wav";
  FILE* f = std::fopen(bad.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // These 16 bytes are longer than a 12-byte RIFF/WAVE header, so the content is refused and not
  // the length.
  std::fputs("hello, not a wav", f);
  // Closing flushes the buffered text to disk before ReadWavFile opens the same path.
  std::fclose(f);
  r = ReadWavFile(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), bad + ": not a RIFF/WAVE file");
}

}  // namespace
}  // namespace tavrin::feed
