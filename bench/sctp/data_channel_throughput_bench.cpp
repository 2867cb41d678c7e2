// Reliable data-channel throughput for 64 KiB messages over UDP on 127.0.0.1: our stack (DTLS and
// SCTP) against itself. Machines differ and are shared, so each run also measures a baseline on
// the same path, stop-and-wait bursts of raw 1,200-byte UDP datagrams, and reports the ratio
// "vs_raw_udp" of the two rates next to the absolute rate.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/dtls/dtls_transport.h"
#include "rtc/sctp/sctp_transport.h"
#include "tests/dtls/support/udp_transport.h"

namespace tavrin::rtc {
namespace {

// Connects two DTLS and SCTP endpoints inside one process and times how fast messages sent by one
// are counted at the other. The raw UDP rate is taken first; then Stack::Open wires the layers and
// blocks until both ends are up, and the benchmark loop sends batches and waits for the byte count
// to catch up. Transport callbacks and the benchmark thread share state that a mutex guards and a
// condition variable signals. A Stack that was opened has to be closed before it is destroyed,
// since its callbacks point back into it.
constexpr size_t kMessage = 64 * 1024;
constexpr int kMessagesPerIteration = 32;

// Bytes per second of raw UDP: one 64 KiB message as 1,200-byte datagrams, then wait for the
// receiver to have them (or give up on a lost one after 50 ms), repeated.
double RawUdpRate() {
  auto [a, b] = testing::UdpTransport::Pair();
  if (!a || !b) return 0;
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  b->SetReceiver([&](std::span<const uint8_t> p) {
    std::lock_guard lock(mu);
    received += p.size();
    cv.notify_all();
  });
  std::vector<uint8_t> datagram(1200, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (int m = 0; m < 200; ++m) {
    // 65,536 bytes go out as 54 datagrams of 1,200 bytes and a last one of 736.
    for (size_t off = 0; off < kMessage; off += datagram.size()) {
      const size_t n = std::min(datagram.size(), kMessage - off);
      (void)a->Send({datagram.data(), n});
      sent += n;
    }
    std::unique_lock lock(mu);
    // Both counts run on across bursts, so totals are compared: after the second burst the wait
    // needs 131,072 bytes.
    cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return received >= sent; });
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The rate is taken from the bytes that arrived, not from those sent, so lost datagrams lower
  // it.
  size_t got;
  {
    std::lock_guard lock(mu);
    got = received;
  }
  // The receiver refers to mu, cv and received, which are destroyed before the transports because
  // they are declared after them, so it is detached first.
  b->SetReceiver(nullptr);
  return static_cast<double>(got) / secs;
}

// Two connected stacks over UDP loopback with one reliable channel.
struct Stack {
  std::shared_ptr<testing::UdpTransport> udp_a, udp_b;
  std::shared_ptr<DtlsTransport> dtls_a, dtls_b;
  std::shared_ptr<SctpTransport> sctp_a, sctp_b;
  std::shared_ptr<DataChannel> channel;
  // Guards received_bytes, the connected flags and remote, which transport callbacks write while
  // the benchmark thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  size_t received_bytes = 0;
  bool connected_a = false, connected_b = false;
  std::shared_ptr<DataChannel> remote;

  bool Open() {
    std::tie(udp_a, udp_b) = testing::UdpTransport::Pair();
    auto ca = DtlsCertificate::Generate();
    auto cb = DtlsCertificate::Generate();
    if (!udp_a || !ca.ok() || !cb.ok()) return false;
    DtlsConfig da;
    da.certificate = *ca;
    // The fingerprints are crossed: each side is given that of the other's certificate.
    da.remote_fingerprint = (*cb)->fingerprint();
    da.srtp_profiles = {};
    DtlsConfig db = da;
    db.role = DtlsRole::kServer;
    db.certificate = *cb;
    db.remote_fingerprint = (*ca)->fingerprint();
    auto ta = DtlsTransport::Create(udp_a, da);
    auto tb = DtlsTransport::Create(udp_b, db);
    if (!ta.ok() || !tb.ok()) return false;
    dtls_a = *ta;
    dtls_b = *tb;
    SctpConfig sa;
    sa.remote_max_message_size = 262144;
    SctpConfig sb = sa;
    sb.dtls_role = DtlsRole::kServer;
    auto xa = SctpTransport::Create(dtls_a, sa);
    auto xb = SctpTransport::Create(dtls_b, sb);
    if (!xa.ok() || !xb.ok()) return false;
    sctp_a = *xa;
    sctp_b = *xb;
    for (auto [d, s, flag] :
         {std::tuple{dtls_a, sctp_a, &connected_a}, std::tuple{dtls_b, sctp_b, &connected_b}}) {
      // The DTLS transport stores this callback, so a strong pointer here would keep the SCTP
      // transport alive for as long as the callback exists.
      std::weak_ptr<SctpTransport> ws = s;
      d->SetStateCallback([ws](DtlsState st) {
        if (st == DtlsState::kConnected) {
          if (auto t = ws.lock()) (void)t->Start();
        }
      });
      // The init-capture copies the pointer to this side's flag, which outlives the loop variable.
      // The flag is only ever raised, so Open can wait for both in either order.
      s->SetStateCallback([this, flag = flag](SctpState st) {
        std::lock_guard lock(mu);
        if (st == SctpState::kConnected) *flag = true;
        cv.notify_all();
      });
    }
    sctp_b->SetOnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      // The message handler is installed before remote is published, so once Open returns true,
      // arriving bytes are being counted.
      ch->SetOnMessage([this](std::span<const uint8_t> data, bool) {
        std::lock_guard lock(mu);
        received_bytes += data.size();
        cv.notify_all();
      });
      std::lock_guard lock(mu);
      remote = ch;
      cv.notify_all();
    });
    // Start yields an error that tests true on failure. It comes after all callbacks are set, so
    // the change to connected cannot be missed.
    if (dtls_a->Start() || dtls_b->Start()) return false;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return connected_a && connected_b; })) {
        return false;
      }
    }
    auto ch = sctp_a->CreateDataChannel("bench");
    if (!ch.ok()) return false;
    channel = *ch;
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return remote != nullptr; });
  }

  // Closes from the top layer down, so each layer still has the one beneath it while it shuts
  // down. The null checks let it run after an Open that gave up halfway.
  void Close() {
    if (sctp_a) sctp_a->Close();
    if (sctp_b) sctp_b->Close();
    if (dtls_a) dtls_a->Close();
    if (dtls_b) dtls_b->Close();
    if (udp_a) udp_a->Close();
    if (udp_b) udp_b->Close();
  }
};

void BM_ReliableDataChannel64KiB(benchmark::State& state) {
  const double baseline = RawUdpRate();
  Stack stack;
  if (!stack.Open()) {
    state.SkipWithError("could not connect the stacks");
    stack.Close();
    return;
  }
  const std::vector<uint8_t> message(kMessage, 0xa5);
  size_t target = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      // A full send buffer is retried after a short sleep that lets it drain. Any other result
      // leaves the loop, and a message that was not sent then shows up as a timeout in the wait
      // below.
      while (stack.channel->Send(message).Is(DataChannel::ErrBufferFull())) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    // Cumulative, because received_bytes is never reset: each iteration adds 32 x 65,536 =
    // 2,097,152 bytes.
    target += kMessage * kMessagesPerIteration;
    std::unique_lock lock(stack.mu);
    if (!stack.cv.wait_for(lock, std::chrono::seconds(30),
                           [&] { return stack.received_bytes >= target; })) {
      state.SkipWithError("messages did not arrive");
      break;
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += s;
    // The reported time runs from the first Send until the last byte is counted at the receiver,
    // so it covers delivery and not just queueing. An iteration of 0.02 s means 2 MiB / 0.02 s =
    // 100 MiB/s.
    state.SetIterationTime(s);
  }
  const double rate = seconds > 0 ? static_cast<double>(target) / seconds : 0;
  state.SetBytesProcessed(static_cast<int64_t>(target));
  state.counters["MiB_per_s"] = rate / (1024 * 1024);
  state.counters["raw_udp_MiB_per_s"] = baseline / (1024 * 1024);
  // A baseline of 0 means that the UDP pair could not be made; the ratio is then reported as 0
  // instead of dividing by it.
  state.counters["vs_raw_udp"] = baseline > 0 ? rate / baseline : 0;
  stack.Close();
}

BENCHMARK(BM_ReliableDataChannel64KiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace tavrin::rtc

BENCHMARK_MAIN();
