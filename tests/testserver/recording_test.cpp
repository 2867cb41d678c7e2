// The room server's recording is a valid Ogg Opus file: tavrin-feed runs the real program
// against the server with a 5 s tone, and libopusfile (which refuses a file whose granule
// positions contradict its pre-skip) opens the recording, finds it as long as the RTP time line
// of what the server received, and decodes it to the tone. A second run loses packets on the
// way; the recording keeps the time line and still plays as the tone.
#include <opusfile.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <numbers>
#include <thread>

#include "tests/feed/run_process.h"
#include "tests/support/room_server.h"

namespace tavrin::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr double kToneHz = 440;
constexpr int kSeconds = 5;
constexpr int kFrameSamples = 960;  // tavrin-feed's 20 ms frames at 48 kHz

// Power of `freq` in `x` (Goertzel).
double Power(const std::vector<float>& x, double freq) {
  const double k = 2 * std::cos(2 * std::numbers::pi * freq / 48000);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

struct Decoded {
  int channels = 0;
  int pre_skip = 0;
  int64_t pcm_total = 0;  // what the file says it holds, after the pre-skip
  std::vector<float> mono;
  std::string error;
};

// Opens the file with libopusfile and decodes all of it, the channels mixed down.
Decoded Decode(const std::string& path) {
  Decoded d;
  int err = 0;
  OggOpusFile* of = op_open_file(path.c_str(), &err);
  if (of == nullptr) {
    d.error = "op_open_file: " + std::to_string(err);
    return d;
  }
  const OpusHead* head = op_head(of, -1);
  d.channels = head->channel_count;
  d.pre_skip = static_cast<int>(head->pre_skip);
  d.pcm_total = op_pcm_total(of, -1);
  std::vector<float> pcm(5760 * 2);
  for (;;) {
    const int n = op_read_float(of, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    if (n < 0) {
      d.error = "op_read_float: " + std::to_string(n);
      break;
    }
    if (n == 0) break;
    const int channels = op_channel_count(of, -1);
    for (int i = 0; i < n; ++i) {
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += pcm[static_cast<size_t>(i * channels + c)];
      d.mono.push_back(sum / static_cast<float>(channels));
    }
  }
  op_free(of);
  return d;
}

struct Recording {
  std::string ogg;
  std::vector<uint32_t> timestamps;  // of the RTP packets the server received, in arrival order
};

// Runs tavrin-feed with the real program against a fresh server; with loss_percent > 0, the
// server's media path turns lossy once the first second of audio has arrived.
Recording Record(const std::string& name, int loss_percent) {
  Recording rec;
  const std::string dir = ::testing::TempDir() + "/recording_test_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto started = RoomServer::Start({"-record-dir", dir});
  EXPECT_TRUE(started.ok()) << started.error().message();
  if (!started.ok()) return rec;
  auto server = std::move(started).value();
  auto token = server->Token("recorded", "recording");
  EXPECT_TRUE(token.ok());
  if (!token.ok()) return rec;

  const auto track = [&]() -> json {
    auto r = server->Control("GET", "/records");
    if (!r.ok()) return nullptr;
    const json records = json::parse(r->body);
    for (const auto& t : records["tracks"]) {
      if (t["participant"] == "recorded") return t;
    }
    return nullptr;
  };

  auto run = std::async(std::launch::async, [&] {
    return feed::testing::RunProcess(
        {TAVRIN_FEED_BIN, "--tone-hz", std::to_string(kToneHz), "--seconds",
         std::to_string(kSeconds), "--data-interval", "0", "--", TAVRIN_PUBLISHER_BIN, "--url",
         server->signal_url()},
        {"TAVRIN_PUBLISH_TOKEN=" + *token, "TAVRIN_ICE_INTERFACES=lo"});
  });
  if (loss_percent > 0) {
    bool flowing = false;
    while (!flowing && run.wait_for(50ms) == std::future_status::timeout) {
      const json t = track();
      flowing = t.is_object() && t["packets"].size() >= 50;
    }
    EXPECT_TRUE(flowing) << "no audio reached the server";
    auto r = server->Control("POST", "/faults/udp-loss",
                             R"({"percent":)" + std::to_string(loss_percent) + "}");
    EXPECT_TRUE(r.ok() && r->status < 300);
  }
  const auto outcome = run.get();
  EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;

  // Stopping the server ends the track, which completes the file.
  const json t = track();
  server->Stop();
  EXPECT_TRUE(t.is_object()) << "no track recorded";
  if (!t.is_object()) return rec;
  rec.ogg = t.value("oggFile", "");
  for (const auto& p : t["packets"]) rec.timestamps.push_back(p["ts"].get<uint32_t>());
  return rec;
}

TEST(Recording, OpensInLibopusfileAndPlaysTheTone) {
  const struct {
    std::string name;
    int loss_percent;
  } cases[] = {{"lossless", 0}, {"lossy", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Recording rec = Record(c.name, c.loss_percent);
    ASSERT_FALSE(rec.ogg.empty());
    ASSERT_FALSE(rec.timestamps.empty());
    const Decoded d = Decode(rec.ogg);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.pre_skip, 312);

    // The file spans the RTP time line from the first packet's start to the last one's end,
    // lost packets included, and decodes to exactly what it declares.
    uint32_t last = 0;
    for (uint32_t ts : rec.timestamps) {
      last = std::max(last, ts - rec.timestamps.front());
    }
    const int64_t span = int64_t{last} + kFrameSamples;
    EXPECT_EQ(d.pcm_total, span - d.pre_skip);
    EXPECT_EQ(static_cast<int64_t>(d.mono.size()), d.pcm_total);
    if (c.loss_percent == 0) {
      EXPECT_EQ(rec.timestamps.size(), static_cast<size_t>(kSeconds * 50));
      EXPECT_EQ(span, kSeconds * 48000);
    } else {
      // The whole tone, unless the very first or last packets were lost.
      EXPECT_GT(span, (kSeconds - 0.2) * 48000);
      EXPECT_LE(span, kSeconds * 48000);
    }

    // The tone, away from the encoder's start: far stronger at 440 Hz than at its neighbours
    // and harmonics, and at its level of -12 dBFS (unity output gain).
    ASSERT_GT(d.mono.size(), 48000u);
    const std::vector<float> middle(d.mono.begin() + 4800, d.mono.end() - 960);
    const double tone = Power(middle, kToneHz);
    for (double f : {220.0, 330.0, 400.0, 480.0, 550.0, 880.0, 1320.0, 3000.0}) {
      EXPECT_GT(tone, 1000 * Power(middle, f)) << f << " Hz";
    }
    if (c.loss_percent == 0) {
      double energy = 0;
      for (float v : middle) energy += double{v} * v;
      const double rms_db = 10 * std::log10(energy / static_cast<double>(middle.size()));
      EXPECT_NEAR(rms_db, -12 - 3.01, 1.0);  // a sine's RMS is 3 dB below its peak
    }
  }
}

}  // namespace
}  // namespace tavrin::testing
