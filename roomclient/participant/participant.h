// Participants: the state that the local and the remote participant share.
//
// A participant keeps the server's last accepted ParticipantInfo (updates with a lower version
// are dropped), the identity, name, metadata and attributes taken from it, its audio level,
// speaking flag and connection quality, and its track publications in three maps (all, audio,
// video) that are safe for concurrent use on their own.
//
// Changes fire the participant's own callback record first, then the room's. Callbacks run on the
// caller's thread with none of the participant's locks held. The record of the participant is set
// with SetCallback and may be replaced at any time, for example from OnParticipantConnected while
// the signal reader already delivers events for the participant.
//
// Locks: the room's lock may be held around a participant's (the room updates participants under
// it); the participant's own locks (`lock_`, the callback mutex, each publication map's mutex) are
// leaves: nothing is called while one is held. A publication's `lock_` is likewise never held
// while the publication calls out.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "protocol/signal.pb.h"
#include "roomclient/base/types.h"
#include "roomclient/room/callback.h"
#include "roomclient/track/track_publication.h"

namespace tavrin::roomclient {

using ParticipantKind = signal::ParticipantInfo::Kind;

// The common participant interface of the local and the remote participant.
class Participant {
 public:
  virtual ~Participant() = default;
  // A copy; empty when there are none.
  virtual std::map<std::string, std::string> Attributes() const = 0;
  virtual float AudioLevel() const = 0;
  // The first publication found with that source, or null.
  virtual std::shared_ptr<TrackPublication> GetTrackPublication(
      signal::TrackSource source) const = 0;
  virtual std::string Identity() const = 0;
  // True when a publication of that source exists and is not muted.
  virtual bool IsCameraEnabled() const = 0;
  virtual bool IsMicrophoneEnabled() const = 0;
  virtual bool IsScreenShareAudioEnabled() const = 0;
  virtual bool IsScreenShareEnabled() const = 0;
  virtual bool IsSpeaking() const = 0;
  // STANDARD before the first info.
  virtual ParticipantKind Kind() const = 0;
  virtual std::string Metadata() const = 0;
  virtual std::string Name() const = 0;
  // A copy of the info's permission; absent when there is none.
  virtual std::optional<signal::ParticipantPermission> Permissions() const = 0;
  virtual std::string SID() const = 0;
  // Every publication, in no particular order.
  virtual std::vector<std::shared_ptr<TrackPublication>> TrackPublications() const = 0;

  // Called by the room.
  virtual void SetAudioLevel(float level) = 0;
  virtual void SetConnectionQualityInfo(
      std::shared_ptr<const signal::ConnectionQualityInfo> info) = 0;
  virtual void SetIsSpeaking(bool speaking) = 0;
};

// Publications by track SID, safe for concurrent use.
class PublicationMap {
 public:
  void Store(const std::string& sid, std::shared_ptr<TrackPublication> publication);
  std::shared_ptr<TrackPublication> Load(const std::string& sid) const;
  // Removes the entry and returns what it held (null when none).
  std::shared_ptr<TrackPublication> LoadAndDelete(const std::string& sid);
  void Delete(const std::string& sid);
  std::vector<std::shared_ptr<TrackPublication>> Values() const;
  std::vector<std::string> Keys() const;
  void Clear();

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TrackPublication>> map_ GUARDED_BY(mu_);
};

class BaseParticipant : public Participant, public std::enable_shared_from_this<BaseParticipant> {
 public:
  std::map<std::string, std::string> Attributes() const override;
  float AudioLevel() const override { return static_cast<float>(audio_level_.load()); }
  std::shared_ptr<TrackPublication> GetTrackPublication(signal::TrackSource source) const override;
  std::string Identity() const override;
  bool IsCameraEnabled() const override;
  bool IsMicrophoneEnabled() const override;
  bool IsScreenShareAudioEnabled() const override;
  bool IsScreenShareEnabled() const override;
  bool IsSpeaking() const override { return is_speaking_.load(); }
  ParticipantKind Kind() const override;
  std::string Metadata() const override;
  std::string Name() const override;
  std::optional<signal::ParticipantPermission> Permissions() const override;
  std::string SID() const override;
  std::vector<std::shared_ptr<TrackPublication>> TrackPublications() const override;

  void SetAudioLevel(float level) override { audio_level_.store(level); }
  // Stores the info, then fires OnConnectionQualityChanged (every call).
  void SetConnectionQualityInfo(std::shared_ptr<const signal::ConnectionQualityInfo> info) override;
  // Fires OnIsSpeakingChanged when the flag changes.
  void SetIsSpeaking(bool speaking) override;

  // The last reported connection quality; absent before the first.
  std::shared_ptr<const signal::ConnectionQualityInfo> ConnectionQualityInfo() const;

  // The participant's own callbacks (a copy), fired before the room's.
  ParticipantCallback Callback() const;
  void SetCallback(ParticipantCallback callback);

  // Applies an info unless its version is lower than the stored one's; fires OnMetadataChanged
  // and OnAttributesChanged with `participant`. Returns whether the info was accepted.
  bool UpdateInfo(std::shared_ptr<const signal::ParticipantInfo> info,
                  const std::shared_ptr<Participant>& participant);
  // Stores the publication under its SID in `tracks` and by its kind in the audio or video map.
  void AddPublication(const std::shared_ptr<TrackPublication>& publication);
  std::shared_ptr<TrackPublication> GetPublication(const std::string& sid) const;

 protected:
  // newBaseParticipant: the room's merged record (may be null), empty maps, level 0, silent.
  explicit BaseParticipant(std::shared_ptr<const RoomCallback> room_callback);

  // Calls `entry` of the participant's record, then of the room's record, with `args`.
  template <typename Fn, typename... Args>
  void Fire(Fn ParticipantCallback::*entry, const Args&... args) const {
    Fn own;
    {
      MutexLock lock(callback_mu_);
      own = callback_.*entry;
    }
    if (own) own(args...);
    if (room_callback_) {
      const Fn& room = room_callback_->participant_callback.*entry;
      if (room) room(args...);
    }
  }

  PublicationMap audio_tracks_;
  PublicationMap video_tracks_;
  PublicationMap tracks_;

 private:
  std::shared_ptr<TrackPublication> FirstUnmuted(signal::TrackSource source) const;

  // Guards the plain fields below.
  mutable SharedMutex lock_;
  std::string sid_ GUARDED_BY(lock_);
  std::string identity_ GUARDED_BY(lock_);
  std::string name_ GUARDED_BY(lock_);
  std::string metadata_ GUARDED_BY(lock_);
  std::map<std::string, std::string> attributes_ GUARDED_BY(lock_);
  std::shared_ptr<const signal::ParticipantInfo> info_ GUARDED_BY(lock_);
  std::shared_ptr<const signal::ConnectionQualityInfo> connection_quality_ GUARDED_BY(lock_);

  std::atomic<double> audio_level_{0};
  std::atomic<bool> is_speaking_{false};

  mutable Mutex callback_mu_;
  ParticipantCallback callback_ GUARDED_BY(callback_mu_);
  const std::shared_ptr<const RoomCallback> room_callback_;
};

}  // namespace tavrin::roomclient
