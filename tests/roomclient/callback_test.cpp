// Callback records, data packets and track kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roomclient/base/types.h"
#include "roomclient/room/callback.h"
#include "roomclient/track/data_packet.h"

namespace tavrin::roomclient {
namespace {

// Nothing is asserted here. The test passes by reaching its end, which an entry that is unset, or
// that touches its null arguments, would prevent. A new entry in either record needs a call here
// to be covered.
TEST(CallbackTest, DefaultsAreCallableNoops) {
  RoomCallback cb = NewRoomCallback();
  // Every entry is set, so the room may call any of them without testing.
  cb.on_disconnected();
  cb.on_disconnected_with_reason(DisconnectionReason(kRoomClosed));
  cb.on_participant_connected(nullptr);
  cb.on_participant_disconnected(nullptr);
  cb.on_active_speakers_changed({});
  cb.on_room_metadata_changed("m");
  cb.on_reconnecting();
  cb.on_reconnected();
  // A reference, so the calls below go through the record that NewRoomCallback filled inside the
  // room's own.
  const ParticipantCallback& p = cb.participant_callback;
  p.on_local_track_published(nullptr, nullptr);
  p.on_local_track_unpublished(nullptr, nullptr);
  p.on_track_muted(nullptr, nullptr);
  p.on_track_unmuted(nullptr, nullptr);
  p.on_metadata_changed("old", nullptr);
  p.on_attributes_changed({{"k", ""}}, nullptr);
  p.on_is_speaking_changed(nullptr);
  p.on_connection_quality_changed(signal::ConnectionQualityInfo(), nullptr);
  p.on_track_subscribed(nullptr, nullptr, nullptr);
  p.on_track_unsubscribed(nullptr, nullptr, nullptr);
  p.on_track_subscription_failed("TR_x", nullptr);
  p.on_track_published(nullptr, nullptr);
  p.on_track_unpublished(nullptr, nullptr);
  p.on_data_received({1, 2}, DataReceiveParams{});
  p.on_data_packet(std::make_shared<UserDataPacket>(), DataReceiveParams{});
  p.on_transcription_received({TranscriptionSegment{}}, nullptr, nullptr);
}

// Merges a record with a single entry into one full of defaults, then calls merged and untouched
// entries alike.
TEST(CallbackTest, MergeCopiesOnlyWhatIsSet) {
  RoomCallback cb = NewRoomCallback();
  std::vector<std::string> calls;
  RoomCallback app;  // what an application hands over: only OnDisconnected set
  app.on_disconnected = [&] { calls.push_back("disconnected"); };
  cb.Merge(&app);

  cb.on_disconnected();
  ASSERT_TRUE(cb.on_reconnected);  // still the default, not emptied by the absent entry
  cb.on_reconnected();
  // The nested record follows the same rule: app.participant_callback was left empty, and merging
  // it must not empty the defaults.
  ASSERT_TRUE(cb.participant_callback.on_track_muted);
  cb.participant_callback.on_track_muted(nullptr, nullptr);
  // The defaults called in between record nothing, so exactly one entry is expected.
  EXPECT_EQ(calls, std::vector<std::string>{"disconnected"});

  // An absent record changes nothing.
  cb.Merge(nullptr);
  cb.on_disconnected();
  // The entry merged earlier is still in place after the null merge, so this call adds the second
  // record.
  EXPECT_EQ(calls.size(), 2u);
}

// The later merge wins, and the entry it replaces is dropped rather than chained.
TEST(CallbackTest, MergeReplacesAnEntryEachTime) {
  ParticipantCallback cb = NewParticipantCallback();
  std::vector<std::string> calls;
  ParticipantCallback first;
  first.on_track_muted = [&](auto, auto) { calls.push_back("first"); };
  cb.Merge(first);
  cb.on_track_muted(nullptr, nullptr);
  ParticipantCallback second;
  second.on_track_muted = [&](auto, auto) { calls.push_back("second"); };
  cb.Merge(second);
  cb.on_track_muted(nullptr, nullptr);
  cb.on_track_unmuted(nullptr, nullptr);  // untouched default
  // Had the second merge chained the callbacks, "first" would appear again and the list would hold
  // three entries.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  // The room's embedded record merges the same way.
  RoomCallback room = NewRoomCallback();
  RoomCallback app;
  app.participant_callback.on_data_received = [&](const std::vector<uint8_t>& payload,
                                                  const DataReceiveParams& p) {
    calls.push_back(p.topic + ":" + std::to_string(payload.size()));
  };
  room.Merge(&app);
  room.participant_callback.on_data_received({1, 2, 3},
                                             DataReceiveParams{nullptr, "alice", "chat"});
  // The payload {1, 2, 3} with the topic "chat" gives "chat:3", so both arguments reached the
  // merged entry.
  EXPECT_EQ(calls.back(), "chat:3");
}

TEST(DataPacketTest, UserPacketTopicOnlyWhenSet) {
  UserDataPacket plain({1, 2, 3}, "");
  signal::DataPacket msg = plain.ToProto();
  ASSERT_TRUE(msg.has_user());
  EXPECT_EQ(msg.user().payload(), std::string("\x01\x02\x03", 3));
  // Checks presence, not value: has_topic() tells a field never set from one set to empty text.
  EXPECT_FALSE(msg.user().has_topic());
  EXPECT_TRUE(msg.destination_identities().empty());

  // The reverse case: an empty payload must not keep the user packet or its topic out of the
  // message.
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
  // Binding the temporary to a const reference keeps it alive to the end of the scope, and the
  // call through the base type checks that ToProto is dispatched to the DTMF packet.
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
  // The two mappings differ on purpose in these rows. ProtoType needs the exact lower-case text,
  // so "VIDEO" falls back to AUDIO. RTPType ignores case, so the same text gives kVideo, and it
  // has no fallback: unknown or empty text gives nullopt.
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
