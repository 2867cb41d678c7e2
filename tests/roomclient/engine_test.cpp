// The RTC engine against the local room server: joins with either primary transport, data on
// both publisher channels and from other participants, server-initiated leaves, resumes, full
// restarts, giving up after ten failures (with an injected clock) and Close during a
// reconnection.
#include "roomclient/engine/rtc_engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "roomclient/signal/codec.h"
#include "tests/roomclient/support.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using roomtest::LoopbackOnly;
using roomtest::WaitFor;

// Real time until Fake() is called; from then on sleeps return at once and are recorded, except
// that with Block() a sleep of 300 ms or more waits until the engine cancels it (Close).
class TestClock final : public EngineClock {
 public:
  // Real time plus the sum of all faked sleeps, so that code measuring elapsed time sees the
  // pauses pass although nobody waited for them.
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  // Before Fake() this only delegates. Afterwards it records the pause, moves the clock forward by
  // it and returns, or blocks first if asked to.
  void Sleep(std::chrono::nanoseconds d, const net::ContextPtr& ctx) override {
    if (!fake_.load()) {
      real_->Sleep(d, ctx);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The cast truncates to whole milliseconds, which is what the tests compare against.
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    offset_ += d.count();
    // The limit lets the first pause of 0 ms through and stops at the next one, 300 ms, so the
    // engine is held at a known point between two attempts.
    if (block_.load() && d >= 300ms) {
      // Set after the pause was recorded and before the wait, so a test that sees blocked() also
      // finds this pause in sleeps().
      blocked_ = true;
      real_->Sleep(60s, ctx);  // until Close cancels it
    }
  }
  void Fake(bool block = false) {
    // Stored before fake_: a Sleep on another thread that already sees the clock faked must also
    // see whether it should block.
    block_ = block;
    fake_ = true;
  }
  // Returns a copy under the lock, since the engine may still be adding pauses from its own
  // thread.
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  bool blocked() const { return blocked_.load(); }

 private:
  std::shared_ptr<EngineClock> real_ = SteadyEngineClock();
  std::atomic<bool> fake_{false};
  std::atomic<bool> block_{false};
  std::atomic<bool> blocked_{false};
  // In nanoseconds, the sum of the faked pauses.
  std::atomic<int64_t> offset_{0};
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// What the engine reported, in order.
class Events {
 public:
  // Called from the engine's callbacks while the test polls from its own thread, hence the lock
  // here and in the readers.
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  bool Has(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Copied freely: the fixture keeps one copy and the test another. The shared pointers make both
// see the same events and sid, while handlers is a plain copy that the engine learns of only
// through SetEvents.
struct Session {
  std::shared_ptr<RTCEngine> engine;
  // What the engine was given; a test changes an entry and gives the record again.
  EngineEvents handlers;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // The participant sid of the latest join, guarded by sid_mu. The engine reads it back through
  // get_local_participant_sid.
  std::shared_ptr<std::string> sid = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> sid_mu = std::make_shared<std::mutex>();
  std::string identity;
};

class EngineTest : public roomtest::RoomServerTest {
 protected:
  // Runs after the test body, when the test's own Session copies are gone. The engines are taken
  // out first, so that clearing the sessions drops their handlers but not the engines, and each
  // engine is closed before the base class tears down.
  void TearDown() override {
    std::vector<std::shared_ptr<RTCEngine>> engines;
    for (auto& s : sessions_) engines.push_back(std::move(s.engine));
    sessions_.clear();
    for (auto& e : engines) roomtest::CloseAndRelease(e);
    RoomServerTest::TearDown();
  }

  // An engine with recording callbacks; `closeOnDisconnect` closes it as the room does.
  Session NewSession(const std::string& identity, std::shared_ptr<EngineClock> clock = nullptr,
                     bool close_on_disconnect = false,
                     std::function<void(rtc::Settings&)> adjust = LoopbackOnly) {
    RTCEngineOptions opts;
    opts.adjust_stack_settings = std::move(adjust);
    opts.clock = std::move(clock);
    Session s;
    s.identity = identity;
    s.engine = RTCEngine::NewRTCEngine(std::move(opts));
    s.engine->SetLogger(std::make_shared<log::DiscardLogger>());
    auto events = s.events;
    // The engine holds its handlers, so a strong pointer captured in one of them would form a
    // cycle and keep the engine alive for good.
    std::weak_ptr<RTCEngine> weak = s.engine;
    s.handlers.on_resuming = [events] { events->Add("resuming"); };
    s.handlers.on_resumed = [events] { events->Add("resumed"); };
    s.handlers.on_restarting = [events] { events->Add("restarting"); };
    auto sid = s.sid;
    auto sid_mu = s.sid_mu;
    // A full restart brings a new join response and with it a new participant sid. It is stored
    // before the event is added, so a test that has seen "restarted" can rely on it.
    s.handlers.on_restarted = [events, sid, sid_mu](Shared<pb::JoinResponse> join) -> Error {
      std::lock_guard<std::mutex> lock(*sid_mu);
      *sid = join->participant().sid();
      events->Add("restarted");
      return Error();
    };
    s.handlers.on_disconnected = [events, weak, close_on_disconnect](DisconnectionReason reason) {
      events->Add("disconnected:" + reason);
      // Close is called here from inside the engine's own callback, so it has to work without
      // waiting for that callback to finish.
      if (auto e = weak.lock(); e && close_on_disconnect) e->Close();
    };
    s.handlers.get_local_participant_sid = [sid, sid_mu] {
      std::lock_guard<std::mutex> lock(*sid_mu);
      return *sid;
    };
    s.engine->SetEvents(s.handlers);
    // This copy keeps the engine reachable for TearDown even when a failed ASSERT leaves the test
    // body early.
    sessions_.push_back(s);
    return s;
  }

  // Joins with a token made for the session's identity. A token failure is returned like a join
  // failure, and the sid is stored only on success.
  Result<Shared<pb::JoinResponse>> Join(Session& s) {
    auto token = Token(s.identity);
    if (!token.ok()) return token.error();
    SignalClientConnectParams params;
    params.auto_subscribe = false;
    auto join = s.engine->Join(server_->signal_url(), Secret(*token), params);
    if (join.ok()) {
      std::lock_guard<std::mutex> lock(*s.sid_mu);
      *s.sid = (*join)->participant().sid();
    }
    return join;
  }

  std::vector<Session> sessions_;
};

// The publisher sends an offer at the join when it is the primary transport or when fast publish
// is on. Otherwise it stays idle until something is published.
TEST_F(EngineTest, JoinWithEitherPrimaryTransport) {
  struct Case {
    const char* name;
    bool subscriber_primary;
    bool fast_publish;
    bool offers;
  };
  const Case cases[] = {
      {"subscriber primary", true, false, false},
      {"publisher primary", false, false, true},
      {"subscriber primary with fast publish", true, true, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetJoin({{"subscriberPrimary", c.subscriber_primary}, {"fastPublish", c.fast_publish}});
    // A new identity for each case keeps the request counts apart, because all cases share one
    // server.
    auto s = NewSession("p" + std::to_string(i++));
    auto join = Join(s);
    ASSERT_TRUE(join.ok()) << join.error().message();
    EXPECT_EQ((*join)->subscriber_primary(), c.subscriber_primary);
    EXPECT_TRUE(s.engine->IsConnected());
    EXPECT_TRUE(s.engine->HasConnected());
    // The join waits for the primary transport only, so only that one is sure to be connected
    // here.
    auto primary = c.subscriber_primary ? s.engine->Subscriber() : s.engine->Publisher();
    ASSERT_NE(primary, nullptr);
    EXPECT_TRUE(primary->IsConnected());
    if (c.offers) {
      // Polled, because with the subscriber as primary the join can return before the server has
      // recorded the publisher's offer.
      EXPECT_TRUE(WaitFor([&] { return CountRequests(s.identity, "offer") == 1; }));
      EXPECT_TRUE(s.engine->HasPublish());
    } else {
      EXPECT_FALSE(s.engine->HasPublish());
      EXPECT_EQ(CountRequests(s.identity, "offer"), 0);
    }
    s.engine->Close();
    s.engine->WaitClosed();
  }
}

// The join response alone decides the ICE policy. Both transports must carry it, even after a join
// that failed.
TEST_F(EngineTest, ForcedRelayFromTheJoinResponse) {
  struct Case {
    const char* name;
    bool force_relay;
    rtc::IceTransportPolicy policy;
  };
  const Case cases[] = {
      {"all candidates", false, rtc::IceTransportPolicy::kAll},
      {"relay only", true, rtc::IceTransportPolicy::kRelay},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetJoin({{"subscriberPrimary", true}, {"forceRelay", c.force_relay}});
    auto s = NewSession("r" + std::to_string(i++));
    // The relay case can end only by timeout, so a short one keeps the test quick.
    s.engine->SetJoinTimeout(2s);
    auto join = Join(s);
    // Without a TURN server, relay only never connects.
    ASSERT_EQ(join.ok(), !c.force_relay) << join.error().message();
    if (c.force_relay) {
      EXPECT_EQ(join.error().message(), "could not connect after timeout");
    }
    // The transports outlive the failed join, which is what lets their configuration be read in
    // both cases.
    for (const auto& t : {s.engine->Publisher(), s.engine->Subscriber()}) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->PeerConnection()->GetConfiguration().ice_transport_policy, c.policy);
    }
    EXPECT_EQ(s.engine->HasConnected(), !c.force_relay);
    s.engine->Close();
    s.engine->WaitClosed();
  }
}

// Close must wake a Join that is blocked on another thread, and that Join must report cancellation
// rather than a timeout.
TEST_F(EngineTest, CloseEndsAJoinWaitingForConnectivity) {
  SetJoin({{"subscriberPrimary", true}, {"forceRelay", true}});  // never connects here
  auto s = NewSession("alice");
  Error join_error;
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    auto join = Join(s);
    join_error = join.error();
    joined = true;
  });
  // A publisher exists only once the join has got as far as making its transports. Closing earlier
  // could interrupt the dialling instead of the wait for connectivity.
  ASSERT_TRUE(WaitFor([&] { return s.engine->Publisher() != nullptr; }));
  EXPECT_FALSE(joined.load());
  s.engine->Close();
  joiner.join();  // well before the 15 s join timeout
  // Reading join_error without a lock is fine because the thread that wrote it has been joined.
  EXPECT_TRUE(join_error.Is(net::ErrCanceled())) << join_error.message();
  s.engine->WaitClosed();
  EXPECT_FALSE(s.engine->HasConnected());
}

TEST_F(EngineTest, DataOnBothPublisherChannelsArrivesWithItsKind) {
  SetJoin({{"subscriberPrimary", false}});
  auto s = NewSession("alice");
  ASSERT_TRUE(Join(s).ok());
  // Error converts to true on failure, so ASSERT_FALSE means success here and in the tests below.
  // The join alone returns once ICE is up, so this call is needed before the data channels can be
  // used.
  ASSERT_FALSE(s.engine->EnsurePublisherConnected(true));
  EXPECT_TRUE(s.engine->DataPubChannelReady());
  EXPECT_EQ(s.engine->GetDataChannel(pb::DataPacket::RELIABLE)->label(), "_reliable");
  EXPECT_EQ(s.engine->GetDataChannel(pb::DataPacket::LOSSY)->label(), "_lossy");
  // A kind that is neither of the two known values falls back to the lossy channel.
  EXPECT_EQ(s.engine->GetDataChannel(static_cast<pb::DataPacket::Kind>(7))->label(), "_lossy");
  // Lossy means one retransmission. The reliable channel has no limit set at all, which is
  // different from a limit of 0.
  EXPECT_EQ(s.engine->GetDataChannel(pb::DataPacket::LOSSY)->max_retransmits(), 1);
  EXPECT_FALSE(s.engine->GetDataChannel(pb::DataPacket::RELIABLE)->max_retransmits());

  for (const auto& [kind, payload] :
       {std::pair{pb::DataPacket::RELIABLE, "abc"}, std::pair{pb::DataPacket::LOSSY, "xyz"}}) {
    pb::DataPacket packet;
    // The packet's own kind field is left unset, so what the server records has to come from the
    // channel it arrived on.
    packet.mutable_user()->set_payload(payload);
    auto bytes = EncodeDataPacket(packet);
    ASSERT_TRUE(bytes.ok());
    ASSERT_FALSE(s.engine->GetDataChannel(kind)->Send(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())));
  }
  auto has = [&](const std::string& kind, const std::string& b64) {
    const Json records = Records();
    // The "data" key can be absent until the first packet has been recorded.
    if (!records.contains("data")) return false;
    for (const auto& d : records["data"]) {
      if (d["participant"] == "alice" && d["kind"] == kind && d["payload"] == b64) return true;
    }
    return false;
  };
  // The server's records hold payloads in base64: "abc" reads "YWJj" and "xyz" reads "eHl6".
  EXPECT_TRUE(WaitFor([&] { return has("RELIABLE", "YWJj"); }));
  EXPECT_TRUE(WaitFor([&] { return has("LOSSY", "eHl6"); }));
}

// A data send right after the engine counts as connected, at the join and at the end of a full
// restart (where a room sends its first frame again), goes out on the reliable channel. A wait
// for connectivity ends on the ICE state change itself, so the join returns right when ICE
// connects, before DTLS, SCTP and the data channels have come up.
TEST_F(EngineTest, DataRightAfterAJoinOrARestartWithThePublisherPrimary) {
  SetJoin({{"subscriberPrimary", false}});
  auto s = NewSession("alice");
  std::weak_ptr<RTCEngine> weak = s.engine;
  // Used both from the test and from inside a handler that the engine holds, so it captures the
  // engine weakly. It waits for the publisher first and returns the first error it meets.
  auto send = [weak](const std::string& payload) -> Error {
    auto e = weak.lock();
    if (!e) return Error("gone");
    if (Error err = e->EnsurePublisherConnected(true)) return err;
    pb::DataPacket packet;
    packet.set_kind(pb::DataPacket::RELIABLE);
    packet.mutable_user()->set_payload(payload);
    auto bytes = EncodeDataPacket(packet);
    if (!bytes.ok()) return bytes.error();
    return e->GetDataChannel(pb::DataPacket::RELIABLE)
        ->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()),
                                        bytes->size()));
  };
  // Starts out as an error, so the check at the end also fails if the handler never ran. It is
  // shared because the handler can outlive the test body.
  auto restarted = std::make_shared<Error>(Error("not restarted"));
  auto events = s.events;
  // Replaces the default handler, so the sid is not updated in this test. The send happens inside
  // the callback, before the reconnection has ended, and its result is stored before the event is
  // added, so the test may read it after seeing "restarted".
  s.handlers.on_restarted = [send, restarted, events](Shared<pb::JoinResponse>) -> Error {
    *restarted = send("after restart");
    events->Add("restarted");
    return Error();
  };
  s.engine->SetEvents(s.handlers);
  auto has = [&](const std::string& b64) {
    const Json records = Records();
    for (const auto& d : records.value("data", Json::array())) {
      if (d["participant"] == "alice" && d["payload"] == b64) return true;
    }
    return false;
  };
  ASSERT_TRUE(Join(s).ok());
  EXPECT_FALSE(send("after join")) << "at the join";
  // Arrived before the server ends the session: a packet still on its way when the old
  // connection is torn down would be lost with it (the room, not the engine, sends those again).
  EXPECT_TRUE(WaitFor([&] { return has("YWZ0ZXIgam9pbg=="); }));  // "after join"

  // A leave that allows reconnecting makes the engine do a full restart rather than a resume.
  ASSERT_FALSE(Post("/participant/leave", s.identity, {{"canReconnect", true}}));
  ASSERT_TRUE(WaitFor([&] { return s.events->Has("restarted"); }));
  // The event is added from within the callback, while the attempt is still being finished. The
  // same pair of waits is used wherever a test looks at the state after a reconnection.
  ASSERT_TRUE(WaitFor([&] { return !s.engine->Reconnecting(); }));
  EXPECT_FALSE(*restarted) << "after the restart: " << restarted->message();
  EXPECT_TRUE(WaitFor([&] { return has("YWZ0ZXIgcmVzdGFydA=="); }));  // "after restart"
}

// The first call has to negotiate, and a second call on a connected publisher must not send
// another offer. The flag differs between the two calls, and neither value may cause a further
// negotiation.
TEST_F(EngineTest, EnsurePublisherConnectedNegotiatesOncePerCall) {
  SetJoin({{"subscriberPrimary", true}});
  auto s = NewSession("alice");
  ASSERT_TRUE(Join(s).ok());
  EXPECT_EQ(CountRequests("alice", "offer"), 0);
  ASSERT_FALSE(s.engine->EnsurePublisherConnected(true));
  // Connected means answered: the server has recorded the one offer.
  EXPECT_EQ(CountRequests("alice", "offer"), 1);
  ASSERT_FALSE(s.engine->EnsurePublisherConnected(false));
  EXPECT_EQ(CountRequests("alice", "offer"), 1);
  EXPECT_TRUE(s.engine->DataPubChannelReady());
}

// A user packet is reported twice, first through on_data_received and then through on_data_packet,
// so each such case expects two lines in that order.
TEST_F(EngineTest, DataFromAnotherParticipant) {
  auto s = NewSession("alice");
  std::mutex mu;
  std::vector<std::string> got;
  s.handlers.on_data_received = [&](Shared<pb::UserPacket> user) {
    std::lock_guard<std::mutex> lock(mu);
    std::string dest;
    // Each destination is followed by ";", so a packet without destinations leaves two spaces in a
    // row, as in "user carol  hi".
    for (const auto& d : user->destination_identities()) dest += d + ";";
    got.push_back("user " + user->participant_identity() + " " + dest + " " + user->payload());
  };
  s.handlers.on_data_packet = [&](std::string identity, std::shared_ptr<const DataPacket> p) {
    std::lock_guard<std::mutex> lock(mu);
    // on_data_packet delivers all kinds through the base type, and the dynamic cast tells them
    // apart.
    if (auto u = std::dynamic_pointer_cast<const UserDataPacket>(p)) {
      got.push_back("data " + identity + " [" + u->topic + "] " +
                    std::string(u->payload.begin(), u->payload.end()));
    } else if (auto d = std::dynamic_pointer_cast<const SipDTMF>(p)) {
      got.push_back("dtmf " + identity + " " + std::to_string(d->code) + " " + d->digit);
    }
  };
  s.handlers.on_transcription = [&](Shared<pb::Transcription> t) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back("transcription " + t->transcribed_participant_identity());
  };
  // The handlers have to be in place before the join, or packets could reach the default ones.
  s.engine->SetEvents(s.handlers);
  ASSERT_TRUE(Join(s).ok());
  // The subscriber's channels come from the server and open some time after the join. Posting
  // before both are open could lose the first case's packet.
  ASSERT_TRUE(WaitFor([&] {
    for (auto kind : {pb::DataPacket::RELIABLE, pb::DataPacket::LOSSY}) {
      auto dc = s.engine->GetDataChannelSub(kind);
      if (!dc || dc->ready_state() != rtc::DataChannelState::kOpen) return false;
    }
    return true;
  }));

  struct Case {
    const char* name;
    Json packet;
    const char* kind;
    bool text;
    std::vector<std::string> expected;
  };
  // The payload "aGk=" is base64 for "hi". In the first case the user packet has no sender or
  // destinations of its own and takes over bob and alice from the outer packet. In the second it
  // keeps carol and dave, while on_data_packet still names the outer sender, bob. In the third the
  // outer packet has no sender, so carol is used for both.
  const Case cases[] = {
      {"identity and destinations inherited",
       {{"participantIdentity", "bob"},
        {"destinationIdentities", {"alice"}},
        {"user", {{"payload", "aGk="}}}},
       "RELIABLE",
       false,
       {"user bob alice; hi", "data bob [] hi"}},
      {"own identity and topic kept, on the lossy channel as JSON text",
       {{"participantIdentity", "bob"},
        {"user",
         {{"participantIdentity", "carol"},
          {"destinationIdentities", {"dave"}},
          {"payload", "aGk="},
          {"topic", "t"}}}},
       "LOSSY",
       true,
       {"user carol dave; hi", "data bob [t] hi"}},
      {"sender from the user packet when the packet has none",
       {{"user", {{"participantIdentity", "carol"}, {"payload", "aGk="}}}},
       "RELIABLE",
       false,
       {"user carol  hi", "data carol [] hi"}},
      {"DTMF",
       {{"participantIdentity", "bob"}, {"sipDtmf", {{"code", 3}, {"digit", "3"}}}},
       "RELIABLE",
       false,
       {"dtmf bob 3 3"}},
      {"transcription",
       {{"transcription", {{"transcribedParticipantIdentity", "bob"}}}},
       "RELIABLE",
       false,
       {"transcription bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      // The list is shared by all cases, so lines from the previous one must go before the next
      // packet is posted.
      got.clear();
    }
    ASSERT_FALSE(Post("/participant/data", s.identity,
                      {{"packet", c.packet}, {"kind", c.kind}, {"text", c.text}}));
    // Waits for at least the expected number of lines. The comparison below then also catches a
    // surplus line that has arrived by that time.
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(mu);
      return got.size() >= c.expected.size();
    }));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(got, c.expected);
  }
  // The callbacks refer to this function's locals.
  s.engine->Close();
  s.engine->WaitClosed();
}

// The server publishes an audio track, and its IDs, codec and first packet must come through the
// engine's on_media_track.
TEST_F(EngineTest, RemoteTrackOnTheSubscriber) {
  auto s = NewSession("alice");
  std::mutex mu;
  std::shared_ptr<rtc::TrackRemote> track;
  std::shared_ptr<rtc::RtpReceiver> receiver;
  s.handlers.on_media_track = [&](std::shared_ptr<rtc::TrackRemote> t,
                                  std::shared_ptr<rtc::RtpReceiver> r) {
    std::lock_guard<std::mutex> lock(mu);
    track = std::move(t);
    receiver = std::move(r);
  };
  s.engine->SetEvents(s.handlers);
  ASSERT_TRUE(Join(s).ok());
  ASSERT_FALSE(Post("/participant/media", s.identity, {{"packets", 500}}));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return track != nullptr;
  }));
  std::shared_ptr<rtc::TrackRemote> t;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Copied out so that reading packets, which can wait for the network, happens without holding
    // the lock the callback needs.
    t = track;
    EXPECT_NE(receiver, nullptr);
  }
  EXPECT_EQ(t->Kind(), rtc::MediaKind::kAudio);
  EXPECT_EQ(t->ID(), "TR_server");
  EXPECT_EQ(t->StreamID(), "ST_server");
  // MIME types are compared without regard to case.
  EXPECT_TRUE(rtc::EqualsIgnoreCase(t->Codec().capability.mime_type, "audio/opus"));
  auto packet = t->ReadRTP();
  ASSERT_TRUE(packet.ok()) << packet.error().message();
  EXPECT_EQ(packet->header.payload_type, 111);
  EXPECT_EQ(packet->payload, (std::vector<uint8_t>{0xf8, 0xff, 0xfe}));
  // The callback refers to this function's locals.
  s.engine->Close();
  s.engine->WaitClosed();
}

// Whether the engine gives up or restarts depends on canReconnect. The reason only supplies the
// text, and in the last case it appears in no event.
TEST_F(EngineTest, ServerLeave) {
  struct Case {
    const char* name;
    bool can_reconnect;
    const char* reason;
    std::vector<std::string> events;
  };
  // ROOM_DELETED has no text of its own and is reported as "other reasons", in line with the table
  // in LeaveReasonTexts.
  const Case cases[] = {
      {"room deleted", false, "ROOM_DELETED", {"disconnected:other reasons"}},
      {"duplicate identity", false, "DUPLICATE_IDENTITY", {"disconnected:duplicate identity"}},
      {"can reconnect", true, "SERVER_SHUTDOWN", {"restarting", "restarted"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSession("l" + std::to_string(i++));
    ASSERT_TRUE(Join(s).ok());
    ASSERT_FALSE(Post("/participant/leave", s.identity,
                      {{"canReconnect", c.can_reconnect}, {"reason", c.reason}}));
    ASSERT_TRUE(WaitFor([&] { return s.events->All().size() == c.events.size(); }));
    ASSERT_TRUE(WaitFor([&] { return !s.engine->Reconnecting(); }));
    // Compared again after the reconnection has ended, so an event added late would show up here.
    EXPECT_EQ(s.events->All(), c.events);
    if (c.can_reconnect) {
      EXPECT_TRUE(s.engine->IsConnected());
      EXPECT_EQ(CountRequests(s.identity, "leave"), 1);  // sent on the old connection
    }
    s.engine->Close();
    s.engine->WaitClosed();
  }
}

// Only the signalling connection is cut, so the engine resumes the session and keeps its
// transports.
TEST_F(EngineTest, DroppedSignallingIsResumed) {
  struct Case {
    const char* name;
    bool subscriber_primary;
    int offers;  // by the end: the join's and the resume's ICE restart
  };
  // A publisher that never connected has nothing to restart, so no offer is sent at all. As
  // primary it offers once at the join and once more for the ICE restart, which makes 2.
  const Case cases[] = {
      {"subscriber primary, never published", true, 0},
      {"publisher primary", false, 2},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetJoin({{"subscriberPrimary", c.subscriber_primary}});
    auto s = NewSession("d" + std::to_string(i++));
    ASSERT_TRUE(Join(s).ok());
    ASSERT_FALSE(Post("/participant/drop", s.identity));
    ASSERT_TRUE(WaitFor([&] { return s.events->Has("resumed"); }));
    ASSERT_TRUE(WaitFor([&] { return !s.engine->Reconnecting(); }));
    EXPECT_EQ(s.events->All(), (std::vector<std::string>{"resuming", "resumed"}));
    EXPECT_TRUE(s.engine->IsConnected());
    // With an expected count of 0 this succeeds at once. With 2 it waits for the server to record
    // the restart's offer.
    EXPECT_TRUE(WaitFor([&] { return CountRequests(s.identity, "offer") == c.offers; }));
    s.engine->Close();
    s.engine->WaitClosed();
  }
}

TEST_F(EngineTest, PrimaryIceFailureIsResumed) {
  // Short ICE timers so that a cut of a few seconds fails the connection.
  auto s = NewSession("alice", nullptr, false, [](rtc::Settings& settings) {
    LoopbackOnly(settings);
    settings.ice_keepalive_interval = 200ms;
    settings.ice_disconnected_timeout = 1s;
    settings.ice_failed_timeout = 1s;
  });
  ASSERT_TRUE(Join(s).ok());
  // With the timers above ICE needs about 1 s to count as disconnected and 1 s more to fail. A cut
  // of 2500 ms outlasts both and then ends, so the resume can succeed.
  auto r = server_->Control("POST", "/faults/block-ice", R"({"ms":2500})");
  ASSERT_TRUE(r.ok() && r->status == 204);
  ASSERT_TRUE(WaitFor([&] { return s.events->Has("resumed"); }, 40s));
  ASSERT_TRUE(WaitFor([&] { return !s.engine->Reconnecting(); }));
  EXPECT_EQ(s.events->All(), (std::vector<std::string>{"resuming", "resumed"}));
  EXPECT_TRUE(s.engine->IsConnected());
}

TEST_F(EngineTest, PublisherIceFailureIsReconnectedWhileTheSubscriberStaysUp) {
  // The subscriber is primary and keeps the stack's long timers; the publisher, made first by
  // each join, gets short ones, so that a cut of a few seconds fails only the publisher.
  auto made = std::make_shared<std::atomic<int>>(0);
  auto s = NewSession("alice", nullptr, false, [made](rtc::Settings& settings) {
    LoopbackOnly(settings);
    // Each join makes two transports and calls this once for each: calls 0 and 2 are publishers, 1
    // and 3 subscribers. A change in that order would give the short timers to the wrong
    // transport.
    if (made->fetch_add(1) % 2 == 0) {
      settings.ice_keepalive_interval = 200ms;
      settings.ice_disconnected_timeout = 1s;
      settings.ice_failed_timeout = 1s;
    }
  });
  ASSERT_TRUE(Join(s).ok());
  // With the subscriber as primary the publisher is idle after the join, and a transport that
  // never connected could not fail.
  ASSERT_FALSE(s.engine->EnsurePublisherConnected(true));  // the publisher offers and connects
  auto r = server_->Control("POST", "/faults/block-ice", R"({"ms":2500})");
  ASSERT_TRUE(r.ok() && r->status == 204);
  ASSERT_TRUE(WaitFor([&] { return s.events->Has("resumed"); }, 40s));
  ASSERT_TRUE(WaitFor([&] { return !s.engine->Reconnecting(); }));
  EXPECT_EQ(s.events->All(), (std::vector<std::string>{"resuming", "resumed"}));
  // The resume ends with the publisher itself back, after its ICE restart.
  auto publisher = s.engine->Publisher();
  ASSERT_NE(publisher, nullptr);
  // The subscriber stayed up throughout, so IsConnected on the engine would not prove that the
  // publisher came back. Both transports are checked by themselves.
  EXPECT_TRUE(publisher->IsConnected());
  auto subscriber = s.engine->Subscriber();
  ASSERT_NE(subscriber, nullptr);
  EXPECT_TRUE(subscriber->IsConnected());
  EXPECT_EQ(CountRequests("alice", "offer"), 2);  // the first one and the ICE restart
}

// A restart that the room cannot take up (it could not publish its tracks again) is a failed
// attempt: the next attempt restarts again.
TEST_F(EngineTest, ARestartTheRoomRefusesIsFollowedByTheNextAttempt) {
  auto s = NewSession("alice");
  auto refusals = std::make_shared<std::atomic<int>>(1);
  auto events = s.events;
  s.handlers.on_restarted = [events, refusals](Shared<pb::JoinResponse>) -> Error {
    // fetch_sub returns the value before the subtraction: 1 on the first restart, which is
    // refused, and 0 on the second, which is accepted.
    if (refusals->fetch_sub(1) > 0) {
      events->Add("refused");
      return Error("could not republish track: timed out publishing track");
    }
    events->Add("restarted");
    return Error();
  };
  s.engine->SetEvents(s.handlers);
  ASSERT_TRUE(Join(s).ok());
  ASSERT_FALSE(Post("/participant/leave", s.identity, {{"canReconnect", true}}));
  ASSERT_TRUE(WaitFor([&] { return s.events->Has("restarted"); }));
  ASSERT_TRUE(WaitFor([&] { return !s.engine->Reconnecting(); }));
  // "restarting" appears once although there were two attempts: it is reported for the
  // reconnection as a whole, not for each attempt.
  EXPECT_EQ(s.events->All(), (std::vector<std::string>{"restarting", "refused", "restarted"}));
  EXPECT_TRUE(s.engine->IsConnected());
  EXPECT_EQ(CountRequests(s.identity, "leave"), 2);  // each restart leaves the session before
}

// An exception out of one of the room's callbacks stays in the reconnection task.
TEST_F(EngineTest, AThrowingCallbackDoesNotEndTheReconnection) {
  auto s = NewSession("alice");
  auto events = s.events;
  s.handlers.on_resuming = [events] {
    events->Add("resuming");
    // Thrown after the event was added, so the log shows that the callback did run.
    throw std::runtime_error("the application's callback failed");
  };
  s.engine->SetEvents(s.handlers);
  ASSERT_TRUE(Join(s).ok());
  ASSERT_FALSE(Post("/participant/drop", s.identity));
  ASSERT_TRUE(WaitFor([&] { return s.events->Has("resumed"); }));
  ASSERT_TRUE(WaitFor([&] { return !s.engine->Reconnecting(); }));
  // The same events as for a resume without an exception.
  EXPECT_EQ(s.events->All(), (std::vector<std::string>{"resuming", "resumed"}));
  EXPECT_TRUE(s.engine->IsConnected());
}

// The server turns the resume down but allows a reconnect, so the engine has to change to a full
// restart within the same reconnection.
TEST_F(EngineTest, RefusedResumeTurnsIntoFullRestart) {
  SetJoin(
      {{"subscriberPrimary", true}, {"refuseResume", true}, {"refuseResumeCanReconnect", true}});
  auto s = NewSession("alice");
  ASSERT_TRUE(Join(s).ok());
  ASSERT_FALSE(Post("/participant/drop", s.identity));
  ASSERT_TRUE(WaitFor([&] { return s.events->Has("restarted"); }));
  ASSERT_TRUE(WaitFor([&] { return !s.engine->Reconnecting(); }));
  // Reported as a resume at the start and a restart at the end.
  EXPECT_EQ(s.events->All(), (std::vector<std::string>{"resuming", "restarted"}));
  EXPECT_TRUE(s.engine->IsConnected());
}

TEST_F(EngineTest, TenFailedAttemptsGiveUpOnce) {
  auto clock = std::make_shared<TestClock>();
  auto s = NewSession("alice", clock, /*closeOnDisconnect=*/true);
  ASSERT_TRUE(Join(s).ok());
  // Faked only after the join, so that the join itself ran on real time.
  clock->Fake();
  server_->Stop();  // every resume now fails to dial
  ASSERT_TRUE(WaitFor([&] { return s.events->All().size() >= 2; }, 60s));
  s.engine->WaitClosed();
  // The exact list shows that giving up is reported once, even though the handler closes the
  // engine while it is being told.
  EXPECT_EQ(s.events->All(),
            (std::vector<std::string>{"resuming", "disconnected:connection to room failed"}));
  // The pauses between the attempts are the engine's only sleeps: waits end on events.
  EXPECT_EQ(clock->sleeps(),
            (std::vector<std::chrono::milliseconds>{0ms, 300ms, 1200ms, 2700ms, 4800ms, 7500ms,
                                                    10800ms, 14700ms, 19200ms}));
}

// Close has to cancel the pause between two attempts, end the reconnection and still report the
// disconnection once.
TEST_F(EngineTest, CloseDuringReconnection) {
  auto clock = std::make_shared<TestClock>();
  auto s = NewSession("alice", clock);
  ASSERT_TRUE(Join(s).ok());
  clock->Fake(/*block=*/true);
  server_->Stop();
  ASSERT_TRUE(WaitFor([&] { return clock->blocked(); }, 60s));  // in the pause after attempt 1
  EXPECT_TRUE(s.engine->Reconnecting());
  s.engine->Close();
  // The second call must change nothing, and the event list below would show a repeated report.
  s.engine->Close();
  s.engine->WaitClosed();
  EXPECT_FALSE(s.engine->Reconnecting());
  EXPECT_EQ(s.events->All(),
            (std::vector<std::string>{"resuming", "disconnected:connection to room failed"}));
  // The pause of 300 ms was cut short and no further attempt followed, or a third entry of 1200 ms
  // would be here.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{0ms, 300ms}));
  auto publisher = s.engine->Publisher();
  ASSERT_NE(publisher, nullptr);
  // The publisher is still there after Close, but it refuses to start a negotiation.
  EXPECT_TRUE(publisher->CreateAndSendOffer().Is(PCTransport::ErrAborted()));
}

// Without a join there is no session to bring back, so HandleDisconnect must do nothing with
// either argument, and the same holds after Close.
TEST(EngineUnit, NothingStartsBeforeTheFirstJoin) {
  auto e = RTCEngine::NewRTCEngine();
  int events = 0;
  EngineEvents handlers;
  handlers.on_resuming = [&] { ++events; };
  handlers.on_restarting = [&] { ++events; };
  e->SetEvents(handlers);
  e->HandleDisconnect(false);
  e->HandleDisconnect(true);
  EXPECT_FALSE(e->Reconnecting());
  EXPECT_FALSE(e->IsConnected());
  EXPECT_EQ(events, 0);
  e->Close();
  e->WaitClosed();
  // A closed engine ends a wait for connectivity at once.
  EXPECT_TRUE(e->EnsurePublisherConnected(true).Is(net::ErrCanceled()));
  e->HandleDisconnect(true);
  EXPECT_FALSE(e->Reconnecting());
}

TEST(EngineUnit, TrackPublishedListeners) {
  // The responses arrive as the signal client hands them over.
  auto e = RTCEngine::NewRTCEngine();
  auto queue = std::make_shared<TrackPublishedQueue>();
  // Listeners are looked up by the cid, the first argument, whatever it looks like. The sid only
  // serves to tell the responses apart.
  auto response = [](const std::string& cid, const std::string& sid) {
    auto r = std::make_shared<pb::TrackPublishedResponse>();
    r->set_cid(cid);
    r->mutable_track()->set_sid(sid);
    return Shared<pb::TrackPublishedResponse>(r);
  };
  e->Client()->on_local_track_published(response("TR_a", "x"));  // nobody listens: dropped
  e->RegisterTrackPublishedListener("TR_a", queue);
  // A wait of 0 ms returns at once. The response sent before the registration was not kept for a
  // later listener.
  EXPECT_EQ(queue->Take(0ms), nullptr);
  e->Client()->on_local_track_published(response("TR_b", "y"));
  e->Client()->on_local_track_published(response("TR_a", "1"));
  e->Client()->on_local_track_published(response("TR_a", "2"));  // a full queue does not block
  auto got = queue->Take(1s);
  ASSERT_NE(got, nullptr);
  // The response for "TR_b" went elsewhere, and of the two for "TR_a" the newer one replaced the
  // older, so "2" is what remains.
  EXPECT_EQ(got->track().sid(), "2");
  e->UnregisterTrackPublishedListener("TR_a");
  e->Client()->on_local_track_published(response("TR_a", "3"));
  // The test still holds the queue, but after unregistering the engine no longer puts anything
  // into it.
  EXPECT_EQ(queue->Take(0ms), nullptr);
  e->Close();
  e->WaitClosed();
}

TEST(EngineStatic, LeaveReasonTexts) {
  struct Case {
    pb::DisconnectReason reason;
    const char* text;
  };
  // Three reasons share the text "connection to room failed". Whatever has no text of its own,
  // including a value outside the enum such as 999, becomes "other reasons".
  const Case cases[] = {
      {pb::DisconnectReason::CLIENT_INITIATED, "leave requested by user"},
      {pb::DisconnectReason::DUPLICATE_IDENTITY, "duplicate identity"},
      {pb::DisconnectReason::PARTICIPANT_REMOVED, "removed by server"},
      {pb::DisconnectReason::STATE_MISMATCH, "connection to room failed"},
      {pb::DisconnectReason::JOIN_FAILURE, "connection to room failed"},
      {pb::DisconnectReason::SIGNAL_CLOSE, "connection to room failed"},
      {pb::DisconnectReason::ROOM_CLOSED, "room closed"},
      {pb::DisconnectReason::USER_UNAVAILABLE, "remote user unavailable"},
      {pb::DisconnectReason::USER_REJECTED, "rejected by remote user"},
      {pb::DisconnectReason::UNKNOWN_REASON, "other reasons"},
      {pb::DisconnectReason::SERVER_SHUTDOWN, "other reasons"},
      {pb::DisconnectReason::ROOM_DELETED, "other reasons"},
      {pb::DisconnectReason::MIGRATION, "other reasons"},
      {pb::DisconnectReason::SIP_TRUNK_FAILURE, "other reasons"},
      {static_cast<pb::DisconnectReason>(999), "other reasons"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RTCEngine::ReasonText(c.reason), c.text) << static_cast<int>(c.reason);
  }
}

TEST(EngineStatic, LoopbackURLs) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:7880", true},         {"wss://127.1.2.3/", true},
      {"http://localhost:80/x", true},       {"ws://[::1]:7880", true},
      {"ws://user@127.0.0.1:1", true},       {"wss://example.com", false},
      {"ws://10.0.0.1:7880", false},         {"ws://[2001:db8::1]:1", false},
      {"ws://127.0.0.1.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RTCEngine::IsLoopbackURL(c.url), c.loopback) << c.url;
}

}  // namespace
}  // namespace tavrin::roomclient
