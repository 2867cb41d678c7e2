// Shared plumbing of the interceptors that send RTCP of their own on a timer (sender and
// receiver reports, transport-wide feedback, extended reports).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/mutex.h"
#include "rtc/interceptor/clock.h"
#include "rtc/interceptor/interceptor.h"

namespace tavrin::rtc::interceptor {

// What such an interceptor shares with its ticker. The interceptor's own state derives from it
// and guards its further fields with the same `mu`.
struct PeriodicState {
  Mutex mu;
  RTCPWriterPtr writer GUARDED_BY(mu);  // the chain's RTCP writer, once bound
  std::unique_ptr<Ticker> ticker GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  // Under `mu`: starts the ticker unless it runs already or the interceptor was closed.
  void StartTickerLocked(const TickerFactory& factory, std::chrono::nanoseconds interval,
                         std::function<void()> tick) REQUIRES(mu);

  // Marks the state closed and stops the ticker. The ticker is stopped outside `mu`, since a
  // tick that is running takes it.
  void Close();
};

// Writes one RTCP packet through `writer`; errors are the writer's to report.
void WriteOne(RTCPWriter& writer, rtcp::Packet packet);

// A random non-zero SSRC for the sender of an interceptor's own reports.
uint32_t RandomSsrc();

}  // namespace tavrin::rtc::interceptor
