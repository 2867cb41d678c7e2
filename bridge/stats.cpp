/*
 * Gathers counts and the link state, renders them with the room's transport statistics as one line
 * of key=value pairs, and runs a thread that calls a given function at a steady interval. The
 * counters are separate relaxed atomics, so a line is not one consistent snapshot: a frame may be
 * counted between two loads.
 */
#include "bridge/stats.h"

#include <cstdio>

#include "common/fdio.h"
#include "common/guarded.h"

namespace tavrin::bridge {
namespace {

const char* StateName(LinkState state) {
  switch (state) {
    case LinkState::kConnecting:
      return "connecting";
    case LinkState::kConnected:
      return "connected";
    case LinkState::kReconnecting:
      return "reconnecting";
    case LinkState::kDisconnected:
      return "disconnected";
  }
  return "unknown";
}

void Append(std::string& line, const char* key, const std::string& value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  line += value;
}

void AppendUnsigned(std::string& line, const char* key, uint64_t value) {
  Append(line, key, std::to_string(value));
}

void AppendFixed(std::string& line, const char* key, double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  Append(line, key, text);
}

// 12345 microseconds give 12.345, which Line prints with one decimal as "12.3".
double Millis(std::chrono::microseconds d) {
  return static_cast<double>(d.count()) / 1000.0;
}

}  // namespace

void BridgeStats::OnState(LinkState state) {
  if (state == LinkState::kReconnecting) {
    reconnections_.fetch_add(1, std::memory_order_relaxed);
  }
  state_.store(state, std::memory_order_relaxed);
}

void BridgeStats::SetRoom(const std::shared_ptr<Room>& room) {
  MutexLock lock(room_mu_);
  room_ = room;
}

std::string BridgeStats::Line() const {
  std::shared_ptr<Room> room;
  {
    MutexLock lock(room_mu_);
    // The strong reference keeps the room alive through Stats(), which runs after the lock is
    // released. An expired or unset room gives a default RoomStats instead.
    room = room_.lock();
  }
  const RoomStats rs = room ? room->Stats() : RoomStats{};

  std::string line;
  Append(line, "state", StateName(state_.load(std::memory_order_relaxed)));
  AppendUnsigned(line, "reconnections", reconnections_.load(std::memory_order_relaxed));
  AppendUnsigned(line, "audio_frames", audio_frames_.load(std::memory_order_relaxed));
  AppendUnsigned(line, "audio_failed", audio_failed_.load(std::memory_order_relaxed));
  AppendUnsigned(line, "data_frames", data_frames_.load(std::memory_order_relaxed));
  AppendUnsigned(line, "data_failed", data_failed_.load(std::memory_order_relaxed));
  if (rs.rtp_packets) AppendUnsigned(line, "rtp_packets", *rs.rtp_packets);
  if (rs.rtp_bytes) AppendUnsigned(line, "rtp_bytes", *rs.rtp_bytes);
  if (rs.round_trip_time) AppendFixed(line, "rtt_ms", Millis(*rs.round_trip_time), 1);
  if (rs.fraction_lost) AppendFixed(line, "fraction_lost", *rs.fraction_lost, 3);
  if (rs.packets_lost) Append(line, "packets_lost", std::to_string(*rs.packets_lost));
  if (rs.jitter) AppendFixed(line, "jitter_ms", Millis(*rs.jitter), 1);
  if (rs.local_candidate) Append(line, "local_candidate", *rs.local_candidate);
  if (rs.remote_candidate) Append(line, "remote_candidate", *rs.remote_candidate);
  return line;
}

StatsReporter::StatsReporter(std::chrono::nanoseconds interval, std::function<void()> write)
    : write_(std::move(write)) {
  // Started in the constructor body, when the members that Run uses are already initialised. The
  // interval is captured by value because the thread outlives the parameter.
  thread_ = OwnedThread([this, interval] {
    RunGuarded(
        [&] { Run(interval); },
        [](const char* what) { WriteAll(2, std::string("stats reporter: ") + what + "\n"); });
  });
}

void StatsReporter::Run(std::chrono::nanoseconds interval) {
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  auto next = std::chrono::steady_clock::now() + step;
  MutexLock lock(mu_);
  for (;;) {
    if (cv_.WaitUntil(lock, next, [this]() REQUIRES(mu_) { return stopped_; })) return;
    // write_ runs unlocked so that Stop can take mu_ meanwhile, even from write_ itself. A stop
    // set during the write is seen by the next wait, before another line is written.
    lock.Unlock();
    write_();
    lock.Lock();
    // Each line at start + n × interval; after a stall (a suspended machine), the next due
    // time from now on, never a burst of lines.
    next += step;
    // With a 10 s interval, a write due at 10 that returns at 35 makes next 20, already past, so
    // the next line is due at 45.
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + step;
  }
}

void StatsReporter::Stop() {
  {
    MutexLock lock(mu_);
    // Set under the mutex so that the change cannot fall between Run's check of stopped_ and its
    // sleep, which would lose the wake-up.
    stopped_ = true;
  }
  cv_.NotifyAll();
  thread_.JoinOrDetach();
}

}  // namespace tavrin::bridge
