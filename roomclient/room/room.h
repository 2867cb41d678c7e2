// The room: what an application holds for its stay in one room.
//
// A Room owns the RTC engine (which owns the signal client and the peer connections), holds the
// local participant and the registry of remote participants (by identity, with a second index by
// SID), keeps the connection state and calls the application's callbacks. The engine's event
// entries are wired to the room's handlers at creation; the handlers capture a weak pointer, so an
// event that races the room's destruction is dropped.
//
// Threads: JoinWithToken and DisconnectWithReason run on the application's thread; the handlers
// run on the thread of the causing event (signal reader, the stack's threads, the engine's
// reconnection task). OnParticipantConnected, OnParticipantDisconnected, OnActiveSpeakersChanged
// and OnRoomMetadataChanged each run on a task of the room's TaskGroup, which also runs the
// remote participants' tasks; cleanup stops it after the engine has closed. When the room's last
// reference goes while one of its engine handlers runs (an application that drops the room in
// OnDisconnected), that thread may be one the engine's teardown waits for: the destructor then
// leaves the rest of the clean-up to its background thread instead of waiting for it.
//
// Locks: `lock_` (reader-writer) is taken before a participant's lock. Application callbacks run
// without it, except the participant callbacks fired while AddRemoteParticipant creates or
// updates a participant, which run under the write lock and must not call back into the room.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/secret.h"
#include "roomclient/base/logger.h"
#include "roomclient/participant/local_participant.h"
#include "roomclient/participant/remote_participant.h"
#include "roomclient/room/callback.h"
#include "roomclient/room/room_engine.h"
#include "roomclient/signal/region_url_provider.h"
#include "roomclient/signal/signal_client.h"
#include "roomclient/track/data_packet.h"
#include "roomclient/track/track_publication.h"

namespace tavrin::roomclient {

using ConnectionState = std::string;
inline constexpr const char* kConnectionStateDisconnected = "disconnected";
inline constexpr const char* kConnectionStateConnected = "connected";
inline constexpr const char* kConnectionStateReconnecting = "reconnecting";

// Settings of the platform under the room (deployment and tests).
struct RoomOptions {
  RoomEngineOptions engine;
  CloudSettings cloud;
  log::LoggerPtr logger;  // null: the default logger
  // Replaces the pause between region attempts (tests); null: a real sleep.
  std::function<void(std::chrono::nanoseconds)> region_backoff_sleep;
  // Replaces the HTTP GET of the region settings (tests); null: the real HTTP client.
  RegionURLProvider::HttpGetFn region_http_get;
  // Bounds the wait for the server's confirmation of a published track.
  std::chrono::nanoseconds publish_timeout = kDefaultPublishTimeout;
  // Makes the engine from `Engine` (tests); null: the RTC engine.
  std::function<std::shared_ptr<RoomEngine>(const RoomEngineOptions&)> new_engine;
};

// Splits a remote stream's ID, "<participant SID>|<track ID>", at the first "|"; an ID without
// one is all participant SID.
std::pair<std::string, std::string> UnpackStreamID(const std::string& stream_id);

class Room : public std::enable_shared_from_this<Room> {
 public:
  static constexpr std::chrono::seconds kRegionJoinTimeout{4};

  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // `params` are the connection's parameters, given as a plain record (by default every track is
  // subscribed to automatically).
  Error JoinWithToken(const std::string& url, const Secret& token,
                      const SignalClientConnectParams& params = {});
  // DisconnectWithReason with UNKNOWN_REASON.
  void Disconnect();
  // Waits (at most `timeout`) until the media server has acknowledged every reliable data packet
  // published so far, so that a leave that follows loses none. Returns at once, without an
  // error, when the room is already disconnected (its loss has been reported); fails when the
  // time passes or the connection goes before everything is acknowledged.
  Error WaitForDataAcknowledged(std::chrono::nanoseconds timeout);
  // What the published tracks have sent on the current publisher connection (a full restart
  // starts the counts again), the media server's last reports about them, and the publisher's
  // selected candidate pair.
  PCTransport::Stats PublisherStats() const;
  // Sends a leave (its failure is ignored), then cleans up. Fires no callback.
  void DisconnectWithReason(pb::DisconnectReason reason);

  std::shared_ptr<RemoteParticipant> GetParticipantByIdentity(const std::string& identity) const;
  std::shared_ptr<RemoteParticipant> GetParticipantBySID(const std::string& sid) const;
  std::vector<std::shared_ptr<RemoteParticipant>> GetRemoteParticipants() const;
  // The stored list; replaced whole on every speaker update, never changed in place.
  std::shared_ptr<const std::vector<std::shared_ptr<Participant>>> ActiveSpeakers() const;

  std::string SID() const;
  // Waits up to `timeout` for the SID to be set once; returns it ("" when it never was).
  std::string WaitSID(std::chrono::nanoseconds timeout) const;
  std::string Name() const;
  std::string Metadata() const;
  ConnectionState ConnectionStateValue() const;
  std::optional<pb::ServerInfo> ServerInfo() const;
  std::string SifTrailer() const;

  std::shared_ptr<RoomEngine> Engine() const { return engine_; }

  // The room's own participant: created with the room, never replaced.
  const std::shared_ptr<roomclient::LocalParticipant>& LocalParticipant() const {
    return local_participant_;
  }

 private:
  friend std::shared_ptr<Room> NewRoom(const RoomCallback* callback, RoomOptions options);
  friend Result<std::shared_ptr<Room>> ConnectToRoomWithToken(const std::string&, const Secret&,
                                                              const RoomCallback*,
                                                              const SignalClientConnectParams&,
                                                              RoomOptions);
  struct Token {
    explicit Token() = default;
  };

 public:
  Room(Token, std::shared_ptr<RoomEngine> engine, std::shared_ptr<const RoomCallback> callback,
       RoomOptions options);

 private:
  using DeferredAction = std::function<void(const std::shared_ptr<RemoteParticipant>&)>;

  void SetConnectionState(const ConnectionState& state);
  void SetSid(const std::string& sid, bool force);
  void Cleanup();
  std::shared_ptr<RemoteParticipant> AddRemoteParticipant(Shared<pb::ParticipantInfo> info,
                                                          bool update_existing);

  // Engine handlers.
  void HandleParticipantUpdate(const std::vector<Shared<pb::ParticipantInfo>>& infos);
  void HandleMediaTrack(const std::shared_ptr<rtc::TrackRemote>& track,
                        const std::shared_ptr<rtc::RtpReceiver>& receiver);
  void HandleSpeakersChange(const std::vector<Shared<pb::SpeakerInfo>>& speakers);
  void HandleConnectionQualityUpdate(const std::vector<Shared<pb::ConnectionQualityInfo>>& infos);
  void HandleRoomUpdate(const Shared<pb::Room>& room);
  void HandleTrackRemoteMuted(const Shared<pb::MuteTrackRequest>& request);
  void HandleLocalTrackUnpublished(const Shared<pb::TrackUnpublishedResponse>& response);
  void HandleDataReceived(const std::string& identity,
                          const std::shared_ptr<const DataPacket>& packet);
  void HandleTranscriptionReceived(const Shared<pb::Transcription>& transcription);
  void HandleResuming();
  void HandleResumed();
  void HandleRestarting();
  // An error when the session could not be taken up again (a track was not published again, or
  // the room is being left): the engine counts the restart as a failed attempt.
  Error HandleRestarted(const Shared<pb::JoinResponse>& join);
  void HandleDisconnect(const DisconnectionReason& reason);
  void SendSyncState();

  void WireEngine();
  void HandleParticipantDisconnect(const std::shared_ptr<RemoteParticipant>& participant);
  void DeferParticipantUpdate(const std::string& participant_sid, const std::string& track_sid,
                              DeferredAction action);
  void RunParticipantDefers(const std::string& participant_sid,
                            const std::shared_ptr<RemoteParticipant>& participant);
  void ClearParticipantDefers(const std::string& participant_sid, const pb::ParticipantInfo& info);
  // Runs `fn` on a task of the room's group (dropped once the group stopped).
  void RunTask(std::function<void()> fn);
  void ApplyParticipantUpdate(const std::vector<Shared<pb::ParticipantInfo>>& infos);
  void ApplyRoomUpdate(const Shared<pb::Room>& room);
  // Applies the updates held back during the first join, then lets updates through directly.
  void ApplyEarlyUpdates();
  void DropEarlyUpdates();
  std::shared_ptr<RemoteParticipant> ParticipantBySIDLocked(const std::string& sid) const
      REQUIRES_SHARED(lock_);

  const std::shared_ptr<roomclient::LocalParticipant> local_participant_;
  const log::LoggerPtr log_;
  const std::shared_ptr<RoomEngine> engine_;
  const std::shared_ptr<const RoomCallback> callback_;
  const CloudSettings cloud_;
  const std::function<void(std::chrono::nanoseconds)> region_sleep_;
  const std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
  RegionURLProvider region_url_provider_;

  mutable SharedMutex lock_;
  mutable SharedCondVar sid_cv_;
  std::string sid_ GUARDED_BY(lock_);
  bool sid_ready_ GUARDED_BY(lock_) = false;
  std::string name_ GUARDED_BY(lock_);
  ConnectionState connection_state_ GUARDED_BY(lock_) = kConnectionStateDisconnected;
  std::map<std::string, std::shared_ptr<RemoteParticipant>> remote_participants_ GUARDED_BY(lock_);
  std::map<std::string, std::string> sid_to_identity_ GUARDED_BY(lock_);
  std::map<std::string, std::map<std::string, DeferredAction>> sid_defers_ GUARDED_BY(lock_);
  std::string metadata_ GUARDED_BY(lock_);
  std::shared_ptr<const std::vector<std::shared_ptr<Participant>>> active_speakers_
      GUARDED_BY(lock_) = std::make_shared<const std::vector<std::shared_ptr<Participant>>>();
  std::optional<pb::ServerInfo> server_info_ GUARDED_BY(lock_);
  std::string sif_trailer_ GUARDED_BY(lock_);
  // Participant and room updates that arrive before the first join response has been applied
  // (the signal connection reads while the join still waits for connectivity): until then the
  // local participant's SID and identity are unknown, and the join response would overwrite a
  // newer room update, so they wait here and are applied, in order, right after the join response
  // (of the room updates only the last counts).
  bool join_applied_ GUARDED_BY(lock_) = false;
  std::vector<Shared<pb::ParticipantInfo>> early_updates_ GUARDED_BY(lock_);
  Shared<pb::Room> early_room_update_ GUARDED_BY(lock_);
  bool auto_subscribe_ GUARDED_BY(lock_) = true;  // from the last join's connect parameters

  // The local leave against the reconnection handlers. A handler that turns the room to
  // "reconnecting" or "connected" (and tells the application so, sends the sync state, ...) runs
  // as a section that begins only while no leave has begun; DisconnectWithReason marks the leave
  // and waits for a running section to end before the leave goes out. Nothing of a resume or
  // restart therefore follows the leave. `leave_mu_` is a leaf: no callback runs under it.
  class ReconnectSection;
  bool EnterReconnectSection();
  void ExitReconnectSection();
  Mutex leave_mu_;
  CondVar leave_cv_;
  int reconnect_sections_ GUARDED_BY(leave_mu_) = 0;
  std::atomic<bool> left_locally_{false};  // DisconnectWithReason was called; set under leave_mu_

  // Waits for the engine's teardown, then stops the task group; joined by the destructor.
  Mutex cleanup_mu_;
  std::thread cleanup_thread_ GUARDED_BY(cleanup_mu_);
};

// A room that is not joined yet; `callback` may be null.
std::shared_ptr<Room> NewRoom(const RoomCallback* callback, RoomOptions options = {});
// NewRoom and JoinWithToken; the join's error and no room on failure.
Result<std::shared_ptr<Room>> ConnectToRoomWithToken(const std::string& url, const Secret& token,
                                                     const RoomCallback* callback,
                                                     const SignalClientConnectParams& params = {},
                                                     RoomOptions room_options = {});

}  // namespace tavrin::roomclient
