// The streamed inputs: raw PCM block by block (each rate and channel count, the partial last
// block, the end) and the Ogg Opus pass-through with its 20 ms rule, read from files.
#include <gtest/gtest.h>

#include <fstream>

#include "feed/audio.h"
#include "feed/pacer.h"
#include "tests/feed/ogg_writer.h"

namespace tavrin::feed {
namespace {

using testing::Bytes;

// Writes small inputs to temporary files and reads them back through the two streamed sources, raw
// PCM and Ogg Opus. The tables give the shape of each input and how many blocks or packets must
// come out before the end or an error. Errors are compared as whole messages that start with the
// file's path, so a change of wording in the sources shows up here.
std::string WriteTemp(const std::string& name, const Bytes& bytes) {
  const std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a caller opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::unique_ptr<InputFile> Open(const std::string& path) {
  auto in = InputFile::Open(path);
  EXPECT_TRUE(in.ok()) << in.error().message();
  return in.ok() ? std::move(in).value() : nullptr;
}

TEST(RawPcmSource, BlocksOfTheInputThenTheEnd) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    size_t samples;  // in the input, interleaved
    bool odd_byte;   // one byte more: half a sample
    size_t blocks;
  };
  // A block is 20 ms, rate / 50 * channels samples. At 8000 Hz mono that is 160, so 2 * 160 + 5 =
  // 325 samples fill two blocks and 5 samples of a third.
  const std::vector<Case> cases = {
      {48000, 2, 2 * 1920, false, 2},    // exactly two blocks
      {8000, 1, 2 * 160 + 5, false, 3},  // a partial last block
      {16000, 2, 640 + 2, true, 2},     {12000, 1, 240, false, 1},
      {24000, 2, 1, false, 1},  // one sample
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s), " +
                 std::to_string(c.samples) + " samples");
    std::vector<int16_t> samples(c.samples);
    Bytes bytes;
    for (size_t i = 0; i < c.samples; ++i) {
      samples[i] = static_cast<int16_t>(i * 977 - 30000);  // both signs, both bytes vary
      // Low byte first: the input is little-endian whatever the host's byte order.
      bytes.push_back(static_cast<uint8_t>(samples[i]));
      bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8));
    }
    // Half a sample must vanish without an error; it is not added to samples, so the expected
    // output lacks it.
    if (c.odd_byte) bytes.push_back(0x7F);
    RawPcmSource source(Open(WriteTemp("feed_input.pcm", bytes)), c.rate, c.channels);
    const size_t block_size = c.rate / 50 * c.channels;
    std::vector<int16_t> got;
    for (size_t b = 0; b < c.blocks; ++b) {
      // Filled with 1 so that the zeros after a partial block must come from Next, not from the
      // buffer's initial state.
      std::vector<int16_t> block(block_size, 1);
      ASSERT_FALSE(source.Next(block)) << "block " << b;
      got.insert(got.end(), block.begin(), block.end());
    }
    std::vector<int16_t> want = samples;
    want.resize(c.blocks * block_size, 0);  // the rest of the last block is silence
    EXPECT_EQ(got, want);
    std::vector<int16_t> block(block_size);
    // Asked twice, because the end must be reported again on later calls.
    EXPECT_TRUE(source.Next(block).Is(EndOfAudio()));
    EXPECT_TRUE(source.Next(block).Is(EndOfAudio()));
  }
}

TEST(RawPcmSource, AnEmptyInputIsAnError) {
  const std::string path = WriteTemp("feed_empty.pcm", {});
  RawPcmSource source(Open(path), 48000, 2);
  std::vector<int16_t> block(1920);
  // An empty file opens without error; the first Next reports it, and differently from the normal
  // end of audio.
  EXPECT_EQ(source.Next(block).message(), path + ": the PCM input is empty");
  EXPECT_EQ(InputFile::Open("/nonexistent/in.pcm").error().message(),
            "/nonexistent/in.pcm: No such file or directory");
}

TEST(OggPacketSource, PassesTwentyMillisecondPacketsThrough) {
  std::vector<Bytes> packets;
  for (uint8_t i = 0; i < 7; ++i) packets.push_back(testing::OpusPacket20ms(i, 10 + 30 * i));
  OggPacketSource source(Open(WriteTemp("feed_pass.opus", testing::OggOpusStream(packets))));
  for (const Bytes& p : packets) {
    auto next = source.Next();
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, p);
  }
  EXPECT_TRUE(source.Next().error().Is(EndOfAudio()));
  EXPECT_TRUE(source.Next().error().Is(EndOfAudio()));
}

TEST(OggPacketSource, RefusesOtherDurationsAndBadStreams) {
  const Bytes a = testing::OpusPacket20ms(1);
  // The top five bits of an Opus packet's first byte select mode and duration: 0x10 >> 3 = 2 is 40
  // ms, and 0xF0 >> 3 = 30 is 10 ms.
  const Bytes ms40 = {0x10, 1, 2};  // SILK 40 ms
  const Bytes ms10 = {0xF0, 1};     // CELT 10 ms
  const Bytes good = testing::OggOpusStream({a, a, a});
  struct Case {
    std::string name;
    Bytes stream;
    size_t packets;     // passed before the error
    std::string error;  // after the path and ": "
  };
  // The message counts audio packets from one, so packet 3 is refused after two have passed. The
  // cut stream loses 3 bytes of its last page, which is 27 header bytes, 3 segment lengths and
  // three packets long; none of that page's packets may come out, hence 0.
  const std::vector<Case> cases = {
      {"40 ms packets", testing::OggOpusStream({ms40, ms40}), 0,
       "the Ogg stream holds 40 ms Opus packets; the track takes 20 ms packets"},
      {"a 10 ms packet later on", testing::OggOpusStream({a, a, ms10, a}), 2,
       "the Ogg stream holds a 10 ms Opus packet (audio packet 3); the track takes 20 ms "
       "packets"},
      {"cut short", Bytes(good.begin(), good.end() - 3), 0,
       "the Ogg stream ends inside a page (" + std::to_string(27 + 3 + 3 * a.size() - 3) +
           " bytes after byte " + std::to_string(good.size() - (27 + 3 + 3 * a.size())) + ")"},
      {"not Ogg", Bytes(100, 'x'), 0, "not an Ogg stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteTemp("feed_bad.opus", c.stream);
    OggPacketSource source(Open(path));
    for (size_t i = 0; i < c.packets; ++i) ASSERT_TRUE(source.Next().ok());
    EXPECT_EQ(source.Next().error().message(), path + ": " + c.error);
  }
}

}  // namespace
}  // namespace tavrin::feed
