// WriteSample of 20 ms Opus samples through a bound track, against the bare packetize-and-write
// path that any sender performs (the packetizer plus one write to the stream), in the same run.
// Reported per sample: CPU time, heap allocations, and the ratio to the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "roomclient/track/local_track.h"
#include "rtc/rtp/packetizer.h"

// The replacement operators below pair malloc with free; GCC cannot see that once it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace tavrin::roomclient {
namespace {

namespace rtp = rtc::rtp;

// The end of the send path: consumes the packet like a transport would read it.
class SinkWriter : public rtc::TrackLocalWriter {
 public:
  Result<size_t> WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
    benchmark::DoNotOptimize(header.sequence_number);
    benchmark::DoNotOptimize(payload.data());
    return kHeaderSize + payload.size();
  }
  static constexpr size_t kHeaderSize = rtp::kHeaderSize;
};

class NoRtcp : public rtc::RtcpReader {
 public:
  Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Error("closed");
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

constexpr size_t kOpusFrame = 160;  // a 64 kbit/s Opus packet of 20 ms

// Time per iteration of `fn`, measured over `n` iterations.
template <typename Fn>
double NsPerOp(int n, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  return d.count() / n;
}

void BM_PacketizeAndWrite(benchmark::State& state) {
  SinkWriter writer;
  rtp::Packetizer packetizer(1200, 111, 1, std::make_unique<rtp::OpusPayloader>(),
                             std::make_shared<rtp::Sequencer>(0), 48000, 0);
  std::vector<uint8_t> frame(kOpusFrame, 0x5A);
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    for (auto& p : packetizer.Packetize(frame, 960)) {
      benchmark::DoNotOptimize(writer.WriteRTP(p.header, p.payload));
    }
  }
  state.counters["allocs_per_sample"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PacketizeAndWrite);

void BM_WriteSample(benchmark::State& state) {
  auto track = NewLocalSampleTrack({"audio/opus", 48000, 2, "", {}});
  if (!track.ok()) {
    state.SkipWithError(track.error().message().c_str());
    return;
  }
  auto rtcp = std::make_shared<NoRtcp>();
  rtc::TrackLocalContext ctx;
  ctx.id = "bench";
  ctx.codecs = {{{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}};
  ctx.header_extensions = {{std::string(rtc::kAudioLevelUri), 1}};
  ctx.ssrc = 1;
  ctx.rtcp_reader = rtcp;
  ctx.write_stream = std::make_shared<SinkWriter>();
  if (!(*track)->Bind(ctx).ok()) {
    state.SkipWithError("bind failed");
    return;
  }
  MediaSample sample;
  sample.data.assign(kOpusFrame, 0x5A);
  sample.duration = std::chrono::milliseconds(20);

  // The baseline, measured in this run.
  SinkWriter writer;
  rtp::Packetizer packetizer(1200, 111, 1, std::make_unique<rtp::OpusPayloader>(),
                             std::make_shared<rtp::Sequencer>(0), 48000, 0);
  auto baseline = [&] {
    for (auto& p : packetizer.Packetize(sample.data, 960)) {
      benchmark::DoNotOptimize(writer.WriteRTP(p.header, p.payload));
    }
  };
  auto write = [&] { benchmark::DoNotOptimize((*track)->WriteSample(sample)); };
  constexpr int kCalibrate = 20000;
  NsPerOp(kCalibrate, baseline);  // warm up
  const double base_ns = NsPerOp(kCalibrate, baseline);
  const double track_ns = NsPerOp(kCalibrate, write);

  const uint64_t before = g_allocs.load();
  for (auto _ : state) write();
  state.counters["allocs_per_sample"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
  state.counters["ratio_vs_packetize_and_write"] = track_ns / base_ns;

  (void)(*track)->Unbind(ctx);
  rtcp->Close();
}
BENCHMARK(BM_WriteSample);

}  // namespace
}  // namespace tavrin::roomclient

BENCHMARK_MAIN();
