// The room's lifecycle: creation, joining (with hosted-service region attempts), the connection
// state, the participant registry, leaving and clean-up.
#include "roomclient/room/room.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "rtc/rtp/rtcp.h"

namespace tavrin::roomclient {
namespace {

// Set while this thread runs one of the room's engine handlers. A handler holds the room while it
// runs, so the room's last reference may go on the engine's own thread, whose end the engine's
// teardown waits for; the destructor must not wait for that teardown there.
thread_local int tInEngineHandler = 0;

// Reconnection sections of rooms that this thread is running (an application that leaves from
// OnReconnected must not wait for its own section).
thread_local int tInReconnectSection = 0;

struct EngineHandlerScope {
  EngineHandlerScope() { ++tInEngineHandler; }
  ~EngineHandlerScope() { --tInEngineHandler; }
};

}  // namespace

std::shared_ptr<Room> NewRoom(const RoomCallback* callback, RoomOptions options) {
  if (options.logger && !options.engine.logger) options.engine.logger = options.logger;
  auto engine =
      options.new_engine ? options.new_engine(options.engine) : NewRoomEngine(options.engine);
  auto merged = std::make_shared<RoomCallback>(NewRoomCallback());
  merged->Merge(callback);
  auto room =
      std::make_shared<Room>(Room::Token{}, std::move(engine),
                             std::shared_ptr<const RoomCallback>(merged), std::move(options));
  room->WireEngine();
  return room;
}

Result<std::shared_ptr<Room>> ConnectToRoomWithToken(const std::string& url, const Secret& token,
                                                     const RoomCallback* callback,
                                                     const SignalClientConnectParams& params,
                                                     RoomOptions room_options) {
  auto room = NewRoom(callback, std::move(room_options));
  if (Error err = room->JoinWithToken(url, token, params)) {
    // The engine may have half-started; end it before the room goes.
    room->Cleanup();
    return err;
  }
  return room;
}

Room::Room(Token, std::shared_ptr<RoomEngine> engine, std::shared_ptr<const RoomCallback> callback,
           RoomOptions options)
    : local_participant_(
          NewLocalParticipant(engine->ParticipantEngine(), callback, options.publish_timeout)),
      log_(options.logger ? options.logger : log::DefaultLogger()),
      engine_(std::move(engine)),
      callback_(std::move(callback)),
      cloud_(std::move(options.cloud)),
      region_sleep_(std::move(options.region_backoff_sleep)),
      region_url_provider_(options.region_http_get ? std::move(options.region_http_get)
                                                   : RegionURLProvider::HttpGetFn(&net::HttpGet),
                           [] { return std::chrono::steady_clock::now(); }) {
  local_participant_->SetLogger(log_);
}

Room::~Room() {
  // The engine's threads reach the handlers through weak pointers, which now fail.
  engine_->Close();
  std::thread cleanup_thread;
  {
    MutexLock lock(cleanup_mu_);
    cleanup_thread = std::move(cleanup_thread_);
  }
  if (tInEngineHandler > 0) {
    // On an engine thread: the engine's teardown may wait for this very thread, so the rest of
    // the clean-up (waiting for the engine, then stopping the tasks) finishes in the background.
    if (!cleanup_thread.joinable()) {
      cleanup_thread = std::thread([engine = engine_, tasks = tasks_] {
        RunCatching("room clean-up", [&] { engine->WaitClosed(); });
        tasks->Stop();
      });
    }
    cleanup_thread.detach();
    return;
  }
  if (cleanup_thread.joinable()) {
    if (cleanup_thread.get_id() == std::this_thread::get_id()) {
      cleanup_thread.detach();
    } else {
      cleanup_thread.join();
    }
  }
  if (!tasks_->Stopped()) tasks_->Stop();
}

void Room::WireEngine() {
  std::weak_ptr<Room> weak = weak_from_this();
  EngineEvents e;
  e.on_media_track = [weak](std::shared_ptr<rtc::TrackRemote> track,
                            std::shared_ptr<rtc::RtpReceiver> receiver) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleMediaTrack(track, receiver);
  };
  e.on_disconnected = [weak](DisconnectionReason reason) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleDisconnect(reason);
  };
  e.on_data_unacknowledged = [weak](size_t count) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->callback_->on_data_unacknowledged(count);
  };
  e.on_participant_update = [weak](std::vector<Shared<pb::ParticipantInfo>> infos) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleParticipantUpdate(infos);
  };
  e.on_speakers_changed = [weak](std::vector<Shared<pb::SpeakerInfo>> speakers) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleSpeakersChange(speakers);
  };
  e.on_data_packet = [weak](std::string identity, std::shared_ptr<const DataPacket> packet) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleDataReceived(identity, packet);
  };
  e.on_connection_quality = [weak](std::vector<Shared<pb::ConnectionQualityInfo>> infos) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleConnectionQualityUpdate(infos);
  };
  e.on_room_update = [weak](Shared<pb::Room> room) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleRoomUpdate(room);
  };
  e.on_restarting = [weak]() {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleRestarting();
  };
  e.on_restarted = [weak](Shared<pb::JoinResponse> join) -> Error {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) return r->HandleRestarted(join);
    return Error("the room is gone");
  };
  e.on_resuming = [weak]() {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleResuming();
  };
  e.on_resumed = [weak]() {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleResumed();
  };
  e.on_local_track_unpublished = [weak](Shared<pb::TrackUnpublishedResponse> response) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleLocalTrackUnpublished(response);
  };
  e.on_track_remote_muted = [weak](Shared<pb::MuteTrackRequest> request) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleTrackRemoteMuted(request);
  };
  e.on_transcription = [weak](Shared<pb::Transcription> transcription) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->HandleTranscriptionReceived(transcription);
  };
  std::weak_ptr<roomclient::LocalParticipant> weak_local = local_participant_;
  e.get_local_participant_sid = [weak_local]() -> std::string {
    auto local = weak_local.lock();
    return local ? local->SID() : std::string();
  };
  engine_->SetEvents(std::move(e));
}

Error Room::JoinWithToken(const std::string& url, const Secret& token,
                          const SignalClientConnectParams& params) {
  Shared<pb::JoinResponse> join_res;
  auto cloud_host = ParseCloudURL(url, cloud_);
  const std::string host = cloud_host.ok() ? cloud_host.value() : std::string();
  if (!params.disable_region_discovery && !host.empty()) {
    if (Error err = region_url_provider_.RefreshRegionSettings(host, token)) {
      log_->Error(err, "failed to get best url");
    } else {
      for (int n = 0;; ++n) {
        auto best = region_url_provider_.PopBestURL(host, token);
        if (!best.ok()) {
          log_->Error(best.error(), "failed to get best url");
          break;
        }
        log_->Debug("RTC engine joining room", "url", best.value());
        auto ctx = net::Context::WithTimeout(kRegionJoinTimeout);
        DropEarlyUpdates();
        auto res = engine_->JoinContext(ctx, best.value(), token, params);
        if (res.ok()) {
          join_res = res.value();
          break;
        }
        const auto delay = std::chrono::seconds(int64_t{1} << std::min(n, 6));
        log_->Error(res.error(), "failed to join room", "retrying in", delay);
        if (region_sleep_) {
          region_sleep_(delay);
        } else {
          std::this_thread::sleep_for(delay);
        }
      }
    }
  }
  if (!join_res) {
    DropEarlyUpdates();
    auto res = engine_->JoinContext(net::Context::Background(), url, token, params);
    if (!res.ok()) return res.error();
    join_res = res.value();
  }

  {
    WriterMutexLock lock(lock_);
    name_ = join_res->room().name();
    metadata_ = join_res->room().metadata();
    server_info_ = join_res->has_server_info()
                       ? std::optional<pb::ServerInfo>(join_res->server_info())
                       : std::nullopt;
    connection_state_ = kConnectionStateConnected;
    sif_trailer_ = join_res->sif_trailer();
    auto_subscribe_ = params.auto_subscribe;
  }
  SetSid(join_res->room().sid(), false);

  // Views into the response, which stays alive and unchanged as long as they do.
  local_participant_->UpdateInfo(Shared<pb::ParticipantInfo>(join_res, &join_res->participant()));
  local_participant_->UpdateSubscriptionPermission();
  for (const auto& other : join_res->other_participants()) {
    Shared<pb::ParticipantInfo> info(join_res, &other);
    AddRemoteParticipant(info, true);
    ClearParticipantDefers(info->sid(), *info);
    RunParticipantDefers(info->sid(), GetParticipantBySID(info->sid()));
  }
  ApplyEarlyUpdates();
  return Error();
}

void Room::DropEarlyUpdates() {
  // Held back from an earlier attempt whose session is gone.
  WriterMutexLock lock(lock_);
  early_updates_.clear();
  early_room_update_ = nullptr;
}

Error Room::WaitForDataAcknowledged(std::chrono::nanoseconds timeout) {
  if (ConnectionStateValue() == kConnectionStateDisconnected) return Error();
  return engine_->WaitForReliableDataAcknowledged(timeout);
}

PCTransport::Stats Room::PublisherStats() const {
  return engine_->PublisherStats();
}

void Room::Disconnect() {
  DisconnectWithReason(pb::DisconnectReason::UNKNOWN_REASON);
}

bool Room::EnterReconnectSection() {
  MutexLock lock(leave_mu_);
  if (left_locally_.load()) return false;
  ++reconnect_sections_;
  ++tInReconnectSection;
  return true;
}

void Room::ExitReconnectSection() {
  {
    MutexLock lock(leave_mu_);
    --reconnect_sections_;
    --tInReconnectSection;
  }
  leave_cv_.NotifyAll();
}

void Room::DisconnectWithReason(pb::DisconnectReason reason) {
  // The server may answer the leave, or drop the connection, before the engine is closed; what
  // the engine reports then is the end of this local leave, not a loss to report.
  {
    MutexLock lock(leave_mu_);
    left_locally_.store(true);
    // A reconnection handler already under way finishes first (it only reports and sends), so
    // that nothing of it follows the leave; one that starts from now on does nothing.
    if (tInReconnectSection == 0)
      leave_cv_.Wait(lock, [&]() REQUIRES(leave_mu_) { return reconnect_sections_ == 0; });
  }
  engine_->BeginLeave();
  pb::SignalRequest request;
  request.mutable_leave()->set_reason(reason);
  // Fails with "client is not connected" once the signalling connection is gone; the clean-up
  // runs all the same.
  (void)engine_->SendRequest(request);
  Cleanup();
}

void Room::Cleanup() {
  SetConnectionState(kConnectionStateDisconnected);
  engine_->Close();
  local_participant_->CloseTracks();
  SetSid("", true);
  // The participants' tasks (RTCP readers, waits for publications) end once the peer connections
  // are closed, and the room's own callback tasks must not outlive the session. Stopping the
  // group waits for them, which must not happen on one of them or on the engine's own threads.
  MutexLock lock(cleanup_mu_);
  if (cleanup_thread_.joinable()) return;
  auto engine = engine_;
  auto tasks = tasks_;
  cleanup_thread_ = std::thread([engine, tasks] {
    RunCatching("room clean-up", [&] { engine->WaitClosed(); });
    tasks->Stop();
  });
}

void Room::SetConnectionState(const ConnectionState& state) {
  WriterMutexLock lock(lock_);
  connection_state_ = state;
}

void Room::SetSid(const std::string& sid, bool force) {
  WriterMutexLock lock(lock_);
  if ((!sid.empty() || force) && !sid_ready_) {
    sid_ = sid;
    sid_ready_ = true;
    sid_cv_.NotifyAll();
  }
}

std::shared_ptr<RemoteParticipant> Room::AddRemoteParticipant(Shared<pb::ParticipantInfo> info,
                                                              bool update_existing) {
  WriterMutexLock lock(lock_);
  auto it = remote_participants_.find(info->identity());
  if (it != remote_participants_.end()) {
    if (update_existing) {
      it->second->UpdateInfo(info);
      sid_to_identity_[info->sid()] = info->identity();
    }
    return it->second;
  }
  RemoteParticipantParams params;
  params.room_callback = callback_;
  params.client = NewSignalSender(engine_->Client());
  params.tasks = tasks_;
  params.logger = log_;
  // A key-frame request for a remote track goes out on the subscriber connection, which
  // receives it; sender and media SSRC are both the track's. It takes no lock of the room, and
  // no engine lock is held while the connection writes.
  params.pli_writer = [logger = log_,
                       weak_engine = std::weak_ptr<RoomEngine>(engine_)](uint32_t ssrc) {
    auto engine = weak_engine.lock();
    if (!engine) return;
    const rtc::rtcp::Packet pli[] = {rtc::rtcp::PictureLossIndication{ssrc, ssrc}};
    if (auto n = engine->WriteSubscriberRTCP(pli); !n) {
      logger->Debug("picture loss indication not sent", "ssrc", static_cast<int64_t>(ssrc), "err",
                    n.error().message());
    }
  };
  auto participant = NewRemoteParticipant(info, std::move(params));
  remote_participants_[info->identity()] = participant;
  sid_to_identity_[info->sid()] = info->identity();
  return participant;
}

std::pair<std::string, std::string> UnpackStreamID(const std::string& stream_id) {
  const auto bar = stream_id.find('|');
  if (bar == std::string::npos) return {stream_id, ""};
  return {stream_id.substr(0, bar), stream_id.substr(bar + 1)};
}

std::shared_ptr<RemoteParticipant> Room::GetParticipantByIdentity(
    const std::string& identity) const {
  ReaderMutexLock lock(lock_);
  auto it = remote_participants_.find(identity);
  return it == remote_participants_.end() ? nullptr : it->second;
}

std::shared_ptr<RemoteParticipant> Room::ParticipantBySIDLocked(const std::string& sid) const {
  auto id = sid_to_identity_.find(sid);
  if (id == sid_to_identity_.end()) return nullptr;
  auto it = remote_participants_.find(id->second);
  return it == remote_participants_.end() ? nullptr : it->second;
}

std::shared_ptr<RemoteParticipant> Room::GetParticipantBySID(const std::string& sid) const {
  ReaderMutexLock lock(lock_);
  return ParticipantBySIDLocked(sid);
}

std::vector<std::shared_ptr<RemoteParticipant>> Room::GetRemoteParticipants() const {
  ReaderMutexLock lock(lock_);
  std::vector<std::shared_ptr<RemoteParticipant>> out;
  out.reserve(remote_participants_.size());
  for (const auto& [identity, participant] : remote_participants_) out.push_back(participant);
  return out;
}

std::shared_ptr<const std::vector<std::shared_ptr<Participant>>> Room::ActiveSpeakers() const {
  ReaderMutexLock lock(lock_);
  return active_speakers_;
}

std::string Room::SID() const {
  ReaderMutexLock lock(lock_);
  return sid_;
}

std::string Room::WaitSID(std::chrono::nanoseconds timeout) const {
  WriterMutexLock lock(lock_);
  sid_cv_.WaitFor(lock, timeout, [this]() REQUIRES(lock_) { return sid_ready_; });
  return sid_;
}

std::string Room::Name() const {
  ReaderMutexLock lock(lock_);
  return name_;
}

std::string Room::Metadata() const {
  ReaderMutexLock lock(lock_);
  return metadata_;
}

ConnectionState Room::ConnectionStateValue() const {
  ReaderMutexLock lock(lock_);
  return connection_state_;
}

std::optional<pb::ServerInfo> Room::ServerInfo() const {
  ReaderMutexLock lock(lock_);
  return server_info_;
}

std::string Room::SifTrailer() const {
  ReaderMutexLock lock(lock_);
  return sif_trailer_;
}

void Room::RunTask(std::function<void()> fn) {
  tasks_->Run(std::move(fn));
}

}  // namespace tavrin::roomclient
