// Ogg Opus reader (RFC 7845 over the Ogg framing of RFC 3533): the audio packets of an Ogg Opus
// stream, as they are, for sending without re-encoding.
//
// Pages and packets come from libogg (page sync and CRC, segment tables, packets continued
// across pages, holes in the page sequence). On top of that, this reader:
// - picks the Opus stream: the first logical stream of the first group of beginning-of-stream
//   pages whose first packet is an "OpusHead" identification header. Pages of the other
//   streams of a multiplexed file (video, another Opus stream) are skipped;
// - checks that header: magic, version (major version 0, i.e. 0 to 15), a channel count, and a
//   channel mapping that one mono or stereo Opus stream carries as it is: family 0 (1 or 2
//   channels), or family 1 with one stream, at most 2 channels and the plain channel order.
//   Pre-skip and output gain are read but not applied: a pass-through cannot apply them;
// - skips the "OpusTags" comment header;
// - returns every following packet with its duration, from the packet's TOC byte and frame
//   count. Packets that are not valid Opus packets are refused;
// - follows a chained stream: after the Opus stream's end-of-stream page, a new group of
//   beginning-of-stream pages starts the next link, with its own headers.
// Anything else is an error with a text that says what the stream holds. After an error the
// reader stays failed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin::feed {

// The fields of an "OpusHead" identification header.
struct OpusHead {
  int version = 0;
  int channels = 0;
  int pre_skip = 0;         // samples at 48 kHz
  uint32_t input_rate = 0;  // informational
  int output_gain = 0;      // Q7.8 dB
  int mapping_family = 0;
};

// Parses an identification header packet; the error names what is wrong or unsupported.
Result<OpusHead> ParseOpusHead(std::span<const uint8_t> packet);

// "20 ms", "2.5 ms": a duration of `samples` at 48 kHz.
std::string OpusDurationText(int samples);

struct OggOpusPacket {
  std::vector<uint8_t> data;
  int samples = 0;  // duration at 48 kHz: 960 for 20 ms
};

class OggOpusReader {
 public:
  OggOpusReader();
  ~OggOpusReader();
  OggOpusReader(const OggOpusReader&) = delete;
  OggOpusReader& operator=(const OggOpusReader&) = delete;

  // Hands the reader the next bytes of the stream, in any pieces.
  void Write(std::span<const uint8_t> bytes);
  // The next audio packet; std::nullopt when the bytes written so far hold no further complete
  // packet (write more, or call Finish at the end of the input).
  Result<std::optional<OggOpusPacket>> Next();
  // At the end of the input, once Next has returned std::nullopt: an error when the input is not
  // a complete stream (empty, cut inside a page, a packet or the headers). A stream may end
  // without an end-of-stream page, as a live recording that was stopped does.
  Error Finish();

  // The identification header of the current link, once read.
  const std::optional<OpusHead>& head() const { return head_; }
  // Audio packets returned so far.
  int64_t packets() const { return packets_; }

 private:
  struct Ogg;  // libogg's sync and stream states
  enum class Phase {
    kStart,      // before the first page
    kGroup,      // in a group of beginning-of-stream pages
    kHead,       // the Opus stream is chosen, its identification header not yet read
    kTags,       // the comment header comes next
    kAudio,      // audio packets
    kLinkEnded,  // after the Opus stream's end-of-stream page
  };

  Error Fail(std::string text);
  // The next page from the sync layer: true with a page, false when more bytes are needed.
  Result<bool> NextPage();
  Error HandlePage();
  // The next packet of the chosen stream, if complete.
  Result<std::optional<std::vector<uint8_t>>> NextStreamPacket();

  std::unique_ptr<Ogg> ogg_;
  Phase phase_ = Phase::kStart;
  Error failed_;
  std::optional<OpusHead> head_;
  std::optional<uint32_t> serial_;  // the chosen stream's
  bool stream_ended_ = false;       // its end-of-stream page has been paged in
  bool in_group_ = false;           // no page but beginning-of-stream pages since the group began
  std::string first_other_;         // what the first non-Opus stream of the group is
  int64_t packets_ = 0;
  uint64_t offset_ = 0;      // stream bytes consumed by the page layer
  uint64_t page_start_ = 0;  // where the last page began
};

}  // namespace tavrin::feed
