// The local participant against the local room server: an Opus track published and confirmed,
// its samples recorded by the server, data arriving with its kind and topic, unpublishing, and
// the publish wait running out when the server never answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "roomclient/localparticipant.h"
#include "roomclient/rtcengine.h"
#include "tests/support/room_server.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool IsLoopback(const std::string& a) {
  return a.rfind("127.", 0) == 0 || a == "::1";
}

void LoopbackOnly(rtc::Settings& s) {
  s.include_loopback = true;
  s.ice_tcp = false;
  s.interface_filter = [](const std::string&, const std::string& address) {
    return IsLoopback(address);
  };
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class LocalParticipantE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::RoomServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }
  void TearDown() override {
    if (lp_) lp_->closeTracks();
    if (engine_) {
      engine_->Close();
      engine_->WaitClosed();
    }
    server_.reset();
  }

  void SetJoin(const json& options) {
    auto r = server_->Control("PUT", "/join", options.dump());
    ASSERT_TRUE(r.ok() && r->status == 204) << (r.ok() ? r->body : r.error().message());
  }

  void Join(std::chrono::nanoseconds publishTimeout = kDefaultPublishTimeout) {
    RTCEngineOptions opts;
    opts.AdjustStackSettings = LoopbackOnly;
    engine_ = RTCEngine::NewRTCEngine(std::move(opts));
    engine_->SetLogger(std::make_shared<log::DiscardLogger>());
    auto token = server_->Token("alice", "room1");
    ASSERT_TRUE(token.ok()) << token.error().message();
    SignalClientConnectParams params;
    params.AutoSubscribe = false;
    auto join = engine_->Join(server_->signal_url(), Secret(*token), params);
    ASSERT_TRUE(join.ok()) << join.error().message();
    lp_ = newLocalParticipant(engine_, nullptr, publishTimeout);
    lp_->SetLogger(std::make_shared<log::DiscardLogger>());
  }

  json Records() {
    auto r = server_->Control("GET", "/records");
    return r.ok() ? json::parse(r->body) : json::object();
  }

  std::unique_ptr<testing::RoomServer> server_;
  std::shared_ptr<RTCEngine> engine_;
  std::shared_ptr<LocalParticipant> lp_;
};

TEST_F(LocalParticipantE2ETest, OpusTrackAndDataReachTheServer) {
  Join();
  auto t = NewLocalTrack({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
  ASSERT_TRUE(t.ok());
  auto track = *t;
  TrackPublicationOptions opts;
  opts.Name = "mic";
  auto pub = lp_->PublishTrack(track, &opts);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  const std::string sid = (*pub)->SID();
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ((*pub)->Name(), "mic");
  EXPECT_EQ((*pub)->Source(), signal::MICROPHONE);
  EXPECT_EQ(lp_->getPublication(sid), *pub);

  // Samples flow once negotiation has bound the track; keep writing until the server has some.
  auto recordedPackets = [&] {
    const json records = Records();
    for (const auto& tr : records.value("tracks", json::array())) {
      if (tr["trackSid"] == sid && !tr["packets"].empty()) return true;
    }
    return false;
  };
  MediaSample sample;
  sample.Data = {0xf8, 0xff, 0xfe};
  sample.Duration = 20ms;
  EXPECT_TRUE(WaitFor([&] {
    EXPECT_FALSE(track->WriteSample(sample));
    std::this_thread::sleep_for(15ms);
    return recordedPackets();
  }));

  ASSERT_FALSE(lp_->PublishData({'h', 'i'}, {WithDataPublishReliable(true), WithTopic("chat")}));
  ASSERT_FALSE(lp_->PublishData({'l', 'o'}));
  auto hasData = [&](const std::string& kind, const std::string& topic, const std::string& b64) {
    const json records = Records();
    for (const auto& d : records.value("data", json::array())) {
      if (d["participant"] == "alice" && d["kind"] == kind && d.value("topic", "") == topic &&
          d["payload"] == b64) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return hasData("RELIABLE", "chat", "aGk="); }));
  EXPECT_TRUE(WaitFor([&] { return hasData("LOSSY", "", "bG8="); }));

  EXPECT_FALSE(lp_->UnpublishTrack(sid));
  EXPECT_TRUE(lp_->TrackPublications().empty());
  for (const auto& s : lp_->GetPublisherPeerConnection()->GetSenders()) {
    EXPECT_NE(s->Track(), track);
  }
}

TEST_F(LocalParticipantE2ETest, UnansweredAddTrackTimesOut) {
  SetJoin({{"ignoreAddTrack", true}});
  Join(300ms);
  auto t = NewLocalTrack({"audio/opus", 48000, 2, "", {}});
  ASSERT_TRUE(t.ok());
  auto pub = lp_->PublishTrack(*t);
  ASSERT_FALSE(pub.ok());
  EXPECT_TRUE(pub.error().Is(ErrTimedOutPublishingTrack())) << pub.error().message();
  EXPECT_TRUE(lp_->TrackPublications().empty());
}

}  // namespace
}  // namespace tavrin::roomclient
