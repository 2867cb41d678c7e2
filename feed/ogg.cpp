/*
 * Turns Ogg bytes, handed to Write in pieces, into whole Opus packets, pulled out by Next. Next
 * first takes the packets libogg already holds; only then does NextPage cut another page from the
 * sync buffer and HandlePage route it by serial number. phase_, serial_ and in_group_ carry the
 * position from page to page, so Next can stop for lack of bytes and resume later. Finish judges
 * the state left at the end of the input.
 */
#include "feed/ogg.h"

#include <ogg/ogg.h>
#include <opus.h>

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace tavrin::feed {
namespace {

// A pending packet larger than this is refused instead of buffered: an Opus audio packet is at
// most 120 ms of 1275-byte frames (about 61 kB), and even a comment header with cover art stays
// far below it. It bounds the memory that an endless continued packet on a pipe could take.
constexpr long kMaxPendingPacket = 16 << 20;

bool StartsWith(std::span<const uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// What a logical stream holds, from its first packet (the start of its beginning page).
std::string DescribeStream(std::span<const uint8_t> first_packet) {
  struct Kind {
    std::string_view magic;
    const char* name;
  };
  // The explicit lengths keep the zero that ends "fishead\0". The FLAC literal is split because F
  // is a hex digit and would extend the \x7f escape.
  static const Kind kKinds[] = {
      {std::string_view("\x01vorbis", 7), "Vorbis"},
      {std::string_view("\x7f"
                        "FLAC",
                        5),
       "FLAC"},
      {"Speex   ", "Speex"},
      {std::string_view("\x80theora", 7), "Theora"},
      {std::string_view("fishead\0", 8), "a Skeleton index"},
  };
  for (const auto& k : kKinds) {
    if (StartsWith(first_packet, k.magic)) return k.name;
  }
  return "a stream of an unknown kind";
}

}  // namespace

std::string OpusDurationText(int samples) {
  // Opus durations are multiples of 2.5 ms (120 samples at 48 kHz).
  std::string ms = std::to_string(samples / 48);
  // Gives one decimal: 120 samples leave 2 and a remainder of 24, and 24 * 10 / 48 is 5, hence
  // "2.5".
  if (samples % 48 != 0) ms += "." + std::to_string(samples % 48 * 10 / 48);
  return ms + " ms";
}

Result<OpusHead> ParseOpusHead(std::span<const uint8_t> p) {
  if (!StartsWith(p, "OpusHead")) return Error("the Opus stream does not begin with OpusHead");
  // 19 bytes cover the fixed fields: magic 8, version 1, channels 1, pre-skip 2, rate 4, gain 2,
  // family 1.
  if (p.size() < 19) {
    return Error("the OpusHead header is too short (" + std::to_string(p.size()) + " bytes)");
  }
  OpusHead h;
  h.version = p[8];
  h.channels = p[9];
  h.pre_skip = GetLe16(&p[10]);
  h.input_rate = GetLe32(&p[12]);
  // The gain is signed: 0xFF00 must become -256, which is -1 dB in Q7.8, and not 65280.
  h.output_gain = static_cast<int16_t>(GetLe16(&p[16]));
  h.mapping_family = p[18];
  // RFC 7845, 5.1: the upper four bits are the major version; a reader of version 1 takes
  // every minor version of major version 0.
  if ((h.version >> 4) != 0) {
    return Error("the Ogg Opus stream has version " + std::to_string(h.version) +
                 "; this reader takes versions 0 to 15");
  }
  if (h.channels == 0) return Error("the OpusHead header gives 0 channels");
  const std::string channels = std::to_string(h.channels) + " channels";
  if (h.mapping_family == 0) {
    if (h.channels > 2) {
      return Error("the OpusHead header gives " + channels +
                   " for channel mapping family 0 (1 or 2)");
    }
    return h;
  }
  if (h.mapping_family != 1) {
    return Error("the Ogg Opus stream uses channel mapping family " +
                 std::to_string(h.mapping_family) +
                 "; the track takes mono or stereo (family 0 or 1)");
  }
  // The stream count and the coupled count are at 19 and 20, then one map byte per channel
  // follows: stereo needs 23 bytes.
  if (p.size() < 21u + h.channels) {
    return Error("the OpusHead header is too short for its channel mapping (" +
                 std::to_string(p.size()) + " bytes)");
  }
  const int streams = p[19];
  const int coupled = p[20];
  // A coupled stream decodes to two channels, so streams + coupled is the number of decoded
  // channels. A valid surround header (6 channels, 4 streams, 2 coupled) passes here and is
  // refused below for its channel count.
  if (streams == 0 || coupled > streams || streams + coupled > 255) {
    return Error("the OpusHead header's channel mapping is invalid (" + std::to_string(streams) +
                 " streams, " + std::to_string(coupled) + " coupled)");
  }
  if (h.channels > 2) {
    return Error("the Ogg Opus stream has " + channels + "; the track takes mono or stereo");
  }
  if (streams != 1) {
    return Error("the Ogg Opus stream packs " + std::to_string(streams) +
                 " Opus streams into each packet; the track takes one");
  }
  // One stream: the packets are plain Opus packets. They go out as they are, so the mapping
  // must be the one a decoder applies without a table: the coupled stream's left and right, or
  // the mono stream on every channel.
  const std::span<const uint8_t> map = p.subspan(21, static_cast<size_t>(h.channels));
  // With one stream, coupled is 0 or 1. A coupled stream passes only with the map {0, 1}; {1, 0}
  // would swap the sides. A mono stream needs 0 for every channel; 255 would mean silence.
  const bool plain = coupled == 1
                         ? h.channels == 2 && map[0] == 0 && map[1] == 1
                         : std::all_of(map.begin(), map.end(), [](uint8_t m) { return m == 0; });
  if (!plain) {
    return Error(
        "the Ogg Opus stream reorders or silences its channels (mapping family 1); "
        "the track takes them in the plain order");
  }
  return h;
}

struct OggOpusReader::Ogg {
  Ogg() { ogg_sync_init(&sync); }
  ~Ogg() {
    CloseStream();
    ogg_sync_clear(&sync);
  }
  void OpenStream(uint32_t serial) {
    CloseStream();
    ogg_stream_init(&stream, static_cast<int>(serial));
    stream_open = true;
  }
  // Does nothing without an open stream, so OpenStream and the destructor can call it at any time.
  void CloseStream() {
    if (stream_open) ogg_stream_clear(&stream);
    stream_open = false;
  }
  // Bytes of a packet that has begun but not ended (libogg keeps them until its last segment).
  long PendingBytes() const { return stream_open ? stream.body_fill - stream.body_returned : 0; }

  ogg_sync_state sync{};
  ogg_stream_state stream{};
  bool stream_open = false;
  // Points into the buffer of sync, so a page must be dealt with before more bytes are written.
  ogg_page page{};
};

OggOpusReader::OggOpusReader() : ogg_(std::make_unique<Ogg>()) {}
// Defined here because unique_ptr needs the complete Ogg type to delete it.
OggOpusReader::~OggOpusReader() = default;

// Makes the failure permanent: Write then ignores its input, and Next and Finish return this same
// error.
Error OggOpusReader::Fail(std::string text) {
  failed_ = Error(std::move(text));
  return failed_;
}

// Has no result of its own: running out of memory is reported by the following call of Next or
// Finish.
void OggOpusReader::Write(std::span<const uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  char* buf = ogg_sync_buffer(&ogg_->sync, static_cast<long>(bytes.size()));
  if (buf == nullptr) {
    Fail("the Ogg stream needs more memory than there is");
    return;
  }
  std::memcpy(buf, bytes.data(), bytes.size());
  ogg_sync_wrote(&ogg_->sync, static_cast<long>(bytes.size()));
}

Result<bool> OggOpusReader::NextPage() {
  // A positive result is the size of a whole page, 0 asks for more bytes, and a negative one is
  // the number of bytes skipped to reach a possible page start. A skip counts as damage; the
  // reader does not resynchronize.
  const long n = ogg_sync_pageseek(&ogg_->sync, &ogg_->page);
  if (n == 0) return false;
  if (n < 0) {
    // Bytes that are not a page (no capture pattern, or a page whose CRC does not match).
    if (offset_ == 0) {
      // libogg has already moved returned past the skipped bytes, so adding the negative n leads
      // back to where they began. If "OggS" is there, the input is Ogg but damaged, and the error
      // below says so.
      const uint8_t* start = ogg_->sync.data + ogg_->sync.returned + n;  // before the skip
      if (std::memcmp(start, "OggS", 4) != 0) return Fail("not an Ogg stream");
    }
    return Fail("the Ogg stream is damaged at byte " + std::to_string(offset_) +
                " (no valid page there)");
  }
  page_start_ = offset_;
  offset_ += static_cast<uint64_t>(n);
  return true;
}

Error OggOpusReader::HandlePage() {
  ogg_page& page = ogg_->page;
  const auto serial = static_cast<uint32_t>(ogg_page_serialno(&page));
  const std::span<const uint8_t> body(page.body, static_cast<size_t>(page.body_len));
  if (ogg_page_version(&page) != 0) {
    return Fail("the Ogg stream has a page of version " + std::to_string(ogg_page_version(&page)));
  }
  if (ogg_page_bos(&page) != 0) {
    // A beginning page opens a group only at the start or after an ended link. Further ones are
    // accepted while in_group_ holds, even once the Opus stream is chosen, since other streams may
    // follow it in the group.
    if (phase_ == Phase::kStart || phase_ == Phase::kLinkEnded) {
      phase_ = Phase::kGroup;
      in_group_ = true;
      first_other_.clear();
    } else if (!in_group_) {
      return Fail("the Ogg stream begins a new logical stream before its Opus stream has ended");
    }
    // serial_ is still empty only until the first Opus stream is found, so a second one in the
    // group is skipped like any other stream.
    if (!serial_ && StartsWith(body, "OpusHead")) {
      serial_ = serial;
      stream_ended_ = false;
      ogg_->OpenStream(serial);
      phase_ = Phase::kHead;
    } else if (!serial_ && first_other_.empty()) {
      first_other_ = DescribeStream(body);
    }
  } else {
    if (phase_ == Phase::kStart) {
      return Fail("the Ogg stream does not start at the beginning of a logical stream");
    }
    // The first ordinary page closes the group. If the phase is still kGroup, none of the
    // beginning pages held OpusHead.
    if (phase_ == Phase::kGroup) {
      return Fail("the Ogg stream holds " + first_other_ + ", not Opus");
    }
    in_group_ = false;
  }
  if (!serial_ || serial != *serial_) return Error();  // another stream of the file
  if (ogg_stream_pagein(&ogg_->stream, &page) != 0) {
    return Fail("the Ogg stream has a page that cannot be read at byte " +
                std::to_string(page_start_));
  }
  // Only noted here: this page's packets are still inside libogg, and Next must return them before
  // it closes the link.
  if (ogg_page_eos(&page) != 0) stream_ended_ = true;
  // Next has emptied the earlier packets, so beyond an unfinished packet this counts at most the
  // body of one page (65,025 bytes).
  if (ogg_->PendingBytes() > kMaxPendingPacket) {
    return Fail("the Ogg stream holds a packet of more than " +
                std::to_string(kMaxPendingPacket >> 20) + " MiB");
  }
  return Error();
}

Result<std::optional<std::vector<uint8_t>>> OggOpusReader::NextStreamPacket() {
  ogg_packet op{};
  const int r = ogg_stream_packetout(&ogg_->stream, &op);
  if (r == 0) return std::optional<std::vector<uint8_t>>();
  if (r < 0) {
    return Fail("the Ogg stream misses a page of its Opus stream (before byte " +
                std::to_string(page_start_) + ")");
  }
  // Copies the packet, because op.packet points into libogg's memory, which later pages reuse.
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(op.packet, op.packet + op.bytes));
}

Result<std::optional<OggOpusPacket>> OggOpusReader::Next() {
  if (failed_) return failed_;
  for (;;) {
    if (serial_) {
      auto packet = NextStreamPacket();
      if (!packet.ok()) return packet.error();
      if (*packet) {
        std::vector<uint8_t>& data = **packet;
        switch (phase_) {
          case Phase::kHead: {
            auto head = ParseOpusHead(data);
            if (!head.ok()) return Fail(head.error().message());
            head_ = *head;
            phase_ = Phase::kTags;
            continue;
          }
          case Phase::kTags:
            if (!StartsWith(data, "OpusTags")) {
              return Fail("the Ogg Opus stream's second packet is not an OpusTags header");
            }
            phase_ = Phase::kAudio;
            continue;
          default:
            break;
        }
        const int64_t index = packets_ + 1;
        const auto len = static_cast<opus_int32>(data.size());
        // The sample count comes from the TOC byte and the frame count alone. opus_packet_parse
        // then checks that the frame sizes fit the packet's length, and its negative result
        // replaces samples so that one test below covers both. An empty packet has no TOC byte to
        // look at.
        int samples = data.empty() ? OPUS_INVALID_PACKET
                                   : opus_packet_get_nb_samples(data.data(), len, 48000);
        if (samples > 0) {
          unsigned char toc = 0;
          // 48 entries are enough for any packet: 120 ms of 2.5 ms frames.
          const unsigned char* frames[48];
          opus_int16 sizes[48];
          int payload_offset = 0;
          const int n = opus_packet_parse(data.data(), len, &toc, frames, sizes, &payload_offset);
          if (n < 0) samples = n;
        }
        if (samples <= 0) {
          return Fail("audio packet " + std::to_string(index) +
                      " of the Ogg stream is not an Opus packet (" + opus_strerror(samples) + ")");
        }
        ++packets_;
        return std::optional<OggOpusPacket>(OggOpusPacket{std::move(data), samples});
      }
      if (stream_ended_) {
        // Every packet of the Opus stream is out: the link has ended.
        if (ogg_->PendingBytes() > 0)
          return Fail("the Ogg stream's Opus stream ends inside a packet");
        if (phase_ != Phase::kAudio)
          return Fail("the Ogg stream's Opus stream ends inside its headers");
        ogg_->CloseStream();
        // An empty serial_ lets HandlePage choose the next link's Opus stream, and makes it skip
        // pages of other streams that come before that.
        serial_.reset();
        phase_ = Phase::kLinkEnded;
      }
    }
    auto page = NextPage();
    if (!page.ok()) return page.error();
    if (!*page) return std::optional<OggOpusPacket>();
    if (Error err = HandlePage()) return err;
  }
}

Error OggOpusReader::Finish() {
  if (failed_) return failed_;
  const long left = ogg_->sync.fill - ogg_->sync.returned;
  if (phase_ == Phase::kStart) {
    if (left == 0) return Fail("the input is empty (no Ogg stream)");
    const uint8_t* start = ogg_->sync.data + ogg_->sync.returned;
    // Input that begins with "OggS" but is too short for a page goes on to the error below, which
    // says it was cut.
    if (left < 4 || std::memcmp(start, "OggS", 4) != 0) return Fail("not an Ogg stream");
  }
  if (left > 0) {
    return Fail("the Ogg stream ends inside a page (" + std::to_string(left) +
                " bytes after byte " + std::to_string(offset_) + ")");
  }
  // Relies on Next having returned std::nullopt: whole packets not yet taken would be counted here
  // as well.
  if (ogg_->PendingBytes() > 0) return Fail("the Ogg stream ends inside a packet");
  switch (phase_) {
    case Phase::kGroup:
      return Fail("the Ogg stream holds " + first_other_ + ", not Opus");
    case Phase::kHead:
    case Phase::kTags:
      return Fail("the Ogg stream ends inside its Opus headers");
    default:
      break;
  }
  // Reached with complete headers and no audio after them; packets_ runs across all links, so an
  // earlier link's audio is enough.
  if (packets_ == 0) return Fail("the Ogg stream holds no audio packets");
  return Error();
}

}  // namespace tavrin::feed
