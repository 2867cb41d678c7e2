// Our peer connection against the Go test peer on loopback, each next to the same measurement
// of the Go peer against itself in the same run:
//   - the time from setRemoteDescription(answer) on the offerer to the open data channel;
//   - reliable, ordered throughput of 64 KiB messages, in both directions;
//   - the send path of one 20 ms Opus packet (120 bytes): our track's write stream through the
//     publisher's interceptor chain, SRTP (AES-GCM) and the ICE send, against the Go peer writing
//     the same packets through its own track writer. Ours reports CPU time and heap allocations
//     per packet; "ratio_to_go" compares wall time per packet and "cpu_ratio_to_go" our thread's
//     CPU time with the Go process's CPU time per packet. BM_LoopbackSendto measures the bare
//     sendto(2) of such a datagram on loopback, the part of the path that is the kernel's
//     ("cpu_ratio_to_sendto" of ours compares with it);
//     BM_OursOpusWriteSample puts the room client's Opus track (WriteSample) in front of it.
// Each of our benchmarks reports "ratio_to_go": its time per iteration over the baseline's
// (below 1 is faster than the Go peer against itself).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/support/alloc_counter.h"
#include "roomclient/interceptor/limit_size_interceptor.h"
#include "roomclient/interceptor/nack_generator.h"
#include "roomclient/interceptor/rtt_interceptor.h"
#include "roomclient/interceptor/xr_rtt_interceptor.h"
#include "roomclient/track/local_track.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/report.h"
#include "rtc/interceptor/twcc.h"
#include "rtc/pc/peer_connection.h"
#include "tests/pc/media_support.h"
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
  // The map lives as long as the process, which lets a later benchmark read what an earlier one
  // stored. A missing key means that the baseline has not run.
  static std::map<std::string, double> m;
  return m;
}

// Error converts to true when it holds a failure, so the result is inverted: true means go on.
// SkipWithError only marks the run as failed, and callers must still return themselves.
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

// Optional fields are left out when unset, so the Go peer can tell an absent value from an empty
// string or index 0.
Json ToJson(const IceCandidateInit& c) {
  Json j{{"candidate", c.candidate}};
  if (c.sdp_mid) j["sdpMid"] = *c.sdp_mid;
  if (c.sdp_mline_index) j["sdpMLineIndex"] = *c.sdp_mline_index;
  if (c.username_fragment) j["usernameFragment"] = *c.username_fragment;
  return j;
}

// Our side: one connection, its gathered candidates, and what its channels saw.
struct Ours {
  // Callbacks registered on this connection hold a pointer to the enclosing object and lock mu, so
  // the object must stay at its address while the connection can still call back.
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IceCandidateInit> candidates;
  // Set when the connection reports an empty candidate, which ends the list; waiting for it
  // ensures that candidates is complete before it is passed on.
  bool gathered = false;
  Clock::time_point opened{};
  // A default time_point stands for "not yet reached". Only the first connected report is stored,
  // so a later change of state does not move the measured time.
  Clock::time_point ice_connected{};
  Clock::time_point connected{};  // ICE and DTLS
  bool open = false;
  // Runs on over the life of the object and is not reset between iterations, so waiting code has
  // to compare it with a cumulative total.
  int received = 0;
  std::shared_ptr<RtcDataChannel> channel;

  // Creates the connection and installs its callbacks before any description is set, so that no
  // candidate or state change passes unseen. It does not create a channel: the caller does that
  // and hands it to Watch.
  Error Make(std::shared_ptr<const interceptor::Registry> interceptors = nullptr) {
    auto made = PeerConnection::New({}, Loopback(), std::nullopt, std::move(interceptors));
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
    pc->OnConnectionStateChange([this](PeerConnectionState s) {
      std::lock_guard lock(mu);
      if (s == PeerConnectionState::kConnected && connected == Clock::time_point{}) {
        connected = Clock::now();
      }
    });
    pc->OnIceConnectionStateChange([this](IceConnectionState s) {
      std::lock_guard lock(mu);
      if (s == IceConnectionState::kConnected && ice_connected == Clock::time_point{}) {
        ice_connected = Clock::now();
      }
    });
    return Error();
  }
  // Follows a channel, whether created here or announced by the remote side. The handlers are
  // installed first and the state is checked afterwards, which covers a channel that had opened
  // before its handler was in place.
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
    // The check of open keeps the time stored by the open handler if that ran first; otherwise the
    // channel would be stamped a second time, with a later moment.
    if (ch->ready_state() == DataChannelState::kOpen && !open) {
      open = true;
      opened = Clock::now();
    }
  }
  // Waits up to 30 seconds for a condition on the fields above. The predicate runs with mu held,
  // so it may read them directly but must not lock mu again, as the mutex is not recursive. False
  // means that the time ran out.
  bool Wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTimeout, pred);
  }
  ~Ours() {
    // Closing happens in the destructor body, while mu, cv and the fields that the callbacks use
    // still exist; the members are destroyed only after it. The pointer is null if Make failed or
    // was never called.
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
    // The offerer finishes gathering before the answerer learns of the offer, so the candidates
    // can be handed over in one go, outside the measured span.
    auto cands = offerer.WaitCandidates(kTimeout);
    if (!Check(state, cands)) return;
    if (!Check(state, answerer.Call("setRemote", {{"type", "offer"}, {"sdp", (*offer)["sdp"]}})))
      return;
    if (!Check(state, AddCandidates(answerer, *cands))) return;
    if (!Check(state, answerer.Call("createAnswer", {{"setLocal", true}}))) return;
    if (!Check(state, answerer.WaitCandidates(kTimeout))) return;
    // Read again once gathering has ended, so this text carries the answerer's candidates. The
    // offerer then receives them together with the answer and needs no further addCandidate call
    // while the time is running.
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
  // Stores the mean in seconds over all iterations, the unit in which BM_OursOpenAfterAnswer
  // computes its own mean. An early return above leaves the key unset, and the ratio is then
  // omitted.
  Baselines()["open"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GoOpenAfterAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Also reports how much of the time ICE takes (until its state is connected).
void BM_OursOpenAfterAnswer(benchmark::State& state) {
  double total = 0, ice = 0, dtls = 0;
  for (auto _ : state) {
    auto b = GoPeer::StartWithPeer();
    if (!Check(state, b)) return;
    GoPeer& answerer = **b;
    Ours us;
    if (!Check(state, us.Make())) return;
    auto ch = us.pc->CreateDataChannel("bench");
    if (!Check(state, ch)) return;
    // Watched before the offer is made, so the open handler is in place long before the channel
    // can open.
    us.Watch(*ch);
    auto offer = us.pc->CreateOffer();
    if (!Check(state, offer)) return;
    if (!Check(state, us.pc->SetLocalDescription(*offer))) return;
    if (!us.Wait([&] { return us.gathered; })) return state.SkipWithError("no gathering end");
    if (!Check(state, answerer.Call("setRemote", {{"type", "offer"}, {"sdp", offer->sdp}}))) return;
    // The offer text was created before gathering began, so the candidates have to follow it
    // separately. The list is complete here because the wait above ended with the final empty
    // candidate.
    for (const auto& c : us.candidates) {
      if (!Check(state, answerer.Call("addCandidate", {{"candidate", ToJson(c)}}))) return;
    }
    if (!Check(state, answerer.Call("createAnswer", {{"setLocal", true}}))) return;
    if (!Check(state, answerer.WaitCandidates(kTimeout))) return;
    auto complete = answerer.Call("localDescription");
    if (!Check(state, complete)) return;
    // The clock starts after the answerer has done all its work and the complete answer is in
    // hand. The end point is the moment stored by the open callback, so the time this thread needs
    // to wake up is not included.
    const auto start = Clock::now();
    if (!Check(state, us.pc->SetRemoteDescription({SdpType::kAnswer, (*complete)["sdp"]}))) return;
    if (!us.Wait([&] { return us.open; })) return state.SkipWithError("channel did not open");
    const double s = std::chrono::duration<double>(us.opened - start).count();
    state.SetIterationTime(s);
    total += s;
    // The connection state may turn connected just after the channel opened.
    if (!us.Wait([&] { return us.connected != Clock::time_point{}; })) {
      return state.SkipWithError("not connected");
    }
    // Connection callbacks write the time stamps under the same mutex from outside this function,
    // so the sums are built with it held.
    std::lock_guard lock(us.mu);
    ice += std::chrono::duration<double>(us.ice_connected - start).count();
    // Measured from the same start as ICE, so the value is cumulative: ICE at 20 ms and connected
    // at 45 ms would mean 25 ms spent after ICE, not 45.
    dtls += std::chrono::duration<double>(us.connected - start).count();
    if (std::getenv("TAVRIN_BENCH_VERBOSE")) {
      std::fprintf(stderr, "open %.1f ms, ICE %.1f ms, ICE+DTLS %.1f ms\n", s * 1e3,
                   std::chrono::duration<double>(us.ice_connected - start).count() * 1e3,
                   std::chrono::duration<double>(us.connected - start).count() * 1e3);
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double mean = total / n;
  // The lookup with count comes first because operator[] would insert a zero for a missing
  // baseline and the division would give infinity.
  if (Baselines().count("open")) state.counters["ratio_to_go"] = mean / Baselines()["open"];
  state.counters["ice_connected_ms"] = ice / n * 1e3;
  state.counters["connected_ms"] = dtls / n * 1e3;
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
  // Connection set-up lies before this point and is not part of the baseline. The clock covers all
  // iterations together and is divided by their number afterwards.
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!Check(state,
               sender.Call("sendBulk", {{"label", "bench"}, {"size", kSize}, {"count", kCount}})))
      return;
    // The iteration ends at the receiver, not at the sender: 160 message events, one for each
    // message of 65,536 bytes, must have come in, which makes 10,485,760 bytes.
    for (int i = 0; i < kCount; ++i) {
      if (!Check(state, receiver.WaitEvent("message", kTimeout))) return;
    }
    // Taking the sender's closing event here keeps it from being left in the queue for the next
    // iteration.
    if (!Check(state, sender.WaitEvent("bulkSent", kTimeout))) return;
  }
  Baselines()["throughput"] = std::chrono::duration<double>(Clock::now() - start).count() /
                              static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{kSize} * kCount);
}
BENCHMARK(BM_GoThroughput64KiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Connects us (offerer, with the channel and `track` when given) to a Go answerer.
Error ConnectToGo(Ours& us, GoPeer& go, std::shared_ptr<TrackLocal> track = nullptr,
                  std::shared_ptr<const interceptor::Registry> interceptors = nullptr) {
  // The helper returns the first failure and otherwise an empty Error. On success the channel is
  // open on both sides and the connection in us is ready for sending.
  if (auto e = us.Make(std::move(interceptors))) return e;
  if (track) {
    // The track is added before CreateOffer, so the one offer describes both the media and the
    // data channel and no second negotiation is needed.
    if (auto s = us.pc->AddTrack(track); !s) return s.error();
  }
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
  // Our own open callback says nothing about the other side, so the peer's event is awaited as
  // well; this also removes it from the peer's queue.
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
    // The loop header has no increment on purpose: i counts messages really sent, and a pass that
    // only waits for the queue to shrink must not advance it.
    for (int i = 0; i < kCount;) {
      // Keep about a megabyte queued, as the Go sender does.
      if (us.channel->buffered_amount() > (1u << 20)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (!Check(state, us.channel->Send(msg))) return;
      ++i;
    }
    // Send only queues the data, so the iteration is finished by waiting until the peer has
    // reported all 160 messages; otherwise the last megabyte would escape the measurement.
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
  // Holds the running total to wait for, since us.received is not reset: 160 after the first
  // iteration, 320 after the second, up to 800 after the fifth.
  int expected = 0;
  for (auto _ : state) {
    if (!Check(state,
               go.Call("sendBulk", {{"label", "bench"}, {"size", kSize}, {"count", kCount}})))
      return;
    expected += kCount;
    // The predicate runs again at each message, as the message handler notifies cv. The 30-second
    // limit applies to the whole batch of an iteration.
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

// ------------------------------------------------------------------ Opus send path

constexpr int kOpusPackets = 20000;
// 120 bytes every 20 ms correspond to 48 kbit/s, as 120 * 8 / 0.02 = 48,000.
constexpr int kOpusPayload = 120;
// Shared by the Go peers of the baseline and of our own Opus benchmarks, so the remote side is set
// up alike in both measurements.
const Json kGoMediaConfig = {{"nack", true}, {"rtcpReports", true}, {"twcc", true}};

// CPU time (user and system) a process has used so far, from /proc.
double ProcessCpuSeconds(pid_t pid) {
  // Returns 0 when the file cannot be read or parsed. Callers use the difference of two readings,
  // so the absolute value does not matter to them.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string stat(buf, n);
  // Fields after the command name (which may hold spaces) start after the last ')'.
  auto at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  // Starting two characters after the bracket skips the bracket and the space behind it. For "7 (a
  // b) S 1" the first field is therefore "S", which is field 3 of the whole line, and field 14
  // ends up at index 11.
  for (char c : stat.substr(at + 2)) {
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  // Converts clock ticks to seconds: 250 ticks at 100 per second give 2.5. At that rate a single
  // tick is 10 ms, so a reading is meaningful only over many packets.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds() {
  // Covers the calling thread alone, in user and kernel mode. Work done by receiver or connection
  // threads is left out, and both readings of a difference must come from the same thread.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The publisher's interceptor chain of the room client, in its registration order.
std::shared_ptr<const interceptor::Registry> PublisherInterceptors() {
  namespace rci = roomclient::interceptor;
  auto reg = std::make_shared<interceptor::Registry>();
  reg->Add(std::make_shared<rci::NackGeneratorInterceptorFactory>());
  reg->Add(std::make_shared<interceptor::NackResponderFactory>(1024));
  reg->Add(std::make_shared<interceptor::ReceiverReportFactory>());
  reg->Add(std::make_shared<interceptor::SenderReportFactory>());
  reg->Add(std::make_shared<interceptor::TransportCCFactory>());
  reg->Add(std::make_shared<rci::LimitSizeInterceptorFactory>());
  // The two round-trip-time interceptors need a callback for their results. Empty ones are enough
  // here, since only the cost of having them in the chain matters.
  reg->Add(std::make_shared<rci::RTTInterceptorFactory>([](uint32_t) {}));
  reg->Add(std::make_shared<rci::XRRTTInterceptorFactory>([](uint32_t) {}));
  return reg;
}

// The kernel's share: one sendto(2) of a datagram of the size of a protected Opus packet
// (header 12 + payload 120 + GCM tag 16) to a loopback socket that a thread keeps draining.
void BM_LoopbackSendto(benchmark::State& state) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so bind lets the kernel pick one. getsockname then writes the
  // chosen port back into addr, which from there on serves as the destination.
  socklen_t len = sizeof addr;
  if (bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return state.SkipWithError("no loopback socket");
  }
  std::atomic<bool> stop{false};
  // MSG_DONTWAIT makes this thread spin instead of sleeping, so a send seldom has to wake anyone.
  // Its own CPU time does not enter the result, because only the sending thread's clock is read.
  std::thread drain([&] {
    uint8_t buf[2048];
    while (!stop) recv(rx, buf, sizeof buf, MSG_DONTWAIT);
  });
  // 12 + 120 + 16 gives a datagram of 148 bytes.
  const std::vector<uint8_t> packet(12 + kOpusPayload + 16, 0x5A);
  const double cpu_start = ThreadCpuSeconds();
  for (auto _ : state) {
    auto n = sendto(tx, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr);
    benchmark::DoNotOptimize(n);
  }
  const double cpu_per = (ThreadCpuSeconds() - cpu_start) / static_cast<double>(state.iterations());
  state.counters["cpu_ns_per_packet"] = cpu_per * 1e9;
  // Kept in seconds per packet for the benchmarks registered after this one, which divide their
  // own CPU time by it.
  Baselines()["sendto_cpu"] = cpu_per;
  stop = true;
  drain.join();
  close(rx);
  close(tx);
}
BENCHMARK(BM_LoopbackSendto)->Unit(benchmark::kMicrosecond)->Iterations(kOpusPackets);

// The same sendto(2) to a receiver that sleeps in recv(2) between datagrams, as a real peer's
// reader does: the sender's CPU time then includes waking it (the Go peer's socket in the
// Opus benchmarks below is such a receiver).
void BM_LoopbackSendtoWakingReceiver(benchmark::State& state) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // 100 ms. The blocking recv returns at least that often, so the thread notices stop even though
  // no datagram arrives after the loop; without the timeout the join could hang.
  timeval tv{0, 100000};
  if (bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return state.SkipWithError("no loopback socket");
  }
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    uint8_t buf[2048];
    while (!stop) recv(rx, buf, sizeof buf, 0);
  });
  const std::vector<uint8_t> packet(12 + kOpusPayload + 16, 0x5A);
  const double cpu_start = ThreadCpuSeconds();
  for (auto _ : state) {
    auto n = sendto(tx, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr);
    benchmark::DoNotOptimize(n);
  }
  const double cpu_per = (ThreadCpuSeconds() - cpu_start) / static_cast<double>(state.iterations());
  state.counters["cpu_ns_per_packet"] = cpu_per * 1e9;
  // Here the ratio shows the price of waking the receiver: the datagram and the call are the same
  // as in BM_LoopbackSendto, only the reader behaves differently.
  if (Baselines().count("sendto_cpu")) {
    state.counters["cpu_ratio_to_sendto"] = cpu_per / Baselines()["sendto_cpu"];
  }
  stop = true;
  drain.join();
  close(rx);
  close(tx);
}
BENCHMARK(BM_LoopbackSendtoWakingReceiver)->Unit(benchmark::kMicrosecond)->Iterations(kOpusPackets);

void BM_GoOpusWrite(benchmark::State& state) {
  auto a = GoPeer::StartWithPeer(kGoMediaConfig);
  auto b = GoPeer::StartWithPeer(kGoMediaConfig);
  if (!Check(state, a) || !Check(state, b)) return;
  GoPeer& sender = **a;
  GoPeer& receiver = **b;
  if (!Check(state, sender.Call("addTrack", {{"trackId", "mic"}, {"streamId", "st"}}))) return;
  if (!Check(state, tavrin::testing::Negotiate(sender, receiver, false, kTimeout))) return;
  // Carried across iterations so that the numbers continue without a jump: the three runs start at
  // 0, 20,000 and 40,000. The last one ends below 65,536, so the 16-bit value does not wrap with
  // this iteration count.
  uint16_t seq = 0;
  double elapsed = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu_before = ProcessCpuSeconds(sender.pid());
    if (!Check(state, sender.Call("generateRtp", {{"trackId", "mic"},
                                                  {"count", kOpusPackets},
                                                  {"payloadSize", kOpusPayload},
                                                  {"firstSeq", seq},
                                                  {"tsStep", 960}})))
      return;
    seq = static_cast<uint16_t>(seq + kOpusPackets);
    auto done = sender.WaitEvent("rtpWritten", kTimeout);
    if (!Check(state, done)) return;
    // Counts the whole Go process, with all its threads, from before the command until the event
    // has arrived. Our side is measured on one thread only, which matters when reading
    // cpu_ratio_to_go.
    cpu += ProcessCpuSeconds(sender.pid()) - cpu_before;
    const double s = static_cast<double>(done->value("elapsedNs", int64_t{0})) / 1e9;
    elapsed += s;
    // The peer times the whole batch itself. Dividing by 20,000 makes the reported time that of
    // one packet, in line with our benchmarks, where one iteration is one packet.
    state.SetIterationTime(s / kOpusPackets);
    // Discards the receiver's reports of arrived packets, which would otherwise pile up from one
    // iteration to the next.
    receiver.TakeEvents("rtp");
  }
  // Three iterations of 20,000 make 60,000 packets; both baselines are stored in seconds per
  // packet.
  const double n = static_cast<double>(state.iterations()) * kOpusPackets;
  Baselines()["opus"] = elapsed / n;
  Baselines()["opus_cpu"] = cpu / n;
  state.counters["cpu_ns_per_packet"] = cpu / n * 1e9;
}
BENCHMARK(BM_GoOpusWrite)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

void BM_OursOpusWrite(benchmark::State& state) {
  auto b = GoPeer::StartWithPeer(kGoMediaConfig);
  if (!Check(state, b)) return;
  GoPeer& go = **b;
  Ours us;
  auto track = std::make_shared<testing::TestTrack>("mic", "st");
  if (!Check(state, ConnectToGo(us, go, track, PublisherInterceptors()))) return;
  // The write stream and the negotiated codec are read from the track right below, so it must have
  // been bound by the connection first.
  if (!track->WaitBinds(1)) return state.SkipWithError("the track was not bound");
  const auto ctx = *track->context();
  rtp::Header h;
  h.marker = true;
  h.payload_type = track->codec().payload_type;
  h.ssrc = ctx.ssrc;
  const std::vector<uint8_t> payload(kOpusPayload, 0x5A);
  // Until SRTP is keyed packets are dropped unsent: write until the Go peer receives one.
  const auto deadline = Clock::now() + kTimeout;
  do {
    ++h.sequence_number;
    // One packet stands for 20 ms of audio, which at Opus's RTP clock of 48 kHz is 48,000 * 0.02 =
    // 960 ticks.
    h.timestamp += 960;
    if (!Check(state, ctx.write_stream->WriteRTP(h, payload))) return;
    if (Clock::now() > deadline) return state.SkipWithError("no packet reached the Go peer");
  } while (!go.WaitEvent("rtp", Millis(1)));
  // Warm up: the retransmission buffer fills its slots once.
  for (int i = 0; i < 2048; ++i) {
    ++h.sequence_number;
    h.timestamp += 960;
    if (!Check(state, ctx.write_stream->WriteRTP(h, payload))) return;
  }
  // The counters are read after the warm-up, so buffers that are allocated once do not show up as
  // a cost per packet.
  const uint64_t before = tavrin::bench::AllocationCount();
  const auto start = Clock::now();
  const double cpu_start = ThreadCpuSeconds();
  for (auto _ : state) {
    ++h.sequence_number;
    h.timestamp += 960;
    auto n = ctx.write_stream->WriteRTP(h, payload);
    benchmark::DoNotOptimize(n);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double cpu_per = (ThreadCpuSeconds() - cpu_start) / iterations;
  const double per = std::chrono::duration<double>(Clock::now() - start).count() / iterations;
  // Read before the first entry is added to state.counters, because that insertion allocates
  // memory itself and would be counted.
  const uint64_t allocs = tavrin::bench::AllocationCount() - before;
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  if (Baselines().count("opus")) state.counters["ratio_to_go"] = per / Baselines()["opus"];
  state.counters["cpu_ns_per_packet"] = cpu_per * 1e9;
  // Becomes the reference for BM_OursOpusWriteSample, which runs the same path with the room
  // client's track in front.
  Baselines()["stack_packet_cpu"] = cpu_per;
  if (Baselines().count("opus_cpu"))
    state.counters["cpu_ratio_to_go"] = cpu_per / Baselines()["opus_cpu"];
  if (Baselines().count("sendto_cpu")) {
    state.counters["cpu_ratio_to_sendto"] = cpu_per / Baselines()["sendto_cpu"];
  }
  go.TakeEvents("rtp");
}
BENCHMARK(BM_OursOpusWrite)->Unit(benchmark::kMicrosecond)->Iterations(kOpusPackets);

// The room client's Opus track on the same path: WriteSample of 20 ms samples (packetize,
// timeline, header extensions) into the stack's send path. "cpu_ratio_to_stack" compares its CPU
// time per sample with BM_OursOpusWrite's per packet.
void BM_OursOpusWriteSample(benchmark::State& state) {
  auto b = GoPeer::StartWithPeer(kGoMediaConfig);
  if (!Check(state, b)) return;
  GoPeer& go = **b;
  auto made = roomclient::NewLocalSampleTrack({std::string(kMimeOpus), 48000, 2, "", {}});
  if (!Check(state, made)) return;
  auto track = *made;
  Ours us;
  if (!Check(state, ConnectToGo(us, go, track, PublisherInterceptors()))) return;
  // One deadline covers both waits below: binding the track and getting a first packet through
  // share the 30 seconds.
  const auto deadline = Clock::now() + kTimeout;
  while (!track->IsBound()) {
    if (Clock::now() > deadline) return state.SkipWithError("the track was not bound");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  roomclient::MediaSample sample;
  sample.data.assign(kOpusPayload, 0x5A);
  // Every write uses this same sample, whose duration matches the 960-tick step of the packet
  // benchmarks.
  sample.duration = std::chrono::milliseconds(20);
  do {
    if (!Check(state, track->WriteSample(sample))) return;
    if (Clock::now() > deadline) return state.SkipWithError("no packet reached the Go peer");
  } while (!go.WaitEvent("rtp", Millis(1)));
  // The same number of warm-up writes as in BM_OursOpusWrite, so the two results being compared
  // start from a similar state.
  for (int i = 0; i < 2048; ++i) {
    if (!Check(state, track->WriteSample(sample))) return;
  }
  const uint64_t before = tavrin::bench::AllocationCount();
  const double cpu_start = ThreadCpuSeconds();
  for (auto _ : state) {
    auto err = track->WriteSample(sample);
    benchmark::DoNotOptimize(err);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double cpu_per = (ThreadCpuSeconds() - cpu_start) / iterations;
  state.counters["allocs_per_sample"] =
      static_cast<double>(tavrin::bench::AllocationCount() - before) / iterations;
  state.counters["cpu_ns_per_sample"] = cpu_per * 1e9;
  // Above 1, the part over 1 is what the track adds per sample to the stack's own cost: 1.25 means
  // a quarter more CPU time.
  if (Baselines().count("stack_packet_cpu")) {
    state.counters["cpu_ratio_to_stack"] = cpu_per / Baselines()["stack_packet_cpu"];
  }
  track->Close();
  go.TakeEvents("rtp");
}
BENCHMARK(BM_OursOpusWriteSample)->Unit(benchmark::kMicrosecond)->Iterations(kOpusPackets);

}  // namespace
}  // namespace tavrin::rtc

// Benchmarks run in the order of their registration, and the ratios rely on it: each baseline
// stands above the benchmarks that divide by it. If a filter leaves a baseline out, the dependent
// ratio is missing from the output.
BENCHMARK_MAIN();
