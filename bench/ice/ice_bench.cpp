// Cost of the agent's per-packet path on the selected pair against a bare UDP socket, measured
// in the same run and reported as ratios:
//
//   send_ratio      Agent::Send versus sendto() on a bare socket (200-byte packets)
//   roundtrip_ratio send + receive + hand-off to the receiver, agent versus a bare socket read
//                   by a thread of its own
//   allocs_per_pkt  heap allocations per packet on the agent path (counted by operator new)
//
// Batches of the two paths alternate inside each iteration so that load on the machine hits
// both alike.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtc/ice/ice_agent.h"

namespace {
// One counter serves the whole process. It needs no dynamic initialisation, so allocations made by
// static constructors before main can already use it.
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Replaces the global allocation function for the program, so allocations of the agents' own
// threads are counted along with those of the benchmark thread. The default array form of new
// forwards here and is counted too.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory; asking for one byte keeps a
  // zero-sized new from throwing.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms must hand it to free; changing one side
// alone would mismatch the allocator.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tavrin::rtc::ice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 200;
constexpr int kBatch = 64;

AgentConfig Loopback() {
  AgentConfig c;
  c.include_loopback = true;
  c.gather_tcp_active = false;
  // Candidates are limited to the one address that the bare sockets also use, so both paths cross
  // the same loopback interface.
  c.interface_filter = [](const std::string&, const std::string& a) { return a == "127.0.0.1"; };
  c.logger_factory = std::make_shared<LoggerFactory>();
  return c;
}

// Two agents in one process, joined directly by callbacks instead of signalling. Connect must
// succeed before a->Send is measured; received counts what arrives at b.
struct ConnectedAgents {
  std::shared_ptr<Agent> a, b;
  std::atomic<uint64_t> received{0};

  bool Connect() {
    auto ra = Agent::New(Loopback(), Role::kControlling);
    auto rb = Agent::New(Loopback(), Role::kControlled);
    if (!ra.ok() || !rb.ok()) return false;
    a = *ra;
    b = *rb;
    std::mutex mu;
    std::condition_variable cv;
    int connected = 0;
    // The handler refers to local variables of Connect, which is why both registrations are
    // replaced with null before the function returns.
    auto on_state = [&](ConnectionState s) {
      if (s != ConnectionState::kConnected) return;
      std::lock_guard lock(mu);
      ++connected;
      cv.notify_all();
    };
    a->OnConnectionStateChange(on_state);
    b->OnConnectionStateChange(on_state);
    // Each agent's candidates go straight to the other one. These handlers and the credentials are
    // in place before gathering starts, so no early candidate is missed.
    a->OnCandidate([this](const Candidate& c) { (void)b->AddRemoteCandidate(c); });
    b->OnCandidate([this](const Candidate& c) { (void)a->AddRemoteCandidate(c); });
    auto [ua, pa] = a->LocalCredentials();
    auto [ub, pb] = b->LocalCredentials();
    (void)a->SetRemoteCredentials(ub, pb);
    (void)b->SetRemoteCredentials(ua, pa);
    b->SetReceiver(
        [this](std::span<const uint8_t>) { received.fetch_add(1, std::memory_order_release); });
    (void)a->GatherCandidates();
    (void)b->GatherCandidates();
    std::unique_lock lock(mu);
    const bool ok = cv.wait_for(lock, 30s, [&] { return connected >= 2; });
    a->OnConnectionStateChange(nullptr);
    b->OnConnectionStateChange(nullptr);
    return ok;
  }
};

// The comparison path: a bound sender, and a receiver read by a blocking thread that passes each
// datagram through a std::function, so an indirect call per packet is part of its cost too.
struct BareSockets {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket tx{io}, rx{io};
  boost::asio::ip::udp::endpoint to;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader;

  BareSockets() {
    const boost::asio::ip::udp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
    tx.open(any.protocol());
    tx.bind(any);
    rx.open(any.protocol());
    rx.bind(any);
    // Binding to port 0 lets the kernel choose a port, so the destination can be read only after
    // the bind.
    to = rx.local_endpoint();
    // A receive timeout of 100,000 microseconds, or 100 ms, wakes the reader regularly to look at
    // stop; without it the join in the destructor could wait forever on a silent socket.
    timeval tv{0, 100000};
    ::setsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      std::function<void(std::span<const uint8_t>)> receiver = [this](std::span<const uint8_t>) {
        received.fetch_add(1, std::memory_order_release);
      };
      while (!stop) {
        const ssize_t n = ::recv(rx.native_handle(), buf.data(), buf.size(), 0);
        if (n > 0) receiver(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
    });
  }
  ~BareSockets() {
    stop = true;
    reader.join();
  }
  bool Send(std::span<const uint8_t> p) {
    return ::sendto(tx.native_handle(), p.data(), p.size(), MSG_DONTWAIT, to.data(), to.size()) >=
           0;
  }
};

// Times kBatch sends, in nanoseconds. With a null counter only the sending is timed; otherwise the
// clock runs until the counter has risen by kBatch, for example from 128 to 192. The target is
// taken before the first send, since packets may arrive while the batch is still going out.
template <typename SendFn>
double TimeBatch(SendFn send, std::atomic<uint64_t>* wait_for) {
  const uint64_t target = wait_for ? wait_for->load() + kBatch : 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kBatch; ++i) send();
  if (wait_for) {
    // UDP may drop datagrams, in which case the target is never reached; the wait ends two seconds
    // after the batch began, and that time stays in the result.
    const auto deadline = t0 + 2s;
    while (wait_for->load(std::memory_order_acquire) < target && Clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_SelectedPairPath(benchmark::State& state) {
  ConnectedAgents agents;
  if (!agents.Connect()) {
    state.SkipWithError("agents did not connect");
    return;
  }
  BareSockets bare;
  std::vector<uint8_t> packet(kPacket, 0);
  packet[0] = 0x80;
  auto agent_send = [&] { benchmark::DoNotOptimize(agents.a->Send(packet)); };
  auto bare_send = [&] { benchmark::DoNotOptimize(bare.Send(packet)); };
  // Warm up: the first packets may size buffers.
  TimeBatch(agent_send, &agents.received);
  TimeBatch(bare_send, &bare.received);

  double bare_send_ns = 0, agent_send_ns = 0, bare_rt_ns = 0, agent_rt_ns = 0;
  uint64_t agent_allocs = 0, packets = 0;
  bool agent_first = false;
  for (auto _ : state) {
    // Alternate which path goes first, so that neither always meets warm caches.
    agent_first = !agent_first;
    // Wraps an agent batch to add up its allocations. The count is process-wide, so work done by
    // the receiving agent during the batch is included.
    auto agent_batch = [&](std::atomic<uint64_t>* wait) {
      const uint64_t a0 = g_allocs.load();
      const double ns = TimeBatch(agent_send, wait);
      agent_allocs += g_allocs.load() - a0;
      packets += kBatch;
      return ns;
    };
    if (agent_first) {
      agent_send_ns += agent_batch(nullptr);
      bare_send_ns += TimeBatch(bare_send, nullptr);
    } else {
      bare_send_ns += TimeBatch(bare_send, nullptr);
      agent_send_ns += agent_batch(nullptr);
    }
    std::this_thread::sleep_for(1ms);  // let both receivers drain
    // Packets left over from the send-only batches would count towards the new target and end a
    // round trip early, hence the pause before this part.
    if (agent_first) {
      agent_rt_ns += agent_batch(&agents.received);
      bare_rt_ns += TimeBatch(bare_send, &bare.received);
    } else {
      bare_rt_ns += TimeBatch(bare_send, &bare.received);
      agent_rt_ns += agent_batch(&agents.received);
    }
  }
  // Each of the four time sums covers one batch per iteration: 2000 iterations of 64 make 128,000
  // packets. The variable packets covers both agent batches and reaches 256,000, so allocations
  // are divided by that instead.
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["bare_send_ns"] = bare_send_ns / n;
  state.counters["agent_send_ns"] = agent_send_ns / n;
  state.counters["send_ratio"] = agent_send_ns / bare_send_ns;
  state.counters["bare_roundtrip_ns"] = bare_rt_ns / n;
  state.counters["agent_roundtrip_ns"] = agent_rt_ns / n;
  state.counters["roundtrip_ratio"] = agent_rt_ns / bare_rt_ns;
  state.counters["allocs_per_pkt"] =
      static_cast<double>(agent_allocs) / static_cast<double>(packets);
  // Both agents are closed while agents.received, which the receiver callback of b writes, still
  // exists.
  agents.a->Close();
  agents.b->Close();
}
BENCHMARK(BM_SelectedPairPath)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin::rtc::ice

BENCHMARK_MAIN();
