// Track publications: the state that local and remote publications share.
//
// A publication is the room's record of one published track: the server's TrackInfo for it, its
// SID, name, kind and mute state, and (once there is one) the media track itself. The strings, the
// mute flag and the info may be read from any thread; `lock_` guards the track and the fields of
// the derived publications. Requests go to the server through a SignalSender, the one send
// operation of the signal client that publications and participants need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/error.h"
#include "common/mutex.h"
#include "protocol/signal.pb.h"
#include "roomclient/base/task_group.h"
#include "roomclient/base/types.h"
#include "rtc/track/rtp_endpoints.h"
#include "rtc/track/track_local.h"

namespace tavrin::roomclient {

class SignalClient;

// What participants and publications send to the media server.
class SignalSender {
 public:
  virtual ~SignalSender() = default;
  virtual Error SendRequest(const signal::SignalRequest& request) = 0;
};

// The signal client as a SignalSender; a null client gives a null sender.
std::shared_ptr<SignalSender> NewSignalSender(std::shared_ptr<SignalClient> client);

// A value read and replaced whole from any thread.
template <typename T>
class Guarded {
 public:
  T Load() const {
    MutexLock lock(mu_);
    return value_;
  }
  void Store(T value) {
    MutexLock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_){};
};

// A publication's media track: the stack's receiving track for a remote publication, a local
// track for a local one. The one operation both have is ID.
class Track {
 public:
  Track() = default;
  Track(std::shared_ptr<rtc::TrackRemote> remote) : track_(std::move(remote)) {}  // NOLINT
  Track(std::shared_ptr<rtc::TrackLocal> local) : track_(std::move(local)) {}     // NOLINT

  std::string ID() const;
  explicit operator bool() const;
  std::shared_ptr<rtc::TrackRemote> Remote() const;
  std::shared_ptr<rtc::TrackLocal> Local() const;

 private:
  std::variant<std::monostate, std::shared_ptr<rtc::TrackRemote>, std::shared_ptr<rtc::TrackLocal>>
      track_;
};

// The common publication interface of local and remote publications.
class TrackPublication {
 public:
  virtual ~TrackPublication() = default;
  virtual bool IsMuted() const = 0;
  // True when the publication holds a track.
  virtual bool IsSubscribed() const = 0;
  // "audio" or "video"; empty until known.
  virtual TrackKind Kind() const = 0;
  // From the stored TrackInfo: "" and UNKNOWN before the first one.
  virtual std::string MimeType() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string SID() const = 0;
  virtual signal::TrackSource Source() const = 0;
  virtual roomclient::Track Track() const = 0;
  // A copy of the stored TrackInfo; absent before the first.
  virtual std::optional<signal::TrackInfo> TrackInfo() const = 0;
  // Applies the server's description: name, SID, muted state, kind (AUDIO/VIDEO only), the info.
  virtual void UpdateInfo(std::shared_ptr<const signal::TrackInfo> info) = 0;
};

class TrackPublicationBase : public TrackPublication,
                             public std::enable_shared_from_this<TrackPublicationBase> {
 public:
  bool IsMuted() const override { return is_muted_.load(); }
  bool IsSubscribed() const override;
  TrackKind Kind() const override { return TrackKind(kind_.Load()); }
  std::string MimeType() const override;
  std::string Name() const override { return name_.Load(); }
  std::string SID() const override { return sid_.Load(); }
  signal::TrackSource Source() const override;
  roomclient::Track Track() const override;
  std::optional<signal::TrackInfo> TrackInfo() const override;
  void UpdateInfo(std::shared_ptr<const signal::TrackInfo> info) override;

 protected:
  explicit TrackPublicationBase(std::shared_ptr<SignalSender> client)
      : client_(std::move(client)) {}

  // The signal client's send, or "client is not connected" without one.
  Error Send(const signal::SignalRequest& request) const;

  Guarded<std::string> kind_;
  Guarded<std::string> sid_;
  Guarded<std::string> name_;
  std::atomic<bool> is_muted_{false};
  // Guards track_ and the fields of the derived publications.
  mutable SharedMutex lock_;
  roomclient::Track track_ GUARDED_BY(lock_);
  Guarded<std::shared_ptr<const signal::TrackInfo>> info_;
  const std::shared_ptr<SignalSender> client_;
};

}  // namespace tavrin::roomclient
