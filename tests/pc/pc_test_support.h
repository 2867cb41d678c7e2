// Peer connections for tests: loopback-only settings, and a recorder for everything a
// connection and its data channels report.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtc/pc/peer_connection.h"
#include "tests/dtls/support/wait.h"

namespace tavrin::rtc::testing {

inline bool IsLoopbackAddress(const std::string& a) {
  return a.rfind("127.", 0) == 0 || a == "::1";
}

// Gathers loopback UDP host candidates only.
inline Settings LoopbackSettings() {
  Settings s;
  s.include_loopback = true;
  s.ice_tcp = false;
  s.interface_filter = [](const std::string&, const std::string& address) {
    return IsLoopbackAddress(address);
  };
  return s;
}

// One message as it arrived. The bytes are kept in a std::string even for binary messages, so data
// may contain zero bytes; is_string tells the two kinds apart.
struct Received {
  std::string data;
  bool is_string = false;
};

// What one data channel reported.
struct ChannelRecord {
  std::shared_ptr<RtcDataChannel> channel;
  int opens = 0;
  int closes = 0;
  std::vector<Received> messages;
};

// One peer connection and its reports. Every callback only records under the waiter's lock.
class RecordedPeer {
 public:
  explicit RecordedPeer(Settings settings = LoopbackSettings(), Configuration config = {},
                        std::shared_ptr<const interceptor::Registry> interceptors = nullptr) {
    auto pc = PeerConnection::New(std::move(config), std::move(settings), std::nullopt,
                                  std::move(interceptors));
    // EXPECT rather than ASSERT, because a constructor cannot use GoogleTest's fatal assertions.
    // On failure the test is marked failed and pc_ stays null; the destructor copes with that, but
    // pc() must not be called then.
    EXPECT_TRUE(pc.ok()) << pc.error().message();
    if (!pc.ok()) return;
    pc_ = *pc;
    // The callbacks capture a raw this, so a RecordedPeer has to stay at one address for as long
    // as its connection can report. An empty optional marks the end of a gathering run and is
    // counted, not queued.
    pc_->OnIceCandidate([this](const std::optional<IceCandidateInit>& c) {
      w_.Update([&] {
        if (c) {
          candidates_.push_back(*c);
        } else {
          ++gathering_ends_;
        }
      });
    });
    pc_->OnConnectionStateChange(
        [this](PeerConnectionState s) { w_.Update([&] { states_.push_back(s); }); });
    pc_->OnIceConnectionStateChange(
        [this](IceConnectionState s) { w_.Update([&] { ice_states_.push_back(s); }); });
    pc_->OnSignalingStateChange(
        [this](SignalingState s) { w_.Update([&] { signaling_.push_back(s); }); });
    pc_->OnIceGatheringStateChange(
        [this](IceGatheringState s) { w_.Update([&] { gathering_.push_back(s); }); });
    pc_->OnDataChannel([this](std::shared_ptr<RtcDataChannel> ch) {
      // Recorded before it is counted, so a test that sees incoming() rise already finds the
      // channel under its label.
      Record(ch);
      w_.Update([&] { ++incoming_; });
    });
    pc_->OnTrack([this](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver> r) {
      w_.Update([&] { tracks_.push_back({std::move(t), std::move(r)}); });
    });
  }
  ~RecordedPeer() {
    // Closes while the waiter and the record containers still exist, since members are destroyed
    // only after this body.
    if (pc_) pc_->Close();
  }

  PeerConnection& pc() { return *pc_; }
  const std::shared_ptr<PeerConnection>& ptr() { return pc_; }
  tavrin::rtc::testing::Waiter& waiter() { return w_; }

  // Records a channel's events under its label.
  void Record(const std::shared_ptr<RtcDataChannel>& ch) {
    ChannelRecord* rec;
    {
      std::lock_guard lock(w_.mutex());
      // The pointer outlives the lock because std::map nodes do not move on later inserts and no
      // entry is ever erased. Two channels with the same label share one record: their counts and
      // messages add up, and the channel field names the later one.
      rec = &channels_[ch->label()];
      rec->channel = ch;
    }
    ch->SetOnOpen([this, rec] { w_.Update([&] { ++rec->opens; }); });
    ch->SetOnClose([this, rec] { w_.Update([&] { ++rec->closes; }); });
    ch->SetOnMessage([this, rec](std::span<const uint8_t> d, bool is_string) {
      w_.Update([&] { rec->messages.push_back({std::string(d.begin(), d.end()), is_string}); });
    });
    // The channel may have opened before the handler was set, in which case no open event was
    // recorded. The max turns a count of 0 into 1 and leaves a count of 1 as it is, so an open
    // already recorded is not counted twice.
    std::lock_guard lock(w_.mutex());
    if (ch->ready_state() == DataChannelState::kOpen) rec->opens = std::max(rec->opens, 1);
  }

  std::shared_ptr<RtcDataChannel> Create(const std::string& label, DataChannelOptions o = {}) {
    auto ch = pc_->CreateDataChannel(label, o);
    EXPECT_TRUE(ch.ok()) << ch.error().message();
    if (!ch.ok()) return nullptr;
    Record(*ch);
    return *ch;
  }

  // Searches the history since the last ClearStates, not the present state: it stays true after
  // the connection has left s.
  bool HasState(PeerConnectionState s) {
    std::lock_guard lock(w_.mutex());
    return std::find(states_.begin(), states_.end(), s) != states_.end();
  }
  bool IsConnected() { return HasState(PeerConnectionState::kConnected); }
  bool WaitState(PeerConnectionState s) {
    // The predicate searches states_ itself; it must not call HasState, which takes the waiter's
    // mutex.
    return w_.WaitFor(
        [&] { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }
  bool WaitOpen(const std::string& label) {
    // The count check comes first so that operator[] does not create a record for a label not seen
    // yet.
    return w_.WaitFor([&] { return channels_.count(label) && channels_[label].opens > 0; });
  }
  bool IsOpen(const std::string& label) {
    std::lock_guard lock(w_.mutex());
    return channels_.count(label) && channels_[label].opens > 0;
  }
  bool WaitMessages(const std::string& label, size_t n) {
    return w_.WaitFor(
        [&] { return channels_.count(label) && channels_[label].messages.size() >= n; });
  }
  bool WaitClosed(const std::string& label) {
    return w_.WaitFor([&] { return channels_.count(label) && channels_[label].closes > 0; });
  }
  // Candidates reported since the last call.
  std::vector<IceCandidateInit> TakeCandidates() {
    std::lock_guard lock(w_.mutex());
    // Copied and cleared under one lock, so a candidate reported meanwhile is kept for the next
    // call and none is handed out twice.
    std::vector<IceCandidateInit> out(candidates_.begin(), candidates_.end());
    candidates_.clear();
    return out;
  }
  int GatheringEnds() {
    std::lock_guard lock(w_.mutex());
    return gathering_ends_;
  }
  bool WaitGatheringEnds(int n) {
    return w_.WaitFor([&] { return gathering_ends_ >= n; });
  }
  std::shared_ptr<RtcDataChannel> Channel(const std::string& label) {
    std::lock_guard lock(w_.mutex());
    // An unknown label gives null here, and an empty list in Messages; the lookup leaves behind an
    // empty record with zero counts, which the open and close checks still treat as not happened.
    return channels_[label].channel;
  }
  std::vector<Received> Messages(const std::string& label) {
    std::lock_guard lock(w_.mutex());
    return channels_[label].messages;
  }
  std::vector<PeerConnectionState> States() {
    std::lock_guard lock(w_.mutex());
    return states_;
  }
  std::vector<SignalingState> Signaling() {
    std::lock_guard lock(w_.mutex());
    return signaling_;
  }
  bool WaitSignaling(const std::vector<SignalingState>& expected) {
    // Compares the whole sequence since construction, so one extra or missing transition keeps it
    // from matching. ClearStates does not reset it.
    return w_.WaitFor([&] { return signaling_ == expected; });
  }
  void ClearStates() {
    std::lock_guard lock(w_.mutex());
    // Forgets connection and ICE states only. Call it before provoking a change, so that a
    // following WaitState does not succeed on an old entry.
    states_.clear();
    ice_states_.clear();
  }
  bool WaitIceState(IceConnectionState s) {
    return w_.WaitFor(
        [&] { return std::find(ice_states_.begin(), ice_states_.end(), s) != ice_states_.end(); });
  }
  int incoming() {
    std::lock_guard lock(w_.mutex());
    return incoming_;
  }
  struct RemoteTrack {
    std::shared_ptr<TrackRemote> track;
    std::shared_ptr<RtpReceiver> receiver;
  };
  // Waits for the n-th remote track (1-based) and returns it.
  std::optional<RemoteTrack> WaitTrack(size_t n = 1) {
    // n must be at least 1. Tracks are only appended, so index n - 1 is still valid once the lock
    // is taken again; nothing is consumed, and the same n gives the same track each time.
    if (!w_.WaitFor([&] { return tracks_.size() >= n; })) return std::nullopt;
    std::lock_guard lock(w_.mutex());
    return tracks_[n - 1];
  }

 private:
  tavrin::rtc::testing::Waiter w_;
  std::shared_ptr<PeerConnection> pc_;
  std::deque<IceCandidateInit> candidates_;
  int gathering_ends_ = 0;
  std::vector<PeerConnectionState> states_;
  std::vector<IceConnectionState> ice_states_;
  std::vector<SignalingState> signaling_;
  std::vector<IceGatheringState> gathering_;
  std::map<std::string, ChannelRecord> channels_;
  int incoming_ = 0;
  std::vector<RemoteTrack> tracks_;
};

// A payload of `size` bytes whose content shows order and position.
inline std::string Payload(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // Seed 0 gives "ahovc...", seed 1 "bipwd...". The pattern repeats every 26 bytes, and seeds 26
  // apart give equal content.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Hands every reported candidate of one peer to the other.
inline void Trickle(RecordedPeer& from, RecordedPeer& to) {
  // The receiving peer should already have its remote description. Candidates leave the queue
  // before they are added, so one that is refused fails the test and is not retried.
  for (const auto& c : from.TakeCandidates()) {
    auto err = to.pc().AddIceCandidate(c);
    EXPECT_FALSE(err) << err.message();
  }
}

// Runs one offer/answer exchange, trickling candidates until `done` holds.
inline ::testing::AssertionResult Negotiate(
    RecordedPeer& offerer, RecordedPeer& answerer, const std::function<bool()>& done,
    OfferOptions opts = {}, const std::function<void(std::string&)>& munge_answer = {}) {
  auto offer = offerer.pc().CreateOffer(opts);
  if (!offer) return ::testing::AssertionFailure() << "offer: " << offer.error().message();
  if (auto e = offerer.pc().SetLocalDescription(*offer))
    return ::testing::AssertionFailure() << "local offer: " << e.message();
  if (auto e = answerer.pc().SetRemoteDescription(*offer))
    return ::testing::AssertionFailure() << "remote offer: " << e.message();
  auto answer = answerer.pc().CreateAnswer();
  if (!answer) return ::testing::AssertionFailure() << "answer: " << answer.error().message();
  if (auto e = answerer.pc().SetLocalDescription(*answer))
    return ::testing::AssertionFailure() << "local answer: " << e.message();
  // Runs after the answerer has applied its own answer, so only the offerer sees the change.
  if (munge_answer) munge_answer(answer->sdp);
  if (auto e = offerer.pc().SetRemoteDescription(*answer))
    return ::testing::AssertionFailure() << "remote answer: " << e.message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Candidates reported during the exchange wait in each peer's queue until this loop. done is
  // tested first: if it already holds, as a HasState check does on a pair that connected earlier,
  // nothing is trickled and the call returns without waiting for the new negotiation to take
  // effect.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "not done in time";
    }
    Trickle(offerer, answerer);
    Trickle(answerer, offerer);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tavrin::rtc::testing
