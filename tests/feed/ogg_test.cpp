// The Ogg Opus reader against streams built page by page: the packets it returns whatever the
// page layout and however the bytes arrive, and the streams it refuses, each with its reason.
#include <gtest/gtest.h>

#include "feed/ogg.h"
#include "tests/feed/ogg_writer.h"

namespace tavrin::feed {
namespace {

using testing::Bytes;
using testing::kBeginning;
using testing::kContinued;
using testing::kEnd;
using testing::OggOpusStream;
using testing::OggPage;
using testing::OpusHeadPacket;
using testing::OpusPacket20ms;
using testing::OpusTagsPacket;

// Concatenates the parts in the order given with nothing between them, so a test can list pages or
// whole streams as they would lie in a file.
Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies `n` bytes starting at `from`. Nothing checks the range, so the caller must keep `from +
// n` within `b`: Slice(big, 510, 490) ends exactly at the end of the 1000-byte packet.
Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(from),
               b.begin() + static_cast<ptrdiff_t>(from + n));
}

// The two header pages of a stream.
Bytes Headers(uint32_t serial, const Bytes& head = OpusHeadPacket()) {
  // The pages take sequence numbers 0 and 1, so the audio pages that a test adds for this serial
  // must start at 2, or the reader sees a gap. With the default head they take 47 + 56 = 103
  // bytes.
  return Join({OggPage(serial, 0, 0, kBeginning, {{head}}),
               OggPage(serial, 1, 0, 0, {{OpusTagsPacket()}})});
}

// `packets` and `samples` grow together, one entry each per packet, and keep what was returned
// before an error.
struct ReadOutcome {
  std::vector<Bytes> packets;
  std::vector<int> samples;
  std::string error;  // from Next or Finish; empty for a complete stream
};

// Writes the stream in pieces of `chunk` bytes (0: all at once), taking every packet after each.
ReadOutcome ReadAll(const Bytes& stream, size_t chunk = 0) {
  ReadOutcome out;
  OggOpusReader reader;
  // Zero becomes the full length, so the loop below runs once. An empty stream skips the loop
  // entirely, and its outcome comes from Finish alone.
  if (chunk == 0) chunk = std::max<size_t>(stream.size(), 1);
  for (size_t pos = 0; pos < stream.size(); pos += chunk) {
    // The last piece may be shorter: 321 bytes in pieces of 100 end with one of 21.
    reader.Write(Slice(stream, pos, std::min(chunk, stream.size() - pos)));
    // One write can complete several packets or none, so Next is called until it has nothing more
    // to give.
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) {
        out.error = next.error().message();
        // Asking again after a failure must give the same error, not a packet or a request for
        // more bytes.
        EXPECT_EQ(reader.Next().error().message(), out.error) << "the reader stays failed";
        // Finish is skipped here, so the error from Next is the one reported.
        return out;
      }
      // Success without a packet means that the reader needs more bytes, so the next piece is
      // written.
      if (!*next) break;
      out.packets.push_back((*next)->data);
      out.samples.push_back((*next)->samples);
    }
  }
  // Only the end of the input shows that a page or packet is cut short; until then the missing
  // bytes could still arrive.
  out.error = reader.Finish().message();
  return out;
}

// Every packet in these cases lasts 20 ms, so the loop at the end can expect 960 samples for each,
// whatever the case.
TEST(OggOpusReader, ReturnsThePacketsAsTheyAre) {
  std::vector<Bytes> p;
  for (uint8_t i = 0; i < 6; ++i) p.push_back(OpusPacket20ms(i, 30 + i));
  const Bytes big = OpusPacket20ms(9, 1000);  // 3 full segments of 255 and a fourth of 235
  // Two 10 ms CELT frames in one packet (code 1): 20 ms from its frame count, not its config.
  const Bytes two_frames = {0xF1, 1, 2, 3, 4};
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<Bytes> packets;
  };
  // A packet can go on in the next page only after full 255-byte segments, hence the cut of `big`
  // at 510 = 2 × 255, which leaves 490 = 255 + 235. In the multiplexed case serial 5 is the first
  // Opus stream to begin, so p[5] from serial 6 must not appear. The chained case works because
  // OggOpusStream marks the last page of the first link as its end.
  const std::vector<Case> cases = {
      {"three packets a page", OggOpusStream(p), p},
      {"multi-packet pages and a packet continued across pages",
       Join({Headers(5), OggPage(5, 2, 1920, 0, {{p[0]}, {p[1]}, {Slice(big, 0, 510), false}}),
             OggPage(5, 3, 3840, kContinued, {{Slice(big, 510, 490)}, {two_frames}}),
             OggPage(5, 4, 4800, kEnd, {{p[2]}})}),
       {p[0], p[1], big, two_frames, p[2]}},
      {"no end-of-stream page (a recording that was stopped)",
       Join({Headers(5), OggPage(5, 2, 960, 0, {{p[0]}})}),
       {p[0]}},
      {"multiplexed: the other streams' pages are skipped",
       Join({OggPage(8, 0, 0, kBeginning, {{Bytes{0x80, 't', 'h', 'e', 'o', 'r', 'a'}}}),
             OggPage(5, 0, 0, kBeginning, {{OpusHeadPacket()}}),
             OggPage(6, 0, 0, kBeginning, {{OpusHeadPacket(1)}}),  // a second Opus stream
             OggPage(5, 1, 0, 0, {{OpusTagsPacket()}}), OggPage(8, 1, 0, 0, {{Bytes(300, 7)}}),
             OggPage(6, 1, 0, 0, {{OpusTagsPacket()}}), OggPage(6, 2, 0, 0, {{p[5]}}),
             OggPage(5, 2, 1920, 0, {{p[0]}, {p[1]}}), OggPage(8, 2, 0, kEnd, {{Bytes(9, 7)}}),
             OggPage(5, 3, 2880, kEnd, {{p[2]}})}),
       {p[0], p[1], p[2]}},
      {"chained: a second link with headers of its own",
       Join(
           {OggOpusStream({p[0], p[1]}, 5),
            OggOpusStream({p[2], p[3]}, 6, 1, OpusHeadPacket(1, 1, {1, 0, 0}))}),  // mono, family 1
       {p[0], p[1], p[2], p[3]}},
      {"family 1, stereo in the plain order",
       OggOpusStream({p[0]}, 5, 3, OpusHeadPacket(2, 1, {1, 1, 0, 1})),
       {p[0]}},
  };
  for (const auto& c : cases) {
    // Single bytes split every page header and segment table. Pieces of 100 bytes cross page
    // borders: a page with p[0] to p[2] takes 27 + 3 + 93 = 123 bytes.
    for (const size_t chunk : {size_t{0}, size_t{1}, size_t{100}}) {
      SCOPED_TRACE(c.name + ", written in pieces of " + std::to_string(chunk));
      const ReadOutcome o = ReadAll(c.stream, chunk);
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.packets, c.packets);
      // 960 samples are 20 ms at 48 kHz. `two_frames` reaches it as 2 × 480.
      EXPECT_EQ(o.samples, std::vector<int>(c.packets.size(), 960));
    }
  }
}

TEST(OggOpusReader, DurationsComeFromThePacket) {
  struct Case {
    Bytes packet;
    int samples;
    std::string text;
  };
  // The top five bits of the first byte select mode and frame length, the low two bits how frames
  // are packed. 0xF3 is config 30 (10 ms) with code 3, so the next byte gives the count: 3 × 480 =
  // 1440 samples.
  const std::vector<Case> cases = {
      {{0xE0}, 120, "2.5 ms"},        // CELT 2.5 ms
      {{0xF0, 1}, 480, "10 ms"},      // CELT 10 ms
      {{0x10, 1, 2}, 1920, "40 ms"},  // SILK 40 ms
      {{0x18}, 2880, "60 ms"},        // SILK 60 ms
      {{0xF3, 0x03}, 1440, "30 ms"},  // code 3: three 10 ms CELT frames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // OggOpusStream advances the granule position by 960 per packet whatever its length, so a
    // reader that took durations from the pages would fail here.
    const ReadOutcome o = ReadAll(OggOpusStream({c.packet}));
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.samples, std::vector<int>{c.samples});
    EXPECT_EQ(OpusDurationText(c.samples), c.text);
  }
}

TEST(OggOpusReader, RefusesWhatItCannotSend) {
  const Bytes a = OpusPacket20ms(1);
  // Two packets a page make two audio pages of 27 + 2 + 80 = 109 bytes. With 103 bytes of headers
  // the stream has 321.
  const Bytes good = OggOpusStream({a, a, a, a}, 5, 2);
  Bytes bad_crc = good;
  // The header and segment table stay intact, so only the checksum can reveal the change.
  bad_crc[good.size() - 10] ^= 0xFF;  // in the last page's body
  // The last page is a 27-byte header, two segment sizes and two 40-byte packets, so it starts at
  // 321 - 109 = 212. The expected messages name this offset.
  const size_t last_page = good.size() - (27 + 2 + 2 * a.size());
  struct Case {
    std::string name;
    Bytes stream;
    std::string error;
    // Stays 0 for streams refused before any audio; cases that fail later set it.
    size_t packets = 0;  // returned before the error
  };
  // The first page takes 27 + 1 + 19 = 47 bytes. A cut at 60 therefore leaves 13 bytes of the
  // second page, while a cut at 47 falls on a page border, so only the missing OpusTags header can
  // be reported. The continued packet has exactly 255 bytes, so its page ends on a full segment
  // and the packet stays open.
  const std::vector<Case> cases = {
      {"empty", {}, "the input is empty (no Ogg stream)"},
      {"a WAV file",
       Bytes{'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W',  'A',  'V', 'E', 'f', 'm', 't', ' ',
             16,  0,   0,   0,   1,  0, 2, 0, 0x80, 0xBB, 0,   0,   0,   0,   0,   0},
       "not an Ogg stream"},
      {"a few bytes", Bytes{'I', 'D', '3'}, "not an Ogg stream"},
      {"Vorbis",
       Join({OggPage(3, 0, 0, kBeginning, {{Bytes{1, 'v', 'o', 'r', 'b', 'i', 's', 0}}}),
             OggPage(3, 1, 0, 0, {{Bytes(20, 3)}})}),
       "the Ogg stream holds Vorbis, not Opus"},
      {"an unknown codec alone", OggPage(3, 0, 0, kBeginning | kEnd, {{Bytes{'X', 'Y', 'Z'}}}),
       "the Ogg stream holds a stream of an unknown kind, not Opus"},
      {"not from the beginning", OggPage(5, 7, 960, 0, {{a}}),
       "the Ogg stream does not start at the beginning of a logical stream"},
      {"version 16", OggOpusStream({a}, 5, 1, OpusHeadPacket(2, 0, {}, 16)),
       "the Ogg Opus stream has version 16; this reader takes versions 0 to 15"},
      {"a short header", OggOpusStream({a}, 5, 1, Slice(OpusHeadPacket(), 0, 18)),
       "the OpusHead header is too short (18 bytes)"},
      {"no channels", OggOpusStream({a}, 5, 1, OpusHeadPacket(0)),
       "the OpusHead header gives 0 channels"},
      {"3 channels in family 0", OggOpusStream({a}, 5, 1, OpusHeadPacket(3)),
       "the OpusHead header gives 3 channels for channel mapping family 0 (1 or 2)"},
      {"family 255", OggOpusStream({a}, 5, 1, OpusHeadPacket(2, 255, {2, 0, 0, 1})),
       "the Ogg Opus stream uses channel mapping family 255; the track takes mono or stereo "
       "(family 0 or 1)"},
      {"5.1", OggOpusStream({a}, 5, 1, OpusHeadPacket(6, 1, {4, 2, 0, 4, 1, 2, 3, 5})),
       "the Ogg Opus stream has 6 channels; the track takes mono or stereo"},
      {"stereo as two streams", OggOpusStream({a}, 5, 1, OpusHeadPacket(2, 1, {2, 0, 0, 1})),
       "the Ogg Opus stream packs 2 Opus streams into each packet; the track takes one"},
      {"swapped channels", OggOpusStream({a}, 5, 1, OpusHeadPacket(2, 1, {1, 1, 1, 0})),
       "the Ogg Opus stream reorders or silences its channels (mapping family 1); the track "
       "takes them in the plain order"},
      {"family 1 without its table", OggOpusStream({a}, 5, 1, OpusHeadPacket(2, 1, {1, 1})),
       "the OpusHead header is too short for its channel mapping (21 bytes)"},
      {"no comment header",
       Join({OggPage(5, 0, 0, kBeginning, {{OpusHeadPacket()}}), OggPage(5, 1, 960, 0, {{a}})}),
       "the Ogg Opus stream's second packet is not an OpusTags header"},
      {"headers only", Headers(5), "the Ogg stream holds no audio packets"},
      {"cut inside the headers", Slice(good, 0, 60),
       "the Ogg stream ends inside a page (13 bytes after byte 47)"},
      {"cut after the identification header", Slice(good, 0, 47),
       "the Ogg stream ends inside its Opus headers"},
      {"cut inside a page", Slice(good, 0, good.size() - 5),
       "the Ogg stream ends inside a page (" + std::to_string(good.size() - 5 - last_page) +
           " bytes after byte " + std::to_string(last_page) + ")",
       2},
      {"cut inside a continued packet",
       Join({Headers(5), OggPage(5, 2, 0, 0, {{a}, {OpusPacket20ms(2, 255), false}})}),
       "the Ogg stream ends inside a packet", 1},
      {"a damaged page", bad_crc,
       "the Ogg stream is damaged at byte " + std::to_string(last_page) + " (no valid page there)",
       2},
      {"a lost page",
       Join({Headers(5), OggPage(5, 2, 960, 0, {{a}}), OggPage(5, 4, 1920, kEnd, {{a}})}),
       "the Ogg stream misses a page of its Opus stream (before byte " +
           std::to_string(Headers(5).size() + OggPage(5, 2, 960, 0, {{a}}).size()) + ")",
       1},
      {"an empty packet", OggOpusStream({a, {}}),
       "audio packet 2 of the Ogg stream is not an Opus packet (corrupted stream)", 1},
      {"a packet that is not Opus (code 3 without its frame count)", OggOpusStream({{0xFF}}),
       "audio packet 1 of the Ogg stream is not an Opus packet (corrupted stream)"},
      {"a new stream while the Opus stream runs",
       Join({Headers(5), OggPage(5, 2, 960, 0, {{a}}),
             OggPage(6, 0, 0, kBeginning, {{OpusHeadPacket()}})}),
       "the Ogg stream begins a new logical stream before its Opus stream has ended", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadOutcome o = ReadAll(c.stream);
    EXPECT_EQ(o.error, c.error);
    // Packets from before the fault must still come out: with the last page damaged, the two from
    // the page before it are returned.
    EXPECT_EQ(o.packets.size(), c.packets);
  }
}

}  // namespace
}  // namespace tavrin::feed
