/*
 * Produces periodic RTCP sender and receiver reports from the RTP that flows through the chain.
 * Wrapped RTP writers and readers update per-stream counters as packets pass, and a ticker,
 * started once a writer and a stream are bound, turns those counters into one report per stream.
 * For receiver reports, incoming RTCP is also watched for the peer's sender reports, whose time is
 * echoed back. The stream map has one lock and each stream another; the two are not held together,
 * and neither is held while a report is written.
 */
#include "rtc/interceptor/report.h"

#include <cmath>
#include <vector>

#include "rtc/interceptor/periodic.h"
#include "rtc/rtp/ntp.h"
#include "rtc/rtp/serial.h"

namespace tavrin::rtc::interceptor {

namespace {

int64_t Nanos(std::chrono::nanoseconds d) {
  return d.count();
}

}  // namespace

// ---- sender reports ----------------------------------------------------------------------

struct SenderReportInterceptor::Stream {
  Mutex mu;
  uint32_t ssrc = 0;        // set before the stream is shared
  uint32_t clock_rate = 0;  // set before the stream is shared
  bool sent GUARDED_BY(mu) = false;
  uint32_t last_rtp_timestamp GUARDED_BY(mu) = 0;
  TimePoint last_sent GUARDED_BY(mu){};
  uint32_t packets GUARDED_BY(mu) = 0;
  uint32_t octets GUARDED_BY(mu) = 0;
};

struct SenderReportInterceptor::State : PeriodicState {
  std::map<uint32_t, std::shared_ptr<Stream>> streams GUARDED_BY(mu);
};

// The options' own ticker wins, then the connection's, then a thread of its own. Options that
// already hold a ticker pass through unchanged, so applying this twice is harmless.
ReportOptions WithTicker(ReportOptions options, const ConnectionContext& context) {
  if (!options.ticker) options.ticker = context.ticker;
  if (!options.ticker) options.ticker = ThreadTickerFactory();
  return options;
}

SenderReportInterceptor::SenderReportInterceptor(ReportOptions options)
    : options_(WithTicker(std::move(options), {})), state_(std::make_shared<State>()) {}

// The tick calls through a raw `this`, so the ticker has to be stopped before the members go away.
SenderReportInterceptor::~SenderReportInterceptor() {
  Close();
}

// The ticker starts once there is both a writer and a stream to report on: a connection that
// sends nothing needs no timer waking it.
void SenderReportInterceptor::StartTickerLocked() REQUIRES(state_->mu) {
  if (!state_->writer || state_->streams.empty()) return;
  // A strong pointer would form a cycle: the state owns the ticker, which owns the tick, which
  // would own the state.
  std::weak_ptr<State> weak = state_;
  state_->StartTickerLocked(options_.ticker, options_.interval, [this, weak] {
    if (auto s = weak.lock()) Tick();
  });
}

RTCPWriterPtr SenderReportInterceptor::BindRTCPWriter(RTCPWriterPtr writer) {
  MutexLock lock(state_->mu);
  state_->writer = writer;
  StartTickerLocked();
  return writer;
}

RTPWriterPtr SenderReportInterceptor::BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) {
  auto stream = std::make_shared<Stream>();
  stream->ssrc = info.ssrc;
  stream->clock_rate = info.clock_rate;
  {
    MutexLock lock(state_->mu);
    state_->streams[info.ssrc] = stream;
    StartTickerLocked();
  }
  return MakeRTPWriter([stream, writer, clock = options_.clock](
                           const rtp::Header& h, std::span<const uint8_t> payload,
                           Attributes& attrs) -> Result<size_t> {
    const TimePoint now = clock->Now();
    {
      MutexLock lock(stream->mu);
      stream->sent = true;
      stream->last_rtp_timestamp = h.timestamp;
      stream->last_sent = now;
      stream->packets += 1;
      // Payload bytes only; the RTP header is not counted. Both counters wrap at 2^32.
      stream->octets += static_cast<uint32_t>(payload.size());
    }
    return writer->Write(h, payload, attrs);
  });
}

void SenderReportInterceptor::UnbindLocalStream(const StreamInfo& info) {
  MutexLock lock(state_->mu);
  state_->streams.erase(info.ssrc);
}

void SenderReportInterceptor::Tick() {
  RTCPWriterPtr writer;
  std::vector<std::shared_ptr<Stream>> streams;
  {
    MutexLock lock(state_->mu);
    if (state_->closed) return;
    writer = state_->writer;
    // Copying the pointers lets the map lock go before the writes and keeps each stream alive if
    // it is unbound meanwhile.
    for (auto& [ssrc, s] : state_->streams) streams.push_back(s);
  }
  if (!writer) return;
  const TimePoint now = options_.clock->Now();
  for (auto& s : streams) {
    rtcp::SenderReport sr;
    {
      MutexLock lock(s->mu);
      // Without a packet sent there is no RTP timestamp to extrapolate from.
      if (!s->sent) continue;
      sr.ssrc = s->ssrc;
      sr.ntp_time = rtp::ToNtpTime(now);
      const int64_t elapsed_ns = Nanos(now - s->last_sent);
      // The RTP time is the last packet's timestamp moved on by the time since it was sent: 20 ms
      // at 90000 Hz adds 1800. A packet sent after `now` was read gives a negative count, which
      // the unsigned addition turns into a step back.
      const int64_t ticks =
          static_cast<int64_t>(std::llround(static_cast<double>(elapsed_ns) * s->clock_rate / 1e9));
      sr.rtp_time = s->last_rtp_timestamp + static_cast<uint32_t>(ticks);
      sr.packet_count = s->packets;
      sr.octet_count = s->octets;
    }
    WriteOne(*writer, std::move(sr));
  }
}

Error SenderReportInterceptor::Close() {
  state_->Close();
  return Error();
}

// ---- receive statistics ------------------------------------------------------------------

void ReceiveStats::OnPacket(uint16_t seq, uint32_t rtp_timestamp, TimePoint arrival) {
  // Sequence tracking after RFC 3550 A.1: small gaps advance, a large jump is believed only
  // when the next packet follows it (the sender restarted its numbering).
  constexpr uint16_t kMaxDropout = 3000;
  constexpr uint16_t kMaxMisorder = 100;
  // Starts the statistics afresh from this packet, interval counters included; what is known of
  // the last sender report is kept.
  auto restart = [&] {
    started_ = true;
    max_seq_ = seq;
    base_seq_ = seq;
    cycles_ = 0;
    received_ = 0;
    expected_prior_ = 0;
    received_prior_ = 0;
    have_transit_ = false;
    jitter_ = 0;
  };
  if (!started_) {
    restart();
  } else {
    // The forward distance modulo 65536 picks the case. From 65530 to 5 it is 11, a normal advance
    // that also adds a cycle because the number got smaller. A duplicate gives 0 and changes no
    // maximum, yet counts as received. Distances above 65436 are packets up to 99 behind, counted
    // without moving the maximum.
    const uint16_t udelta = static_cast<uint16_t>(seq - max_seq_);
    if (udelta < kMaxDropout) {
      if (seq < max_seq_) cycles_ += 0x10000;
      max_seq_ = seq;
    } else if (udelta <= 0x10000 - kMaxMisorder) {
      // With a maximum of 100, packet 20000 is dropped from the statistics and 20001 is
      // remembered; if 20001 comes next, counting restarts there. A packet accepted in between
      // clears the candidate.
      if (have_bad_seq_ && seq == bad_seq_) {
        restart();
      } else {
        have_bad_seq_ = true;
        bad_seq_ = static_cast<uint16_t>(seq + 1);
        return;
      }
    }
  }
  have_bad_seq_ = false;
  ++received_;
  // Jitter (A.8): arrival time in RTP units, transit difference smoothed by 1/16.
  if (clock_rate_ == 0) return;
  const int64_t arrival_units = static_cast<int64_t>(
      std::floor(static_cast<double>(arrival.time_since_epoch().count()) * TimePoint::period::num /
                 TimePoint::period::den * clock_rate_));
  // The absolute value has no meaning, since the two clocks have different origins; only the
  // change between packets is used.
  const int64_t transit = arrival_units - static_cast<int64_t>(rtp_timestamp);
  if (have_transit_) {
    int64_t d = transit - last_transit_;
    // Transit differences are taken modulo 2^32 like the timestamps themselves.
    d = static_cast<int32_t>(static_cast<uint32_t>(d));
    // `d` is 64 bits wide, so negating even the smallest 32-bit value does not overflow.
    if (d < 0) d = -d;
    // At 8000 Hz, packets stamped 160 units apart that arrive 240 units apart give d = 80, which
    // raises a jitter of 0 to 5.
    jitter_ += (static_cast<double>(d) - jitter_) / 16.0;
  }
  have_transit_ = true;
  last_transit_ = transit;
}

// Keeps the middle 32 bits of the NTP time to echo to the sender, with the local arrival time from
// which Report() works out the delay.
void ReceiveStats::OnSenderReport(uint64_t ntp_time, TimePoint arrival) {
  last_sr_ = rtp::NtpMiddle32(ntp_time);
  last_sr_arrival_ = arrival;
}

// Each call closes an interval by saving the current totals, so an extra call would shorten the
// interval that the next fraction_lost covers.
rtcp::ReceptionReport ReceiveStats::Report(uint32_t ssrc, TimePoint now) {
  rtcp::ReceptionReport r;
  r.ssrc = ssrc;
  const uint64_t extended_max = cycles_ + max_seq_;
  // Both ends count, hence the + 1: base 65530 and maximum 5 after one wrap give 65541 - 65530 + 1
  // = 12.
  const uint64_t expected = extended_max - base_seq_ + 1;
  const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
  // The field is a signed 24-bit number. Duplicates can make the loss negative.
  r.total_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -(1 << 23), (1 << 23) - 1));
  const int64_t expected_interval = static_cast<int64_t>(expected - expected_prior_);
  const int64_t received_interval = static_cast<int64_t>(received_ - received_prior_);
  const int64_t lost_interval = expected_interval - received_interval;
  expected_prior_ = expected;
  received_prior_ = received_;
  // The fraction is in 256ths: 5 lost of 100 expected gives 1280 / 100 = 12. A total loss would
  // give 256, which does not fit the byte and is capped at 255.
  r.fraction_lost =
      (expected_interval == 0 || lost_interval <= 0)
          ? 0
          : static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
  // The wrap count lands in the upper 16 bits and the sequence number in the lower 16.
  r.last_sequence_number = static_cast<uint32_t>(extended_max);
  r.jitter = static_cast<uint32_t>(jitter_);
  r.last_sender_report = last_sr_;
  // Zero stands for no sender report seen, and the delay is then left alone. Otherwise it is in
  // units of 1/65536 s, so half a second becomes 32768.
  if (last_sr_ != 0) {
    const int64_t ns = Nanos(now - last_sr_arrival_);
    r.delay =
        ns <= 0 ? 0 : static_cast<uint32_t>((static_cast<uint64_t>(ns) << 16) / 1000000000ULL);
  }
  return r;
}

// ---- receiver reports --------------------------------------------------------------------

struct ReceiverReportInterceptor::Stream {
  explicit Stream(uint32_t ssrc, uint32_t clock_rate) : ssrc(ssrc), stats(clock_rate) {}
  Mutex mu;
  const uint32_t ssrc;
  ReceiveStats stats GUARDED_BY(mu);
};

struct ReceiverReportInterceptor::State : PeriodicState {
  std::map<uint32_t, std::shared_ptr<Stream>> streams GUARDED_BY(mu);

  // Returns a shared pointer so that the caller can lock the stream after the map lock is gone,
  // even if it is unbound in between.
  std::shared_ptr<Stream> Find(uint32_t ssrc) {
    MutexLock lock(mu);
    auto it = streams.find(ssrc);
    return it == streams.end() ? nullptr : it->second;
  }
};

ReceiverReportInterceptor::ReceiverReportInterceptor(ReportOptions options)
    : options_(WithTicker(std::move(options), {})),
      sender_ssrc_(RandomSsrc()),
      state_(std::make_shared<State>()) {}

ReceiverReportInterceptor::~ReceiverReportInterceptor() {
  Close();
}

RTCPReaderPtr ReceiverReportInterceptor::BindRTCPReader(RTCPReaderPtr reader) {
  return MakeRTCPReader([state = state_, reader, clock = options_.clock](
                            std::span<uint8_t> buf, Attributes& attrs) -> Result<size_t> {
    auto n = reader->Read(buf, attrs);
    if (!n.ok()) return n;
    auto pkts = attrs.GetRTCPPackets(buf.first(*n));
    if (!pkts.ok()) return pkts.error();
    // Read once, so all sender reports in a compound packet share one arrival time.
    const TimePoint now = clock->Now();
    for (const auto& p : **pkts) {
      if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
        if (auto s = state->Find(sr->ssrc)) {
          MutexLock lock(s->mu);
          s->stats.OnSenderReport(sr->ntp_time, now);
        }
      }
    }
    return n;
  });
}

// As for sender reports: the ticker waits for a writer and a stream.
void ReceiverReportInterceptor::StartTickerLocked() REQUIRES(state_->mu) {
  if (!state_->writer || state_->streams.empty()) return;
  std::weak_ptr<State> weak = state_;
  state_->StartTickerLocked(options_.ticker, options_.interval, [this, weak] {
    if (auto s = weak.lock()) Tick();
  });
}

RTCPWriterPtr ReceiverReportInterceptor::BindRTCPWriter(RTCPWriterPtr writer) {
  MutexLock lock(state_->mu);
  state_->writer = writer;
  StartTickerLocked();
  return writer;
}

RTPReaderPtr ReceiverReportInterceptor::BindRemoteStream(const StreamInfo& info,
                                                         RTPReaderPtr reader) {
  auto stream = std::make_shared<Stream>(info.ssrc, info.clock_rate);
  {
    MutexLock lock(state_->mu);
    state_->streams[info.ssrc] = stream;
    StartTickerLocked();
  }
  return MakeRTPReader([stream, reader, clock = options_.clock](
                           std::span<uint8_t> buf, Attributes& attrs) -> Result<size_t> {
    // The read happens before the stream lock is taken, so a reader that waits for data does not
    // block Tick().
    auto n = reader->Read(buf, attrs);
    if (!n.ok()) return n;
    auto h = attrs.GetRTPHeader(buf.first(*n));
    if (!h.ok()) return h.error();
    const TimePoint now = clock->Now();
    MutexLock lock(stream->mu);
    stream->stats.OnPacket((*h)->sequence_number, (*h)->timestamp, now);
    return n;
  });
}

void ReceiverReportInterceptor::UnbindRemoteStream(const StreamInfo& info) {
  MutexLock lock(state_->mu);
  state_->streams.erase(info.ssrc);
}

void ReceiverReportInterceptor::Tick() {
  RTCPWriterPtr writer;
  std::vector<std::shared_ptr<Stream>> streams;
  {
    MutexLock lock(state_->mu);
    if (state_->closed) return;
    writer = state_->writer;
    for (auto& [ssrc, s] : state_->streams) streams.push_back(s);
  }
  if (!writer) return;
  const TimePoint now = options_.clock->Now();
  for (auto& s : streams) {
    rtcp::ReceiverReport rr;
    // The reports for all streams go out under the one SSRC drawn at construction.
    rr.ssrc = sender_ssrc_;
    {
      MutexLock lock(s->mu);
      // Report() needs a first packet to have set the base and maximum sequence numbers.
      if (!s->stats.HasPackets()) continue;
      rr.reports.push_back(s->stats.Report(s->ssrc, now));
    }
    WriteOne(*writer, std::move(rr));
  }
}

Error ReceiverReportInterceptor::Close() {
  state_->Close();
  return Error();
}

}  // namespace tavrin::rtc::interceptor
