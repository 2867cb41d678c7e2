/*
 * Finds gaps in the sequence numbers of received RTP packets and asks for the missing ones over
 * RTCP. The reader wrapped around a stream does the work: an arriving number leaves the stream's
 * queue, the numbers it jumped over are pushed on, and the requests then due are written. No timer
 * runs here, so requests go out only as packets arrive. Round-trip times flow from the factory
 * through its live interceptors to their queues, where they set the retry pauses.
 */
#include "roomclient/interceptor/nack_generator.h"

#include <algorithm>
#include <cmath>

#include "rtc/rtp/serial.h"

namespace tavrin::roomclient::interceptor {

using rtc::rtcp::NackPair;

void NackQueue::Push(uint16_t seq) {
  if (entries_.size() >= NackQueueParams::kMaxEntries) entries_.erase(entries_.begin());
  const ri::TimePoint now = clock_->Now();
  // last_requested starts at the present time although nothing was asked for yet, so the first
  // request waits kMinInterval (20 ms) and a packet that is merely out of order can still arrive.
  entries_.push_back(Entry{seq, now, 0, now});
}

void NackQueue::Remove(uint16_t seq) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [seq](const Entry& e) { return e.seq == seq; });
  if (it != entries_.end()) entries_.erase(it);
}

void NackQueue::SetRTT(uint32_t rtt_ms) {
  const uint32_t current = rtt_.load();
  if (rtt_ms == 0) {
    rtt_.store(NackQueueParams::kDefaultRTTMs);
  } else if (current == 0) {
    rtt_.store(rtt_ms);
  } else {
    // The new measurement weighs three quarters: 100 ms on a stored 70 gives 92 (92.5 cut).
    rtt_.store(static_cast<uint32_t>(0.75 * rtt_ms + 0.25 * current));
  }
}

std::vector<NackPair> NackQueue::Pairs() {
  using std::chrono::milliseconds;
  std::vector<NackPair> out;
  if (entries_.empty()) return out;
  const ri::TimePoint now = clock_->Now();
  const uint32_t rtt = rtt_.load();
  auto it = entries_.begin();
  while (it != entries_.end()) {
    if (it->tries >= NackQueueParams::kMaxTries ||
        now - it->first_missed > NackQueueParams::kMaxAge) {
      it = entries_.erase(it);
      continue;
    }
    milliseconds wait{0};
    if (it->tries > 0) {
      // The pause grows with the tries made: at a round trip of 70 ms it is 70, 87, 109 and 136 ms
      // after tries one to four.
      const double backoff = rtt * std::pow(NackQueueParams::kBackoffFactor, it->tries - 1);
      wait = std::min(milliseconds(static_cast<int64_t>(backoff)), NackQueueParams::kMaxInterval);
    }
    wait = std::max(wait, NackQueueParams::kMinInterval);
    if (now - it->last_requested < wait) {
      ++it;
      continue;
    }
    ++it->tries;
    it->last_requested = now;
    const uint16_t seq = it->seq;
    if (!out.empty()) {
      NackPair& cur = out.back();
      const uint16_t d = rtc::rtp::SeqDistance(cur.packet_id, seq);
      // A pair names one packet and, by bitmask, the 16 after it. With packet_id 10, number 12
      // sets bit 1, while 27 is 17 away and opens a new pair.
      if (d >= 1 && d <= 16) {
        cur.lost_packets = static_cast<uint16_t>(cur.lost_packets | (1u << (d - 1)));
        ++it;
        continue;
      }
    }
    out.push_back(NackPair{seq, 0});
    ++it;
  }
  return out;
}

ri::RTCPWriterPtr NackGeneratorInterceptor::BindRTCPWriter(ri::RTCPWriterPtr writer) {
  MutexLock lock(shared_->writer_mu);
  // Kept in the shared record because the readers capture that record, not the interceptor, and
  // look the writer up at each request; a stream may therefore be bound before the writer.
  shared_->writer = writer;
  return writer;
}

ri::RTPReaderPtr NackGeneratorInterceptor::BindRemoteStream(const ri::StreamInfo& info,
                                                            ri::RTPReaderPtr reader) {
  if (!info.HasFeedback("nack", "")) return reader;
  auto queue = std::make_shared<NackQueue>(clock_);
  queue->SetRTT(NackQueueParams::kDefaultRTTMs);
  {
    MutexLock lock(lock_);
    nack_queues_[info.ssrc] = queue;
  }
  struct ReadState {
    bool started = false;
    uint16_t last = 0;
  };
  auto st = std::make_shared<ReadState>();
  const uint32_t ssrc = info.ssrc;
  return ri::MakeRTPReader([reader, queue, st, ssrc, shared = shared_](
                               std::span<uint8_t> buf, ri::Attributes& attrs) -> Result<size_t> {
    auto n = reader->Read(buf, attrs);
    if (!n.ok()) return n;
    auto h = attrs.GetRTPHeader(buf.first(*n));
    if (!h.ok()) return h.error();
    const uint16_t seq = (*h)->sequence_number;
    // The first packet only sets the baseline; nothing before it counts as lost.
    if (!st->started) {
      st->started = true;
      st->last = seq;
    } else {
      queue->Remove(seq);
      const uint16_t d = rtc::rtp::SeqDistance(st->last, seq);
      // Duplicates (0) and older packets (above 32767) leave last alone. A step from 100 to 104
      // pushes 101 to 103.
      if (d >= 1 && d <= 32767) {
        // Numbers beyond the queue's capacity would only push each other out again.
        const uint16_t missing = static_cast<uint16_t>(d - 1);
        // With 250 missing, skip is 150 and only the newest 100 are pushed.
        const uint16_t skip = missing > NackQueueParams::kMaxEntries
                                  ? static_cast<uint16_t>(missing - NackQueueParams::kMaxEntries)
                                  : 0;
        for (uint16_t i = static_cast<uint16_t>(1 + skip); i < d; ++i) {
          queue->Push(static_cast<uint16_t>(st->last + i));
        }
        st->last = seq;
      }
    }
    auto pairs = queue->Pairs();
    if (!pairs.empty()) {
      ri::RTCPWriterPtr writer;
      {
        MutexLock lock(shared->writer_mu);
        writer = shared->writer;
      }
      if (writer) {
        rtc::rtcp::Packet p = rtc::rtcp::TransportLayerNack{ssrc, ssrc, std::move(pairs)};
        ri::Attributes out_attrs;
        writer->Write(std::span<const rtc::rtcp::Packet>(&p, 1), out_attrs);  // errors ignored
      }
    }
    return n;
  });
}

void NackGeneratorInterceptor::UnbindRemoteStream(const ri::StreamInfo& info) {
  MutexLock lock(lock_);
  nack_queues_.erase(info.ssrc);
}

void NackGeneratorInterceptor::SetRTT(uint32_t rtt_ms) {
  MutexLock lock(lock_);
  for (auto& [ssrc, q] : nack_queues_) q->SetRTT(rtt_ms);
}

std::shared_ptr<NackQueue> NackGeneratorInterceptor::QueueFor(uint32_t ssrc) {
  MutexLock lock(lock_);
  auto it = nack_queues_.find(ssrc);
  return it == nack_queues_.end() ? nullptr : it->second;
}

Result<ri::InterceptorPtr> NackGeneratorInterceptorFactory::NewInterceptor(const std::string&) {
  auto i = std::make_shared<NackGeneratorInterceptor>(clock_);
  MutexLock lock(lock_);
  // The factory holds weak pointers, so it keeps no interceptor alive; dead ones are dropped here.
  std::erase_if(interceptors_, [](const auto& w) { return w.expired(); });
  interceptors_.push_back(i);
  return ri::InterceptorPtr(i);
}

void NackGeneratorInterceptorFactory::SetRTT(uint32_t rtt_ms) {
  MutexLock lock(lock_);
  for (auto& w : interceptors_) {
    if (auto i = w.lock()) i->SetRTT(rtt_ms);
  }
}

}  // namespace tavrin::roomclient::interceptor
