// Protect of one 132-byte RTP packet (12-byte header, 120-byte Opus payload), ours against
// libsrtp2 in the same run, for AEAD_AES_128_GCM and AES_CM_128_HMAC_SHA1_80; and the
// unprotect of such a packet by ours. Each iteration copies the plain packet into the buffer
// and bumps the sequence number, for both alike.
//
// Times are this thread's CPU time ("cpu_ns_per_packet"), which a busy machine disturbs less
// than wall time. Ours reports "ratio_to_libsrtp" (its CPU time per packet over libsrtp2's,
// below 1 is faster),
// "allocs_per_packet" (operator new) and "crypto_allocs_per_packet" (libcrypto's own
// allocations, counted through CRYPTO_set_mem_functions).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <time.h>
#include <atomic>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "rtc/srtp/srtp_session.h"

namespace {

using tavrin::rtc::SrtpKeyingMaterial;
using tavrin::rtc::SrtpProfile;
using tavrin::rtc::SrtpSession;

// Measures what it costs to protect and unprotect one RTP packet, with the same key, packet bytes
// and loop shape for both libraries. Main installs the counting allocator hooks and then runs the
// benchmarks, each once per cipher profile. The libsrtp2 benchmark leaves its time per packet in a
// shared map, and the protect benchmark for our session reads it to form the ratio, so the
// registration order matters. Allocation counts are differences between two readings of running
// totals that are never reset.
std::atomic<uint64_t> crypto_allocations{0};
// The three hooks must stay on the same malloc family, because a block obtained from one is
// resized or freed by another. Relaxed order is enough, as the counter orders no other data.
void* CountingMalloc(size_t n, const char*, int) {
  crypto_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// Counts as one allocation whether or not the block moves.
void* CountingRealloc(void* p, size_t n, const char*, int) {
  crypto_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountingFree(void* p, const char*, int) {
  std::free(p);
}

constexpr size_t kHeader = 12;
constexpr size_t kPayload = 120;
constexpr size_t kPacket = kHeader + kPayload;

// Time per packet of libsrtp2 in seconds, keyed by the profile name from NameOf. There is no lock,
// as the benchmarks run one after another on one thread.
std::map<std::string, double>& Baselines() {
  static std::map<std::string, double> m;
  return m;
}

SrtpProfile ProfileOf(const benchmark::State& state) {
  return state.range(0) == 0 ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmHmacSha1_80;
}
const char* NameOf(SrtpProfile p) {
  return p == SrtpProfile::kAeadAes128Gcm ? "gcm" : "cm_sha1_80";
}

// A repeatable pattern that wraps at 256: seed 1 gives 13, 20, 27 and so on. Different seeds keep
// key, salt and packet distinct.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 13 + i * 7);
  return v;
}

// The local and remote halves are equal, so one session can unprotect what another session made
// from the same keys has protected. BM_OursUnprotect relies on this.
SrtpKeyingMaterial Keys(SrtpProfile p) {
  return {p, Bytes(tavrin::rtc::SrtpKeyLength(p), 1), Bytes(tavrin::rtc::SrtpSaltLength(p), 2),
          Bytes(tavrin::rtc::SrtpKeyLength(p), 1), Bytes(tavrin::rtc::SrtpSaltLength(p), 2)};
}

// 0x80 is RTP version 2 with no padding, extension or CSRC entries, which makes the header exactly
// 12 bytes. The SSRC comes from the fixed pattern, so all packets belong to one stream.
std::vector<uint8_t> Plain() {
  std::vector<uint8_t> p = Bytes(kPacket, 9);
  p[0] = 0x80;
  p[1] = 111;
  return p;
}

// Writes the RTP sequence number in network byte order: 0x1234 puts 0x12 in byte 2 and 0x34 in
// byte 3.
inline void SetSeq(uint8_t* p, uint16_t seq) {
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_LibsrtpProtect(benchmark::State& state) {
  const SrtpProfile profile = ProfileOf(state);
  state.SetLabel(NameOf(profile));
  // The library calls this function several times, per argument and while it settles the iteration
  // count, but srtp_init must run once per process. The static keeps its result for later calls.
  static bool initialised = srtp_init() == srtp_err_status_ok;
  if (!initialised) return state.SkipWithError("srtp_init failed");
  srtp_policy_t policy;
  // Zeroing also makes policy.next null, which ends libsrtp2's list of policies.
  std::memset(&policy, 0, sizeof policy);
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  SrtpKeyingMaterial keys = Keys(profile);
  // libsrtp2 takes the master key and salt as one run of bytes, key first: 16 + 12 for GCM and 16
  // + 14 for counter mode. The policy only points at this vector, so it must outlive srtp_create.
  std::vector<uint8_t> master = keys.local_key;
  master.insert(master.end(), keys.local_salt.begin(), keys.local_salt.end());
  // Matches any sending SSRC, so the one in the packet pattern need not be named.
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = master.data();
  policy.window_size = SrtpSession::kReplayWindow;
  policy.allow_repeat_tx = 1;
  srtp_t ctx = nullptr;
  if (srtp_create(&ctx, &policy) != srtp_err_status_ok) {
    return state.SkipWithError("srtp_create failed");
  }
  const std::vector<uint8_t> plain = Plain();
  // Protection happens in place and lengthens the packet, so the buffer has room for the trailer.
  std::vector<uint8_t> buf(kPacket + SrtpSession::kMaxTrailer);
  uint16_t seq = 0;
  const double start = ThreadCpuSeconds();
  for (auto _ : state) {
    std::memcpy(buf.data(), plain.data(), kPacket);
    SetSeq(buf.data(), seq++);
    // Set anew each time, because srtp_protect overwrites it with the protected length, for
    // example 132 + 16 = 148 with GCM.
    int len = static_cast<int>(kPacket);
    if (srtp_protect(ctx, buf.data(), &len) != srtp_err_status_ok) {
      state.SkipWithError("srtp_protect failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  // Each call overwrites the entry, so the value left for BM_OursProtect is that of the last run.
  Baselines()[NameOf(profile)] =
      (ThreadCpuSeconds() - start) / static_cast<double>(state.iterations());
  state.counters["cpu_ns_per_packet"] = Baselines()[NameOf(profile)] * 1e9;
  srtp_dealloc(ctx);
}
BENCHMARK(BM_LibsrtpProtect)->Arg(0)->Arg(1);

void BM_OursProtect(benchmark::State& state) {
  const SrtpProfile profile = ProfileOf(state);
  state.SetLabel(NameOf(profile));
  auto session = SrtpSession::Create(Keys(profile));
  if (!session.ok()) return state.SkipWithError(session.error().message().c_str());
  SrtpSession& s = **session;
  const std::vector<uint8_t> plain = Plain();
  std::vector<uint8_t> buf(kPacket + SrtpSession::kMaxTrailer);
  uint16_t seq = 0;
  // The first packet of the SSRC adds its state; it is not what is measured.
  std::memcpy(buf.data(), plain.data(), kPacket);
  SetSeq(buf.data(), seq++);
  if (!s.ProtectRtp(buf, kPacket).ok()) return state.SkipWithError("protect failed");
  // Read after the first packet, so that setting up the session and its SSRC state stays out of
  // the per-packet counts.
  const uint64_t allocs = tavrin::bench::AllocationCount();
  const uint64_t crypto_allocs = crypto_allocations.load();
  const double start = ThreadCpuSeconds();
  for (auto _ : state) {
    std::memcpy(buf.data(), plain.data(), kPacket);
    SetSeq(buf.data(), seq++);
    auto n = s.ProtectRtp(buf, kPacket);
    if (!n.ok()) {
      state.SkipWithError(n.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  const double per = (ThreadCpuSeconds() - start) / static_cast<double>(state.iterations());
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_ns_per_packet"] = per * 1e9;
  state.counters["allocs_per_packet"] =
      static_cast<double>(tavrin::bench::AllocationCount() - allocs) / n;
  state.counters["crypto_allocs_per_packet"] =
      static_cast<double>(crypto_allocations.load() - crypto_allocs) / n;
  // The entry is absent when a filter left out the libsrtp2 benchmark, and then no ratio is
  // reported. With 150 ns here and 200 ns there it is 0.75.
  if (Baselines().count(NameOf(profile))) {
    state.counters["ratio_to_libsrtp"] = per / Baselines()[NameOf(profile)];
  }
}
BENCHMARK(BM_OursProtect)->Arg(0)->Arg(1);

// Unprotect of a stream of such packets, each arriving once and in order.
void BM_OursUnprotect(benchmark::State& state) {
  const SrtpProfile profile = ProfileOf(state);
  state.SetLabel(NameOf(profile));
  auto tx = SrtpSession::Create(Keys(profile));
  auto rx = SrtpSession::Create(Keys(profile));
  if (!tx.ok() || !rx.ok()) return state.SkipWithError("create failed");
  // A ring of protected packets; the sequence numbers keep rising across rounds.
  constexpr size_t kRing = 4096;
  std::vector<std::vector<uint8_t>> ring(kRing);
  const std::vector<uint8_t> plain = Plain();
  uint16_t seq = 0;
  size_t next = 0;
  // The sequence number carries on between rounds, since the receiver would reject repeated
  // packets as replays. It wraps to 0 after 16 rounds of 4,096, and in-order arrival lets the
  // receiver follow the rollover.
  auto refill = [&] {
    for (auto& w : ring) {
      // Restores the full size, since the resize below cut the entry to its protected length. The
      // capacity is kept, so later rounds do not allocate here; this matters because pausing the
      // timer does not pause the allocation count.
      w.assign(kPacket + SrtpSession::kMaxTrailer, 0);
      std::memcpy(w.data(), plain.data(), kPacket);
      SetSeq(w.data(), seq++);
      auto n = (*tx)->ProtectRtp(w, kPacket);
      if (n.ok()) w.resize(*n);
    }
  };
  refill();
  std::vector<uint8_t> buf(kPacket + SrtpSession::kMaxTrailer);
  std::memcpy(buf.data(), ring[0].data(), ring[0].size());
  (void)(*rx)->UnprotectRtp(std::span<uint8_t>(buf.data(), ring[0].size()));
  // Packet 0 has just been used to set up the receiver's state, so the loop starts at packet 1.
  next = 1;
  const uint64_t allocs = tavrin::bench::AllocationCount();
  for (auto _ : state) {
    if (next == kRing) {
      state.PauseTiming();
      refill();
      next = 0;
      state.ResumeTiming();
    }
    const auto& w = ring[next++];
    // Unprotecting works in place, so it is given a copy of the ring entry.
    std::memcpy(buf.data(), w.data(), w.size());
    auto n = (*rx)->UnprotectRtp(std::span<uint8_t>(buf.data(), w.size()));
    if (!n.ok()) {
      state.SkipWithError(n.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["allocs_per_packet"] =
      static_cast<double>(tavrin::bench::AllocationCount() - allocs) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_OursUnprotect)->Arg(0)->Arg(1);

}  // namespace

// Written out instead of using BENCHMARK_MAIN, because the hooks have to go in first: libcrypto
// refuses to change them once it has allocated.
int main(int argc, char** argv) {
  // Before libcrypto allocates anything, so that its allocations can be counted.
  CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows, so whatever is left is an unknown argument and ends the
  // program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
