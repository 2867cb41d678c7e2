// One 20 ms Opus packet (120 bytes) from the track's write stream through the default
// interceptor chain of a publisher peer connection, down to a sink that marshals it into a
// reused datagram buffer (where SRTP and ICE take over). Reports ns/packet and heap
// allocations/packet; the baseline writes straight to the sink.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "bench/support/alloc_counter.h"
#include "roomclient/interceptor/limit_size_interceptor.h"
#include "roomclient/interceptor/nack_generator.h"
#include "roomclient/interceptor/rtt_interceptor.h"
#include "roomclient/interceptor/xr_rtt_interceptor.h"
#include "rtc/interceptor/chain.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/report.h"
#include "rtc/interceptor/twcc.h"

namespace {

namespace ri = tavrin::rtc::interceptor;
namespace rci = tavrin::roomclient::interceptor;
using tavrin::Result;

class DatagramSink final : public ri::RTPWriter {
 public:
  Result<size_t> Write(const tavrin::rtc::rtp::Header& h, std::span<const uint8_t> payload,
                       ri::Attributes&) override {
    auto n = h.MarshalTo(buf_);
    if (!n.ok()) return n;
    std::memcpy(buf_ + *n, payload.data(), payload.size());
    return *n + payload.size();
  }

 private:
  uint8_t buf_[1500];
};

class NullRTCPWriter final : public ri::RTCPWriter {
 public:
  Result<size_t> Write(std::span<const tavrin::rtc::rtcp::Packet> p, ri::Attributes&) override {
    return p.size();
  }
};

// The publisher's default chain in registration order (no pacer supplied).
std::shared_ptr<ri::Chain> DefaultChain() {
  auto ticker = ri::ManualTickerFactory();  // the benchmark measures the write path only
  ri::Registry reg;
  reg.Add(std::make_shared<rci::NackGeneratorInterceptorFactory>());
  reg.Add(std::make_shared<ri::NackResponderFactory>(1024));
  reg.Add(std::make_shared<ri::ReceiverReportFactory>(
      ri::ReportOptions{std::chrono::seconds(1), ri::SystemClock(), ticker}));
  reg.Add(std::make_shared<ri::SenderReportFactory>(
      ri::ReportOptions{std::chrono::seconds(1), ri::SystemClock(), ticker}));
  reg.Add(std::make_shared<ri::TransportCCFactory>(
      ri::TransportCCOptions{std::chrono::milliseconds(100), ri::SystemClock(), ticker}));
  reg.Add(std::make_shared<rci::LimitSizeInterceptorFactory>());
  reg.Add(std::make_shared<rci::RTTInterceptorFactory>([](uint32_t) {}));
  reg.Add(
      std::make_shared<rci::XRRTTInterceptorFactory>([](uint32_t) {}, ri::SystemClock(), ticker));
  return *reg.Build("publisher");
}

ri::StreamInfo OpusStream(bool with_nack) {
  ri::StreamInfo info;
  info.ssrc = 0x11223344;
  info.payload_type = 111;
  info.mime_type = "audio/opus";
  info.clock_rate = 48000;
  info.channels = 2;
  info.sdp_fmtp_line = "minptime=10;useinbandfec=1";
  info.rtp_header_extensions = {{ri::kTransportCCExtensionUri, 3}};
  info.rtcp_feedback = {{"transport-cc", ""}};
  if (with_nack) info.rtcp_feedback.push_back({"nack", ""});
  return info;
}

void Run(benchmark::State& state, ri::RTPWriterPtr writer) {
  tavrin::rtc::rtp::Header h;
  h.marker = true;
  h.payload_type = 111;
  h.ssrc = 0x11223344;
  std::vector<uint8_t> payload(120, 0x5A);
  ri::Attributes attrs;
  // Warm up: the retransmission buffer fills its slots once.
  for (int i = 0; i < 2048; ++i) {
    ++h.sequence_number;
    h.timestamp += 960;
    writer->Write(h, payload, attrs);
  }
  const uint64_t before = tavrin::bench::AllocationCount();
  for (auto _ : state) {
    ++h.sequence_number;
    h.timestamp += 960;
    auto n = writer->Write(h, payload, attrs);
    benchmark::DoNotOptimize(n);
  }
  const uint64_t allocs = tavrin::bench::AllocationCount() - before;
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// Nanoseconds per packet over a fixed number of writes, for the ratio to the baseline.
double TimePerPacket(ri::RTPWriter& writer, tavrin::rtc::rtp::Header h,
                     const std::vector<uint8_t>& payload) {
  constexpr int kPackets = 200000;
  ri::Attributes attrs;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    ++h.sequence_number;
    h.timestamp += 960;
    auto n = writer.Write(h, payload, attrs);
    benchmark::DoNotOptimize(n);
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return static_cast<double>(ns) / kPackets;
}

void BM_Baseline_SinkOnly(benchmark::State& state) {
  Run(state, std::make_shared<DatagramSink>());
}

void BM_DefaultChain(benchmark::State& state) {
  auto chain = DefaultChain();
  chain->BindRTCPWriter(std::make_shared<NullRTCPWriter>());
  auto writer =
      chain->BindLocalStream(OpusStream(state.range(0) != 0), std::make_shared<DatagramSink>());
  Run(state, writer);
  // The same packets written straight to a sink, measured in this run, as the baseline.
  tavrin::rtc::rtp::Header h;
  h.payload_type = 111;
  h.ssrc = 0x11223344;
  h.sequence_number = 40000;
  const std::vector<uint8_t> payload(120, 0x5A);
  DatagramSink sink;
  const double base = TimePerPacket(sink, h, payload);
  const double chained = TimePerPacket(*writer, h, payload);
  state.counters["ratio_to_baseline"] = benchmark::Counter(chained / base);
  chain->Close();
}

BENCHMARK(BM_Baseline_SinkOnly);
BENCHMARK(BM_DefaultChain)->Arg(0)->Arg(1)->ArgName("nack");

}  // namespace

BENCHMARK_MAIN();
