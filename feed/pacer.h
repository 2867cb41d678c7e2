// Real-time pacing of the frames: an absolute schedule (start + n × 20 ms) on an injectable
// clock, so that lateness never accumulates into drift.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/frame_format.h"
#include "common/error.h"
#include "common/monotonic_clock.h"

namespace tavrin::feed {

// A monotonic clock that can sleep until an absolute time.
class Clock : public MonotonicClock {
 public:
  // Returns at or after `t`, or earlier when the feed is being stopped.
  virtual void SleepUntil(time_point t) = 0;
};

// The system's monotonic clock. A sleep waits in ppoll on `wake_fd` (unless -1) and ends early
// once that is readable.
class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(int wake_fd = -1) : wake_fd_(wake_fd) {}
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void SleepUntil(time_point t) override;

 private:
  const int wake_fd_;
};

using bridge::kFrameAudio;
using bridge::kFrameData;
inline constexpr std::chrono::nanoseconds kAudioFramePeriod = std::chrono::milliseconds(20);

// Where frames go: the frame socket in the program, a recorder in tests.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Error Send(uint8_t type, std::span<const uint8_t> payload) = 0;
};

// One frame on the wire: its header (bridge/frame_format.h), then the payload.
std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload);

// What a packet source returns once its input has ended: the feed then ends as if its plan were
// done.
const Error& EndOfAudio();

struct FeedPlan {
  std::optional<int64_t> audio_frames;  // std::nullopt: until the source's EndOfAudio()
  // A data frame every interval, the first at the start; zero sends none.
  std::chrono::nanoseconds data_interval{0};
};

struct FeedResult {
  int64_t audio_frames = 0;  // sent
  int64_t data_frames = 0;   // sent
  Error error;               // why feeding stopped early, if it did
  bool stopped = false;      // ended by `stop` (then with no error)
};

// The text of the n-th data frame (from 0).
std::string DataFrameText(int64_t n);

// Sends plan.audio_frames audio frames from `next_packet` (fewer when it returns EndOfAudio()),
// frame n at start + n × 20 ms, where start is the clock's time at the call. A frame whose time has
// passed is sent at once and the ones after it keep their times. Data frame k (from 0) is due at
// start + k × interval and goes out just before the first audio frame due at or after that time;
// none is due after the last audio frame. Stops at the first error of the source or the sink,
// and as soon as `stop` (when given) returns true: it is asked before every frame, after a sleep,
// and when the source or the sink fails (that failure then is no error: a stop ends their waits).
FeedResult Feed(const FeedPlan& plan,
                const std::function<Result<std::vector<uint8_t>>()>& next_packet, FrameSink& sink,
                Clock& clock, const std::function<bool()>& stop = {});

}  // namespace tavrin::feed
