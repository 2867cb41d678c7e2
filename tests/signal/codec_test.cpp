/*
 * Pins how signalling messages are turned into protobuf binary, JSON and log text, and back. The
 * decoders fill an output message and return an Error that tests true on failure, so EXPECT_FALSE
 * around a decode means it worked; the encoders and the candidate reader return a result to be
 * asked for ok() before it is dereferenced. Binary input is given as raw bytes, which fixes the
 * wire format itself and not just a round trip through the same library. The cases share no state
 * and can run in any order.
 */
#include "roomclient/signal/codec.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavrin::roomclient {
namespace {

// Takes ints because values such as 0xff would be narrowing errors in a braced list of char. Bytes
// are pushed one at a time, so a 0x00 is kept where a C string would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Codec, UnknownBinaryFieldDecodesToAnEmptyEnvelope) {
  // The tag bytes 0x98 0x06 give 0x18 + (6 << 7) = 792, which is 99 << 3 with wire type 0. An
  // unknown field is no error in binary, so callers must be ready for MESSAGE_NOT_SET after a
  // successful decode.
  pb::SignalResponse r;
  // Field 99, varint 5.
  EXPECT_FALSE(DecodeSignalResponseBinary(Bytes({0x98, 0x06, 0x05}), &r));
  EXPECT_EQ(r.message_case(), pb::SignalResponse::MESSAGE_NOT_SET);
}

TEST(Codec, BinaryDecodeErrors) {
  struct Case {
    const char* name;
    std::string data;
  };
  // In order: field 1 claims 5 bytes but 1 follows; field 18 has a varint whose continuation bit
  // promises another byte; field 1 arrives as a varint; the same happens one level down inside
  // field 5; field 16 holds the lone byte 0xff. The wrong wire types need a check beyond ordinary
  // protobuf parsing, which would file such fields under the unknown ones and succeed.
  const Case responses[] = {
      {"truncated length", Bytes({0x0a, 0x05, 0x01})},
      {"truncated varint", Bytes({0x90, 0x01, 0xff})},
      {"known field with wrong wire type", Bytes({0x08, 0x01})},
      {"nested known field with wrong wire type", Bytes({0x2a, 0x02, 0x08, 0x01})},
      {"invalid UTF-8 in a string", Bytes({0x82, 0x01, 0x01, 0xff})},
  };
  for (const auto& c : responses) {
    SCOPED_TRACE(c.name);
    pb::SignalResponse r;
    EXPECT_TRUE(DecodeSignalResponseBinary(c.data, &r));
  }
  // The same strictness for data packets: 0x12 is field 2 as a length-delimited value, while 0x10
  // is field 2 as a varint and must be refused.
  const Case packets[] = {
      {"truncated length", Bytes({0x12, 0x05, 0x01})},
      {"message field sent as varint", Bytes({0x10, 0x01})},
      {"invalid UTF-8 in a string", Bytes({0x22, 0x01, 0xff})},
  };
  for (const auto& c : packets) {
    SCOPED_TRACE(c.name);
    pb::DataPacket p;
    EXPECT_TRUE(DecodeDataPacketBinary(c.data, &p));
  }
}

TEST(Codec, JSONAcceptsBothNamesEnumFormsAndNull) {
  // One document mixes the forms a peer may use: a 64-bit integer as a string, an enum by name and
  // by number, base64 for bytes, and both the proto and the camelCase spelling of one field.
  pb::SignalResponse r;
  ASSERT_FALSE(DecodeSignalResponseJSON(
      R"({"join":{"room":{"name":"r","creationTime":"17"},"other_participants":[{"sid":"PA"}],)"
      R"("otherParticipants":[{"sid":"PB","state":"ACTIVE","kind":4}],"sifTrailer":"AAE=",)"
      R"("serverInfo":null}})",
      &r))
      << "";
  ASSERT_EQ(r.message_case(), pb::SignalResponse::kJoin);
  EXPECT_EQ(r.join().room().name(), "r");
  EXPECT_EQ(r.join().room().creation_time(), 17);
  ASSERT_GE(r.join().other_participants_size(), 1);
  // The list is given under both spellings, and the test leaves open whether the second adds to
  // the first or replaces it. Either way the entry read last, PB, has to be at the end, hence the
  // ASSERT_GE on the size and the look at the final element.
  const auto& last = r.join().other_participants(r.join().other_participants_size() - 1);
  EXPECT_EQ(last.state(), pb::ParticipantInfo::ACTIVE);
  EXPECT_EQ(last.kind(), pb::ParticipantInfo::AGENT);
  // "AAE=" is base64 for the two bytes 00 01.
  EXPECT_EQ(r.join().sif_trailer(), Bytes({0x00, 0x01}));
  // A null member counts as absent, so the submessage must not be created.
  EXPECT_FALSE(r.join().has_server_info());

  pb::SignalResponse t;
  ASSERT_FALSE(
      DecodeSignalResponseJSON(R"({"trickle":{"candidateInit":"{}","target":"SUBSCRIBER"}})", &t));
  EXPECT_EQ(t.trickle().target(), pb::SUBSCRIBER);
}

TEST(Codec, JSONDecodeErrors) {
  // JSON is stricter than binary here: an unknown member is an error at any depth, whereas an
  // unknown binary field is let through. Each text goes to both decoders and has to fail in both.
  const char* cases[] = {
      R"({"join":{},"bogus":1})",                                   // unknown member at the top
      R"({"update":{"participants":[{"sid":"a","extra":true}]}})",  // unknown member inside
      R"({"join":)",                                                // malformed
      R"([1,2])",                                                   // not an object
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    pb::SignalResponse r;
    EXPECT_TRUE(DecodeSignalResponseJSON(c, &r));
    pb::DataPacket p;
    EXPECT_TRUE(DecodeDataPacketJSON(c, &p));
  }
  // Region settings follow the same rule; "zone" is the member that makes this otherwise
  // well-formed entry fail.
  pb::RegionSettings rs;
  Error err = DecodeRegionSettingsJSON(R"({"regions":[{"url":"wss://a","zone":"x"}]})", &rs);
  EXPECT_TRUE(err);
}

TEST(Codec, RegionSettingsJSON) {
  pb::RegionSettings rs;
  ASSERT_FALSE(DecodeRegionSettingsJSON(
      R"({"regions":[{"region":"eu","url":"wss://eu.test","distance":"120"},{"url":"wss://us.test","distance":7}]})",
      &rs));
  // Distance is accepted as a string or as a number, and the second entry shows that a region name
  // may be missing. Entries keep the order of the document.
  ASSERT_EQ(rs.regions_size(), 2);
  EXPECT_EQ(rs.regions(0).url(), "wss://eu.test");
  EXPECT_EQ(rs.regions(0).distance(), 120);
  EXPECT_EQ(rs.regions(1).distance(), 7);
}

TEST(Codec, DefaultsAreNotWrittenButPresentVariantsAndOptionalsAre) {
  struct Case {
    const char* name;
    pb::DataPacket packet;
    std::string want;
  };
  // RELIABLE is the zero value, so only the user variant reaches the wire: 0x12 is field 2 and
  // 0x00 its length. Calling mutable_user() is enough to make the variant present.
  pb::DataPacket reliable;
  reliable.set_kind(pb::DataPacket::RELIABLE);
  reliable.mutable_user();
  pb::DataPacket lossy;
  lossy.set_kind(pb::DataPacket::LOSSY);
  // Setting the topic to an empty string still marks it as present. The user is then two bytes
  // long, 0x22 0x00, which is field 4 with length 0.
  pb::DataPacket with_empty_topic;
  with_empty_topic.mutable_user()->set_topic("");
  const Case cases[] = {
      {"RELIABLE kind is the default, empty user present", reliable, Bytes({0x12, 0x00})},
      {"LOSSY kind is written", lossy, Bytes({0x08, 0x01})},
      {"an optional topic that is present is written even empty", with_empty_topic,
       Bytes({0x12, 0x02, 0x22, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeDataPacket(c.packet);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, c.want);
  }

  // The reason is the default and is left out, but the leave itself must survive as field 8 with
  // length 0. If it were dropped, the receiver would get a request with no variant at all.
  pb::SignalRequest leave;
  leave.mutable_leave()->set_reason(pb::UNKNOWN_REASON);
  auto bytes = EncodeSignalRequest(leave);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, Bytes({0x42, 0x00}));
}

TEST(Codec, TopicAbsentOrEmptyReadsEmpty) {
  // The first user holds an empty field 2 and no topic, the second an empty topic in field 4.
  // Reading topic() gives the same answer for both, so it can't be used to tell absent from empty.
  for (const std::string& data :
       {Bytes({0x12, 0x02, 0x12, 0x00}), Bytes({0x12, 0x02, 0x22, 0x00})}) {
    pb::DataPacket p;
    ASSERT_FALSE(DecodeDataPacketBinary(data, &p));
    EXPECT_EQ(p.user().topic(), "");
  }
}

TEST(Codec, EncodeRejectsInvalidUTF8AtAnyDepth) {
  // 0xc3 opens a two-byte sequence whose second byte must lie in 0x80 to 0xbf; 0x28 does not, so
  // the string is invalid although it starts with a plain letter.
  const std::string bad = Bytes({'a', 0xc3, 0x28});
  // Each request hides one bad string in a different kind of place, so a check that looks only at
  // direct string fields would miss the map value and the nested repeated one.
  std::vector<std::pair<const char*, pb::SignalRequest>> cases;
  {
    pb::SignalRequest r;
    r.mutable_mute()->set_sid(bad);
    cases.emplace_back("top-level message field", r);
  }
  {
    pb::SignalRequest r;
    (*r.mutable_update_metadata()->mutable_attributes())["k"] = bad;
    cases.emplace_back("map value", r);
  }
  {
    pb::SignalRequest r;
    r.mutable_sync_state()->mutable_subscription()->add_track_sids(bad);
    cases.emplace_back("repeated string two levels down", r);
  }
  {
    pb::SignalRequest r;
    // ED A0 80 would decode to U+D800. The bit pattern is well formed, but UTF-8 excludes
    // surrogates, so a check of lead and continuation bytes alone is not enough.
    r.mutable_offer()->set_sdp(Bytes({0xed, 0xa0, 0x80}));  // a surrogate
    cases.emplace_back("surrogate code point", r);
  }
  for (const auto& [name, req] : cases) {
    SCOPED_TRACE(name);
    auto bytes = EncodeSignalRequest(req);
    EXPECT_FALSE(bytes.ok());
  }
  pb::DataPacket p;
  p.mutable_user()->set_payload(bad);  // bytes may hold anything
  EXPECT_TRUE(EncodeDataPacket(p).ok());
  // The bad payload is still in the packet and was just accepted, so the failure now can only come
  // from the identity, which is a string field.
  p.set_participant_identity(bad);
  EXPECT_FALSE(EncodeDataPacket(p).ok());
}

TEST(Codec, UnknownFieldsOfAReceivedTrackInfoAreSentBack) {
  // update { participants { tracks { sid: "TR" 99: "x" } } }
  const std::string track = Bytes({0x0a, 0x02, 'T', 'R', 0x9a, 0x06, 0x01, 'x'});
  // The message is built from the inside out, each layer adding a tag and a length: 8 bytes of
  // track, 10 of participant, 12 of update, 14 in all. One length byte is enough only while a
  // layer stays under 128 bytes.
  std::string participant = Bytes({0x22, static_cast<int>(track.size())}) + track;
  std::string update = Bytes({0x0a, static_cast<int>(participant.size())}) + participant;
  std::string response = Bytes({0x2a, static_cast<int>(update.size())}) + update;
  pb::SignalResponse r;
  ASSERT_FALSE(DecodeSignalResponseBinary(response, &r));
  // Refers into r, so r has to live until the track has been copied into the sync request.
  const pb::TrackInfo& info = r.update().participants(0).tracks(0);
  EXPECT_EQ(info.sid(), "TR");

  pb::SignalRequest sync;
  auto* published = sync.mutable_sync_state()->add_publish_tracks();
  published->set_cid("c");
  *published->mutable_track() = info;
  auto bytes = EncodeSignalRequest(sync);
  ASSERT_TRUE(bytes.ok());
  // Looks for the received track bytes unchanged. That works because protobuf writes unknown
  // fields after the known ones, and field 99 comes last in the input too.
  EXPECT_NE(bytes->find(track), std::string::npos);
}

TEST(Codec, EnumNamesAndNumbers) {
  EXPECT_EQ(EnumName(pb::DUPLICATE_IDENTITY), "DUPLICATE_IDENTITY");
  EXPECT_EQ(EnumName(pb::SUBSCRIBER), "SUBSCRIBER");
  EXPECT_EQ(EnumName(pb::SCREEN_SHARE_AUDIO), "SCREEN_SHARE_AUDIO");
  // A nested enum gives the bare value name, without the message it is declared in.
  EXPECT_EQ(EnumName(pb::LeaveRequest::RECONNECT), "RECONNECT");
  // A number with no name is rendered in decimal, so a reason added by a newer server still shows
  // up in a log.
  EXPECT_EQ(EnumName(static_cast<pb::DisconnectReason>(99)), "99");
}

TEST(Codec, TextRenderingIsOneLineAndCopiesAreDeep) {
  pb::SignalResponse r;
  r.mutable_leave()->set_can_reconnect(true);
  r.mutable_leave()->set_reason(pb::DUPLICATE_IDENTITY);
  std::string text = MessageText(r);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("leave"), std::string::npos);
  EXPECT_NE(text.find("DUPLICATE_IDENTITY"), std::string::npos);

  // The copy is changed and the source read afterwards; a shared submessage would show PB in both.
  pb::SubscriptionPermission perm;
  perm.add_track_permissions()->set_participant_sid("PA");
  auto copy = CopyMessage(perm);
  copy->mutable_track_permissions(0)->set_participant_sid("PB");
  EXPECT_EQ(perm.track_permissions(0).participant_sid(), "PA");
}

TEST(Codec, TextRenderingNeverShowsSecrets) {
  // Passwords stand in the middle, twice, and at the very end with no line break, so masking must
  // cover every occurrence and must not depend on a closing CRLF. Every secret in this test starts
  // with PWD-, which lets one search cover all cases.
  const std::string sdp =
      "v=0\r\na=ice-ufrag:UFRAG1\r\na=ice-pwd:PWD-one-secret\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=ice-pwd:PWD-two-secret\r\na=mid:0\r\na=ice-pwd:PWD-last-no-eol";
  struct Case {
    const char* name;
    std::function<void(pb::SignalResponse&)> fill;
    std::vector<std::string> kept;  // must still be shown
  };
  // The kept strings guard against masking too much: the rest of the SDP, the TURN address, the
  // user name and the room name stay useful in a log.
  const Case cases[] = {
      {"offer SDP",
       [&](auto& r) { r.mutable_offer()->set_type("offer"), r.mutable_offer()->set_sdp(sdp); },
       {"a=ice-ufrag:UFRAG1", "a=mid:0", "offer"}},
      {"answer SDP", [&](auto& r) { r.mutable_answer()->set_sdp(sdp); }, {"UFRAG1"}},
      {"TURN credential of a resume",
       [](auto& r) {
         auto* s = r.mutable_reconnect()->add_ice_servers();
         s->add_urls("turn:127.0.0.1:3478");
         s->set_username("turn-user");
         s->set_credential("PWD-turn-secret");
       },
       {"turn:127.0.0.1:3478", "turn-user"}},
      {"TURN credential of a join",
       [](auto& r) {
         r.mutable_join()->add_ice_servers()->set_credential("PWD-turn-secret");
         r.mutable_join()->mutable_room()->set_turn_password("PWD-room-secret");
         r.mutable_join()->mutable_room()->set_name("demo");
       },
       {"demo"}},
      {"refreshed token", [](auto& r) { r.set_refresh_token("PWD-token-secret"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::SignalResponse r;
    c.fill(r);
    const std::string text = MessageText(r);
    EXPECT_EQ(text.find("PWD-"), std::string::npos) << text;
    // The marker must be there as well, so leaving the secret field out altogether would not pass.
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    for (const auto& k : c.kept) EXPECT_NE(text.find(k), std::string::npos) << k << " in " << text;
  }
  // The message itself is untouched.
  pb::SessionDescription d;
  d.set_sdp(sdp);
  (void)MessageText(d);
  EXPECT_EQ(d.sdp(), sdp);
}

TEST(CandidateInit, WritesFourMembersInOrderWithNulls) {
  // The quote inside the fragment checks escaping. The comparison is on exact text, so the order
  // of members matters too.
  ICECandidateInit full{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 1, "uf\"q"};
  EXPECT_EQ(CandidateInitToJSON(full),
            R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0",)"
            R"("sdpMLineIndex":1,"usernameFragment":"uf\"q"})");
  EXPECT_EQ(CandidateInitToJSON(ICECandidateInit{"c", {}, {}, {}}),
            R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");
}

TEST(CandidateInit, Reading) {
  struct Case {
    const char* json;
    bool ok;
    ICECandidateInit want;
  };
  // Reading is lenient about members and strict about the document. A member of the wrong type,
  // such as the index "1" or the mid 3, is treated as absent and not converted; 70000 and -1 fall
  // outside 0 to 65535 and are dropped; extra members are ignored. Broken JSON, a non-object and
  // empty input are errors. An index of 0 stays distinct from no index.
  const Case cases[] = {
      {R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"})",
       true,
       {"c", "0", 0, "u"}},
      {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})",
       true,
       {"c", {}, {}, {}}},
      {R"({"candidate":"c"})", true, {"c", {}, {}, {}}},
      {R"({"candidate":"c","sdpMLineIndex":"1","sdpMid":3,"usernameFragment":"u"})",
       true,
       {"c", {}, {}, "u"}},
      {R"({"candidate":5,"sdpMid":"a","sdpMLineIndex":70000,"extra":[1]})",
       true,
       {"", "a", {}, {}}},
      {R"({"sdpMLineIndex":-1,"sdpMid":"x"})", true, {"", "x", {}, {}}},
      {R"({"candidate":)", false, {}},
      {R"("just a string")", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = CandidateInitFromJSON(c.json);
    // Must stop the test on a mismatch, as the result is dereferenced below.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // What is written reads back.
  ICECandidateInit init{"cand", {}, 65535, "u"};
  auto back = CandidateInitFromJSON(CandidateInitToJSON(init));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, init);
}

}  // namespace
}  // namespace tavrin::roomclient
