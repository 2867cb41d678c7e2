// The frame pump: turns the parent's frames into samples of the Opus track and reliable data
// packets, one frame at a time and in order.
#pragma once

#include "bridge/frame_reader.h"
#include "bridge/room_seam.h"
#include "bridge/stats.h"
#include "bridge/status.h"

namespace tavrin::bridge {

// The accepted connection as the pump sees it.
class Connection : public ByteSource {
 public:
  virtual void Close() = 0;
};

inline constexpr std::chrono::nanoseconds kAudioFrameDuration = std::chrono::milliseconds(20);

// Reads frames until the stream ends, a read fails, a frame is too long or of an unknown type;
// reports what it has to say as LOG lines, and closes the connection on every way out. Errors of
// WriteSample and PublishData cost one LOG line each and do not stop the pump. Every audio and
// data frame is counted in `stats` when given.
void PumpFrames(Connection& conn, AudioTrack& track, Room& room, StatusLines& out,
                BridgeStats* stats = nullptr);

}  // namespace tavrin::bridge
