// The program end to end: the real binary, the local room server as a process, and a test
// parent on the frame socket.
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/bridge/e2e_support.h"
#include "tests/ice/coturn_fixture.h"

namespace tavrin::bridge::e2e {
namespace {

constexpr char kRoom[] = "e2e";

class ProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::RoomServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
  }

  // On a failure: the program's status lines, then the stack's diagnostics (more of them with
  // TAVRIN_RTC_LOG set).
  void TearDown() override {
    if (!HasFailure() || !publisher_) return;
    for (const auto& line : publisher_->Lines()) {
      std::fprintf(stderr, "program: %s\n", line.c_str());
    }
    for (const auto& line : publisher_->Diagnostics()) {
      std::fprintf(stderr, "program (stack): %s\n", line.c_str());
    }
  }

  std::unique_ptr<Publisher> StartPublisher(const std::string& identity = "alice",
                                            const std::vector<std::string>& more_args = {}) {
    auto token = server_->Token(identity, kRoom);
    EXPECT_TRUE(token.ok());
    std::vector<std::string> args = {
        "--url", server_->signal_url(), "--addr", "127.0.0.1:0", "--name", "mic"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    return std::make_unique<Publisher>(args, token.ok() ? *token : "");
  }

  // Starts the program, waits for it to publish and connects a parent.
  void StartAndConnect(const std::vector<std::string>& more_args = {}) {
    publisher_ = StartPublisher("alice", more_args);
    const std::string address = publisher_->ReadyAddress();
    ASSERT_FALSE(address.empty());
    ASSERT_FALSE(publisher_->WaitLine("LOG publishing as 'alice' name='mic'").empty());
    parent_ = std::make_unique<Parent>(address);
    ASSERT_TRUE(parent_->connected());
    ASSERT_FALSE(publisher_->WaitLine("LOG parent connected from 127.0.0.1:", true).empty());
  }

  void Control(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto r = server_->Control(method, path, body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_LT(r->status, 300) << path << ": " << r->body;
  }

  json Records() {
    auto r = server_->Control("GET", "/records");
    return r.ok() ? json::parse(r->body) : json::object();
  }

  std::vector<json> Tracks(const std::string& identity = "alice") {
    std::vector<json> out;
    for (const auto& t : Records().value("tracks", json::array())) {
      if (t.value("participant", "") == identity) out.push_back(t);
    }
    return out;
  }

  size_t PacketCount() {
    size_t n = 0;
    for (const auto& t : Tracks()) n += t["packets"].size();
    return n;
  }

  std::vector<json> Data(const std::string& identity = "alice") {
    std::vector<json> out;
    for (const auto& d : Records().value("data", json::array())) {
      if (d.value("participant", "") == identity) out.push_back(d);
    }
    return out;
  }

  std::vector<json> Requests(const std::string& kind, const std::string& identity = "alice") {
    std::vector<json> out;
    auto r = server_->Control("GET", "/requests");
    if (!r.ok()) return out;
    for (const auto& entry : json::parse(r->body)) {
      if (entry.value("identity", "") == identity && entry["request"].contains(kind)) {
        out.push_back(entry["request"][kind]);
      }
    }
    return out;
  }

  // Waits until the server has recorded `more` packets beyond what it has now.
  bool WaitMorePackets(size_t more, std::chrono::milliseconds limit = 30s) {
    const size_t want = PacketCount() + more;
    return Eventually([&] { return PacketCount() >= want; }, limit);
  }

  // Every data frame the parent sent arrived once, in order, as a reliable user packet on the
  // reliable channel with its payload.
  void ExpectEveryDataFrame() {
    const uint32_t sent = parent_->data_sent();
    ASSERT_TRUE(Eventually([&] { return Data().size() >= sent; })) << Data().size() << "/" << sent;
    const auto data = Data();
    ASSERT_EQ(data.size(), sent);
    for (uint32_t i = 0; i < sent; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(data[i].value("channel", ""), "_reliable");
      EXPECT_EQ(data[i].value("kind", ""), "RELIABLE");
      EXPECT_EQ(data[i].value("packetKind", ""), "RELIABLE");
      EXPECT_EQ(FromBase64(data[i].value("payload", "")), Parent::DataPayload(i));
    }
  }

  // The packets of one track: consecutive sequence numbers, timestamps 960 apart, the marker
  // on each, and the parent's frames in increasing order, consecutive where `no_loss`. Returns
  // the frame indexes.
  static std::vector<int64_t> CheckTrack(const json& track, bool no_loss) {
    std::vector<int64_t> indexes;
    EXPECT_EQ(track.value("mimeType", ""), "audio/opus");
    const json& packets = track["packets"];
    for (size_t i = 0; i < packets.size(); ++i) {
      const json& p = packets[i];
      const int64_t index = AudioIndex(FromBase64(p.value("payload", "")));
      EXPECT_GE(index, 0) << "packet " << i;
      EXPECT_TRUE(p.value("marker", false)) << "packet " << i;
      if (i > 0) {
        const json& prev = packets[i - 1];
        const auto frames = index - indexes.back();
        EXPECT_GE(frames, 1) << "packet " << i;
        if (no_loss) {
          EXPECT_EQ(frames, 1) << "packet " << i;
        }
        EXPECT_EQ(static_cast<uint16_t>(p.value("seq", 0) - prev.value("seq", 0)),
                  static_cast<uint16_t>(frames))
            << "packet " << i;
        EXPECT_EQ(static_cast<uint32_t>(p.value("ts", 0u) - prev.value("ts", 0u)),
                  static_cast<uint32_t>(960 * frames))
            << "packet " << i;
      }
      indexes.push_back(index);
    }
    return indexes;
  }

  // Closes the parent's socket; the program logs the close and ends with exit code 0. With
  // `data_may_lag`, data frames sent during a long outage may still be unacknowledged when the
  // program leaves (SCTP's retransmission timer backs off while the path is down): the program
  // then says so in one more line.
  void CloseAndExpectCleanEnd(bool data_may_lag = false) {
    parent_->StopPaced();
    parent_->Close();
    EXPECT_EQ(publisher_->Wait(30s), 0);
    auto lines = publisher_->Lines();
    ASSERT_FALSE(lines.empty());
    if (data_may_lag &&
        lines.back().rfind("LOG data frames may not have reached the room: ", 0) == 0) {
      lines.pop_back();
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "LOG parent socket closed; disconnecting");
  }

  std::unique_ptr<testing::RoomServer> server_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<Parent> parent_;
};

TEST_F(ProgramE2E, PublishesEveryFrameThenLeaves) {
  StartAndConnect();
  constexpr uint32_t kFrames = 50;
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(parent_->SendAudio());
    if (i % 10 == 0) {
      ASSERT_TRUE(parent_->SendData());
    }
  }
  ASSERT_TRUE(Eventually([&] { return PacketCount() >= kFrames; }))
      << PacketCount() << Records().dump() << ::testing::PrintToString(publisher_->Lines());
  ExpectEveryDataFrame();
  CloseAndExpectCleanEnd();

  // The start-up sequence, the identity line and nothing else.
  const auto lines = publisher_->Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("READY 127\\.0\\.0\\.1:[1-9][0-9]*")));
  EXPECT_EQ(lines[1], "STATE CONNECTING");
  EXPECT_EQ(lines[2], "STATE CONNECTED");
  EXPECT_EQ(lines[3], "LOG publishing as 'alice' name='mic'");
  EXPECT_TRUE(
      std::regex_match(lines[4], std::regex("LOG parent connected from 127\\.0\\.0\\.1:[0-9]+")));

  // One track, one RTP packet per frame with its exact payload.
  const auto tracks = Tracks();
  ASSERT_EQ(tracks.size(), 1u);
  const auto indexes = CheckTrack(tracks[0], true);
  ASSERT_EQ(indexes.size(), kFrames);
  EXPECT_EQ(indexes.front(), 0);

  // The leave reached the server; every candidate we trickled is a loopback one.
  EXPECT_EQ(Requests("leave").size(), 1u);
  const auto trickles = Requests("trickle");
  EXPECT_FALSE(trickles.empty());
  for (const auto& t : trickles) {
    const std::string init = t.value("candidateInit", "");
    EXPECT_TRUE(init.find(" 127.0.0.1 ") != std::string::npos ||
                init.find(" ::1 ") != std::string::npos)
        << init;
  }
}

TEST_F(ProgramE2E, BadTokenIsUnauthorized) {
  Publisher p({"--url", server_->signal_url(), "--addr", "127.0.0.1:0"}, "not-a-token");
  EXPECT_EQ(p.Wait(30s), 1);
  const auto lines = p.Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "STATE CONNECTING");
  EXPECT_TRUE(std::regex_match(lines[2],
                               std::regex("STATE ERROR connect: unauthorized: invalid token: .+")))
      << lines[2];
}

TEST_F(ProgramE2E, DroppedSignallingIsResumedWithoutLosingData) {
  StartAndConnect();
  parent_->StartPaced(2);
  ASSERT_TRUE(WaitMorePackets(25));
  Control("POST", std::string("/participant/drop?room=") + kRoom + "&identity=alice");
  ASSERT_FALSE(publisher_->WaitLine("STATE RECONNECTING").empty());
  ASSERT_FALSE(publisher_->WaitLine("STATE CONNECTED", false, 2).empty());
  ASSERT_TRUE(WaitMorePackets(25));
  parent_->StopPaced();
  ExpectEveryDataFrame();

  // Audio kept flowing on the same track up to the last frame.
  const auto tracks = Tracks();
  ASSERT_EQ(tracks.size(), 1u);
  const uint32_t sent = parent_->audio_sent();
  ASSERT_TRUE(Eventually([&] {
    const auto t = Tracks();
    return !t.empty() && !t[0]["packets"].empty() &&
           AudioIndex(FromBase64(t[0]["packets"].back().value("payload", ""))) == sent - 1;
  }));
  CheckTrack(Tracks()[0], false);
  CloseAndExpectCleanEnd();
  for (const auto& line : publisher_->Lines()) {
    EXPECT_EQ(line.rfind("LOG publish data", 0), std::string::npos) << line;
  }
}

TEST_F(ProgramE2E, LeaveWithReconnectRestartsAndRepublishes) {
  StartAndConnect();
  parent_->StartPaced();
  ASSERT_TRUE(WaitMorePackets(25));
  Control("POST", std::string("/participant/leave?room=") + kRoom + "&identity=alice",
          R"({"canReconnect":true})");
  ASSERT_FALSE(publisher_->WaitLine("STATE RECONNECTING").empty());
  ASSERT_FALSE(publisher_->WaitLine("STATE CONNECTED", false, 2).empty());

  // The track is published again under a new SID and the audio continues there.
  ASSERT_TRUE(Eventually([&] {
    const auto t = Tracks();
    return t.size() == 2 && t[1]["packets"].size() >= 25;
  }));
  parent_->StopPaced();
  const auto tracks = Tracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_NE(tracks[0].value("trackSid", ""), tracks[1].value("trackSid", ""));
  const auto before = CheckTrack(tracks[0], false);
  const auto after = CheckTrack(tracks[1], false);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_GT(after.front(), before.back());
  EXPECT_EQ(Requests("addTrack").size(), 2u);
  CloseAndExpectCleanEnd();
}

TEST_F(ProgramE2E, LeaveWithoutReconnectKeepsReadingUntilTheParentCloses) {
  StartAndConnect();
  parent_->StartPaced();
  ASSERT_TRUE(WaitMorePackets(10));
  Control("POST", std::string("/participant/leave?room=") + kRoom + "&identity=alice",
          R"({"canReconnect":false,"reason":"SERVER_SHUTDOWN"})");
  ASSERT_FALSE(publisher_->WaitLine("STATE DISCONNECTED").empty());
  // The program keeps taking frames: the parent's writes go on succeeding.
  const uint32_t at_loss = parent_->audio_sent();
  ASSERT_TRUE(Eventually([&] { return parent_->audio_sent() >= at_loss + 25; }));
  EXPECT_TRUE(publisher_->Running());
  CloseAndExpectCleanEnd();
  EXPECT_EQ(publisher_->WaitLine("STATE RECONNECTING", false, 1, 0ms), "");
}

TEST_F(ProgramE2E, BlockedIcePathFailsThenRecovers) {
  StartAndConnect();
  parent_->StartPaced();
  ASSERT_TRUE(WaitMorePackets(10));
  // Long enough for the publisher's ICE to go disconnected (10 s) and failed (5 s later).
  Control("POST", "/faults/block-ice", R"({"ms":18000})");
  ASSERT_FALSE(publisher_->WaitLine("STATE RECONNECTING", false, 1, 40s).empty());
  ASSERT_FALSE(publisher_->WaitLine("STATE CONNECTED", false, 2, 60s).empty());
  const uint32_t reconnected_at = parent_->audio_sent();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& t : Tracks()) {
      for (const auto& p : t["packets"]) {
        if (AudioIndex(FromBase64(p.value("payload", ""))) > reconnected_at) return true;
      }
    }
    return false;
  }));
  for (const auto& t : Tracks()) CheckTrack(t, false);
  CloseAndExpectCleanEnd(/*data_may_lag=*/true);
}

// The key=value pairs of a STATS line.
std::map<std::string, std::string> StatsFields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line.substr(line.find(' ') + 1));
  std::string pair;
  while (in >> pair) {
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return out;
}

// With the media server forcing a TURN relay: the STATS lines show the relayed pair and, once
// the server's receiver reports have come, the round trip; the totals at the end match what the
// parent sent and what the server received.
TEST_F(ProgramE2E, StatsCountWhatTheServerReceivedOverAForcedRelay) {
  if (!rtc::ice::testing::Coturn::Available()) GTEST_SKIP() << "no TURN server installed";
  std::string error;
  rtc::ice::testing::Coturn turn(error);
  ASSERT_TRUE(error.empty()) << error;
  json server = json::object();
  server["urls"] = json::array({turn.Url("turn", "udp")});
  server["username"] = turn.user;
  server["credential"] = turn.password;
  json join = json::object();
  join["subscriberPrimary"] = true;
  join["forceRelay"] = true;
  join["iceServers"] = json::array({server});
  Control("PUT", "/join", join.dump());
  StartAndConnect({"--stats-interval", "200ms"});

  parent_->StartPaced(10);
  std::string periodic;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : publisher_->Lines()) {
      if (l.rfind("STATS ", 0) == 0 && l.find(" rtt_ms=") != std::string::npos) periodic = l;
    }
    return !periodic.empty();
  })) << "no receiver report reached the program";
  parent_->StopPaced();
  auto fields = StatsFields(periodic);
  EXPECT_EQ(fields["state"], "connected");
  EXPECT_EQ(fields["local_candidate"], "relay/udp") << periodic;
  EXPECT_EQ(fields["remote_candidate"], "host/udp") << periodic;
  EXPECT_EQ(fields.count("fraction_lost"), 1u) << periodic;
  EXPECT_EQ(fields.count("jitter_ms"), 1u) << periodic;

  const uint32_t audio = parent_->audio_sent();
  ASSERT_TRUE(Eventually([&] { return PacketCount() >= audio; })) << PacketCount() << "/" << audio;
  ExpectEveryDataFrame();
  parent_->Close();
  EXPECT_EQ(publisher_->Wait(30s), 0);

  // The totals, once, as the last line.
  const auto lines = publisher_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "LOG parent socket closed; disconnecting");
  ASSERT_EQ(lines.back().rfind("STATS ", 0), 0u) << lines.back();
  fields = StatsFields(lines.back());
  EXPECT_EQ(fields["audio_frames"], std::to_string(audio));
  EXPECT_EQ(fields["audio_failed"], "0");
  EXPECT_EQ(fields["data_frames"], std::to_string(parent_->data_sent()));
  EXPECT_EQ(fields["data_failed"], "0");
  EXPECT_EQ(fields["reconnections"], "0");
  EXPECT_EQ(fields["rtp_packets"], std::to_string(PacketCount()));
  EXPECT_EQ(fields["rtp_packets"], std::to_string(audio));
  EXPECT_EQ(fields["rtp_bytes"], std::to_string(audio * Parent::AudioPayload(0).size()));
  EXPECT_EQ(fields["local_candidate"], "relay/udp");
}

}  // namespace
}  // namespace tavrin::bridge::e2e
