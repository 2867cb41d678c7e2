#include "roomclient/participant/local_participant.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/strings.h"

namespace tavrin::roomclient {

Error ErrPeerConnectionNotEstablished() {
  static const Error kErr = Error::Sentinel("peer connection not established");
  return kErr;
}
Error ErrTimedOutPublishingTrack() {
  static const Error kErr = Error::Sentinel("timed out publishing track");
  return kErr;
}
Error ErrSimulcastOnlyVideo() {
  static const Error kErr = Error::Sentinel("simulcast is only supported for video");
  return kErr;
}
Error ErrSimulcastNotInitiated() {
  static const Error kErr = Error::Sentinel("simulcast track was not initiated correctly");
  return kErr;
}
Error ErrCouldNotFindTrack() {
  static const Error kErr = Error::Sentinel("could not find the track");
  return kErr;
}

namespace {

TrackKind kindOf(const rtc::TrackLocal& track) {
  auto kind = track.Kind();
  if (kind == rtc::MediaKind::kAudio) return kTrackKindAudio;
  if (kind == rtc::MediaKind::kVideo) return kTrackKindVideo;
  return kTrackKindUnknown;
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return StartsWithIgnoreCase(s, prefix);
}

// The stack's transceiver as what a simulcast layer needs of it (its MID). Weak: the transceiver's
// sender holds the layers, so a strong reference from a layer would keep both alive for ever.
class TransceiverMid final : public rtc::TrackTransceiver {
 public:
  explicit TransceiverMid(const std::shared_ptr<rtc::RtpTransceiver>& t) : t_(t) {}
  std::string Mid() const override {
    auto t = t_.lock();
    return t ? t->Mid() : std::string();
  }

 private:
  const std::weak_ptr<rtc::RtpTransceiver> t_;
};

// Unregisters the response queue on every exit of a publish.
class ListenerGuard {
 public:
  ListenerGuard(LocalParticipantEngine& engine, std::string cid)
      : engine_(engine), cid_(std::move(cid)) {}
  ~ListenerGuard() { engine_.UnregisterTrackPublishedListener(cid_); }
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;

 private:
  LocalParticipantEngine& engine_;
  const std::string cid_;
};

// The engine as the publications' signal sender.
class EngineSender final : public SignalSender {
 public:
  explicit EngineSender(std::shared_ptr<LocalParticipantEngine> e) : e_(std::move(e)) {}
  Error SendRequest(const signal::SignalRequest& request) override {
    return e_->SendRequest(request);
  }

 private:
  const std::shared_ptr<LocalParticipantEngine> e_;
};

}  // namespace

std::shared_ptr<LocalParticipant> newLocalParticipant(
    std::shared_ptr<RTCEngine> engine, std::shared_ptr<const RoomCallback> roomCallback,
    std::chrono::nanoseconds publishTimeout) {
  return newLocalParticipant(NewLocalParticipantEngine(std::move(engine)), std::move(roomCallback),
                             publishTimeout);
}

std::shared_ptr<LocalParticipant> newLocalParticipant(
    std::shared_ptr<LocalParticipantEngine> engine,
    std::shared_ptr<const RoomCallback> roomCallback, std::chrono::nanoseconds publishTimeout) {
  return std::make_shared<LocalParticipant>(LocalParticipant::Token{}, std::move(engine),
                                            std::move(roomCallback), publishTimeout);
}

LocalParticipant::LocalParticipant(Token, std::shared_ptr<LocalParticipantEngine> engine,
                                   std::shared_ptr<const RoomCallback> roomCallback,
                                   std::chrono::nanoseconds publishTimeout)
    : baseParticipant(std::move(roomCallback)),
      engine_(std::move(engine)),
      publishTimeout_(publishTimeout),
      logger_(log::DefaultLogger()) {}

std::shared_ptr<LocalParticipant> LocalParticipant::self() {
  return std::static_pointer_cast<LocalParticipant>(shared_from_this());
}

void LocalParticipant::SetLogger(log::LoggerPtr logger) {
  MutexLock lock(loggerMu_);
  logger_ = logger ? std::move(logger) : log::DefaultLogger();
}

log::LoggerPtr LocalParticipant::logger() const {
  MutexLock lock(loggerMu_);
  return logger_;
}

void LocalParticipant::attachMuteCallback(
    const std::shared_ptr<LocalTrackPublication>& publication) {
  std::weak_ptr<LocalParticipant> weak = self();
  publication->setOnMuteChanged([weak](std::shared_ptr<LocalTrackPublication> pub, bool muted) {
    if (auto p = weak.lock()) p->onTrackMuted(pub, muted);
  });
}

void LocalParticipant::firePublished(const std::shared_ptr<LocalTrackPublication>& publication) {
  fire(&ParticipantCallback::OnLocalTrackPublished, publication, self());
}

void LocalParticipant::fireUnpublished(const std::shared_ptr<LocalTrackPublication>& publication) {
  fire(&ParticipantCallback::OnLocalTrackUnpublished, publication, self());
}

bool LocalParticipant::WaitUntilSendable(const LocalTrack& track,
                                         std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  return track.WaitUntilBound(deadline) && engine_->WaitForPublisherConnected(deadline);
}

Result<std::shared_ptr<LocalTrackPublication>> LocalParticipant::PublishTrack(
    std::shared_ptr<rtc::TrackLocal> track, TrackPublicationOptions* options) {
  if (!track) return Error("no track to publish");
  TrackPublicationOptions zero;
  if (options == nullptr) options = &zero;
  const TrackKind kind = kindOf(*track);
  if (options->Source == signal::TrackSource::UNKNOWN) {
    if (kind == kTrackKindVideo) {
      options->Source = signal::TrackSource::CAMERA;
    } else if (kind == kTrackKindAudio) {
      options->Source = signal::TrackSource::MICROPHONE;
    }
  }

  auto pc = engine_->PublisherPeerConnection();
  if (!pc) return ErrPeerConnectionNotEstablished();

  const std::string cid = track->ID();
  auto queue = engine_->RegisterTrackPublishedListener(cid);
  ListenerGuard guard(*engine_, cid);

  auto publication =
      NewLocalTrackPublication(kind, track, *options, std::make_shared<EngineSender>(engine_));
  attachMuteCallback(publication);

  signal::SignalRequest request;
  auto* req = request.mutable_add_track();
  req->set_cid(cid);
  req->set_name(options->Name);
  req->set_source(options->Source);
  req->set_type(kind.ProtoType());
  req->set_width(static_cast<uint32_t>(options->VideoWidth));
  req->set_height(static_cast<uint32_t>(options->VideoHeight));
  req->set_disable_dtx(options->DisableDTX);
  req->set_stereo(options->Stereo);
  req->set_stream(options->Stream);
  req->set_encryption(options->Encryption);
  if (kind == kTrackKindVideo) {
    auto* layer = req->add_layers();
    layer->set_quality(signal::VideoQuality::HIGH);
    layer->set_width(static_cast<uint32_t>(options->VideoWidth));
    layer->set_height(static_cast<uint32_t>(options->VideoHeight));
  }
  if (Error err = engine_->SendRequest(request)) return err;

  auto sender = pc->AddTrack(track);
  if (!sender) return sender.error();
  const bool drain = std::dynamic_pointer_cast<LocalTrack>(track) == nullptr;
  publication->setSender(*sender, drain);
  engine_->NegotiatePublisher();

  auto response = queue->Take(publishTimeout_);
  if (!response) return ErrTimedOutPublishingTrack();

  publication->updateInfo(std::make_shared<const signal::TrackInfo>(response->track()));
  addPublication(publication);
  firePublished(publication);
  logger()->Info("published track", "name", options->Name, "source",
                 signal::TrackSource_Name(options->Source), "trackID", response->track().sid());
  return publication;
}

Result<std::shared_ptr<LocalTrackPublication>> LocalParticipant::PublishSimulcastTrack(
    std::vector<std::shared_ptr<LocalTrack>> tracks, TrackPublicationOptions* options) {
  if (tracks.empty()) return std::shared_ptr<LocalTrackPublication>();
  for (const auto& t : tracks) {
    if (!t || !startsWith(t->Codec().mime_type, "video/")) return ErrSimulcastOnlyVideo();
    if (!t->VideoLayer() || t->RID().empty()) return ErrSimulcastNotInitiated();
  }
  std::stable_sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) {
    return a->VideoLayer()->width() < b->VideoLayer()->width();
  });
  const auto& primary = tracks.back();
  const signal::VideoLayer primaryLayer = *primary->VideoLayer();

  TrackPublicationOptions zero;
  if (options == nullptr) options = &zero;
  if (options->Source == signal::TrackSource::UNKNOWN) {
    options->Source = signal::TrackSource::CAMERA;
  }

  const std::string cid = primary->ID();
  auto queue = engine_->RegisterTrackPublishedListener(cid);
  ListenerGuard guard(*engine_, cid);

  const std::string mime = primary->Codec().mime_type;
  const TrackKind kind(startsWith(mime, "video/") ? "video" : "unknown");
  auto publication =
      NewLocalTrackPublication(kind, nullptr, *options, std::make_shared<EngineSender>(engine_));
  attachMuteCallback(publication);

  signal::SignalRequest request;
  auto* req = request.mutable_add_track();
  req->set_cid(cid);
  req->set_name(options->Name);
  req->set_source(options->Source);
  req->set_type(signal::TrackType::VIDEO);
  req->set_width(primaryLayer.width());
  req->set_height(primaryLayer.height());
  for (const auto& t : tracks) *req->add_layers() = *t->VideoLayer();
  auto* codec = req->add_simulcast_codecs();
  codec->set_codec(mime);
  codec->set_cid(cid);
  if (Error err = engine_->SendRequest(request)) return err;

  auto response = queue->Take(publishTimeout_);
  if (!response) return ErrTimedOutPublishingTrack();

  auto pc = engine_->PublisherPeerConnection();
  if (!pc) return ErrPeerConnectionNotEstablished();

  std::shared_ptr<rtc::RtpSender> sender;
  std::shared_ptr<rtc::TrackTransceiver> transceiver;
  for (const auto& t : tracks) {
    if (!sender) {
      auto added = pc->AddTrack(t);
      if (!added) return added.error();
      sender = *added;
      for (const auto& tr : pc->GetTransceivers()) {
        if (tr->Sender() == sender) {
          transceiver = std::make_shared<TransceiverMid>(tr);
          break;
        }
      }
      publication->setSender(sender, false);
    } else {
      if (Error err = sender->AddEncoding(t)) return err;
    }
    publication->addSimulcastTrack(t);
    t->SetTransceiver(transceiver);
  }

  publication->updateInfo(std::make_shared<const signal::TrackInfo>(response->track()));
  addPublication(publication);
  engine_->NegotiatePublisher();
  firePublished(publication);
  logger()->Info("published simulcast track", "name", options->Name, "source",
                 signal::TrackSource_Name(options->Source), "trackID", response->track().sid());
  return publication;
}

Error LocalParticipant::UnpublishTrack(const std::string& sid) {
  auto base = tracks_.LoadAndDelete(sid);
  if (!base) return ErrCouldNotFindTrack();
  audioTracks_.Delete(sid);
  videoTracks_.Delete(sid);
  auto publication = std::dynamic_pointer_cast<LocalTrackPublication>(base);
  if (!publication) return ErrCouldNotFindTrack();

  Error result;
  if (auto track = publication->TrackLocal()) {
    auto pc = engine_->PublisherPeerConnection();
    if (!pc) return ErrPeerConnectionNotEstablished();
    for (const auto& sender : pc->GetSenders()) {
      if (sender && sender->Track() == track) {
        result = pc->RemoveTrack(sender);
        break;
      }
    }
    engine_->NegotiatePublisher();
  }

  publication->CloseTrack();
  fireUnpublished(publication);
  logger()->Info("unpublished track", "name", publication->Name(), "trackID", sid);
  return result;
}

Error LocalParticipant::republishTracks(const std::function<bool()>& stillWanted) {
  std::vector<std::pair<std::string, std::shared_ptr<LocalTrackPublication>>> kept;
  {
    // Those that an earlier attempt could not publish again come first; they were reported
    // unpublished then.
    MutexLock lock(republishMu_);
    kept.swap(republishPending_);
  }
  for (const auto& base : tracks_.Values()) {
    auto publication = std::dynamic_pointer_cast<LocalTrackPublication>(base);
    if (!publication) continue;
    const std::string sid = publication->SID();
    if (publication->TrackLocal() || !publication->simulcastLayers().empty()) {
      kept.emplace_back(sid, publication);
    }
    tracks_.Delete(sid);
    audioTracks_.Delete(sid);
    videoTracks_.Delete(sid);
    fireUnpublished(publication);
  }

  Error first;
  std::vector<std::pair<std::string, std::shared_ptr<LocalTrackPublication>>> failed;
  for (const auto& entry : kept) {
    const auto& [sid, publication] = entry;
    if (stillWanted && !stillWanted()) {
      failed.push_back(entry);
      if (!first) first = Error("the room is being left");
      continue;
    }
    TrackPublicationOptions options = publication->PublicationOptions();
    auto layers = publication->simulcastLayers();
    Error err;
    if (layers.empty()) {
      auto track = publication->TrackLocal();
      if (!track) {
        // Nothing that a later attempt could publish either.
        logger()->Warn("could not republish track as no track local found",
                       Error("the publication holds no local track"), "track", sid);
        continue;
      }
      auto result = PublishTrack(track, &options);
      if (!result) err = result.error();
    } else {
      auto result = PublishSimulcastTrack(std::move(layers), &options);
      if (!result) err = result.error();
    }
    if (err) {
      logger()->Warn("could not republish track", err, "track", sid);
      // Kept for the next attempt, which runs on new peer connections.
      failed.push_back(entry);
      if (!first) first = Error::Wrap("could not republish track: ", err);
    }
  }
  if (!failed.empty()) {
    MutexLock lock(republishMu_);
    republishPending_.insert(republishPending_.end(), failed.begin(), failed.end());
  }
  return first;
}

void LocalParticipant::closeTracks() {
  std::vector<std::shared_ptr<LocalTrackPublication>> kept;
  {
    MutexLock lock(republishMu_);
    for (auto& [sid, publication] : republishPending_) kept.push_back(std::move(publication));
    republishPending_.clear();
  }
  for (const auto& base : tracks_.Values()) {
    auto publication = std::dynamic_pointer_cast<LocalTrackPublication>(base);
    if (publication && (publication->TrackLocal() || !publication->simulcastLayers().empty())) {
      kept.push_back(publication);
    }
    if (base) {
      const std::string sid = base->SID();
      tracks_.Delete(sid);
      audioTracks_.Delete(sid);
      videoTracks_.Delete(sid);
    }
  }
  for (const auto& publication : kept) publication->CloseTrack();
}

void LocalParticipant::SetName(const std::string& name) {
  signal::SignalRequest request;
  request.mutable_update_metadata()->set_name(name);
  (void)engine_->SendRequest(request);
}

void LocalParticipant::SetMetadata(const std::string& metadata) {
  signal::SignalRequest request;
  request.mutable_update_metadata()->set_metadata(metadata);
  (void)engine_->SendRequest(request);
}

void LocalParticipant::SetAttributes(const std::map<std::string, std::string>& attributes) {
  signal::SignalRequest request;
  auto* attrs = request.mutable_update_metadata()->mutable_attributes();
  for (const auto& [k, v] : attributes) (*attrs)[k] = v;
  (void)engine_->SendRequest(request);
}

void LocalParticipant::updateInfo(std::shared_ptr<const signal::ParticipantInfo> info) {
  if (!info) return;
  (void)baseParticipant::updateInfo(info, self());
  for (const auto& ti : info->tracks()) {
    auto publication = getPublication(ti.sid());
    if (!publication) continue;
    const bool localMuted = publication->IsMuted();
    if (ti.muted() != localMuted) {
      signal::SignalRequest request;
      auto* mute = request.mutable_mute();
      mute->set_sid(publication->SID());
      mute->set_muted(localMuted);
      (void)engine_->SendRequest(request);
    }
  }
}

void LocalParticipant::sendSubscriptionPermission(
    const signal::SubscriptionPermission& permission) {
  signal::SignalRequest request;
  *request.mutable_subscription_permission() = permission;
  if (Error err = engine_->SendRequest(request)) {
    logger()->Error(err, "could not send subscription permission", "participant", Identity(), "pID",
                    SID());
  }
}

void LocalParticipant::SetSubscriptionPermission(const signal::SubscriptionPermission& permission) {
  WriterMutexLock lock(permissionMu_);
  subscriptionPermission_ = permission;
  sendSubscriptionPermission(*subscriptionPermission_);
}

void LocalParticipant::updateSubscriptionPermission() {
  ReaderMutexLock lock(permissionMu_);
  if (subscriptionPermission_) sendSubscriptionPermission(*subscriptionPermission_);
}

std::shared_ptr<rtc::PeerConnection> LocalParticipant::GetPublisherPeerConnection() const {
  return engine_->PublisherPeerConnection();
}

std::shared_ptr<rtc::PeerConnection> LocalParticipant::GetSubscriberPeerConnection() const {
  return engine_->SubscriberPeerConnection();
}

void LocalParticipant::onTrackMuted(const std::shared_ptr<LocalTrackPublication>& publication,
                                    bool muted) {
  std::shared_ptr<TrackPublication> pub = publication;
  std::shared_ptr<Participant> participant = self();
  if (muted) {
    fire(&ParticipantCallback::OnTrackMuted, pub, participant);
  } else {
    fire(&ParticipantCallback::OnTrackUnmuted, pub, participant);
  }
}

Error LocalParticipant::PublishData(std::vector<uint8_t> payload,
                                    const DataPublishOptions& options) {
  return PublishDataPacket(UserDataPacket(std::move(payload), ""), options);
}

Error LocalParticipant::PublishDataPacket(const DataPacket& packet,
                                          const DataPublishOptions& options) {
  signal::DataPacket message = packet.ToProto();
  if (!options.topic.empty() && message.has_user()) {
    message.mutable_user()->set_topic(options.topic);
  }
  const auto kind = options.reliable ? signal::DataPacket::RELIABLE : signal::DataPacket::LOSSY;
  message.set_kind(kind);
  for (const auto& id : options.destination_identities) {
    message.add_destination_identities(id);
    if (message.has_user()) message.mutable_user()->add_destination_identities(id);
  }
  return publishData(kind, message);
}

Error LocalParticipant::publishData(signal::DataPacket::Kind kind,
                                    const signal::DataPacket& message) {
  if (Error err = engine_->EnsurePublisherConnected(true)) return err;
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return Error("could not encode data packet");
  return engine_->SendData(
      kind, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tavrin::roomclient
