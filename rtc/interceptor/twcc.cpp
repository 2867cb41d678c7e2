/*
 * Turns the arrivals of packets that carry a transport-wide sequence number into periodic
 * feedback. Reader wrappers store sequence number and arrival time in a recorder shared through
 * the State; the ticker drains it in Tick, and the resulting packets go to the bound RTCP writer.
 * The ticker needs both a writer and a stream with the extension, which may be bound in either
 * order. The State's lock guards the recorder, because reads and ticks can run on different
 * threads.
 */
#include "rtc/interceptor/twcc.h"

#include <algorithm>

#include "common/byte_order.h"
#include "rtc/interceptor/periodic.h"

namespace tavrin::rtc::interceptor {

using rtcp::StatusSymbol;

// Works greedily from the left. For 3 small, 1 large and 5 small deltas, the first run is too
// short, so a two-bit vector takes 7 symbols; the last 2 go into a one-bit vector with 12 symbols
// of padding. A run stops at 0x1FFF because the chunk's length field has 13 bits.
std::vector<rtcp::PacketStatusChunk> EncodeStatusChunks(const std::vector<StatusSymbol>& s) {
  std::vector<rtcp::PacketStatusChunk> chunks;
  size_t i = 0;
  while (i < s.size()) {
    size_t run = 1;
    while (i + run < s.size() && s[i + run] == s[i] && run < 0x1FFF) ++run;
    if (run >= 14) {
      chunks.emplace_back(rtcp::RunLengthChunk{s[i], static_cast<uint16_t>(run)});
      i += run;
      continue;
    }
    bool two_bit = false;
    // Looks 14 symbols ahead because a one-bit vector would cover that many, and it cannot express
    // a large delta.
    for (size_t j = i; j < std::min(s.size(), i + 14); ++j) {
      if (s[j] == StatusSymbol::kLargeDelta) two_bit = true;
    }
    const size_t n = two_bit ? 7 : 14;
    rtcp::StatusVectorChunk vec;
    vec.two_bit = two_bit;
    for (size_t j = 0; j < n; ++j) {
      // Padding is harmless to the reader of the feedback, since packet_status_count gives the
      // real number of statuses.
      vec.symbols.push_back(i + j < s.size() ? s[i + j] : StatusSymbol::kNotReceived);
    }
    chunks.emplace_back(std::move(vec));
    i += n;
  }
  return chunks;
}

void TransportCCRecorder::Record(uint32_t media_ssrc, uint16_t seq, TimePoint arrival) {
  // The feedback names one media SSRC, that of the packet recorded last, even if several streams
  // were recorded.
  media_ssrc_ = media_ssrc;
  const int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count();
  arrivals_.push_back(Arrival{unwrapper_.Unwrap(seq), us});
}

std::vector<rtcp::TransportLayerCC> TransportCCRecorder::BuildFeedback() {
  std::vector<rtcp::TransportLayerCC> out;
  if (arrivals_.empty()) return out;
  // Arrivals may be out of order. Sorting makes losses show up as gaps and puts duplicates side by
  // side, so comparing with the last kept entry is enough to drop them.
  std::sort(arrivals_.begin(), arrivals_.end(),
            [](const Arrival& a, const Arrival& b) { return a.seq < b.seq; });
  // Packets at or behind what was already reported are dropped: they were reported lost.
  std::vector<Arrival> list;
  list.reserve(arrivals_.size());
  for (const auto& a : arrivals_) {
    if (have_next_ && a.seq < next_seq_) continue;
    if (!list.empty() && list.back().seq == a.seq) continue;
    list.push_back(a);
  }
  arrivals_.clear();
  if (list.empty()) return out;
  // Losses between two feedbacks are reported, unless the gap is implausibly large.
  int64_t seq = list.front().seq;
  // With next_seq_ 100 and a first arrival 103, the feedback starts at 100 and marks 100 to 102 as
  // lost. With a first arrival of 500 or more it starts at that arrival.
  if (have_next_ && seq - next_seq_ < static_cast<int64_t>(kMaxStatusesPerPacket)) seq = next_seq_;

  size_t idx = 0;
  while (idx < list.size()) {
    rtcp::TransportLayerCC fb;
    fb.sender_ssrc = sender_ssrc_;
    fb.media_ssrc = media_ssrc_;
    fb.base_sequence_number = static_cast<uint16_t>(seq);
    fb.fb_pkt_count = fb_count_++;
    // The reference counts 64 ms units and is rounded down, also for negative times: -1 us gives
    // -1, not 0. The first delta is thus 0 to 255 quarter milliseconds and fits a small delta.
    const int64_t ref_units = list[idx].arrival_us >= 0 ? list[idx].arrival_us / 64000
                                                        : (list[idx].arrival_us - 63999) / 64000;
    // The field is a signed 24-bit number, so 0xFFFFFF becomes -1. The deltas below use the full
    // ref_units and are unaffected by this wrap.
    int32_t ref24 = static_cast<int32_t>(ref_units & 0xFFFFFF);
    if (ref24 & 0x800000) ref24 -= 0x1000000;
    fb.reference_time = ref24;
    int64_t prev_us = ref_units * 64000;
    std::vector<StatusSymbol> statuses;
    while (idx < list.size() && statuses.size() < kMaxStatusesPerPacket) {
      if (list[idx].seq != seq) {
        statuses.push_back(StatusSymbol::kNotReceived);
        ++seq;
        continue;
      }
      // The list is in sequence order, not time order, so a packet overtaken by a later one gives
      // its successor a negative delta, which needs the large form.
      const int64_t delta_units = (list[idx].arrival_us - prev_us) / 250;
      StatusSymbol sym;
      if (delta_units >= 0 && delta_units <= 255) {
        sym = StatusSymbol::kSmallDelta;
      } else if (delta_units >= -32768 && delta_units <= 32767) {
        sym = StatusSymbol::kLargeDelta;
      } else {
        break;  // does not fit: the next packet starts from here with a new reference
      }
      statuses.push_back(sym);
      fb.recv_deltas.push_back(rtcp::RecvDelta{sym, delta_units * 250});
      // Advances by the rounded delta, so rounding errors do not add up: arrivals 400 and 800 us
      // after the reference give 1 and 2 units, 750 us in total.
      prev_us += delta_units * 250;
      ++seq;
      ++idx;
    }
    // Trailing losses carry no information the next feedback does not repeat.
    while (!statuses.empty() && statuses.back() == StatusSymbol::kNotReceived) {
      statuses.pop_back();
      --seq;
    }
    // Also reached when 400 or more numbers are missing between two arrivals: the packet fills
    // with losses and all are trimmed. Jumping to the next arrival lets the loop make progress.
    if (statuses.empty()) {
      // Only possible when the first packet's delta did not fit; its own reference fixes that.
      seq = list[idx].seq;
      continue;
    }
    fb.packet_status_count = static_cast<uint16_t>(statuses.size());
    fb.packet_chunks = EncodeStatusChunks(statuses);
    out.push_back(std::move(fb));
  }
  have_next_ = true;
  // One past the last packet reported as received; trimmed losses lie at or after it and can still
  // be reported next time.
  next_seq_ = seq;
  return out;
}

struct TransportCCInterceptor::State : PeriodicState {
  TransportCCRecorder recorder GUARDED_BY(mu);
  bool have_streams GUARDED_BY(mu) =
      false;  // a remote stream carries the sequence number extension
  explicit State(uint32_t ssrc) : recorder(ssrc) {}
};

TransportCCOptions WithTicker(TransportCCOptions options, const ConnectionContext& context) {
  if (!options.ticker) options.ticker = context.ticker;
  if (!options.ticker) options.ticker = ThreadTickerFactory();
  return options;
}

TransportCCInterceptor::TransportCCInterceptor(TransportCCOptions options)
    : options_(WithTicker(std::move(options), {})), state_(std::make_shared<State>(RandomSsrc())) {}

TransportCCInterceptor::~TransportCCInterceptor() {
  // The ticker's callback holds a plain `this`, so the State is closed before the members go away.
  Close();
}

RTCPWriterPtr TransportCCInterceptor::BindRTCPWriter(RTCPWriterPtr writer) {
  MutexLock lock(state_->mu);
  state_->writer = writer;
  StartTickerLocked();
  return writer;
}

// Feedback is due only for received streams that carry the extension: until one is bound, no
// ticker wakes the process every interval for nothing.
void TransportCCInterceptor::StartTickerLocked() REQUIRES(state_->mu) {
  if (!state_->writer || !state_->have_streams) return;
  state_->StartTickerLocked(options_.ticker, options_.interval, [this] { Tick(); });
}

RTPReaderPtr TransportCCInterceptor::BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) {
  const uint8_t ext_id = info.ExtensionId(kTransportCCExtensionUri);
  // An ID of 0 means the stream did not negotiate the extension, so its reader needs no wrapper.
  if (ext_id == 0) return reader;
  {
    MutexLock lock(state_->mu);
    state_->have_streams = true;
    StartTickerLocked();
  }
  return MakeRTPReader([state = state_, reader, ext_id, clock = options_.clock](
                           std::span<uint8_t> buf, Attributes& attrs) -> Result<size_t> {
    auto n = reader->Read(buf, attrs);
    if (!n.ok()) return n;
    auto h = attrs.GetRTPHeader(buf.first(*n));
    if (!h.ok()) return h.error();
    auto ext = (*h)->GetExtension(ext_id);
    if (ext && ext->size() >= 2) {
      const uint16_t seq = GetBe16(ext->data());
      // The time is read before the lock is taken, so waiting for a tick does not count as network
      // delay.
      const TimePoint now = clock->Now();
      MutexLock lock(state->mu);
      state->recorder.Record((*h)->ssrc, seq, now);
    }
    return n;
  });
}

void TransportCCInterceptor::Tick() {
  RTCPWriterPtr writer;
  std::vector<rtcp::TransportLayerCC> feedback;
  {
    MutexLock lock(state_->mu);
    if (state_->closed || !state_->writer) return;
    writer = state_->writer;
    // Draining happens under the lock, writing after it, so a slow RTCP writer does not block the
    // threads that record arrivals.
    feedback = state_->recorder.BuildFeedback();
  }
  for (auto& fb : feedback) WriteOne(*writer, std::move(fb));
}

Error TransportCCInterceptor::Close() {
  state_->Close();
  return Error();
}

}  // namespace tavrin::rtc::interceptor
