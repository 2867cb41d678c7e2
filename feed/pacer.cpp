#include "feed/pacer.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::feed {

void SteadyClock::SleepUntil(time_point t) {
  // steady_clock is CLOCK_MONOTONIC, which is also ppoll's clock. The time left is measured
  // again after every wake-up, so the deadline stays absolute: an interrupted or overshooting
  // sleep does not move the frames after it.
  pollfd wake{wake_fd_, POLLIN, 0};
  for (;;) {
    const auto left = t - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int r = ::ppoll(&wake, wake_fd_ >= 0 ? 1 : 0, &ts, nullptr);
    if (r > 0) return;  // being stopped
    if (r < 0 && errno != EINTR) return;
  }
}

std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload) {
  const auto header = bridge::EncodeHeader({type, static_cast<uint32_t>(payload.size())});
  // Sized once and filled in place: appending to a vector that holds only the header makes
  // GCC 12 at -O3 report a false out-of-bounds copy.
  std::vector<uint8_t> frame(header.size() + payload.size());
  std::copy(header.begin(), header.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + header.size());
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
                Clock& clock, const std::function<bool()>& stop) {
  FeedResult result;
  auto stopped = [&] {
    result.stopped = result.stopped || (stop && stop());
    return result.stopped;
  };
  auto failed = [&](const Error& err) {
    if (!stopped() && !err.Is(EndOfAudio())) result.error = err;
    return result;
  };
  const Clock::time_point start = clock.Now();
  int64_t next_data = 0;
  for (int64_t n = 0; !plan.audio_frames || n < *plan.audio_frames; ++n) {
    if (stopped()) return result;
    // Encode (or read) ahead of the frame's time, then send on time.
    auto packet = next_packet();
    if (!packet.ok()) return failed(packet.error());
    const std::chrono::nanoseconds offset = n * kAudioFramePeriod;
    const Clock::time_point due = start + offset;
    while (clock.Now() < due) {
      clock.SleepUntil(due);
      if (stopped()) return result;
    }
    while (plan.data_interval.count() > 0 && next_data * plan.data_interval <= offset) {
      const std::string text = DataFrameText(next_data);
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      if (Error err = sink.Send(kFrameData, {bytes, text.size()})) return failed(err);
      ++result.data_frames;
      ++next_data;
    }
    if (Error err = sink.Send(kFrameAudio, *packet)) return failed(err);
    ++result.audio_frames;
  }
  return result;
}

}  // namespace tavrin::feed
