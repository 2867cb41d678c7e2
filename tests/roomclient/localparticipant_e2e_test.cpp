// The local participant against the local room server: an Opus track published and confirmed
// (the request as the server saw it), ten samples recorded by the server as ten packets, data
// arriving with its kind and topic, unpublishing, and the publish wait running out when the server
// never answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <thread>

#include "roomclient/base/prefixed_id.h"
#include "roomclient/engine/rtc_engine.h"
#include "roomclient/participant/local_participant.h"
#include "tests/roomclient/support.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using roomtest::LoopbackOnly;
using roomtest::WaitFor;

class LocalParticipantE2ETest : public roomtest::RoomServerTest {
 protected:
  void TearDown() override {
    if (lp_) lp_->CloseTracks();
    lp_.reset();  // it holds the engine
    roomtest::CloseAndRelease(engine_);
    RoomServerTest::TearDown();
  }

  void Join(std::chrono::nanoseconds publish_timeout = kDefaultPublishTimeout) {
    RTCEngineOptions opts;
    opts.adjust_stack_settings = LoopbackOnly;
    engine_ = RTCEngine::NewRTCEngine(std::move(opts));
    engine_->SetLogger(std::make_shared<log::DiscardLogger>());
    auto token = Token("alice");
    ASSERT_TRUE(token.ok()) << token.error().message();
    SignalClientConnectParams params;
    params.auto_subscribe = false;
    auto join = engine_->Join(server_->signal_url(), Secret(*token), params);
    ASSERT_TRUE(join.ok()) << join.error().message();
    lp_ = NewLocalParticipant(engine_, nullptr, publish_timeout);
    lp_->SetLogger(std::make_shared<log::DiscardLogger>());
  }

  std::shared_ptr<RTCEngine> engine_;
  std::shared_ptr<LocalParticipant> lp_;
};

TEST_F(LocalParticipantE2ETest, OpusTrackAndDataReachTheServer) {
  Join();
  auto t = NewLocalTrack({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
  ASSERT_TRUE(t.ok());
  auto track = *t;
  TrackPublicationOptions opts;
  opts.name = "mic";
  auto pub = lp_->PublishTrack(track, &opts);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  const std::string sid = (*pub)->SID();
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ((*pub)->Name(), "mic");
  EXPECT_EQ((*pub)->Source(), signal::MICROPHONE);
  EXPECT_EQ(lp_->GetPublication(sid), *pub);

  // The server saw the request: "TR_" and 12 characters of the ID alphabet, the name, an audio
  // track from the microphone (protobuf JSON leaves out the zero value AUDIO).
  const Json adds = Requests("alice", "addTrack");
  ASSERT_EQ(adds.size(), 1u);
  const Json& add = adds[0];
  EXPECT_TRUE(std::regex_match(add.value("cid", ""),
                               std::regex("TR_[" + std::string(kIDAlphabet) + "]{12}")))
      << add.dump();
  EXPECT_EQ(add.value("cid", ""), track->ID());
  EXPECT_EQ(add.value("name", ""), "mic");
  EXPECT_EQ(add.value("type", "AUDIO"), "AUDIO");
  EXPECT_EQ(add.value("source", ""), "MICROPHONE");

  // Samples flow once negotiation has bound the track; keep writing until the server has some.
  auto recorded_packets = [&] {
    const Json records = Records();
    for (const auto& tr : records.value("tracks", Json::array())) {
      if (tr["trackSid"] == sid && !tr["packets"].empty()) return true;
    }
    return false;
  };
  MediaSample sample;
  sample.data = {0xf8, 0xff, 0xfe};
  sample.duration = 20ms;
  EXPECT_TRUE(WaitFor([&] {
    EXPECT_FALSE(track->WriteSample(sample));
    std::this_thread::sleep_for(15ms);
    return recorded_packets();
  }));

  // Ten more 20 ms samples arrive as ten packets: consecutive sequence numbers, timestamps 960
  // apart, the marker bit, the sample's bytes.
  auto packets = [&] {
    for (const auto& tr : Records().value("tracks", Json::array())) {
      if (tr["trackSid"] == sid) return tr["packets"];
    }
    return Json::array();
  };
  // Packets of the samples written above may still be in flight; they land before the ten.
  const size_t before = packets().size();
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(track->WriteSample(sample));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WaitFor([&] { return packets().size() >= before + 10; }));
  const Json all = packets();
  const size_t first = all.size() - 10;
  for (size_t i = first; i < all.size(); ++i) {
    const Json& p = all[i];
    EXPECT_TRUE(p["marker"].get<bool>());
    EXPECT_EQ(p["payload"], "+P/+");
    if (i == first) continue;
    const Json& prev = all[i - 1];
    EXPECT_EQ(static_cast<uint16_t>(p["seq"].get<uint32_t>() - prev["seq"].get<uint32_t>()), 1);
    EXPECT_EQ(p["ts"].get<uint32_t>() - prev["ts"].get<uint32_t>(), 960u);
  }

  DataPublishOptions chat;
  chat.reliable = true;
  chat.topic = "chat";
  ASSERT_FALSE(lp_->PublishData({'h', 'i'}, chat));
  ASSERT_FALSE(lp_->PublishData({'l', 'o'}));
  DataPublishOptions reliable;
  reliable.reliable = true;
  ASSERT_FALSE(lp_->PublishData({}, reliable));
  auto has_data = [&](const std::string& kind, const std::string& topic, const std::string& b64) {
    const Json records = Records();
    for (const auto& d : records.value("data", Json::array())) {
      if (d["participant"] == "alice" && d["kind"] == kind && d.value("topic", "") == topic &&
          (d["payload"].is_null() ? std::string() : d["payload"].get<std::string>()) == b64) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return has_data("RELIABLE", "chat", "aGk="); }));
  EXPECT_TRUE(WaitFor([&] { return has_data("LOSSY", "", "bG8="); }));
  EXPECT_TRUE(WaitFor([&] { return has_data("RELIABLE", "", ""); })) << "an empty payload";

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
