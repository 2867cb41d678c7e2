/*
 * Starts and stops the timer behind a periodic RTCP sender, and supplies a one-packet write and a
 * random SSRC.
 */
#include "rtc/interceptor/periodic.h"

#include <random>
#include <span>

namespace tavrin::rtc::interceptor {

void PeriodicState::StartTickerLocked(const TickerFactory& factory,
                                      std::chrono::nanoseconds interval,
                                      std::function<void()> tick) {
  if (!ticker && !closed) ticker = factory(interval, std::move(tick));
}

void PeriodicState::Close() {
  std::unique_ptr<Ticker> stopping;
  {
    // Setting closed under the lock that also takes the ticker away keeps a later bind from
    // starting a new one; a second call finds nothing to stop.
    MutexLock lock(mu);
    closed = true;
    stopping = std::move(ticker);
  }
  if (stopping) stopping->Stop();
}

void WriteOne(RTCPWriter& writer, rtcp::Packet packet) {
  Attributes attrs;
  writer.Write(std::span<const rtcp::Packet>(&packet, 1), attrs);
}

uint32_t RandomSsrc() {
  std::random_device rd;
  uint32_t v = 0;
  while (v == 0) v = rd();
  return v;
}

}  // namespace tavrin::rtc::interceptor
