// Reliable data end to end over a bad network: the real program against the local room server,
// whose side of the media path is made lossy or cut around the parent's close. Every data frame
// the parent sent before it closed must reach the room once and in order.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/bridge/e2e_support.h"

namespace tavrin::bridge::e2e {
namespace {

constexpr char kRoom[] = "reliable";

class ReliableDataE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::RoomServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
    auto token = server_->Token("alice", kRoom);
    ASSERT_TRUE(token.ok());
    publisher_ = std::make_unique<Publisher>(
        std::vector<std::string>{"--url", server_->signal_url(), "--addr", "127.0.0.1:0"}, *token);
    const std::string address = publisher_->ReadyAddress();
    ASSERT_FALSE(address.empty());
    ASSERT_FALSE(publisher_->WaitLine("STATE CONNECTED").empty());
    parent_ = std::make_unique<Parent>(address);
    ASSERT_TRUE(parent_->connected());
    ASSERT_FALSE(publisher_->WaitLine("LOG parent connected from ", true).empty());
  }

  void TearDown() override {
    if (!HasFailure() || !publisher_) return;
    for (const auto& line : publisher_->Lines())
      std::fprintf(stderr, "program: %s\n", line.c_str());
    for (const auto& line : publisher_->Diagnostics()) {
      std::fprintf(stderr, "program (stack): %s\n", line.c_str());
    }
  }

  void Fault(const std::string& path, const std::string& body) {
    auto r = server_->Control("POST", path, body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_LT(r->status, 300) << path << ": " << r->body;
  }

  std::vector<json> Data() {
    std::vector<json> out;
    auto r = server_->Control("GET", "/records");
    if (!r.ok()) return out;
    for (const auto& d : json::parse(r->body).value("data", json::array())) {
      if (d.value("participant", "") == "alice") out.push_back(d);
    }
    return out;
  }

  // The parent closes at once after its last frame; the program ends normally, and the room
  // got every data frame once, in order.
  void CloseAndExpectEveryDataFrame() {
    const uint32_t sent = parent_->data_sent();
    parent_->Close();
    EXPECT_EQ(publisher_->Wait(60s), 0);
    // The program leaves only once the server acknowledged everything, so the records are
    // complete by now; the wait covers the server's own hand-over to its records.
    Eventually([&] { return Data().size() >= sent; }, 5s);
    const auto data = Data();
    ASSERT_EQ(data.size(), sent);
    for (uint32_t i = 0; i < sent; ++i) {
      ASSERT_EQ(FromBase64(data[i].value("payload", "")), Parent::DataPayload(i)) << i;
    }
    for (const auto& line : publisher_->Lines()) {
      EXPECT_EQ(line.rfind("LOG publish data", 0), std::string::npos) << line;
    }
  }

  std::unique_ptr<testing::RoomServer> server_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<Parent> parent_;
};

TEST_F(ReliableDataE2E, EveryFrameArrivesOverALossyLink) {
  Fault("/faults/udp-loss", R"({"percent":5})");
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(parent_->SendData());
    if (i % 5 == 0) {
      ASSERT_TRUE(parent_->SendAudio());
    }
  }
  CloseAndExpectEveryDataFrame();
}

TEST_F(ReliableDataE2E, EveryFrameArrivesWhenTheLinkIsOutAroundTheClose) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(parent_->SendData());
  Fault("/faults/block-ice", R"({"ms":1500})");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(parent_->SendData());
  CloseAndExpectEveryDataFrame();
}

// A parent that sends faster than the network carries is held back (the pump waits, TCP flow
// control does the rest) instead of losing frames: 18 MB while the link is out, more than the
// send queue would ever hold.
TEST_F(ReliableDataE2E, AParentFasterThanTheLinkIsHeldBackAndLosesNothing) {
  Fault("/faults/block-ice", R"({"ms":3000})");
  // The media server takes messages of up to 64 KiB.
  constexpr int kFrames = 300;
  constexpr size_t kSize = 60 * 1024;
  for (int i = 0; i < kFrames; ++i) {
    std::string text = "data " + std::to_string(i) + " ";
    text.resize(kSize, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(parent_->SendFrame(2, std::vector<uint8_t>(text.begin(), text.end())));
  }
  parent_->Close();
  EXPECT_EQ(publisher_->Wait(120s), 0);
  for (const auto& line : publisher_->Lines()) {
    EXPECT_EQ(line.rfind("LOG publish data", 0), std::string::npos) << line;
  }
  const auto data = Data();
  ASSERT_EQ(data.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const auto payload = FromBase64(data[i].value("payload", ""));
    ASSERT_EQ(payload.size(), kSize) << i;
    const std::string head(payload.begin(), payload.begin() + 12);
    ASSERT_EQ(std::stoi(head.substr(5)), i) << head;
  }
}

// A full restart while data is stuck on a cut link: what never left the old connection is sent
// first on the new one (so it arrives, once and in order), and every frame that was on the wire
// unacknowledged gets a LOG line. No frame is lost without a word.
TEST_F(ReliableDataE2E, AFullRestartSendsAgainWhatNeverLeftAndReportsTheRest) {
  // Frames of 8 KiB: during the cut only the first few fit the congestion window, the others
  // stay unsent.
  int next = 0;
  const auto send = [&] {
    std::string text = "data " + std::to_string(next++) + " ";
    text.resize(8 * 1024, 'x');
    return parent_->SendFrame(2, std::vector<uint8_t>(text.begin(), text.end()));
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(send());
  ASSERT_TRUE(Eventually([&] { return Data().size() == 10; }));
  Fault("/faults/block-ice", R"({"ms":4000})");
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(send());
  Fault(std::string("/participant/leave?room=") + kRoom + "&identity=alice",
        R"({"canReconnect":true})");
  ASSERT_FALSE(publisher_->WaitLine("STATE RECONNECTING").empty());
  ASSERT_FALSE(publisher_->WaitLine("STATE CONNECTED", false, 2, 60s).empty());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(send());
  parent_->Close();
  EXPECT_EQ(publisher_->Wait(60s), 0);

  const std::string unacknowledged =
      "LOG data frame sent before the session restarted was not acknowledged; it may not have "
      "arrived";
  size_t reported = 0;
  for (const auto& line : publisher_->Lines()) {
    if (line == unacknowledged) ++reported;
    EXPECT_EQ(line.rfind("LOG publish data", 0), std::string::npos) << line;
  }
  // Arrived frames: each once, in the order sent.
  std::vector<int> arrived;
  for (const auto& d : Data()) {
    const auto payload = FromBase64(d.value("payload", ""));
    const std::string text(payload.begin(), payload.end());
    ASSERT_EQ(text.rfind("data ", 0), 0u) << text.substr(0, 20);
    arrived.push_back(std::stoi(text.substr(5)));
  }
  for (size_t k = 1; k < arrived.size(); ++k) ASSERT_LT(arrived[k - 1], arrived[k]);
  // Before the cut and after the restart: all there.
  for (int i : {0, 9, 40, 49}) {
    EXPECT_NE(std::find(arrived.begin(), arrived.end(), i), arrived.end()) << i;
  }
  // Nothing got through the cut link, so the frames sent during it that arrived were sent
  // again on the new connection. Every frame either arrived or was reported (a reported one
  // may have arrived all the same: its acknowledgement can be what the cut lost).
  const size_t during =
      std::count_if(arrived.begin(), arrived.end(), [](int i) { return i >= 10 && i < 40; });
  EXPECT_GT(during, 0u);
  EXPECT_LT(reported, 30u);
  EXPECT_GE(arrived.size() + reported, 50u)
      << "arrived " << arrived.size() << ", reported " << reported;
}

}  // namespace
}  // namespace tavrin::bridge::e2e
