// The feeding schedule on a fake clock: frame n at start + n × 20 ms however the sleeps
// overshoot, late frames sent at once without moving the ones after them, data frames at their
// interval, and the first error ending the feed.
#include <gtest/gtest.h>

#include <map>

#include "feed/pacer.h"

namespace tavrin::feed {
namespace {

using namespace std::chrono_literals;
using time_point = Clock::time_point;

// Time moves only when the code under test sleeps (by the requested amount plus an overshoot
// that the test chooses) or when the sink takes time.
class FakeClock : public Clock {
 public:
  time_point Now() const override { return now_; }
  void SleepUntil(time_point t) override {
    ++sleeps;
    EXPECT_LT(now_, t) << "a sleep that has nothing to wait for";
    now_ = std::max(now_, t) + overshoot(sleeps);
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

  std::function<std::chrono::nanoseconds(int)> overshoot = [](int) { return 0ns; };
  int sleeps = 0;

 private:
  time_point now_ = time_point(1h);
};

struct Sent {
  uint8_t type;
  std::string payload;
  std::chrono::nanoseconds at;  // since the start
};

class RecordingSink : public FrameSink {
 public:
  explicit RecordingSink(FakeClock& clock) : clock_(clock), start_(clock.Now()) {}
  Error Send(uint8_t type, std::span<const uint8_t> payload) override {
    sent.push_back({type, std::string(payload.begin(), payload.end()), clock_.Now() - start_});
    if (auto it = busy.find(sent.size() - 1); it != busy.end()) clock_.Advance(it->second);
    if (fail_at && sent.size() - 1 == *fail_at) return Error("write frame: Broken pipe");
    return Error();
  }
  std::vector<Sent> audio() const {
    std::vector<Sent> out;
    for (const auto& s : sent) {
      if (s.type == kFrameAudio) out.push_back(s);
    }
    return out;
  }

  std::vector<Sent> sent;
  std::map<size_t, std::chrono::nanoseconds> busy;  // frame index → time its write takes
  std::optional<size_t> fail_at;

 private:
  FakeClock& clock_;
  const time_point start_;
};

// Packets "0", "1", ... so that the order is visible.
auto Counter() {
  return [n = 0]() mutable -> Result<std::vector<uint8_t>> {
    const std::string s = std::to_string(n++);
    return std::vector<uint8_t>(s.begin(), s.end());
  };
}

TEST(Pacing, AbsoluteScheduleDoesNotDrift) {
  FakeClock clock;
  // Every sleep wakes up to 3 ms late, in a pattern that never cancels out.
  clock.overshoot = [](int i) { return std::chrono::microseconds((i * 7919) % 3000); };
  RecordingSink sink(clock);
  FeedPlan plan;
  plan.audio_frames = 10000;  // 200 s
  const FeedResult r = Feed(plan, Counter(), sink, clock);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.audio_frames, 10000);
  EXPECT_EQ(r.data_frames, 0);
  const auto audio = sink.audio();
  ASSERT_EQ(audio.size(), 10000u);
  for (size_t n = 0; n < audio.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(audio[n].payload, std::to_string(n));
    const auto due = static_cast<int64_t>(n) * 20ms;
    EXPECT_GE(audio[n].at, due);
    EXPECT_LT(audio[n].at, due + 3ms) << "the lateness of earlier frames has accumulated";
  }
  // A relative sleep of 20 ms after each send would have drifted by about 15 s by now.
  EXPECT_LT(audio.back().at, 9999 * 20ms + 3ms);
}

TEST(Pacing, LateFrameIsSentAtOnceAndTheScheduleKept) {
  FakeClock clock;
  RecordingSink sink(clock);
  sink.busy[10] = 75ms;  // the program stops reading for a while during frame 10
  FeedPlan plan;
  plan.audio_frames = 20;
  const FeedResult r = Feed(plan, Counter(), sink, clock);
  ASSERT_FALSE(r.error);
  const auto audio = sink.audio();
  ASSERT_EQ(audio.size(), 20u);
  EXPECT_EQ(audio[10].at, 200ms);
  // Frames 11 to 13 were due before frame 10's write returned (at 275 ms): sent at once.
  for (int n : {11, 12, 13}) EXPECT_EQ(audio[n].at, 275ms) << n;
  // Frame 14 onwards keep their original times: the schedule did not move by the delay.
  for (int n = 14; n < 20; ++n) EXPECT_EQ(audio[n].at, n * 20ms) << n;
  EXPECT_EQ(clock.sleeps, 19 - 3) << "no sleep for the frames already due";
}

TEST(Pacing, DataFramesAtTheirInterval) {
  struct Case {
    std::string name;
    int64_t audio_frames;
    std::chrono::nanoseconds interval;
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> data;  // text, time
  };
  const std::vector<Case> cases = {
      {"every second over 2.5 s",
       125,
       1s,
       {{"tavrin-feed 0", 0s}, {"tavrin-feed 1", 1s}, {"tavrin-feed 2", 2s}}},
      {"every second over exactly 2 s: none at the end",
       100,
       1s,
       {{"tavrin-feed 0", 0s}, {"tavrin-feed 1", 1s}}},
      {"off", 125, 0s, {}},
      {"between audio frames: with the next one",
       5,
       30ms,
       {{"tavrin-feed 0", 0ms}, {"tavrin-feed 1", 40ms}, {"tavrin-feed 2", 60ms}}},
      {"longer than the audio: only the first", 50, 5s, {{"tavrin-feed 0", 0s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingSink sink(clock);
    const FeedResult r = Feed({c.audio_frames, c.interval}, Counter(), sink, clock);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.audio_frames, c.audio_frames);
    EXPECT_EQ(r.data_frames, static_cast<int64_t>(c.data.size()));
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> data;
    for (size_t i = 0; i < sink.sent.size(); ++i) {
      const Sent& s = sink.sent[i];
      if (s.type != kFrameData) continue;
      data.emplace_back(s.payload, s.at);
      // A data frame goes out just before the audio frame of its slot.
      ASSERT_LT(i + 1, sink.sent.size());
      EXPECT_EQ(sink.sent[i + 1].type, kFrameAudio);
      EXPECT_EQ(sink.sent[i + 1].at, s.at);
    }
    EXPECT_EQ(data, c.data);
  }
}

TEST(Pacing, FirstErrorEndsTheFeed) {
  {
    FakeClock clock;
    RecordingSink sink(clock);
    sink.fail_at = 53;  // sent: data 0, audio 0..49, data 1, audio 50, 51 (index 53)
    const FeedResult r = Feed({100, 1s}, Counter(), sink, clock);
    EXPECT_EQ(r.error.message(), "write frame: Broken pipe");
    EXPECT_EQ(r.audio_frames, 51);  // the failed frame is not counted
    EXPECT_EQ(r.data_frames, 2);
    EXPECT_EQ(sink.sent.size(), 54u);
  }
  {
    FakeClock clock;
    RecordingSink sink(clock);
    int calls = 0;
    auto source = [&]() -> Result<std::vector<uint8_t>> {
      if (++calls == 4) return Error("Opus encode: internal error");
      return std::vector<uint8_t>{1};
    };
    const FeedResult r = Feed({10, 0s}, source, sink, clock);
    EXPECT_EQ(r.error.message(), "Opus encode: internal error");
    EXPECT_EQ(r.audio_frames, 3);
  }
}

TEST(Pacing, TheEndOfTheInputEndsAnOpenPlan) {
  FakeClock clock;
  RecordingSink sink(clock);
  int calls = 0;
  auto source = [&]() -> Result<std::vector<uint8_t>> {
    if (++calls > 120) return EndOfAudio();
    return std::vector<uint8_t>{1};
  };
  const FeedResult r = Feed({std::nullopt, 1s}, source, sink, clock);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.audio_frames, 120);
  EXPECT_EQ(r.data_frames, 3);  // at 0, 1 and 2 s
  EXPECT_EQ(calls, 121) << "no packet asked for after the end";
}

TEST(Pacing, AStopEndsTheFeedWithoutAnError) {
  struct Case {
    std::string name;
    bool source_fails;  // the source's wait is ended by the stop, with an error
  };
  for (const Case& c : {Case{"between frames", false}, Case{"inside the source's wait", true}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingSink sink(clock);
    bool stop = false;
    auto source = [&]() -> Result<std::vector<uint8_t>> {
      if (sink.audio().size() == 7) {
        stop = true;
        if (c.source_fails) return Error("standard input: reading stopped by a request");
      }
      return std::vector<uint8_t>{1};
    };
    const FeedResult r = Feed({100, 0s}, source, sink, clock, [&] { return stop; });
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.audio_frames, 7);
    EXPECT_EQ(sink.sent.size(), 7u);
  }
}

TEST(Pacing, FrameEncoding) {
  const std::vector<uint8_t> payload(256, 0xAB);
  const auto frame = EncodeFrame(kFrameAudio, payload);
  ASSERT_EQ(frame.size(), 261u);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 5),
            (std::vector<uint8_t>{1, 0, 0, 1, 0}))
      << "type, then the length big-endian";
  EXPECT_EQ(EncodeFrame(kFrameData, {}), (std::vector<uint8_t>{2, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tavrin::feed
