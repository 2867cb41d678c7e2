// The program as a whole: the release tavrin-publisher as a child process against the local room
// server, fed by a parent on its frame socket.
//
//   BM_Program50fps      50 audio frames a second: CPU per frame of the whole process (every
//                        thread), as a ratio to the stack's own hot path measured in this run
//                        (the same room client and track in this process, written in a burst)
//                        and to the platform's floor: a relay process woken by each frame that
//                        reads it and sends it on as one loopback datagram;
//                        start to READY, READY to STATE CONNECTED; frame-to-wire latency from
//                        the parent's write to the server's read, p50 and p99; peak resident
//                        memory; wake-ups of the program's threads per frame.
//                        threads of the process with the track published.
//   BM_ProgramIdle       a published track and no frames for 10 s: CPU and wake-ups a second,
//                        threads.
//   BM_ProgramMemory     100,000 audio frames: resident memory after 10,000 and after 100,000.
//   BM_ProgramReliable   data frames as fast as the reliable channel takes them: throughput.
//
// The first two run twice when TAVRIN_BENCH_BASELINE names another build of tavrin-publisher
// (an earlier commit, say): "/0" is this build's program, "/1" that one, measured in the same run
// against the same floors.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "bridge/room_seam.h"
#include "tests/bridge/e2e_support.h"

namespace tavrin::bridge::e2e {
namespace {

constexpr char kRoom[] = "bench";
constexpr size_t kOpusFrame = 120;  // a 20 ms Opus packet at 48 kbit/s

int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t CpuNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A line of /proc/PID/status such as "VmHWM:" in kB; -1 when absent.
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Times the threads of a process went to sleep and were woken again: the sum of the voluntary
// context switches of its tasks that are alive now.
long Wakeups(pid_t pid) {
  long total = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// The threads of a process.
long Threads(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)task;
    ++n;
  }
  return n;
}

// The program a benchmark's argument names: 0 this build's, 1 the baseline's; empty when there
// is no baseline.
std::string ProgramFor(int64_t which) {
  if (which == 0) return TAVRIN_PUBLISHER_BIN;
  const char* baseline = std::getenv("TAVRIN_BENCH_BASELINE");
  return baseline != nullptr ? baseline : "";
}

// An Opus-sized payload whose bytes 3..6 carry the frame index.
std::vector<uint8_t> Frame(uint32_t index) {
  std::vector<uint8_t> p(kOpusFrame, 0x55);
  p[0] = 0xf8;
  p[1] = 0xff;
  p[2] = 0xfe;
  p[3] = static_cast<uint8_t>(index >> 24);
  p[4] = static_cast<uint8_t>(index >> 16);
  p[5] = static_cast<uint8_t>(index >> 8);
  p[6] = static_cast<uint8_t>(index);
  return p;
}

int64_t FrameIndex(const std::vector<uint8_t>& p) {
  if (p.size() != kOpusFrame || p[0] != 0xf8) return -1;
  return (int64_t{p[3]} << 24) | (p[4] << 16) | (p[5] << 8) | p[6];
}

// The room server, the program and a connected parent.
struct Session {
  std::unique_ptr<testing::RoomServer> server;
  std::unique_ptr<Publisher> publisher;
  std::unique_ptr<Parent> parent;
  std::string error;

  explicit Session(const std::string& program = TAVRIN_PUBLISHER_BIN) {
    auto s = testing::RoomServer::Start();
    if (!s.ok()) {
      error = "room server: " + s.error().message();
      return;
    }
    server = std::move(s).value();
    auto token = server->Token("bench", kRoom);
    if (!token.ok()) {
      error = "token: " + token.error().message();
      return;
    }
    publisher = std::make_unique<Publisher>(
        std::vector<std::string>{"--url", server->signal_url(), "--addr", "127.0.0.1:0"}, *token,
        program);
    const std::string address = publisher->ReadyAddress();
    if (address.empty() || publisher->WaitLine("STATE CONNECTED").empty()) {
      error = "the program did not connect";
      return;
    }
    parent = std::make_unique<Parent>(address);
    if (!parent->connected() || publisher->WaitLine("LOG parent connected", true).empty()) {
      error = "the parent could not connect";
    }
  }

  json Records() {
    auto r = server->Control("GET", "/records");
    return r.ok() ? json::parse(r->body) : json::object();
  }

  // index → arrival (Unix ns) of every recorded audio packet.
  std::map<int64_t, int64_t> Arrivals() {
    std::map<int64_t, int64_t> out;
    for (const auto& t : Records().value("tracks", json::array())) {
      for (const auto& p : t["packets"]) {
        const int64_t index = FrameIndex(FromBase64(p.value("payload", "")));
        if (index >= 0) out[index] = p.value("arrival", int64_t{0});
      }
    }
    return out;
  }
};

// The stack's hot path in this process: the same room client and track as the program, joined
// to the same server; samples written back to back. CPU per sample of the writing thread.
double StackBurstNsPerFrame(testing::RoomServer& server, std::string& error) {
  RoomClientSettings settings;
  settings.ice_interfaces = {"lo"};
  auto client = NewRoomClient(settings);
  auto token = server.Token("stack", kRoom);
  if (!token.ok()) {
    error = token.error().message();
    return 0;
  }
  auto room = client->Connect(server.signal_url(), Secret(*token), {});
  if (!room.ok()) {
    error = "connect: " + room.error().message();
    return 0;
  }
  auto track = client->NewOpusTrack();
  if (!track.ok()) return 0;
  if (Error err = (*room)->PublishTrack(*track, "stack")) {
    error = "publish: " + err.message();
    return 0;
  }
  constexpr int kWarm = 500, kBurst = 20000;
  for (int i = 0; i < kWarm; ++i) (*track)->WriteSample(Frame(i), std::chrono::milliseconds(20));
  const int64_t t0 = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kBurst; ++i) {
    (*track)->WriteSample(Frame(i), std::chrono::milliseconds(20));
  }
  const int64_t t1 = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  // The burst must have gone out, not been dropped before the track could send.
  auto sent = [&] {
    auto r = server.Control("GET", "/records");
    if (!r.ok()) return size_t{0};
    size_t n = 0;
    for (const auto& t : json::parse(r->body).value("tracks", json::array())) {
      if (t.value("participant", "") == "stack") n += t["packets"].size();
    }
    return n;
  };
  const bool went_out = Eventually([&] { return sent() >= kBurst / 4; }, std::chrono::seconds(10));
  (*room)->Disconnect();
  if (!went_out) {
    error = "the burst did not reach the server (" + std::to_string(sent()) + " packets)";
    return 0;
  }
  return static_cast<double>(t1 - t0) / kBurst;
}

// The floor of the platform: CPU of a relay that blocks in read() on a TCP loopback connection,
// is woken by a 120-byte frame every 20 ms and sends it on as a 150-byte UDP datagram to a
// receiver blocked in recv() on loopback. That is the least any program doing this job costs per
// frame: one wake-up, one read, one send that wakes the reader on the other side. As around the
// program, writer, relay and receiver are three processes (the last two forked): on some virtual
// machines a wake-up across processes costs several times one within a process.
double RelayFloorNsPerFrame() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  ip::tcp::socket writer(io), reader(io);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  ip::udp::socket sink(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  ip::udp::socket source(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const auto sink_at = sink.local_endpoint();
  reader.set_option(ip::tcp::no_delay(true));
  writer.set_option(ip::tcp::no_delay(true));
  constexpr int kFrames = 200;

  // Plain system calls only: the loop runs in a forked child.
  const int in_fd = reader.native_handle();
  const int out_fd = source.native_handle();
  const sockaddr* to = sink_at.data();
  const socklen_t to_len = static_cast<socklen_t>(sink_at.size());
  auto run = [in_fd, out_fd, to, to_len](clockid_t clock) -> int64_t {
    const int64_t t0 = CpuNs(clock);
    uint8_t frame[kOpusFrame];
    uint8_t packet[kOpusFrame + 30] = {};
    for (int i = 0; i < kFrames; ++i) {
      size_t got = 0;
      while (got < sizeof frame) {
        const ssize_t n = ::read(in_fd, frame + got, sizeof frame - got);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
      }
      std::memcpy(packet + 30, frame, sizeof frame);
      if (::sendto(out_fd, packet, sizeof packet, 0, to, to_len) < 0) return -1;
    }
    return CpuNs(clock) - t0;
  };

  int result_pipe[2] = {-1, -1};
  if (::pipe(result_pipe) != 0) return 0;
  const int sink_fd = sink.native_handle();
  const pid_t receiver = ::fork();
  if (receiver == 0) {
    uint8_t buf[2048];
    for (int i = 0; i < kFrames; ++i) {
      if (::recv(sink_fd, buf, sizeof buf, 0) < 0) ::_exit(1);
    }
    ::_exit(0);
  }
  const pid_t relay = receiver > 0 ? ::fork() : -1;
  if (relay == 0) {
    const int64_t spent = run(CLOCK_PROCESS_CPUTIME_ID);
    const bool ok = ::write(result_pipe[1], &spent, sizeof spent) == sizeof spent;
    ::_exit(ok ? 0 : 1);
  }
  ::close(result_pipe[1]);
  int64_t cpu = -1;
  if (relay > 0) {
    const auto frame = Frame(0);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      boost::system::error_code ec;
      boost::asio::write(writer, boost::asio::buffer(frame), ec);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    if (::read(result_pipe[0], &cpu, sizeof cpu) != sizeof cpu) cpu = -1;
    ::waitpid(relay, nullptr, 0);
  }
  ::close(result_pipe[0]);
  if (receiver > 0) {
    if (cpu < 0) ::kill(receiver, SIGKILL);  // the relay failed: the datagrams will not come
    ::waitpid(receiver, nullptr, 0);
  }
  return cpu < 0 ? 0 : static_cast<double>(cpu) / kFrames;
}

// The session with the program the benchmark's argument names, and that program's CPU clock;
// null (the benchmark skipped with the reason) when there is no such program, the session did
// not start or the clock cannot be read.
std::unique_ptr<Session> StartProgram(benchmark::State& state, clockid_t& cpu_clock) {
  const std::string program = ProgramFor(state.range(0));
  if (program.empty()) {
    state.SkipWithError("no baseline: TAVRIN_BENCH_BASELINE is not set");
    return nullptr;
  }
  auto s = std::make_unique<Session>(program);
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return nullptr;
  }
  if (clock_getcpuclockid(s->publisher->pid(), &cpu_clock) != 0) {
    state.SkipWithError("no CPU clock for the program");
    return nullptr;
  }
  return s;
}

void BM_Program50fps(benchmark::State& state) {
  for (auto _ : state) {
    clockid_t cpu_clock;
    auto session = StartProgram(state, cpu_clock);
    if (!session) return;
    Session& s = *session;
    const auto to_ready = s.publisher->LineTime("READY ");
    const auto to_connected = s.publisher->LineTime("STATE CONNECTED");
    constexpr uint32_t kWarm = 100, kMeasured = 1000;  // 2 s, then 20 s at 50 frames a second
    std::vector<int64_t> sent(kWarm + kMeasured);
    int64_t cpu0 = 0;
    long wakeups0 = 0;
    auto next = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kWarm + kMeasured; ++i) {
      if (i == kWarm) {
        cpu0 = CpuNs(cpu_clock);
        wakeups0 = Wakeups(s.publisher->pid());
      }
      sent[i] = RealtimeNs();
      if (!s.parent->SendFrame(1, Frame(i))) {
        state.SkipWithError("frame socket closed");
        return;
      }
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    const int64_t cpu1 = CpuNs(cpu_clock);
    const long wakeups1 = Wakeups(s.publisher->pid());
    const long threads = Threads(s.publisher->pid());
    const long peak_kb = StatusKb(s.publisher->pid(), "VmHWM:");

    Eventually([&] { return s.Arrivals().size() >= kWarm + kMeasured; }, std::chrono::seconds(5));
    std::vector<double> latency_us;
    for (const auto& [index, arrival] : s.Arrivals()) {
      if (index >= kWarm && index < kWarm + kMeasured) {
        latency_us.push_back(static_cast<double>(arrival - sent[index]) / 1000.0);
      }
    }
    std::sort(latency_us.begin(), latency_us.end());
    auto pct = [&](double q) {
      return latency_us.empty() ? -1.0
                                : latency_us[static_cast<size_t>(q * (latency_us.size() - 1))];
    };
    s.parent->Close();
    s.publisher->Wait(std::chrono::seconds(10));

    std::string error;
    const double stack_ns = StackBurstNsPerFrame(*s.server, error);
    if (stack_ns <= 0) {
      state.SkipWithError(("stack hot path: " + error).c_str());
      return;
    }
    const double per_frame_ns = static_cast<double>(cpu1 - cpu0) / kMeasured;
    const double floor_ns = RelayFloorNsPerFrame();
    state.counters["relay_floor_us_per_frame"] = floor_ns / 1000.0;
    state.counters["cpu_ratio_to_relay_floor"] = floor_ns > 0 ? per_frame_ns / floor_ns : 0;
    state.SetIterationTime(static_cast<double>(kMeasured) * 0.02);
    state.counters["cpu_us_per_frame"] = per_frame_ns / 1000.0;
    state.counters["wakeups_per_frame"] =
        static_cast<double>(wakeups1 - wakeups0) / static_cast<double>(kMeasured);
    state.counters["stack_burst_us_per_frame"] = stack_ns / 1000.0;
    state.counters["cpu_ratio_to_stack"] = per_frame_ns / stack_ns;
    state.counters["start_to_ready_ms"] = static_cast<double>(to_ready.count()) / 1e6;
    state.counters["ready_to_connected_ms"] =
        static_cast<double>((to_connected - to_ready).count()) / 1e6;
    state.counters["latency_p50_us"] = pct(0.50);
    state.counters["latency_p99_us"] = pct(0.99);
    state.counters["frames_recorded"] = static_cast<double>(latency_us.size());
    state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["threads"] = static_cast<double>(threads);
  }
}
BENCHMARK(BM_Program50fps)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What a published track costs while the parent sends nothing: the keep-alives, the RTCP
// reports and whatever else wakes the program. Measured after the first frame has gone out (the
// track is bound and sending), over 10 s of silence.
void BM_ProgramIdle(benchmark::State& state) {
  for (auto _ : state) {
    clockid_t cpu_clock;
    auto session = StartProgram(state, cpu_clock);
    if (!session) return;
    Session& s = *session;
    if (!s.parent->SendFrame(1, Frame(0)) ||
        !Eventually([&] { return !s.Arrivals().empty(); }, std::chrono::seconds(5))) {
      state.SkipWithError("the first frame did not arrive");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    constexpr auto kIdle = std::chrono::seconds(10);
    const int64_t cpu0 = CpuNs(cpu_clock);
    const long wakeups0 = Wakeups(s.publisher->pid());
    std::this_thread::sleep_for(kIdle);
    const int64_t cpu1 = CpuNs(cpu_clock);
    const long wakeups1 = Wakeups(s.publisher->pid());
    const long threads = Threads(s.publisher->pid());
    s.parent->Close();
    s.publisher->Wait(std::chrono::seconds(10));
    const double seconds = std::chrono::duration<double>(kIdle).count();
    state.SetIterationTime(seconds);
    state.counters["cpu_us_per_s"] = static_cast<double>(cpu1 - cpu0) / 1000.0 / seconds;
    state.counters["wakeups_per_s"] = static_cast<double>(wakeups1 - wakeups0) / seconds;
    state.counters["threads"] = static_cast<double>(threads);
  }
}
BENCHMARK(BM_ProgramIdle)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ProgramMemory(benchmark::State& state) {
  for (auto _ : state) {
    Session s;
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    constexpr uint32_t kFirst = 10'000, kTotal = 100'000;
    long rss_first = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kTotal; ++i) {
      if (!s.parent->SendFrame(1, Frame(i))) {
        state.SkipWithError("frame socket closed");
        return;
      }
      // Faster than real time, but paced so that the loopback path is not flooded.
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (i + 1 == kFirst) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rss_first = StatusKb(s.publisher->pid(), "VmRSS:");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_last = StatusKb(s.publisher->pid(), "VmRSS:");
    const long peak = StatusKb(s.publisher->pid(), "VmHWM:");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    s.parent->Close();
    s.publisher->Wait(std::chrono::seconds(10));
    state.counters["rss_after_10k_mb"] = static_cast<double>(rss_first) / 1024.0;
    state.counters["rss_after_100k_mb"] = static_cast<double>(rss_last) / 1024.0;
    state.counters["growth_kb"] = static_cast<double>(rss_last - rss_first);
    state.counters["peak_rss_mb"] = static_cast<double>(peak) / 1024.0;
  }
}
BENCHMARK(BM_ProgramMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProgramReliable(benchmark::State& state) {
  for (auto _ : state) {
    Session s;
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    constexpr size_t kFrames = 2000, kSize = 8192;
    const std::vector<uint8_t> payload(kSize, 0x42);
    const int64_t start = RealtimeNs();
    for (size_t i = 0; i < kFrames; ++i) {
      if (!s.parent->SendFrame(2, payload)) {
        state.SkipWithError("frame socket closed");
        return;
      }
    }
    size_t received = 0;
    int64_t last = start;
    Eventually(
        [&] {
          const auto data = s.Records().value("data", json::array());
          received = data.size();
          if (!data.empty()) last = data.back().value("arrival", start);
          return received >= kFrames;
        },
        std::chrono::seconds(60));
    s.parent->Close();
    s.publisher->Wait(std::chrono::seconds(10));
    const double seconds = static_cast<double>(last - start) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["frames_received"] = static_cast<double>(received);
    state.counters["throughput_mbit_s"] =
        seconds > 0 ? static_cast<double>(received * kSize) * 8 / 1e6 / seconds : 0;
  }
}
BENCHMARK(BM_ProgramReliable)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::bridge::e2e

BENCHMARK_MAIN();
