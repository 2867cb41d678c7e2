// Baselines of the Go WebRTC library against itself, for later benchmarks of our own stack to
// report as ratios: the time from applying the answer to an open data channel, reliable data
// channel throughput with 64 KiB messages, and the cost of writing RTP through a track. Both peers
// run as child processes driven by the test harness.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/go_peer.h"

namespace tavrin::testing {
namespace {

constexpr Millis kTimeout(30000);

bool Check(benchmark::State& state, const Error& err) {
  if (err) state.SkipWithError(err.message().c_str());
  return !err;
}

template <typename T>
bool Check(benchmark::State& state, const Result<T>& r) {
  return Check(state, r.error());
}

// Adds every candidate to `to`.
Error AddCandidates(GoPeer& to, const std::vector<Json>& candidates) {
  for (const Json& c : candidates) {
    auto r = to.Call("addCandidate", {{"candidate", c}});
    if (!r) return r.error();
  }
  return Error();
}

// Time from setRemoteDescription(answer) on the offerer to the open event of the offerer's data
// channel, as the offerer measures it. Candidates are gathered completely before the
// descriptions are handed over, so no signalling round trip falls into the measured time.
void BM_GoDataChannelOpenAfterAnswer(benchmark::State& state) {
  for (auto _ : state) {
    auto a = GoPeer::StartWithPeer();
    auto b = GoPeer::StartWithPeer();
    if (!Check(state, a) || !Check(state, b)) return;
    GoPeer& offerer = **a;
    GoPeer& answerer = **b;
    if (!Check(state, offerer.Call("createDataChannel", {{"label", "bench"}}))) return;
    auto offer = offerer.Call("createOffer", {{"setLocal", true}});
    if (!Check(state, offer)) return;
    auto offer_candidates = offerer.WaitCandidates(kTimeout);
    if (!Check(state, offer_candidates)) return;
    if (!Check(state, answerer.Call("setRemote", {{"type", "offer"}, {"sdp", (*offer)["sdp"]}})))
      return;
    if (!Check(state, AddCandidates(answerer, *offer_candidates))) return;
    auto answer = answerer.Call("createAnswer", {{"setLocal", true}});
    if (!Check(state, answer)) return;
    // The complete answer carries the answerer's candidates; handing them over separately,
    // after the answer, lets the answerer's checks arrive first, and the offerer then waits a
    // full second before it accepts the peer-reflexive pair those checks create.
    if (!Check(state, answerer.WaitCandidates(kTimeout))) return;
    auto complete = answerer.Call("localDescription");
    if (!Check(state, complete)) return;
    if (!Check(state, offerer.Call("setRemote", {{"type", "answer"}, {"sdp", (*complete)["sdp"]}})))
      return;
    auto open = offerer.WaitEvent("open", kTimeout);
    if (!Check(state, open)) return;
    const int64_t ns = open->value("sinceRemoteNs", int64_t{-1});
    if (ns < 0) {
      state.SkipWithError("open event without a time since the remote description");
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
}
BENCHMARK(BM_GoDataChannelOpenAfterAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Reliable, ordered throughput of 64 KiB (65,536-byte) messages from one peer to the other:
// each iteration moves 160 messages (10 MiB) and ends when the receiver has reported the last.
void BM_GoDataChannelThroughput64KiB(benchmark::State& state) {
  constexpr int kSize = 65536;
  constexpr int kCount = 160;
  auto a = GoPeer::StartWithPeer();
  auto b = GoPeer::StartWithPeer();
  if (!Check(state, a) || !Check(state, b)) return;
  GoPeer& sender = **a;
  GoPeer& receiver = **b;
  if (!Check(state, sender.Call("createDataChannel", {{"label", "bench"}}))) return;
  if (!Check(state, Negotiate(sender, receiver, false, kTimeout))) return;
  if (!Check(state, sender.WaitEvent("open", kTimeout))) return;
  if (!Check(state, receiver.WaitEvent("open", kTimeout))) return;
  for (auto _ : state) {
    if (!Check(state,
               sender.Call("sendBulk", {{"label", "bench"}, {"size", kSize}, {"count", kCount}})))
      return;
    for (int i = 0; i < kCount; ++i) {
      auto msg = receiver.WaitEvent("message", kTimeout);
      if (!Check(state, msg)) return;
      if (msg->value("len", 0) != kSize) {
        state.SkipWithError("message of the wrong size");
        return;
      }
    }
    auto sent = sender.WaitEvent("bulkSent", kTimeout);
    if (!Check(state, sent)) return;
    if (sent->contains("error")) {
      state.SkipWithError(sent->value("error", "").c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kSize} * kCount);
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_GoDataChannelThroughput64KiB)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The Go sender's own cost of writing RTP through its track writer (packetized payloads of
// 160 bytes, the size of a 20 ms Opus frame at 64 kbit/s) on a connected peer connection, as
// the sender measures it: the baseline for our track's sample writing path.
void BM_GoTrackWriteRTP(benchmark::State& state) {
  constexpr int kPackets = 5000;
  auto a = GoPeer::StartWithPeer();
  auto b = GoPeer::StartWithPeer();
  if (!Check(state, a) || !Check(state, b)) return;
  GoPeer& sender = **a;
  GoPeer& receiver = **b;
  if (!Check(state, sender.Call("addTrack", {{"trackId", "mic"}, {"streamId", "st"}}))) return;
  if (!Check(state, Negotiate(sender, receiver, false, kTimeout))) return;
  uint16_t seq = 0;
  for (auto _ : state) {
    if (!Check(state, sender.Call("generateRtp", {{"trackId", "mic"},
                                                  {"count", kPackets},
                                                  {"payloadSize", 160},
                                                  {"firstSeq", seq},
                                                  {"tsStep", 960}})))
      return;
    seq = static_cast<uint16_t>(seq + kPackets);
    auto done = sender.WaitEvent("rtpWritten", kTimeout);
    if (!Check(state, done)) return;
    if (done->value("count", 0) != kPackets) {
      state.SkipWithError("not every packet was written");
      return;
    }
    state.SetIterationTime(static_cast<double>(done->value("elapsedNs", int64_t{0})) / 1e9);
    receiver.TakeEvents("rtp");  // the receiver's reports are not needed
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_GoTrackWriteRTP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tavrin::testing

BENCHMARK_MAIN();
