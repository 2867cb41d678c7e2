// The whole chain on this machine: tavrin-feed starts the real tavrin-publisher against the
// local room server and feeds it a tone (generated, from a WAV file, as raw PCM, or as an Ogg
// Opus file passed through; over TCP or a Unix-domain frame socket). The server must have
// recorded one RTP packet per frame (the very packets an encoder makes of the same audio, with
// consecutive sequence numbers), the data frames as reliable data packets, and an Ogg Opus file
// that decodes to the tone's frequency.
#include <gtest/gtest.h>
#include <opus.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include "feed/audio.h"
#include "feed/wav.h"
#include "tests/feed/ogg_writer.h"
#include "tests/feed/run_process.h"
#include "tests/support/base64.h"
#include "tests/support/room_server.h"

namespace tavrin::feed {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string Base64(const std::vector<uint8_t>& in) {
  return tavrin::testing::Base64Encode({reinterpret_cast<const char*>(in.data()), in.size()});
}

// The packets of the first logical stream of an Ogg file, reassembled from the page segments.
std::vector<std::vector<uint8_t>> OggPackets(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> partial;
  size_t pos = 0;
  while (pos + 27 <= b.size() && std::equal(b.begin() + pos, b.begin() + pos + 4, "OggS")) {
    const size_t segments = b[pos + 26];
    size_t body = pos + 27 + segments;
    if (body > b.size()) break;
    for (size_t s = 0; s < segments; ++s) {
      const size_t len = b[pos + 27 + s];
      if (body + len > b.size()) return packets;
      partial.insert(partial.end(), b.begin() + body, b.begin() + body + len);
      body += len;
      if (len < 255) packets.push_back(std::exchange(partial, {}));
    }
    pos = body;
  }
  return packets;
}

// Power of `freq` in `x` (Goertzel).
double Power(const std::vector<float>& x, double freq, double rate) {
  const double k = 2 * std::cos(2 * std::numbers::pi * freq / rate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The strongest frequency from 100 Hz to 4 kHz, in 5 Hz steps.
double DominantFrequency(const std::vector<float>& x, double rate) {
  double best = 0, best_power = -1;
  for (double f = 100; f <= 4000; f += 5) {
    const double p = Power(x, f, rate);
    if (p > best_power) best_power = p, best = f;
  }
  return best;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct FeedRun {
  std::string name;
  std::string identity;
  std::vector<std::string> flags;  // besides the program
  double tone_hz;
  std::unique_ptr<PcmSource> pcm;  // the same audio, for the expected packets
  int64_t frames;
  std::vector<std::string> data;
  std::string ogg;                           // filled in from the records
  std::vector<std::string> program_flags{};  // besides --url
  std::string parent = "127.0.0.1:";         // how the program names the connected parent
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(FeedEndToEnd, TheRecordingIsTheTone) {
  const std::string dir = ::testing::TempDir() + "/feed_e2e_records";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto started = tavrin::testing::RoomServer::Start({"-record-dir", dir});
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto server = std::move(started).value();

  // A 2 s WAV file, mono at 16 kHz: the file's rate and channels go to the encoder as they are.
  const double wav_tone = 660;
  ToneSource wav_source(wav_tone, 16000, 1);
  WavAudio wav{16000, 1, std::vector<int16_t>(32000)};
  for (size_t i = 0; i < wav.samples.size(); i += 320) {
    wav_source.Next(std::span<int16_t>(wav.samples).subspan(i, 320));
  }
  const std::string wav_path = ::testing::TempDir() + "/feed_e2e_tone.wav";
  WriteFile(wav_path, EncodeWav(wav));
  // The same samples as raw PCM.
  const std::string pcm_path = ::testing::TempDir() + "/feed_e2e_tone.pcm";
  std::vector<uint8_t> raw;
  for (const int16_t v : wav.samples) {
    raw.push_back(static_cast<uint8_t>(v));
    raw.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  WriteFile(pcm_path, raw);
  // An Ogg Opus file of a 550 Hz tone, four packets a page: 1 s.
  const double ogg_tone = 550;
  auto ogg_encoder = OpusPacketSource::New(std::make_unique<ToneSource>(ogg_tone, 48000, 2));
  ASSERT_TRUE(ogg_encoder.ok());
  std::vector<std::vector<uint8_t>> ogg_packets;
  for (int i = 0; i < 50; ++i) ogg_packets.push_back(*(*ogg_encoder)->Next());
  const std::string ogg_path = ::testing::TempDir() + "/feed_e2e_tone.opus";
  WriteFile(ogg_path, testing::OggOpusStream(ogg_packets, 0x5EED, 4));

  std::vector<FeedRun> runs;
  runs.push_back({"2 s WAV",
                  "feed-wav",
                  {"--wav", wav_path},
                  wav_tone,
                  std::make_unique<WavSource>(wav),
                  100,
                  {"tavrin-feed 0", "tavrin-feed 1"},
                  ""});
  runs.push_back({"generated tone",
                  "feed-tone",
                  {"--tone-hz", "880", "--seconds", "1", "--data-interval", "0"},
                  880,
                  std::make_unique<ToneSource>(880, 48000, 2),
                  50,
                  {},
                  ""});
  runs.push_back({"raw PCM, 16 kHz mono",
                  "feed-pcm",
                  {"--pcm", pcm_path, "--rate", "16000", "--channels", "1", "--data-interval", "0"},
                  wav_tone,
                  std::make_unique<WavSource>(wav),
                  100,
                  {},
                  ""});
  runs.push_back({"Ogg Opus passed through",
                  "feed-ogg",
                  {"--ogg", ogg_path, "--data-interval", "0"},
                  ogg_tone,
                  std::make_unique<ToneSource>(ogg_tone, 48000, 2),
                  50,
                  {},
                  ""});
  const std::string unix_socket = dir + "/frames.sock";
  runs.push_back({"a Unix-domain frame socket",
                  "feed-unix",
                  {"--tone-hz", "330", "--seconds", "0.6", "--data-interval", "0.2"},
                  330,
                  std::make_unique<ToneSource>(330, 48000, 2),
                  30,
                  {"tavrin-feed 0", "tavrin-feed 1", "tavrin-feed 2"},
                  "",
                  {"--addr", "unix:" + unix_socket},
                  "pid "});

  for (auto& run : runs) {
    SCOPED_TRACE(run.name);
    auto token = server->Token(run.identity, "feed-room");
    ASSERT_TRUE(token.ok()) << token.error().message();
    std::vector<std::string> argv = {TAVRIN_FEED_BIN};
    argv.insert(argv.end(), run.flags.begin(), run.flags.end());
    for (const std::string& a : {std::string("--"), std::string(TAVRIN_PUBLISHER_BIN),
                                 std::string("--url"), server->signal_url()}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), run.program_flags.begin(), run.program_flags.end());
    // The token reaches the program only through the environment. ICE on loopback only.
    const auto o =
        testing::RunProcess(argv, {"TAVRIN_PUBLISH_TOKEN=" + *token, "TAVRIN_ICE_INTERFACES=lo"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.out.find(*token), std::string::npos);
    EXPECT_EQ(o.err.find(*token), std::string::npos);
    EXPECT_NE(o.out.find("\nSTATE CONNECTING\nSTATE CONNECTED\nLOG publishing as '" + run.identity +
                         "' name=''\nLOG parent connected from " + run.parent),
              std::string::npos)
        << o.out;
    // The room client may still report a reconnection while it leaves; the summary comes last.
    EXPECT_NE(o.out.find("\nLOG parent socket closed; disconnecting\n"), std::string::npos)
        << o.out;
    const std::string summary = "SUMMARY audio_frames=" + std::to_string(run.frames) +
                                " data_frames=" + std::to_string(run.data.size()) +
                                " exit_code=0\n";
    ASSERT_GT(o.out.size(), summary.size());
    EXPECT_EQ(o.out.substr(o.out.size() - summary.size()), summary) << o.out;

    // What the server received: exactly the packets an encoder makes of the same audio.
    auto enc = OpusPacketSource::New(std::move(run.pcm));
    ASSERT_TRUE(enc.ok());
    std::vector<std::string> expected;
    for (int64_t i = 0; i < run.frames; ++i) expected.push_back(Base64(*(*enc)->Next()));
    Json track;
    ASSERT_TRUE(WaitFor([&] {
      auto r = server->Control("GET", "/records");
      if (!r.ok()) return false;
      const Json records = Json::parse(r->body);
      for (const auto& t : records["tracks"]) {
        if (t["participant"] == run.identity) track = t;
      }
      return track.is_object() && track["packets"].size() >= expected.size();
    })) << "recorded "
        << (track.is_object() ? track["packets"].size() : 0) << " packets, first "
        << (track.is_object() && !track["packets"].empty()
                ? std::find(expected.begin(), expected.end(), track["packets"][0]["payload"]) -
                      expected.begin()
                : -1);
    const Json& packets = track["packets"];
    ASSERT_EQ(packets.size(), expected.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(packets[i]["payload"], expected[i]);
      EXPECT_TRUE(packets[i]["marker"].get<bool>());
      if (i == 0) continue;
      EXPECT_EQ(static_cast<uint16_t>(packets[i]["seq"].get<uint32_t>() -
                                      packets[i - 1]["seq"].get<uint32_t>()),
                1);
      EXPECT_EQ(packets[i]["ts"].get<uint32_t>() - packets[i - 1]["ts"].get<uint32_t>(), 960u);
    }
    run.ogg = track.value("oggFile", "");

    std::vector<std::string> data;
    auto r = server->Control("GET", "/records");
    ASSERT_TRUE(r.ok());
    const Json records = Json::parse(r->body);
    for (const auto& d : records["data"]) {
      if (d["participant"] != run.identity) continue;
      EXPECT_EQ(d["kind"], "RELIABLE");
      data.push_back(d["payload"].get<std::string>());
    }
    std::vector<std::string> want;
    for (const auto& text : run.data) want.push_back(Base64({text.begin(), text.end()}));
    EXPECT_EQ(data, want);
  }

  // Stopping the server closes the recordings; then each plays back as its tone.
  server->Stop();
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    ASSERT_FALSE(run.ogg.empty());
    const auto packets = OggPackets(run.ogg);
    ASSERT_EQ(packets.size(), static_cast<size_t>(run.frames) + 2) << "OpusHead, OpusTags, audio";
    ASSERT_EQ(std::string(packets[0].begin(), packets[0].begin() + 8), "OpusHead");
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<float> mono;
    for (size_t i = 2; i < packets.size(); ++i) {  // after OpusHead and OpusTags
      float pcm[5760 * 2];
      const int n = opus_decode_float(dec, packets[i].data(),
                                      static_cast<opus_int32>(packets[i].size()), pcm, 5760, 0);
      ASSERT_GT(n, 0) << "packet " << i;
      for (int s = 0; s < n; ++s) mono.push_back((pcm[2 * s] + pcm[2 * s + 1]) / 2);
    }
    opus_decoder_destroy(dec);
    EXPECT_EQ(mono.size(), static_cast<size_t>(run.frames) * 960);
    // The middle of the recording, away from the encoder's start.
    const std::vector<float> middle(mono.begin() + 4800, mono.end() - 960);
    EXPECT_NEAR(DominantFrequency(middle, 48000), run.tone_hz, 5);
  }
}

}  // namespace
}  // namespace tavrin::feed
