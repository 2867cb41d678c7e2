// Callback records, data packets and track kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roomclient/base/types.h"
#include "roomclient/room/callback.h"
#include "roomclient/track/data_packet.h"

namespace tavrin::roomclient {
namespace {

TEST(CallbackTest, DefaultsAreCallableNoops) {
  RoomCallback cb = NewRoomCallback();
  // Every entry is set, so the room may call any of them without testing.
  cb.OnDisconnected();
  cb.OnDisconnectedWithReason(DisconnectionReason(kRoomClosed));
  cb.OnParticipantConnected(nullptr);
  cb.OnParticipantDisconnected(nullptr);
  cb.OnActiveSpeakersChanged({});
  cb.OnRoomMetadataChanged("m");
  cb.OnReconnecting();
  cb.OnReconnected();
  const ParticipantCallback& p = cb.ParticipantCallback;
  p.OnLocalTrackPublished(nullptr, nullptr);
  p.OnLocalTrackUnpublished(nullptr, nullptr);
  p.OnTrackMuted(nullptr, nullptr);
  p.OnTrackUnmuted(nullptr, nullptr);
  p.OnMetadataChanged("old", nullptr);
  p.OnAttributesChanged({{"k", ""}}, nullptr);
  p.OnIsSpeakingChanged(nullptr);
  p.OnConnectionQualityChanged(signal::ConnectionQualityInfo(), nullptr);
  p.OnTrackSubscribed(nullptr, nullptr, nullptr);
  p.OnTrackUnsubscribed(nullptr, nullptr, nullptr);
  p.OnTrackSubscriptionFailed("TR_x", nullptr);
  p.OnTrackPublished(nullptr, nullptr);
  p.OnTrackUnpublished(nullptr, nullptr);
  p.OnDataReceived({1, 2}, DataReceiveParams{});
  p.OnDataPacket(std::make_shared<UserDataPacket>(), DataReceiveParams{});
  p.OnTranscriptionReceived({TranscriptionSegment{}}, nullptr, nullptr);
}

TEST(CallbackTest, MergeCopiesOnlyWhatIsSet) {
  RoomCallback cb = NewRoomCallback();
  std::vector<std::string> calls;
  RoomCallback app;  // what an application hands over: only OnDisconnected set
  app.OnDisconnected = [&] { calls.push_back("disconnected"); };
  cb.Merge(&app);

  cb.OnDisconnected();
  ASSERT_TRUE(cb.OnReconnected);  // still the default, not emptied by the absent entry
  cb.OnReconnected();
  ASSERT_TRUE(cb.ParticipantCallback.OnTrackMuted);
  cb.ParticipantCallback.OnTrackMuted(nullptr, nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"disconnected"});

  // An absent record changes nothing.
  cb.Merge(nullptr);
  cb.OnDisconnected();
  EXPECT_EQ(calls.size(), 2u);
}

TEST(CallbackTest, MergeReplacesAnEntryEachTime) {
  ParticipantCallback cb = NewParticipantCallback();
  std::vector<std::string> calls;
  ParticipantCallback first;
  first.OnTrackMuted = [&](auto, auto) { calls.push_back("first"); };
  cb.Merge(first);
  cb.OnTrackMuted(nullptr, nullptr);
  ParticipantCallback second;
  second.OnTrackMuted = [&](auto, auto) { calls.push_back("second"); };
  cb.Merge(second);
  cb.OnTrackMuted(nullptr, nullptr);
  cb.OnTrackUnmuted(nullptr, nullptr);  // untouched default
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  // The room's embedded record merges the same way.
  RoomCallback room = NewRoomCallback();
  RoomCallback app;
  app.ParticipantCallback.OnDataReceived = [&](const std::vector<uint8_t>& payload,
                                               const DataReceiveParams& p) {
    calls.push_back(p.Topic + ":" + std::to_string(payload.size()));
  };
  room.Merge(&app);
  room.ParticipantCallback.OnDataReceived({1, 2, 3}, DataReceiveParams{nullptr, "alice", "chat"});
  EXPECT_EQ(calls.back(), "chat:3");
}

TEST(DataPacketTest, UserPacketTopicOnlyWhenSet) {
  UserDataPacket plain({1, 2, 3}, "");
  signal::DataPacket msg = plain.ToProto();
  ASSERT_TRUE(msg.has_user());
  EXPECT_EQ(msg.user().payload(), std::string("\x01\x02\x03", 3));
  EXPECT_FALSE(msg.user().has_topic());
  EXPECT_TRUE(msg.destination_identities().empty());

  UserDataPacket topical({}, "chat");
  msg = topical.ToProto();
  ASSERT_TRUE(msg.has_user());
  EXPECT_TRUE(msg.user().payload().empty());
  ASSERT_TRUE(msg.user().has_topic());
  EXPECT_EQ(msg.user().topic(), "chat");
}

TEST(DataPacketTest, DtmfRoundTrip) {
  signal::SipDTMF in;
  in.set_code(11);
  in.set_digit("#");
  const DataPacket& packet = SipDTMF(in);
  signal::DataPacket msg = packet.ToProto();
  ASSERT_TRUE(msg.has_sip_dtmf());
  EXPECT_EQ(msg.sip_dtmf().code(), 11u);
  EXPECT_EQ(msg.sip_dtmf().digit(), "#");
}

TEST(TrackKindTest, Mappings) {
  struct Case {
    std::string text;
    signal::TrackType proto;
    std::optional<rtc::MediaKind> rtp;
  };
  const Case cases[] = {
      {"audio", signal::TrackType::AUDIO, rtc::MediaKind::kAudio},
      {"video", signal::TrackType::VIDEO, rtc::MediaKind::kVideo},
      {"VIDEO", signal::TrackType::AUDIO, rtc::MediaKind::kVideo},
      {"Audio", signal::TrackType::AUDIO, rtc::MediaKind::kAudio},
      {"unknown", signal::TrackType::AUDIO, std::nullopt},
      {"", signal::TrackType::AUDIO, std::nullopt},
  };
  for (const auto& c : cases) {
    TrackKind kind(c.text);
    EXPECT_EQ(kind.String(), c.text);
    EXPECT_EQ(kind.ProtoType(), c.proto) << c.text;
    EXPECT_EQ(kind.RTPType(), c.rtp) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::roomclient
