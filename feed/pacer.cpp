#include "feed/pacer.h"

#include <time.h>

#include <cerrno>

namespace tavrin::feed {

void SteadyClock::SleepUntil(time_point t) {
  // steady_clock is CLOCK_MONOTONIC; an absolute deadline does not drift when a sleep is
  // interrupted or overshoots.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame;
  frame.reserve(5 + payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  frame.push_back(type);
  frame.push_back(static_cast<uint8_t>(n >> 24));
  frame.push_back(static_cast<uint8_t>(n >> 16));
  frame.push_back(static_cast<uint8_t>(n >> 8));
  frame.push_back(static_cast<uint8_t>(n));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

const Error& EndOfAudio() {
  static const Error kEnd = Error::Sentinel("end of the audio input");
  return kEnd;
}

std::string DataFrameText(int64_t n) {
  return "tavrin-feed " + std::to_string(n);
}

FeedResult Feed(const FeedPlan& plan,
                const std::function<Result<std::vector<uint8_t>>()>& next_packet, FrameSink& sink,
                Clock& clock) {
  FeedResult result;
  const Clock::time_point start = clock.Now();
  int64_t next_data = 0;
  for (int64_t n = 0; !plan.audio_frames || n < *plan.audio_frames; ++n) {
    // Encode (or read) ahead of the frame's time, then send on time.
    auto packet = next_packet();
    if (!packet.ok()) {
      if (!packet.error().Is(EndOfAudio())) result.error = packet.error();
      return result;
    }
    const std::chrono::nanoseconds offset = n * kAudioFramePeriod;
    const Clock::time_point due = start + offset;
    if (clock.Now() < due) clock.SleepUntil(due);
    while (plan.data_interval.count() > 0 && next_data * plan.data_interval <= offset) {
      const std::string text = DataFrameText(next_data);
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      if (Error err = sink.Send(kFrameData, {bytes, text.size()})) {
        result.error = err;
        return result;
      }
      ++result.data_frames;
      ++next_data;
    }
    if (Error err = sink.Send(kFrameAudio, *packet)) {
      result.error = err;
      return result;
    }
    ++result.audio_frames;
  }
  return result;
}

}  // namespace tavrin::feed
