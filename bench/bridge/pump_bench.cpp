// The frame pump's own cost per frame over a loopback socket, against a plain recv loop that
// reads the same stream into a buffer, measured in the same run, in two modes:
//   streaming (mode 0): a writer thread sends while the reader reads, as a parent does;
//   prefilled (mode 1): the whole stream sits in the socket buffers before the reading starts,
//                       so only the reading work itself is measured.
//
// Reported per frame: CPU time of the reading thread and heap allocations made while reading.
// At the end, the ratio pump / plain loop for each frame size.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/support/alloc_counter.h"
#include "bridge/pump.h"
#include "bridge/socket.h"

namespace {

using tavrin::Error;

// About 2 MiB of frames per run: small enough to sit entirely in the socket buffers, so that the
// reading side is measured on a full buffer and never waits for the writer.
constexpr size_t kBytesPerRun = 2 << 20;
constexpr int kSocketBuffer = 4 << 20;

size_t FramesPerRun(size_t payload) {
  return std::max<size_t>(1, kBytesPerRun / (payload + 5));
}

struct Discard : tavrin::bridge::AudioTrack, tavrin::bridge::Room {
  Error WriteSample(std::vector<uint8_t> data, std::chrono::nanoseconds) override {
    benchmark::DoNotOptimize(data.data());
    return Error();
  }
  Error PublishTrack(const std::shared_ptr<AudioTrack>&, const std::string&) override {
    return Error();
  }
  std::string Identity() override { return ""; }
  Error PublishData(std::vector<uint8_t> payload) override {
    benchmark::DoNotOptimize(payload.data());
    return Error();
  }
  void Disconnect() override {}
};

// A loopback connection whose sending side writes `frames` frames of `type` and `payload`
// bytes from its own thread, then closes.
struct Stream {
  std::unique_ptr<tavrin::bridge::StreamConnection> reader;
  std::thread writer;

  Stream(uint8_t type, size_t payload, size_t frames, bool prefill) {
    auto listener = tavrin::bridge::FrameListener::Listen("127.0.0.1:0");
    const std::string addr = (*listener)->LocalAddress();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    // Large buffers on both sides, set before the connection exists so that the window scales.
    ::setsockopt((*listener)->fd(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    reader = std::move((*listener)->Accept()->conn);
    std::vector<uint8_t> frame(5 + payload, 0x5a);
    frame[0] = type;
    frame[1] = static_cast<uint8_t>(payload >> 24);
    frame[2] = static_cast<uint8_t>(payload >> 16);
    frame[3] = static_cast<uint8_t>(payload >> 8);
    frame[4] = static_cast<uint8_t>(payload);
    // Batch small frames into larger writes, as a parent with a buffered writer would.
    std::vector<uint8_t> batch;
    const size_t per_batch = std::max<size_t>(1, 65536 / frame.size());
    for (size_t i = 0; i < per_batch; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
    std::promise<void> written;
    auto done = written.get_future();
    writer = std::thread(
        [fd, batch = std::move(batch), per_batch, frames, written = std::move(written)]() mutable {
          for (size_t sent = 0; sent < frames; sent += per_batch) {
            const size_t n = std::min(per_batch, frames - sent);
            size_t len = n * (batch.size() / per_batch), off = 0;
            while (off < len) {
              const ssize_t w = ::send(fd, batch.data() + off, len - off, MSG_NOSIGNAL);
              if (w <= 0) break;
              off += static_cast<size_t>(w);
            }
          }
          ::close(fd);
          written.set_value();
        });
    // Normally everything fits into the socket buffers; should it not, the reader drains the
    // rest while the writer is still going.
    if (prefill) done.wait_for(std::chrono::seconds(1));
  }
  ~Stream() { writer.join(); }
};

void Report(benchmark::State& state, uint64_t allocations, size_t frames) {
  state.counters["cpu_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations) / static_cast<double>(frames);
}

void BM_PlainRecv(benchmark::State& state) {
  const auto payload = static_cast<size_t>(state.range(0));
  uint64_t allocations = 0;
  size_t frames = 0;
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Stream>(1, payload, FramesPerRun(payload), state.range(1) != 0);
    state.ResumeTiming();
    const uint64_t before = tavrin::bench::AllocationCount();
    for (;;) {
      auto r = s->reader->Read(buf.data(), buf.size());
      if (!r.ok() || *r == 0) break;
      benchmark::DoNotOptimize(buf.data());
    }
    allocations += tavrin::bench::AllocationCount() - before;
    frames += FramesPerRun(payload);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  Report(state, allocations, frames);
}

void BM_Pump(benchmark::State& state) {
  const auto payload = static_cast<size_t>(state.range(0));
  const uint8_t type = payload > 1000 ? 2 : 1;
  const int devnull = ::open("/dev/null", O_WRONLY);
  tavrin::bridge::StatusLines out(devnull);
  Discard sink;
  uint64_t allocations = 0;
  size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Stream>(type, payload, FramesPerRun(payload), state.range(1) != 0);
    state.ResumeTiming();
    const uint64_t before = tavrin::bench::AllocationCount();
    tavrin::bridge::PumpFrames(*s->reader, sink, sink, out);
    allocations += tavrin::bench::AllocationCount() - before;
    frames += FramesPerRun(payload);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  ::close(devnull);
  Report(state, allocations, frames);
}

BENCHMARK(BM_PlainRecv)
    ->ArgsProduct({{100, 65536}, {0, 1}})
    ->ArgNames({"payload", "prefilled"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pump)
    ->ArgsProduct({{100, 65536}, {0, 1}})
    ->ArgNames({"payload", "prefilled"})
    ->Unit(benchmark::kMillisecond);

// Prints the pump / plain-loop ratio of CPU per frame after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("cpu_per_frame");
      if (it != run.counters.end()) cpu_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* arg : {"payload:100/prefilled:0", "payload:65536/prefilled:0",
                            "payload:100/prefilled:1", "payload:65536/prefilled:1"}) {
      const auto pump = cpu_.find(std::string("BM_Pump/") + arg);
      const auto plain = cpu_.find(std::string("BM_PlainRecv/") + arg);
      if (pump == cpu_.end() || plain == cpu_.end()) continue;
      std::printf("%s: pump %.1f ns/frame, plain recv %.1f ns/frame, ratio %.2f\n", arg,
                  pump->second * 1e9, plain->second * 1e9, pump->second / plain->second);
    }
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
