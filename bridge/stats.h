// Live statistics: the program's own counts and the room client's view of the track, written
// as one "STATS key=value ..." line every interval when the operator asks for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/room_seam.h"
#include "common/mutex.h"
#include "common/owned_thread.h"

namespace tavrin::bridge {

enum class LinkState { kConnecting, kConnected, kReconnecting, kDisconnected };

// Counted by the pump (main thread) and the room callbacks (the room client's threads), read by
// the reporter; every method may be called from any thread.
class BridgeStats {
 public:
  void OnAudioFrame(bool written) { Count(written ? audio_frames_ : audio_failed_); }
  void OnDataFrame(bool handed_on) { Count(handed_on ? data_frames_ : data_failed_); }
  // Data frames that were handed on but may not have arrived (a full restart left them
  // unacknowledged).
  void OnDataUnacknowledged(uint64_t count) {
    data_failed_.fetch_add(count, std::memory_order_relaxed);
  }
  void OnState(LinkState state);
  // The room to ask for transport statistics; until set, only the program's own counts show.
  // Held weakly: the room's callbacks hold this object.
  void SetRoom(const std::shared_ptr<Room>& room);

  // "state=connected reconnections=0 audio_frames=250 ..." (see README.md for every key). Keys
  // whose value is not known yet are left out.
  std::string Line() const;

 private:
  static void Count(std::atomic<uint64_t>& n) { n.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<uint64_t> audio_frames_{0};  // received from the parent and written to the track
  std::atomic<uint64_t> audio_failed_{0};  // received but not written
  std::atomic<uint64_t> data_frames_{0};   // received and handed to the room
  std::atomic<uint64_t> data_failed_{0};   // refused, or possibly lost in a restart
  std::atomic<uint64_t> reconnections_{0};
  std::atomic<LinkState> state_{LinkState::kConnecting};
  mutable Mutex room_mu_;  // a leaf lock; the room is called without it
  std::weak_ptr<Room> room_ GUARDED_BY(room_mu_);
};

// Writes `line()` every `interval`, on the monotonic clock and without drift, from a thread of
// its own; the first line after one interval. Stop (or the destructor) ends and joins it (a Stop
// from `write` itself, on that thread, lets it finish on its own).
class StatsReporter {
 public:
  StatsReporter(std::chrono::nanoseconds interval, std::function<void()> write);
  ~StatsReporter() { Stop(); }
  StatsReporter(const StatsReporter&) = delete;
  StatsReporter& operator=(const StatsReporter&) = delete;

  void Stop();

 private:
  void Run(std::chrono::nanoseconds interval);

  std::function<void()> write_;
  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  OwnedThread thread_;
};

}  // namespace tavrin::bridge
