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
  if (options.Logger && !options.Engine.Logger) options.Engine.Logger = options.Logger;
  auto engine =
      options.NewEngine ? options.NewEngine(options.Engine) : NewRoomEngine(options.Engine);
  auto merged = std::make_shared<RoomCallback>(NewRoomCallback());
  merged->Merge(callback);
  auto room =
      std::make_shared<Room>(Room::Token{}, std::move(engine),
                             std::shared_ptr<const RoomCallback>(merged), std::move(options));
  room->wireEngine();
  return room;
}

Result<std::shared_ptr<Room>> ConnectToRoomWithToken(const std::string& url, const Secret& token,
                                                     const RoomCallback* callback,
                                                     const std::vector<ConnectOption>& options,
                                                     RoomOptions roomOptions) {
  auto room = NewRoom(callback, std::move(roomOptions));
  if (Error err = room->JoinWithToken(url, token, options)) {
    // The engine may have half-started; end it before the room goes.
    room->cleanup();
    return err;
  }
  return room;
}

Room::Room(Token, std::shared_ptr<RoomEngine> engine, std::shared_ptr<const RoomCallback> callback,
           RoomOptions options)
    : LocalParticipant(
          newLocalParticipant(engine->ParticipantEngine(), callback, options.PublishTimeout)),
      log_(options.Logger ? options.Logger : log::DefaultLogger()),
      engine_(std::move(engine)),
      callback_(std::move(callback)),
      cloud_(std::move(options.Cloud)),
      regionSleep_(std::move(options.RegionBackoffSleep)),
      regionURLProvider_(options.RegionHttpGet ? std::move(options.RegionHttpGet)
                                               : regionURLProvider::HttpGetFn(&net::HttpGet),
                         [] { return std::chrono::steady_clock::now(); }) {
  LocalParticipant->SetLogger(log_);
}

Room::~Room() {
  // The engine's threads reach the handlers through weak pointers, which now fail.
  engine_->Close();
  std::thread cleanupThread;
  {
    MutexLock lock(cleanupMu_);
    cleanupThread = std::move(cleanupThread_);
  }
  if (tInEngineHandler > 0) {
    // On an engine thread: the engine's teardown may wait for this very thread, so the rest of
    // the clean-up (waiting for the engine, then stopping the tasks) finishes in the background.
    if (!cleanupThread.joinable()) {
      cleanupThread = std::thread([engine = engine_, tasks = tasks_] {
        RunCatching("room clean-up", [&] { engine->WaitClosed(); });
        tasks->Stop();
      });
    }
    cleanupThread.detach();
    return;
  }
  if (cleanupThread.joinable()) {
    if (cleanupThread.get_id() == std::this_thread::get_id()) {
      cleanupThread.detach();
    } else {
      cleanupThread.join();
    }
  }
  if (!tasks_->Stopped()) tasks_->Stop();
}

void Room::wireEngine() {
  std::weak_ptr<Room> weak = weak_from_this();
  EngineEvents e;
  e.OnMediaTrack = [weak](std::shared_ptr<rtc::TrackRemote> track,
                          std::shared_ptr<rtc::RtpReceiver> receiver) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleMediaTrack(track, receiver);
  };
  e.OnDisconnected = [weak](DisconnectionReason reason) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleDisconnect(reason);
  };
  e.OnDataUnacknowledged = [weak](size_t count) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->callback_->OnDataUnacknowledged(count);
  };
  e.OnParticipantUpdate = [weak](std::vector<Shared<pb::ParticipantInfo>> infos) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleParticipantUpdate(infos);
  };
  e.OnSpeakersChanged = [weak](std::vector<Shared<pb::SpeakerInfo>> speakers) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleSpeakersChange(speakers);
  };
  e.OnDataPacket = [weak](std::string identity, std::shared_ptr<const DataPacket> packet) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleDataReceived(identity, packet);
  };
  e.OnConnectionQuality = [weak](std::vector<Shared<pb::ConnectionQualityInfo>> infos) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleConnectionQualityUpdate(infos);
  };
  e.OnRoomUpdate = [weak](Shared<pb::Room> room) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleRoomUpdate(room);
  };
  e.OnRestarting = [weak]() {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleRestarting();
  };
  e.OnRestarted = [weak](Shared<pb::JoinResponse> join) -> Error {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) return r->handleRestarted(join);
    return Error("the room is gone");
  };
  e.OnResuming = [weak]() {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleResuming();
  };
  e.OnResumed = [weak]() {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleResumed();
  };
  e.OnLocalTrackUnpublished = [weak](Shared<pb::TrackUnpublishedResponse> response) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleLocalTrackUnpublished(response);
  };
  e.OnTrackRemoteMuted = [weak](Shared<pb::MuteTrackRequest> request) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleTrackRemoteMuted(request);
  };
  e.OnTranscription = [weak](Shared<pb::Transcription> transcription) {
    EngineHandlerScope scope;
    if (auto r = weak.lock()) r->handleTranscriptionReceived(transcription);
  };
  std::weak_ptr<roomclient::LocalParticipant> weakLocal = LocalParticipant;
  e.GetLocalParticipantSID = [weakLocal]() -> std::string {
    auto local = weakLocal.lock();
    return local ? local->SID() : std::string();
  };
  engine_->SetEvents(std::move(e));
}

Error Room::JoinWithToken(const std::string& url, const Secret& token,
                          const std::vector<ConnectOption>& options) {
  SignalClientConnectParams params;
  params.AutoSubscribe = true;
  for (const auto& option : options) {
    if (option) option(params);
  }

  Shared<pb::JoinResponse> joinRes;
  auto cloudHost = parseCloudURL(url, cloud_);
  const std::string host = cloudHost.ok() ? cloudHost.value() : std::string();
  if (!params.DisableRegionDiscovery && !host.empty()) {
    if (Error err = regionURLProvider_.RefreshRegionSettings(host, token)) {
      log_->Error(err, "failed to get best url");
    } else {
      for (int n = 0;; ++n) {
        auto best = regionURLProvider_.PopBestURL(host, token);
        if (!best.ok()) {
          log_->Error(best.error(), "failed to get best url");
          break;
        }
        log_->Debug("RTC engine joining room", "url", best.value());
        auto ctx = net::Context::WithTimeout(kRegionJoinTimeout);
        dropEarlyUpdates();
        auto res = engine_->JoinContext(ctx, best.value(), token, params);
        if (res.ok()) {
          joinRes = res.value();
          break;
        }
        const auto delay = std::chrono::seconds(int64_t{1} << std::min(n, 6));
        log_->Error(res.error(), "failed to join room", "retrying in", delay);
        if (regionSleep_) {
          regionSleep_(delay);
        } else {
          std::this_thread::sleep_for(delay);
        }
      }
    }
  }
  if (!joinRes) {
    dropEarlyUpdates();
    auto res = engine_->JoinContext(net::Context::Background(), url, token, params);
    if (!res.ok()) return res.error();
    joinRes = res.value();
  }

  {
    WriterMutexLock lock(lock_);
    name_ = joinRes->room().name();
    metadata_ = joinRes->room().metadata();
    serverInfo_ = joinRes->has_server_info() ? std::optional<pb::ServerInfo>(joinRes->server_info())
                                             : std::nullopt;
    connectionState_ = kConnectionStateConnected;
    sifTrailer_ = joinRes->sif_trailer();
    autoSubscribe_ = params.AutoSubscribe;
  }
  setSid(joinRes->room().sid(), false);

  // Views into the response, which stays alive and unchanged as long as they do.
  LocalParticipant->updateInfo(Shared<pb::ParticipantInfo>(joinRes, &joinRes->participant()));
  LocalParticipant->updateSubscriptionPermission();
  for (const auto& other : joinRes->other_participants()) {
    Shared<pb::ParticipantInfo> info(joinRes, &other);
    addRemoteParticipant(info, true);
    clearParticipantDefers(info->sid(), *info);
    runParticipantDefers(info->sid(), GetParticipantBySID(info->sid()));
  }
  applyEarlyUpdates();
  return Error();
}

void Room::dropEarlyUpdates() {
  // Held back from an earlier attempt whose session is gone.
  WriterMutexLock lock(lock_);
  earlyUpdates_.clear();
  earlyRoomUpdate_ = nullptr;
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

bool Room::enterReconnectSection() {
  MutexLock lock(leaveMu_);
  if (leftLocally_.load()) return false;
  ++reconnectSections_;
  ++tInReconnectSection;
  return true;
}

void Room::exitReconnectSection() {
  {
    MutexLock lock(leaveMu_);
    --reconnectSections_;
    --tInReconnectSection;
  }
  leaveCv_.NotifyAll();
}

void Room::DisconnectWithReason(pb::DisconnectReason reason) {
  // The server may answer the leave, or drop the connection, before the engine is closed; what
  // the engine reports then is the end of this local leave, not a loss to report.
  {
    MutexLock lock(leaveMu_);
    leftLocally_.store(true);
    // A reconnection handler already under way finishes first (it only reports and sends), so
    // that nothing of it follows the leave; one that starts from now on does nothing.
    if (tInReconnectSection == 0)
      leaveCv_.Wait(lock, [&]() REQUIRES(leaveMu_) { return reconnectSections_ == 0; });
  }
  engine_->BeginLeave();
  pb::SignalRequest request;
  request.mutable_leave()->set_reason(reason);
  // Fails with "client is not connected" once the signalling connection is gone; the clean-up
  // runs all the same.
  (void)engine_->SendRequest(request);
  cleanup();
}

void Room::cleanup() {
  setConnectionState(kConnectionStateDisconnected);
  engine_->Close();
  LocalParticipant->closeTracks();
  setSid("", true);
  // The participants' tasks (RTCP readers, waits for publications) end once the peer connections
  // are closed, and the room's own callback tasks must not outlive the session. Stopping the
  // group waits for them, which must not happen on one of them or on the engine's own threads.
  MutexLock lock(cleanupMu_);
  if (cleanupThread_.joinable()) return;
  auto engine = engine_;
  auto tasks = tasks_;
  cleanupThread_ = std::thread([engine, tasks] {
    RunCatching("room clean-up", [&] { engine->WaitClosed(); });
    tasks->Stop();
  });
}

void Room::setConnectionState(const ConnectionState& state) {
  WriterMutexLock lock(lock_);
  connectionState_ = state;
}

void Room::setSid(const std::string& sid, bool force) {
  WriterMutexLock lock(lock_);
  if ((!sid.empty() || force) && !sidReady_) {
    sid_ = sid;
    sidReady_ = true;
    sidCv_.NotifyAll();
  }
}

std::shared_ptr<RemoteParticipant> Room::addRemoteParticipant(Shared<pb::ParticipantInfo> info,
                                                              bool updateExisting) {
  WriterMutexLock lock(lock_);
  auto it = remoteParticipants_.find(info->identity());
  if (it != remoteParticipants_.end()) {
    if (updateExisting) {
      it->second->updateInfo(info);
      sidToIdentity_[info->sid()] = info->identity();
    }
    return it->second;
  }
  RemoteParticipantParams params;
  params.roomCallback = callback_;
  params.client = NewSignalSender(engine_->Client());
  params.tasks = tasks_;
  params.logger = log_;
  // A key-frame request for a remote track goes out on the subscriber connection, which
  // receives it; sender and media SSRC are both the track's. It takes no lock of the room, and
  // no engine lock is held while the connection writes.
  params.pliWriter = [logger = log_,
                      weakEngine = std::weak_ptr<RoomEngine>(engine_)](uint32_t ssrc) {
    auto engine = weakEngine.lock();
    if (!engine) return;
    const rtc::rtcp::Packet pli[] = {rtc::rtcp::PictureLossIndication{ssrc, ssrc}};
    if (auto n = engine->WriteSubscriberRTCP(pli); !n) {
      logger->Debug("picture loss indication not sent", "ssrc", static_cast<int64_t>(ssrc), "err",
                    n.error().message());
    }
  };
  auto participant = newRemoteParticipant(info, std::move(params));
  remoteParticipants_[info->identity()] = participant;
  sidToIdentity_[info->sid()] = info->identity();
  return participant;
}

std::pair<std::string, std::string> Room::unpackStreamID(const std::string& streamID) {
  const auto bar = streamID.find('|');
  if (bar == std::string::npos) return {streamID, ""};
  return {streamID.substr(0, bar), streamID.substr(bar + 1)};
}

std::shared_ptr<RemoteParticipant> Room::GetParticipantByIdentity(
    const std::string& identity) const {
  ReaderMutexLock lock(lock_);
  auto it = remoteParticipants_.find(identity);
  return it == remoteParticipants_.end() ? nullptr : it->second;
}

std::shared_ptr<RemoteParticipant> Room::participantBySIDLocked(const std::string& sid) const {
  auto id = sidToIdentity_.find(sid);
  if (id == sidToIdentity_.end()) return nullptr;
  auto it = remoteParticipants_.find(id->second);
  return it == remoteParticipants_.end() ? nullptr : it->second;
}

std::shared_ptr<RemoteParticipant> Room::GetParticipantBySID(const std::string& sid) const {
  ReaderMutexLock lock(lock_);
  return participantBySIDLocked(sid);
}

std::vector<std::shared_ptr<RemoteParticipant>> Room::GetRemoteParticipants() const {
  ReaderMutexLock lock(lock_);
  std::vector<std::shared_ptr<RemoteParticipant>> out;
  out.reserve(remoteParticipants_.size());
  for (const auto& [identity, participant] : remoteParticipants_) out.push_back(participant);
  return out;
}

std::shared_ptr<const std::vector<std::shared_ptr<Participant>>> Room::ActiveSpeakers() const {
  ReaderMutexLock lock(lock_);
  return activeSpeakers_;
}

std::string Room::SID() const {
  ReaderMutexLock lock(lock_);
  return sid_;
}

std::string Room::WaitSID(std::chrono::nanoseconds timeout) const {
  WriterMutexLock lock(lock_);
  sidCv_.WaitFor(lock, timeout, [this]() REQUIRES(lock_) { return sidReady_; });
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
  return connectionState_;
}

std::optional<pb::ServerInfo> Room::ServerInfo() const {
  ReaderMutexLock lock(lock_);
  return serverInfo_;
}

std::string Room::SifTrailer() const {
  ReaderMutexLock lock(lock_);
  return sifTrailer_;
}

void Room::runTask(std::function<void()> fn) {
  tasks_->Run(std::move(fn));
}

}  // namespace tavrin::roomclient
