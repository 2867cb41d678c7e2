/*
 * Takes one frame at a time through header, length check, payload and dispatch by type, so a slow
 * track or room holds back the next read. Run just returns when it must stop, silently if the
 * stream ended before or inside a header, otherwise after a LOG line; PumpFrames then closes the
 * connection for all those returns.
 */
#include "bridge/pump.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace tavrin::bridge {
namespace {

void Run(BufferedReader& reader, AudioTrack& track, Room& room, StatusLines& out,
         BridgeStats* stats) {
  std::array<uint8_t, kFrameHeaderSize> header{};
  for (;;) {
    // Usually the header is buffered already and is parsed where it lies.
    const uint8_t* h = reader.TakeBuffered(header.size());
    if (h == nullptr) {
      const ReadOutcome r = reader.ReadFull(header.data(), header.size());
      if (r.kind == ReadOutcome::Kind::kEof || r.kind == ReadOutcome::Kind::kUnexpectedEof) return;
      if (r.kind == ReadOutcome::Kind::kError) {
        out.EmitLog("read header: " + r.error.message());
        return;
      }
      h = header.data();
    }
    // Decoded before the payload is read, because that read may refill the buffer h points into.
    const FrameHeader fh = DecodeHeader(h);
    // Checked before the payload is allocated, which bounds that allocation: 1048576 passes,
    // 1048577 ends the pump.
    if (fh.length > kMaxFrameLength) {
      char text[96];
      std::snprintf(text, sizeof text, "frame length %u exceeds cap; aborting socket", fh.length);
      out.EmitLog(text);
      return;
    }
    // The one allocation per frame: the payload, handed on and never reused here.
    std::vector<uint8_t> payload;
    const ReadOutcome p = reader.ReadFull(payload, fh.length);
    switch (p.kind) {
      case ReadOutcome::Kind::kOk:
        break;
      // The header was whole but no payload byte followed; a length of 0 succeeds without touching
      // the source.
      case ReadOutcome::Kind::kEof:
        out.EmitLog("read payload: EOF");
        return;
      case ReadOutcome::Kind::kUnexpectedEof:
        out.EmitLog("read payload: unexpected EOF");
        return;
      case ReadOutcome::Kind::kError:
        out.EmitLog("read payload: " + p.error.message());
        return;
    }
    // The payload is already consumed here, so after a failed write the next read still starts at
    // a header.
    switch (fh.type) {
      case kFrameAudio:
        if (Error err = track.WriteSample(std::move(payload), kAudioFrameDuration)) {
          out.EmitLog("write sample: " + err.message());
          if (stats) stats->OnAudioFrame(false);
        } else if (stats) {
          stats->OnAudioFrame(true);
        }
        break;
      case kFrameData:
        if (Error err = room.PublishData(std::move(payload))) {
          out.EmitLog("publish data: " + err.message());
          if (stats) stats->OnDataFrame(false);
        } else if (stats) {
          stats->OnDataFrame(true);
        }
        break;
      default: {
        char text[64];
        std::snprintf(text, sizeof text, "unknown frame type 0x%02x; aborting socket", fh.type);
        out.EmitLog(text);
        return;
      }
    }
  }
}

}  // namespace

void PumpFrames(Connection& conn, AudioTrack& track, Room& room, StatusLines& out,
                BridgeStats* stats) {
  {
    // The reader refers to conn, so its scope ends before the close.
    BufferedReader reader(conn);
    Run(reader, track, room, out, stats);
  }
  conn.Close();
}

}  // namespace tavrin::bridge
