// The local participant's record of one published track, or of one simulcast track made of
// several layers: what was asked for, what the server confirmed, the RTP sender that carries it
// and its mute state.
//
// Threads: the strings, the mute flag and the info may be read from any thread; `lock_` guards the
// sender, the layers and the track. The task that drains a sender's RTCP and the timer of
// SimulateDisconnection run on the publication's TaskGroup. The mute callback runs on the thread
// that changed the state, without any lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "roomclient/track/local_track.h"
#include "roomclient/track/track_publication.h"
#include "rtc/track/rtp_endpoints.h"
#include "rtc/track/track_local.h"

namespace tavrin::roomclient {

// How a track is published (a copy is kept with its publication).
struct TrackPublicationOptions {
  std::string name;
  signal::TrackSource source = signal::TrackSource::UNKNOWN;
  int64_t video_width = 0;
  int64_t video_height = 0;
  bool disable_dtx = false;
  bool stereo = false;
  std::string stream;
  signal::Encryption::Type encryption = signal::Encryption::NONE;
};

// A local track of the stack that can also be closed.
class LocalTrackWithClose : public rtc::TrackLocal {
 public:
  virtual Error Close() = 0;
};

class LocalTrackPublication;

// `track` is null for a simulcast publication. `tasks` runs the RTCP drain and the timers; null:
// the publication makes its own and stops it when it is destroyed (which then waits for the
// sender to stop).
std::shared_ptr<LocalTrackPublication> NewLocalTrackPublication(
    TrackKind kind, std::shared_ptr<rtc::TrackLocal> track, TrackPublicationOptions options,
    std::shared_ptr<SignalSender> client, std::shared_ptr<TaskGroup> tasks = nullptr);

class LocalTrackPublication final : public TrackPublicationBase {
 public:
  using MuteChangedFunc = std::function<void(std::shared_ptr<LocalTrackPublication>, bool muted)>;

  ~LocalTrackPublication() override;

  // Sets the sender; with `drainRTCP`, a task reads and discards its RTCP until a read fails.
  void SetSender(std::shared_ptr<rtc::RtpSender> sender, bool drain_rtcp);
  std::shared_ptr<rtc::RtpSender> Sender() const;
  // Records a simulcast layer under its quality (a later layer of that quality replaces it).
  void AddSimulcastTrack(std::shared_ptr<LocalTrack> track);
  std::shared_ptr<LocalTrack> GetSimulcastTrack(signal::VideoQuality quality) const;
  // Every simulcast layer, lowest quality first; empty for a single-track publication.
  std::vector<std::shared_ptr<LocalTrack>> SimulcastLayers() const;

  void SetMuted(bool muted) { SetMuted(muted, false); }
  // A change sends a mute request (unless it came from the server), sets the local track's
  // muted flag and calls the mute callback.
  void SetMuted(bool muted, bool from_server);
  void SetOnMuteChanged(MuteChangedFunc callback);

  // Sets the local track's disconnected flag; a non-zero duration clears it again after that
  // long (a later call restarts the clock).
  void SimulateDisconnection(std::chrono::nanoseconds duration);
  // Closes every simulcast layer, then the track when it can be closed.
  void CloseTrack();

  TrackPublicationOptions PublicationOptions() const { return opts_; }
  std::shared_ptr<rtc::TrackLocal> TrackLocal() const;

 private:
  friend std::shared_ptr<LocalTrackPublication> NewLocalTrackPublication(
      TrackKind, std::shared_ptr<rtc::TrackLocal>, TrackPublicationOptions,
      std::shared_ptr<SignalSender>, std::shared_ptr<TaskGroup>);
  struct Token {
    explicit Token() = default;
  };

 public:
  LocalTrackPublication(Token, TrackKind kind, std::shared_ptr<rtc::TrackLocal> track,
                        TrackPublicationOptions options, std::shared_ptr<SignalSender> client,
                        std::shared_ptr<TaskGroup> tasks);

 private:
  std::shared_ptr<LocalTrack> SampleTrack() const;

  const TrackPublicationOptions opts_;
  const bool owns_tasks_;
  const std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<rtc::RtpSender> sender_ GUARDED_BY(lock_);
  std::optional<std::map<signal::VideoQuality, std::shared_ptr<LocalTrack>>> simulcast_tracks_
      GUARDED_BY(lock_);
  MuteChangedFunc on_mute_changed_ GUARDED_BY(lock_);
  // Which SimulateDisconnection call the pending re-enable timer belongs to.
  std::shared_ptr<std::atomic<uint64_t>> disconnect_generation_ =
      std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace tavrin::roomclient
