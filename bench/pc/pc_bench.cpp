// Our peer connection against the Go test peer on loopback, each next to the same measurement
// of the Go peer against itself in the same run:
//   - the time from setRemoteDescription(answer) on the offerer to the open data channel;
//   - reliable, ordered throughput of 64 KiB messages, in both directions.
// Each of our benchmarks reports "ratio_to_go": its time per iteration over the baseline's
// (below 1 is faster than the Go peer against itself).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtc/pc/peer_connection.h"
#include "tests/support/go_peer.h"

namespace tavrin::rtc {
namespace {

using tavrin::testing::GoPeer;
using tavrin::testing::Json;
using tavrin::testing::Millis;
using Clock = std::chrono::steady_clock;

constexpr Millis kTimeout(30000);
constexpr int kSize = 65536;
constexpr int kCount = 160;  // 10 MiB per iteration

// Seconds per iteration of each baseline, by name, for the ratios.
std::map<std::string, double>& Baselines() {
  static std::map<std::string, double> m;
  return m;
}

bool Check(benchmark::State& state, const Error& err) {
  if (err) state.SkipWithError(err.message().c_str());
  return !err;
}
template <typename T>
bool Check(benchmark::State& state, const Result<T>& r) {
  return Check(state, r.error());
}

Settings Loopback() {
  Settings s;
  s.include_loopback = true;
  s.ice_tcp = false;
  s.interface_filter = [](const std::string&, const std::string& a) {
    return a.rfind("127.", 0) == 0;
  };
  return s;
}

Json ToJson(const IceCandidateInit& c) {
  Json j{{"candidate", c.candidate}};
  if (c.sdp_mid) j["sdpMid"] = *c.sdp_mid;
  if (c.sdp_mline_index) j["sdpMLineIndex"] = *c.sdp_mline_index;
  if (c.username_fragment) j["usernameFragment"] = *c.username_fragment;
  return j;
}

// Our side: one connection, its gathered candidates, and what its channels saw.
struct Ours {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IceCandidateInit> candidates;
  bool gathered = false;
  Clock::time_point opened{};
  Clock::time_point ice_connected{};
  bool open = false;
  int received = 0;
  std::shared_ptr<RtcDataChannel> channel;

  Error Make() {
    auto made = PeerConnection::New({}, Loopback());
    if (!made) return made.error();
    pc = *made;
    pc->OnIceCandidate([this](const std::optional<IceCandidateInit>& c) {
      std::lock_guard lock(mu);
      if (c) {
        candidates.push_back(*c);
      } else {
        gathered = true;
      }
      cv.notify_all();
    });
    pc->OnDataChannel([this](std::shared_ptr<RtcDataChannel> ch) { Watch(ch); });
    pc->OnIceConnectionStateChange([this](IceConnectionState s) {
      std::lock_guard lock(mu);
      if (s == IceConnectionState::kConnected && ice_connected == Clock::time_point{}) {
        ice_connected = Clock::now();
      }
    });
    return Error();
  }
  void Watch(const std::shared_ptr<RtcDataChannel>& ch) {
    ch->SetOnOpen([this] {
      std::lock_guard lock(mu);
      opened = Clock::now();
      open = true;
      cv.notify_all();
    });
    ch->SetOnMessage([this](std::span<const uint8_t>, bool) {
      std::lock_guard lock(mu);
      ++received;
      cv.notify_all();
    });
    std::lock_guard lock(mu);
    channel = ch;
    if (ch->ready_state() == DataChannelState::kOpen && !open) {
      open = true;
      opened = Clock::now();
    }
  }
  bool Wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTimeout, pred);
  }
  ~Ours() {
    if (pc) pc->Close();
  }
};

Error AddCandidates(GoPeer& to, const std::vector<Json>& candidates) {
  for (const Json& c : candidates) {
    auto r = to.Call("addCandidate", {{"candidate", c}});
    if (!r) return r.error();
  }
  return Error();
}

// ------------------------------------------------------------------ open after answer

void BM_GoOpenAfterAnswer(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto a = GoPeer::StartWithPeer();
    auto b = GoPeer::StartWithPeer();
    if (!Check(state, a) || !Check(state, b)) return;
    GoPeer& offerer = **a;
    GoPeer& answerer = **b;
    if (!Check(state, offerer.Call("createDataChannel", {{"label", "bench"}}))) return;
    auto offer = offerer.Call("createOffer", {{"setLocal", true}});
    if (!Check(state, offer)) return;
    auto cands = offerer.WaitCandidates(kTimeout);
    if (!Check(state, cands)) return;
    if (!Check(state, answerer.Call("setRemote", {{"type", "offer"}, {"sdp", (*offer)["sdp"]}})))
      return;
    if (!Check(state, AddCandidates(answerer, *cands))) return;
    if (!Check(state, answerer.Call("createAnswer", {{"setLocal", true}}))) return;
    if (!Check(state, answerer.WaitCandidates(kTimeout))) return;
    auto complete = answerer.Call("localDescription");
    if (!Check(state, complete)) return;
    if (!Check(state, offerer.Call("setRemote", {{"type", "answer"}, {"sdp", (*complete)["sdp"]}})))
      return;
    auto open = offerer.WaitEvent("open", kTimeout);
    if (!Check(state, open)) return;
    const double s = static_cast<double>(open->value("sinceRemoteNs", int64_t{-1})) / 1e9;
    state.SetIterationTime(s);
    total += s;
  }
  Baselines()["open"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GoOpenAfterAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Also reports how much of the time ICE takes (until its state is connected).
void BM_OursOpenAfterAnswer(benchmark::State& state) {
  double total = 0, ice = 0;
  for (auto _ : state) {
    auto b = GoPeer::StartWithPeer();
    if (!Check(state, b)) return;
    GoPeer& answerer = **b;
    Ours us;
    if (!Check(state, us.Make())) return;
    auto ch = us.pc->CreateDataChannel("bench");
    if (!Check(state, ch)) return;
    us.Watch(*ch);
    auto offer = us.pc->CreateOffer();
    if (!Check(state, offer)) return;
    if (!Check(state, us.pc->SetLocalDescription(*offer))) return;
    if (!us.Wait([&] { return us.gathered; })) return state.SkipWithError("no gathering end");
    if (!Check(state, answerer.Call("setRemote", {{"type", "offer"}, {"sdp", offer->sdp}}))) return;
    for (const auto& c : us.candidates) {
      if (!Check(state, answerer.Call("addCandidate", {{"candidate", ToJson(c)}}))) return;
    }
    if (!Check(state, answerer.Call("createAnswer", {{"setLocal", true}}))) return;
    if (!Check(state, answerer.WaitCandidates(kTimeout))) return;
    auto complete = answerer.Call("localDescription");
    if (!Check(state, complete)) return;
    const auto start = Clock::now();
    if (!Check(state, us.pc->SetRemoteDescription({SdpType::kAnswer, (*complete)["sdp"]}))) return;
    if (!us.Wait([&] { return us.open; })) return state.SkipWithError("channel did not open");
    const double s = std::chrono::duration<double>(us.opened - start).count();
    state.SetIterationTime(s);
    total += s;
    std::lock_guard lock(us.mu);
    ice += std::chrono::duration<double>(us.ice_connected - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  const double mean = total / n;
  if (Baselines().count("open")) state.counters["ratio_to_go"] = mean / Baselines()["open"];
  state.counters["ice_connected_ms"] = ice / n * 1e3;
}
BENCHMARK(BM_OursOpenAfterAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ------------------------------------------------------------------ throughput

void BM_GoThroughput64KiB(benchmark::State& state) {
  auto a = GoPeer::StartWithPeer();
  auto b = GoPeer::StartWithPeer();
  if (!Check(state, a) || !Check(state, b)) return;
  GoPeer& sender = **a;
  GoPeer& receiver = **b;
  if (!Check(state, sender.Call("createDataChannel", {{"label", "bench"}}))) return;
  if (!Check(state, tavrin::testing::Negotiate(sender, receiver, false, kTimeout))) return;
  if (!Check(state, sender.WaitEvent("open", kTimeout))) return;
  if (!Check(state, receiver.WaitEvent("open", kTimeout))) return;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!Check(state,
               sender.Call("sendBulk", {{"label", "bench"}, {"size", kSize}, {"count", kCount}})))
      return;
    for (int i = 0; i < kCount; ++i) {
      if (!Check(state, receiver.WaitEvent("message", kTimeout))) return;
    }
    if (!Check(state, sender.WaitEvent("bulkSent", kTimeout))) return;
  }
  Baselines()["throughput"] = std::chrono::duration<double>(Clock::now() - start).count() /
                              static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{kSize} * kCount);
}
BENCHMARK(BM_GoThroughput64KiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Connects us (offerer, with the channel) to a Go answerer.
Error ConnectToGo(Ours& us, GoPeer& go) {
  if (auto e = us.Make()) return e;
  auto ch = us.pc->CreateDataChannel("bench");
  if (!ch) return ch.error();
  us.Watch(*ch);
  auto offer = us.pc->CreateOffer();
  if (!offer) return offer.error();
  if (auto e = us.pc->SetLocalDescription(*offer)) return e;
  if (!us.Wait([&] { return us.gathered; })) return Error("no gathering end");
  if (auto r = go.Call("setRemote", {{"type", "offer"}, {"sdp", offer->sdp}}); !r) return r.error();
  for (const auto& c : us.candidates) {
    if (auto r = go.Call("addCandidate", {{"candidate", ToJson(c)}}); !r) return r.error();
  }
  if (auto r = go.Call("createAnswer", {{"setLocal", true}}); !r) return r.error();
  if (auto r = go.WaitCandidates(kTimeout); !r) return r.error();
  auto complete = go.Call("localDescription");
  if (!complete) return complete.error();
  if (auto e = us.pc->SetRemoteDescription({SdpType::kAnswer, (*complete)["sdp"]})) return e;
  if (!us.Wait([&] { return us.open; })) return Error("channel did not open");
  if (auto r = go.WaitEvent("open", kTimeout); !r) return r.error();
  return Error();
}

void BM_OursToGoThroughput64KiB(benchmark::State& state) {
  auto b = GoPeer::StartWithPeer();
  if (!Check(state, b)) return;
  GoPeer& go = **b;
  Ours us;
  if (!Check(state, ConnectToGo(us, go))) return;
  const std::vector<uint8_t> msg(kSize, 0x5a);
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kCount;) {
      // Keep about a megabyte queued, as the Go sender does.
      if (us.channel->buffered_amount() > (1u << 20)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (!Check(state, us.channel->Send(msg))) return;
      ++i;
    }
    for (int i = 0; i < kCount; ++i) {
      if (!Check(state, go.WaitEvent("message", kTimeout))) return;
    }
  }
  const double per = std::chrono::duration<double>(Clock::now() - start).count() /
                     static_cast<double>(state.iterations());
  if (Baselines().count("throughput")) {
    state.counters["ratio_to_go"] = per / Baselines()["throughput"];
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kSize} * kCount);
}
BENCHMARK(BM_OursToGoThroughput64KiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GoToOursThroughput64KiB(benchmark::State& state) {
  auto b = GoPeer::StartWithPeer();
  if (!Check(state, b)) return;
  GoPeer& go = **b;
  Ours us;
  if (!Check(state, ConnectToGo(us, go))) return;
  const auto start = Clock::now();
  int expected = 0;
  for (auto _ : state) {
    if (!Check(state,
               go.Call("sendBulk", {{"label", "bench"}, {"size", kSize}, {"count", kCount}})))
      return;
    expected += kCount;
    if (!us.Wait([&] { return us.received >= expected; })) {
      return state.SkipWithError("messages missing");
    }
    if (!Check(state, go.WaitEvent("bulkSent", kTimeout))) return;
  }
  const double per = std::chrono::duration<double>(Clock::now() - start).count() /
                     static_cast<double>(state.iterations());
  if (Baselines().count("throughput")) {
    state.counters["ratio_to_go"] = per / Baselines()["throughput"];
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kSize} * kCount);
}
BENCHMARK(BM_GoToOursThroughput64KiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tavrin::rtc

BENCHMARK_MAIN();
