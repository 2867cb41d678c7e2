// The peer-connection transport against an in-process peer connection on loopback: debounced
// offers, offers asked for while one is unanswered, ICE restarts that collide with gathering or
// with an unanswered offer, remote restart offers, held-back candidates, and the fixed media
// set-up.
#include "roomclient/engine/pc_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/sdp/sdp.h"
#include "tests/roomclient/support.h"

namespace tavrin::roomclient {
namespace {

using namespace std::chrono_literals;

using roomtest::LoopbackOnly;
using roomtest::WaitFor;

// Gives the session's ICE user fragment, the part that changes on an ICE restart, so tests tell a
// restart from a plain renegotiation by comparing two results. Failures come back as marker words,
// not as errors, which lets the call sit directly inside a comparison.
std::string Ufrag(const std::string& sdp) {
  auto parsed = rtc::sdp::Parse(sdp);
  if (!parsed.ok()) return "unparsable";
  auto creds = rtc::sdp::SessionIceCredentials(*parsed);
  return creds.ok() ? creds->ufrag : "none";
}

// A UDP socket on loopback that never answers: a STUN server behind it keeps gathering busy for
// a few seconds (until the queries time out).
class SilentUdp {
 public:
  SilentUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads back which one, for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The socket has to stay open while a test relies on the silence. As long as it is bound, the
  // kernel accepts the queries and leaves them unread; with the port closed, the sender could get
  // a port-unreachable error and stop early.
  ~SilentUdp() { ::close(fd_); }
  std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Collects the offers a transport hands to on_offer. The lock is there because a debounced or
// postponed offer can arrive on another thread while the test polls count().
class OfferSink {
 public:
  void Add(const rtc::SessionDescriptionInit& offer) {
    std::lock_guard<std::mutex> lock(mu_);
    offers_.push_back(offer);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return offers_.size();
  }
  // Returns a copy, so the result stays valid when a later Add makes the vector grow. An index
  // past the end throws, so tests check or wait for count() first.
  rtc::SessionDescriptionInit at(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return offers_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<rtc::SessionDescriptionInit> offers_;
};

// A clock that starts at 0 and moves only through Advance, which makes the debounce tests
// independent of real time. It is atomic because the debouncer may read it from its own thread.
// Moving it wakes nobody: each Advance in these tests is followed by Poke() so that the debouncer
// looks at the new time.
struct ManualTime {
  std::atomic<int64_t> ns{0};
  Debouncer::TimePoint Now() const {
    return Debouncer::TimePoint(std::chrono::nanoseconds(ns.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// Keeps every transport and peer it makes, so that TearDown can close them even when a test stops
// early on a failed assertion.
class PCTransportTest : public ::testing::Test {
 protected:
  // Builds a transport limited to loopback. A publisher also gets an on_offer that records into
  // offers_ and a data channel; any other transport is left without on_offer, which the tests of
  // the answering side and of the missing callback depend on. Pass a debouncer only to drive the
  // negotiation delay by hand.
  std::shared_ptr<PCTransport> MakeTransport(bool publisher, std::vector<std::string> stun = {},
                                             std::shared_ptr<Debouncer> debouncer = nullptr) {
    PCTransportSettings s;
    for (auto& url : stun)
      s.configuration.ice_servers.push_back(rtc::ice::IceServer{{url}, "", {}});
    s.for_publisher = publisher;
    s.include_loopback = true;
    // The same function shapes the settings in MakePeer, so both ends are restricted in the same
    // way.
    s.adjust_stack_settings = LoopbackOnly;
    s.negotiation_debouncer = std::move(debouncer);
    auto t = PCTransport::NewPCTransport(std::move(s));
    EXPECT_TRUE(t.ok()) << t.error().message();
    auto transport = *t;
    transport->SetLogger(std::make_shared<log::DiscardLogger>());
    if (publisher) {
      // The callback captures the fixture by plain pointer, so the transport must be closed before
      // the fixture goes away; TearDown sees to that.
      transport->on_offer = [this](const rtc::SessionDescriptionInit& o) { offers_.Add(o); };
      // Something to negotiate.
      EXPECT_TRUE(transport->CreateDataChannel("x", {}).ok());
    }
    transports_.push_back(transport);
    return transport;
  }

  // The peer gets an empty configuration without STUN servers, so a SilentUdp slows down only the
  // transport and never this end.
  std::shared_ptr<rtc::PeerConnection> MakePeer() {
    rtc::Settings s;
    LoopbackOnly(s);
    auto pc = rtc::PeerConnection::New(rtc::Configuration{}, s);
    EXPECT_TRUE(pc.ok());
    peers_.push_back(*pc);
    return *pc;
  }

  // The peer answers offer number i of the sink; the answer goes back to the transport.
  void Answer(const std::shared_ptr<PCTransport>& t,
              const std::shared_ptr<rtc::PeerConnection>& peer, size_t i) {
    // An Error converts to true when something went wrong, so ASSERT_FALSE here means success. The
    // order is the usual handshake: remote offer, answer, local answer, then the answer to the
    // transport. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_FALSE(peer->SetRemoteDescription(offers_.at(i)));
    auto answer = peer->CreateAnswer();
    ASSERT_TRUE(answer.ok());
    ASSERT_FALSE(peer->SetLocalDescription(*answer));
    ASSERT_FALSE(t->SetRemoteDescription(*answer));
  }

  // Runs before the members are destroyed, so no callback can reach offers_ after it is gone. Some
  // tests have already closed their transport or peer, so Close has to tolerate a second call.
  void TearDown() override {
    for (auto& t : transports_) t->Close();
    for (auto& p : peers_) p->Close();
  }

  // Declared first and therefore destroyed last, after the transports whose callbacks write to it.
  OfferSink offers_;
  std::vector<std::shared_ptr<PCTransport>> transports_;
  std::vector<std::shared_ptr<rtc::PeerConnection>> peers_;
};

// Each call restarts the 20 ms window and replaces the waiting one. With three gaps of 19 ms the
// calls span 57 ms, yet only the last one runs. With gaps of 5 and 20 ms, the call at 5 ms runs at
// 25 ms, the call made then runs at 45 ms, and that makes two runs.
TEST(DebouncerTest, RunsOnlyTheLastOfABurst) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> gaps;  // before each call after the first
    int runs;
  };
  const Case cases[] = {
      {"single call", {}, 1},
      {"calls 5 ms apart", {5ms, 5ms}, 1},
      {"calls 19 ms apart", {19ms, 19ms, 19ms}, 1},
      {"a pause of 20 ms ends a burst", {5ms, 20ms}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<ManualTime>();
    auto d = std::make_shared<Debouncer>(20ms, [time] { return time->Now(); });
    std::atomic<int> runs{0};
    std::atomic<int> last{-1};
    int expected_runs = 0;
    // The index is captured by value, so last shows which call of the burst really ran, not just
    // that one did.
    auto call = [&](int i) { d->Call([&runs, &last, i] { ++runs, last = i; }); };
    call(0);
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      time->Advance(c.gaps[i]);
      d->Poke();
      // A gap of the full window makes the waiting call due. Its run must be seen before the next
      // call is made, or that call could replace it and two runs would shrink to one.
      if (c.gaps[i] >= 20ms) {
        ++expected_runs;  // the burst before the gap has run
        ASSERT_TRUE(WaitFor([&] { return runs.load() == expected_runs && !d->Pending(); }));
      }
      call(static_cast<int>(i) + 1);
    }
    // 19 ms after the last call is the latest whole millisecond at which nothing may run; the 1 ms
    // added below reaches the limit exactly.
    time->Advance(19ms);
    d->Poke();
    EXPECT_EQ(runs.load(), expected_runs);  // not due yet, whatever the thread does
    time->Advance(1ms);
    d->Poke();
    // The counts are read right after this wait, which relies on Pending() staying true until the
    // function has finished.
    ASSERT_TRUE(WaitFor([&] { return !d->Pending(); }));
    EXPECT_EQ(runs.load(), c.runs);
    // Call numbers start at 0, so the last one equals the number of gaps: 2 for the gaps of 5 and
    // 20 ms.
    EXPECT_EQ(last.load(), static_cast<int>(c.gaps.size()));
    d->Stop();
    d->Call([&] { ++runs; });  // ignored once stopped
    EXPECT_FALSE(d->Pending());
  }
}

TEST_F(PCTransportTest, NegotiateBurstMakesOneOffer) {
  auto time = std::make_shared<ManualTime>();
  auto d =
      std::make_shared<Debouncer>(PCTransport::kNegotiationDelay, [time] { return time->Now(); });
  auto t = MakeTransport(true, {}, d);
  // The calls fall at 0, 5 and 10 ms, and the loop leaves the clock at 15 ms. Adding 14 gives 29
  // ms and the last step 30 ms, which is 20 ms after the third call. The steps are written for a
  // kNegotiationDelay of 20 ms and must change with it.
  for (int i = 0; i < 3; ++i) {
    t->Negotiate();
    time->Advance(5ms);
    d->Poke();
  }
  time->Advance(14ms);  // 19 ms after the third call
  d->Poke();
  EXPECT_EQ(offers_.count(), 0u);
  time->Advance(1ms);
  d->Poke();
  // Waiting for !Pending() as well makes sure no further run is queued that could add a second
  // offer after the count is checked.
  ASSERT_TRUE(WaitFor([&] { return offers_.count() == 1 && !d->Pending(); }));
  EXPECT_EQ(offers_.count(), 1u);
  EXPECT_EQ(offers_.at(0).type, rtc::SdpType::kOffer);
}

TEST_F(PCTransportTest, OfferAskedForWhileUnansweredFollowsTheAnswer) {
  auto t = MakeTransport(true);
  auto peer = MakePeer();
  ASSERT_FALSE(t->CreateAndSendOffer());
  ASSERT_EQ(offers_.count(), 1u);
  // Unanswered: both requests only mark a renegotiation.
  ASSERT_FALSE(t->CreateAndSendOffer());
  // Asking twice shows that the requests are merged: the answer below must release one follow-up
  // offer, not two.
  ASSERT_FALSE(t->CreateAndSendOffer());
  EXPECT_EQ(offers_.count(), 1u);
  Answer(t, peer, 0);
  ASSERT_TRUE(WaitFor([&] { return offers_.count() == 2; }));
  Answer(t, peer, 1);
  EXPECT_EQ(offers_.count(), 2u);  // the answer to the second offer asks for nothing more
  // The follow-up is a plain renegotiation, so the ICE credentials must not change.
  EXPECT_EQ(Ufrag(offers_.at(0).sdp), Ufrag(offers_.at(1).sdp));
}

TEST_F(PCTransportTest, IceRestartWhileUnansweredReappliesTheAnswer) {
  auto t = MakeTransport(true);
  auto peer = MakePeer();
  ASSERT_FALSE(t->CreateAndSendOffer());
  Answer(t, peer, 0);
  // Gathering has to be finished first. Otherwise the restart further down could be postponed
  // because of gathering, and the test would no longer exercise the unanswered offer.
  ASSERT_TRUE(WaitFor([&] {
    return t->PeerConnection()->ice_gathering_state() == rtc::IceGatheringState::kComplete;
  }));
  ASSERT_FALSE(t->CreateAndSendOffer());
  ASSERT_EQ(offers_.count(), 2u);
  ASSERT_EQ(t->PeerConnection()->signaling_state(), rtc::SignalingState::kHaveLocalOffer);
  // Unlike a plain request, a restart does not wait for the missing answer: the third offer must
  // be there as soon as the call returns. The new user fragment proves it is a restart, and the
  // state shows that this offer is now the one awaiting an answer.
  ASSERT_FALSE(t->CreateAndSendOffer(rtc::OfferOptions{true}));
  ASSERT_EQ(offers_.count(), 3u);
  EXPECT_NE(Ufrag(offers_.at(2).sdp), Ufrag(offers_.at(0).sdp));
  EXPECT_EQ(t->PeerConnection()->signaling_state(), rtc::SignalingState::kHaveLocalOffer);
}

TEST_F(PCTransportTest, IceRestartWhileGatheringWaitsForGatheringToComplete) {
  SilentUdp stun;
  auto t = MakeTransport(true, {stun.url()});
  auto peer = MakePeer();
  ASSERT_FALSE(t->CreateAndSendOffer());
  Answer(t, peer, 0);
  // The restart must be asked for while gathering is visibly under way; before it starts or after
  // it ends there would be nothing to wait for.
  ASSERT_TRUE(WaitFor([&] {
    return t->PeerConnection()->ice_gathering_state() == rtc::IceGatheringState::kGathering;
  }));
  // The STUN queries keep gathering going for seconds: the restart is postponed.
  ASSERT_FALSE(t->CreateAndSendOffer(rtc::OfferOptions{true}));
  EXPECT_EQ(offers_.count(), 1u);
  // The long limit has to outlast the timeouts of the unanswered STUN queries, since only the end
  // of gathering releases the restart.
  ASSERT_TRUE(WaitFor([&] { return offers_.count() == 2; }, 30s));
  EXPECT_NE(Ufrag(offers_.at(1).sdp), Ufrag(offers_.at(0).sdp));
}

// The transport answers the peer's offers (as the subscriber does); the settled hook makes the
// answer and hands it back.
class RemoteOfferTest : public PCTransportTest {
 protected:
  void SetUp() override {
    peer_ = MakePeer();
    // Gives the peer something to negotiate, so that its offers contain a media section.
    ASSERT_TRUE(peer_->CreateDataChannel("y").ok());
  }
  std::shared_ptr<PCTransport> MakeAnswerer(std::vector<std::string> stun = {}) {
    auto t = MakeTransport(false, std::move(stun));
    // The transport stores this hook, so a strong pointer to itself would form a cycle and keep it
    // alive forever. The peer is captured by value at this point, so a transport stays tied to its
    // own peer when a test later replaces peer_.
    std::weak_ptr<PCTransport> weak = t;
    t->OnRemoteDescriptionSettled([weak, peer = peer_]() -> Error {
      auto self = weak.lock();
      if (!self) return Error("gone");
      auto answer = self->PeerConnection()->CreateAnswer();
      if (!answer.ok()) return answer.error();
      if (auto err = self->PeerConnection()->SetLocalDescription(*answer)) return err;
      return peer->SetRemoteDescription(*answer);
    });
    return t;
  }
  // Makes an offer and applies it on the peer, which then waits for an answer. With restart set,
  // the offer carries new ICE credentials.
  rtc::SessionDescriptionInit Offer(bool restart) {
    auto offer = peer_->CreateOffer(rtc::OfferOptions{restart});
    EXPECT_TRUE(offer.ok());
    EXPECT_FALSE(peer_->SetLocalDescription(*offer));
    return *offer;
  }
  std::string RemoteUfrag(const std::shared_ptr<PCTransport>& t) {
    auto rd = t->PeerConnection()->RemoteDescription();
    // An empty string means that no remote description is in force yet, which differs from both
    // marker words of Ufrag.
    return rd ? Ufrag(rd->sdp) : "";
  }
  std::shared_ptr<rtc::PeerConnection> peer_;
};

TEST_F(RemoteOfferTest, SameCredentialsAreAppliedAtOnce) {
  auto t = MakeAnswerer();
  auto o1 = Offer(false);
  // There is no wait here or after the second offer: the settled hook must have answered by the
  // time SetRemoteDescription returns, or the peer would not be back in the stable state checked
  // below.
  ASSERT_FALSE(t->SetRemoteDescription(o1));
  auto o2 = Offer(false);
  ASSERT_EQ(Ufrag(o1.sdp), Ufrag(o2.sdp));
  ASSERT_FALSE(t->SetRemoteDescription(o2));
  EXPECT_EQ(t->PeerConnection()->signaling_state(), rtc::SignalingState::kStable);
  EXPECT_EQ(peer_->signaling_state(), rtc::SignalingState::kStable);
}

TEST_F(RemoteOfferTest, RestartOfferDuringGatheringIsHeldBackUntilGatheringCompletes) {
  SilentUdp stun;
  auto t = MakeAnswerer({stun.url()});
  auto o1 = Offer(false);
  ASSERT_FALSE(t->SetRemoteDescription(o1));
  ASSERT_TRUE(WaitFor([&] {
    return t->PeerConnection()->ice_gathering_state() == rtc::IceGatheringState::kGathering;
  }));
  auto o2 = Offer(true);
  ASSERT_NE(Ufrag(o1.sdp), Ufrag(o2.sdp));
  // Holding an offer back still counts as success for the caller; the check that follows shows
  // that the old description is in force.
  ASSERT_FALSE(t->SetRemoteDescription(o2));
  EXPECT_EQ(RemoteUfrag(t), Ufrag(o1.sdp));  // held back
  ASSERT_TRUE(WaitFor([&] { return RemoteUfrag(t) == Ufrag(o2.sdp); }, 30s));
  // Needs its own wait, because the new remote description becomes visible before the hook has
  // made the answer and given it to the peer.
  ASSERT_TRUE(WaitFor([&] { return peer_->signaling_state() == rtc::SignalingState::kStable; }));
}

TEST_F(RemoteOfferTest, CandidatesBeforeTheFirstDescriptionAreHeldBack) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    bool fails;
  };
  const Case cases[] = {
      {"loopback host candidates",
       {"candidate:1 1 udp 2130706431 127.0.0.1 40001 typ host",
        "candidate:2 1 udp 2130706430 127.0.0.1 40002 typ host"},
       false},
      {"a malformed candidate fails the description", {"candidate:garbage"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MakeAnswerer();
    for (const auto& line : c.candidates) {
      // Before the first description a candidate is only stored, not examined, so even the
      // malformed one is accepted here. Its error comes out of SetRemoteDescription, when the
      // stored candidates are applied.
      EXPECT_FALSE(t->AddICECandidate(rtc::IceCandidateInit{line, "0", 0, std::nullopt}));
    }
    const auto offer = Offer(false);
    auto err = t->SetRemoteDescription(offer);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    if (c.fails) {
      // The description is in force now: a candidate goes to the stack at once.
      EXPECT_TRUE(t->AddICECandidate(rtc::IceCandidateInit{"candidate:garbage", "0", 0, {}}));
    }
    t->Close();
    // The next case needs a connection without a description and a peer with no offer outstanding.
    // MakeAnswerer picks up peer_, so the replacement must be in place before the loop comes
    // round.
    peer_->Close();
    peer_ = MakePeer();
    ASSERT_TRUE(peer_->CreateDataChannel("y").ok());
  }
}

// The transport keeps the channels it makes under their labels; a later channel with the same
// label replaces the earlier one, and options reach the stack.
TEST_F(PCTransportTest, KeepsItsDataChannelsByLabel) {
  // Made as a non-publisher so that the channels created here are the only ones.
  auto t = MakeTransport(false);
  EXPECT_EQ(t->DataChannel("_lossy"), nullptr);
  rtc::DataChannelOptions lossy;
  lossy.max_retransmits = 1;
  auto a = t->CreateDataChannel("_lossy", lossy);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = t->CreateDataChannel("_reliable", {});
  ASSERT_TRUE(b.ok()) << b.error().message();
  struct Case {
    const char* label;
    std::shared_ptr<rtc::RtcDataChannel> expected;
  };
  const Case cases[] = {{"_lossy", *a}, {"_reliable", *b}, {"other", nullptr}};
  // Compares pointers: the lookup must return the very channel that CreateDataChannel gave out,
  // and null for an unknown label.
  for (const auto& c : cases) EXPECT_EQ(t->DataChannel(c.label), c.expected) << c.label;
  EXPECT_EQ(t->DataChannel("_lossy")->max_retransmits(), 1);
  auto again = t->CreateDataChannel("_lossy", {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(t->DataChannel("_lossy"), *again);
  // Refused by a closed connection: nothing new is kept.
  t->Close();
  EXPECT_FALSE(t->CreateDataChannel("late", {}).ok());
  EXPECT_EQ(t->DataChannel("late"), nullptr);
  // Closing does not empty the table: channels kept earlier can still be looked up.
  EXPECT_EQ(t->DataChannel("_reliable"), *b);
}

TEST_F(PCTransportTest, WithoutOnOfferNoOfferIsMade) {
  auto t = MakeTransport(false);
  // With a channel there is something to negotiate, so the missing callback is the only reason for
  // no offer.
  ASSERT_TRUE(t->CreateDataChannel("x", {}).ok());
  t->Negotiate();
  // False means no error: without on_offer the request succeeds and does nothing, for a restart
  // too. The missing local description at the end shows that no offer was even applied.
  EXPECT_FALSE(t->CreateAndSendOffer());
  EXPECT_FALSE(t->CreateAndSendOffer(rtc::OfferOptions{true}));
  EXPECT_EQ(t->PeerConnection()->signaling_state(), rtc::SignalingState::kStable);
  EXPECT_FALSE(t->PeerConnection()->LocalDescription().has_value());
}

// Keeps every entry as the default logger would render it (debug included).
class RecordingLogger : public log::Logger {
 public:
  void Log(log::Level level, std::string_view msg, const tavrin::Error* err,
           const log::Fields& fields) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Rendered at once, because the message, error and fields are only borrowed by the call and
    // may not outlive it.
    lines_.push_back(log::FormatEntry(level, msg, err, fields));
  }
  // Hands out a copy, so the test can walk through the lines while the transport goes on logging.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PCTransportTest, OfferLogHidesTheIcePassword) {
  auto t = MakeTransport(true);
  auto logger = std::make_shared<RecordingLogger>();
  // Replaces the discarding logger from MakeTransport, and must do so before the offer is made or
  // its log line is lost.
  t->SetLogger(logger);
  ASSERT_FALSE(t->CreateAndSendOffer());
  // The real password is taken from the offer as sent, which shows that the redaction touches only
  // the log text and not the description itself.
  auto parsed = rtc::sdp::Parse(offers_.at(0).sdp);
  ASSERT_TRUE(parsed.ok());
  auto creds = rtc::sdp::SessionIceCredentials(*parsed);
  ASSERT_TRUE(creds.ok());
  int offer_lines = 0;
  for (const auto& line : logger->lines()) {
    EXPECT_EQ(line.find(creds->pwd), std::string::npos) << line;
    if (line.find("create offer") != std::string::npos) {
      ++offer_lines;
      // The user fragment must stay readable in the log; only the password is replaced.
      EXPECT_NE(line.find(creds->ufrag), std::string::npos);
      EXPECT_NE(line.find("[REDACTED]"), std::string::npos);
    }
  }
  EXPECT_EQ(offer_lines, 1);
}

// The wait for a connected transport is event-driven: closing ends it long before its deadline.
TEST_F(PCTransportTest, WaitUntilConnectedEndsWithTheClose) {
  auto t = MakeTransport(true);
  const auto now = std::chrono::steady_clock::now;
  // A deadline that has already passed turns the call into a plain query, which returns false at
  // once.
  EXPECT_FALSE(t->WaitUntilConnected(now())) << "nothing connects it";
  std::thread closer([t] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t->Close();
  });
  const auto start = now();
  // The deadline is an hour away, so returning within a minute can only be due to the close. The
  // bound is generous to keep a slow machine from failing the test.
  EXPECT_FALSE(t->WaitUntilConnected(start + std::chrono::hours(1)));
  EXPECT_LT(now() - start, std::chrono::minutes(1)) << "the close ended the wait";
  closer.join();
}

TEST_F(PCTransportTest, OffersAfterCloseAreAborted) {
  auto t = MakeTransport(true);
  t->Close();
  // Closing twice must do no harm; the fixture's TearDown adds a third call.
  t->Close();
  auto err = t->CreateAndSendOffer();
  EXPECT_TRUE(err.Is(PCTransport::ErrAborted()));
  EXPECT_EQ(err.message(), "operation was aborted");
  t->Negotiate();  // the debouncer is stopped: nothing runs
  EXPECT_EQ(offers_.count(), 0u);
}

TEST(PCTransportStatic, RemoteOfferRestartDetection) {
  // The first argument lands above the m= line and so counts for the whole session, the second
  // below it for that media section only. The cases use this to put credentials at either level,
  // or different ones at both.
  auto sdp = [](const std::string& session, const std::string& media) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + media +
           "a=mid:0\r\na=sctp-port:5000\r\n";
  };
  struct Case {
    const char* name;
    std::string sdp;
    // The credentials in force, written as user fragment, colon, password. Empty means there are
    // none yet, so a first offer is not a restart.
    std::string current;
    std::string error;  // empty: success
    bool restart;
  };
  const std::string creds = "a=ice-ufrag:uf1\r\na=ice-pwd:pw1pw1pw1pw1pw1pw1pw1pw1\r\n";
  const Case cases[] = {
      {"first offer", sdp("", creds), "", "", false},
      {"same credentials", sdp("", creds), "uf1:pw1pw1pw1pw1pw1pw1pw1pw1", "", false},
      {"new credentials", sdp("", creds), "uf0:pw0pw0pw0pw0pw0pw0pw0pw0", "", true},
      {"session-level credentials", sdp(creds, ""), "uf1:pw1pw1pw1pw1pw1pw1pw1pw1", "", false},
      {"no ufrag", sdp("", "a=ice-pwd:pw1pw1pw1pw1pw1pw1pw1pw1\r\n"), "",
       "SetRemoteDescription called with no ice-ufrag", false},
      {"no pwd", sdp("", "a=ice-ufrag:uf1\r\n"), "", "SetRemoteDescription called with no ice-pwd",
       false},
      {"conflicting ufrag", sdp("a=ice-ufrag:uf2\r\n", creds), "",
       "SetRemoteDescription called with multiple conflicting ice-ufrag values", false},
      {"conflicting pwd", sdp("a=ice-pwd:pw2pw2pw2pw2pw2pw2pw2pw2\r\n", creds), "",
       "SetRemoteDescription called with multiple conflicting ice-pwd values", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PCTransport::IsRemoteOfferRestartICE(c.sdp, c.current);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Each successful case offers the same credentials, so the first value is constant; only the
    // comparison with the current ones varies. Against "uf0:pw0..." the result is a restart,
    // against the same "uf1:pw1..." or an empty string it is not.
    EXPECT_EQ(r->first, "uf1:pw1pw1pw1pw1pw1pw1pw1pw1");
    EXPECT_EQ(r->second, c.restart);
  }
}

TEST_F(PCTransportTest, MediaSetUp) {
  auto t = MakeTransport(true);
  const auto& m = t->MediaConfig();
  std::vector<int> audio_pts;
  for (const auto& c : m.Codecs(rtc::MediaKind::kAudio)) {
    audio_pts.push_back(c.payload_type);
    EXPECT_EQ(c.capability.rtcp_feedback, (std::vector<rtc::RtcpFeedback>{{"transport-cc", ""}}));
  }
  // Vectors compare element by element, so the order of the codecs is fixed here as well as the
  // set.
  EXPECT_EQ(audio_pts, (std::vector<int>{111, 9, 0, 8}));
  EXPECT_EQ(m.Codecs(rtc::MediaKind::kAudio)[0].capability.sdp_fmtp_line,
            "minptime=10;useinbandfec=1");
  const auto& video = m.Codecs(rtc::MediaKind::kVideo);
  std::vector<int> video_pts;
  for (const auto& c : video) video_pts.push_back(c.payload_type);
  EXPECT_EQ(video_pts, (std::vector<int>{96,  97, 102, 103, 104, 105, 106, 107, 108, 109, 127,
                                         125, 39, 40,  45,  46,  98,  99,  100, 101, 112, 113}));
  const std::vector<rtc::RtcpFeedback> vp8_fb = {
      {"goog-remb", ""}, {"ccm", "fir"},  {"nack", ""},        {"nack", "pli"},
      {"nack", ""},      {"nack", "pli"}, {"transport-cc", ""}};
  // The comparison is exact: the repeated nack and nack pli entries are expected, and dropping the
  // duplicates from the set-up would fail the test.
  EXPECT_EQ(video[0].capability.rtcp_feedback, vp8_fb);
  const std::vector<rtc::RtcpFeedback> rtx_fb = {
      {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  EXPECT_EQ(video[1].capability.rtcp_feedback, rtx_fb);
  // Each extension id from 1 to 4 stands for one URI across audio and video, and the
  // transport-wide one has id 4 in both. Sections bundled on one transport must not use the same
  // id for different extensions.
  EXPECT_EQ(
      m.HeaderExtensions(rtc::MediaKind::kAudio),
      (std::vector<rtc::RtpHeaderExtensionParameter>{{std::string(rtc::kAudioLevelUri), 1},
                                                     {std::string(rtc::kTransportWideCCUri), 4}}));
  EXPECT_EQ(
      m.HeaderExtensions(rtc::MediaKind::kVideo),
      (std::vector<rtc::RtpHeaderExtensionParameter>{{std::string(rtc::kSdesMidUri), 2},
                                                     {std::string(rtc::kSdesRtpStreamIdUri), 3},
                                                     {std::string(rtc::kTransportWideCCUri), 4}}));
}

}  // namespace
}  // namespace tavrin::roomclient
