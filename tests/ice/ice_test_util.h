// Helpers for the agent tests: a manual clock, loopback-only agent configurations and a pair of
// agents wired to each other the way signalling would wire them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/monotonic_clock.h"
#include "rtc/ice/ice_agent.h"

namespace tavrin::rtc::ice::testing {

using namespace std::chrono_literals;

using ManualClock = ::tavrin::ManualMonotonicClock;

// Loopback IPv4 only, so that no test ever sends to another address.
inline AgentConfig LoopbackConfig() {
  AgentConfig c;
  c.include_loopback = true;
  c.interface_filter = [](const std::string&, const std::string& address) {
    return address == "127.0.0.1";
  };
  c.logger_factory = std::make_shared<LoggerFactory>();
  return c;
}

// Records what one agent reports and lets the test wait for it.
class Observer {
 public:
  void Attach(Agent& agent) {
    agent.OnConnectionStateChange([this](ConnectionState s) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
      cv_.notify_all();
    });
    agent.OnSelectedCandidatePairChange([this](const CandidatePair& p) {
      std::lock_guard lock(mu_);
      selections_.push_back(p);
      cv_.notify_all();
    });
    agent.OnGatheringStateChange([this](GatheringState s) {
      std::lock_guard lock(mu_);
      if (s == GatheringState::kComplete) ++gathering_complete_;
      cv_.notify_all();
    });
  }

  // Waits (bounded, generously: a missing event fails the test, a slow one does not) until
  // `pred` holds under the lock.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(*this); });
  }
  bool WaitState(ConnectionState s, std::chrono::seconds limit = 20s) {
    return WaitFor([s](Observer& o) { return !o.states_.empty() && o.states_.back() == s; }, limit);
  }

  std::vector<ConnectionState> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<CandidatePair> selections() {
    std::lock_guard lock(mu_);
    return selections_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnectionState> states_;
  std::vector<CandidatePair> selections_;
  int gathering_complete_ = 0;
};

// Collects the candidates an agent trickles, to hand them to the other side when the test says.
class CandidateBox {
 public:
  void Attach(Agent& agent) {
    agent.OnCandidate([this](const Candidate& c) {
      std::lock_guard lock(mu_);
      texts_.push_back(FormatCandidate(c));
      if (forward_) forward_(texts_.back());
    });
  }
  // From now on candidates go straight to `to`; those collected so far go first.
  void ForwardTo(std::shared_ptr<Agent> to) {
    std::lock_guard lock(mu_);
    forward_ = [to](const std::string& text) {
      EXPECT_FALSE(to->AddRemoteCandidate(text)) << text;
    };
    for (const auto& t : texts_) forward_(t);
  }
  // Stops forwarding and forgets what was collected (before an ICE restart).
  void Hold() {
    std::lock_guard lock(mu_);
    forward_ = nullptr;
    texts_.clear();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::function<void(const std::string&)> forward_;
};

// Counts and keeps the packets that arrive through the PacketTransport receiver.
class Sink {
 public:
  void Attach(Agent& agent) {
    agent.SetReceiver([this](std::span<const uint8_t> p) {
      std::lock_guard lock(mu_);
      packets_.emplace_back(p.begin(), p.end());
      cv_.notify_all();
    });
  }
  bool WaitCount(size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return packets_.size();
  }
  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> packets_;
};

struct Side {
  // The agent stops (and its callbacks with it) before the recorders below go away.
  ~Side() {
    if (agent) agent->Close();
  }

  std::shared_ptr<Agent> agent;
  Observer observer;
  CandidateBox candidates;
  Sink sink;

  void Make(AgentConfig config, Role role) {
    auto a = Agent::New(std::move(config), role);
    ASSERT_TRUE(a.ok()) << a.error().message();
    agent = *a;
    observer.Attach(*agent);
    candidates.Attach(*agent);
    sink.Attach(*agent);
  }
};

inline void ExchangeCredentials(Side& a, Side& b) {
  auto [ua, pa] = a.agent->LocalCredentials();
  auto [ub, pb] = b.agent->LocalCredentials();
  ASSERT_FALSE(a.agent->SetRemoteCredentials(ub, pb));
  ASSERT_FALSE(b.agent->SetRemoteCredentials(ua, pa));
}

// An RTP-looking payload (first byte 0x80) that the receive path must pass upward.
inline std::vector<uint8_t> MediaPacket(uint32_t n, size_t size = 200) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x80;
  if (size < 8) return p;
  p[1] = 111;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return p;
}

}  // namespace tavrin::rtc::ice::testing
