/*
 * Publishes local tracks and data through the engine. A publish registers a response queue under
 * the track's ID, sends an add-track request, and waits on that queue before it lists the
 * publication and fires the callback. Unpublishing takes the publication out of the maps and
 * closes its track. RepublishTracks empties the maps and sends the publications through the same
 * publish path again, holding failures in republish_pending_ for a later attempt; CloseTracks
 * clears both places. Names, metadata, mutes and permissions travel as signal requests.
 */
#include "roomclient/participant/local_participant.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/strings.h"

namespace tavrin::roomclient {

// The static is built once, on the first call, so callers get copies of one and the same sentinel.
// The functions below work alike.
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

TrackKind KindOf(const rtc::TrackLocal& track) {
  auto kind = track.Kind();
  if (kind == rtc::MediaKind::kAudio) return kTrackKindAudio;
  if (kind == rtc::MediaKind::kVideo) return kTrackKindVideo;
  // A track of another kind is still published, but PublishTrack then picks no default source for
  // it.
  return kTrackKindUnknown;
}

// Ignores case, so "Video/VP8" counts as having the prefix "video/".
bool StartsWith(const std::string& s, std::string_view prefix) {
  return StartsWithIgnoreCase(s, prefix);
}

// The stack's transceiver as what a simulcast layer needs of it (its MID). Weak: the transceiver's
// sender holds the layers, so a strong reference from a layer would keep both alive for ever.
class TransceiverMid final : public rtc::TrackTransceiver {
 public:
  explicit TransceiverMid(const std::shared_ptr<rtc::RtpTransceiver>& t) : t_(t) {}
  std::string Mid() const override {
    auto t = t_.lock();
    // Once the transceiver is gone the MID reads as empty.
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
  // A plain reference is enough: the guard lives on the stack of a publish call, and the
  // participant running it holds the engine.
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

std::shared_ptr<LocalParticipant> NewLocalParticipant(
    std::shared_ptr<RTCEngine> engine, std::shared_ptr<const RoomCallback> room_callback,
    std::chrono::nanoseconds publish_timeout) {
  return NewLocalParticipant(NewLocalParticipantEngine(std::move(engine)), std::move(room_callback),
                             publish_timeout);
}

std::shared_ptr<LocalParticipant> NewLocalParticipant(
    std::shared_ptr<LocalParticipantEngine> engine,
    std::shared_ptr<const RoomCallback> room_callback, std::chrono::nanoseconds publish_timeout) {
  return std::make_shared<LocalParticipant>(LocalParticipant::Token{}, std::move(engine),
                                            std::move(room_callback), publish_timeout);
}

LocalParticipant::LocalParticipant(Token, std::shared_ptr<LocalParticipantEngine> engine,
                                   std::shared_ptr<const RoomCallback> room_callback,
                                   std::chrono::nanoseconds publish_timeout)
    : BaseParticipant(std::move(room_callback)),
      engine_(std::move(engine)),
      publish_timeout_(publish_timeout) {}

// Works only once a shared_ptr owns the participant, so it must not be called from the
// constructor, where shared_from_this throws.
std::shared_ptr<LocalParticipant> LocalParticipant::Self() {
  return std::static_pointer_cast<LocalParticipant>(shared_from_this());
}

void LocalParticipant::SetLogger(log::LoggerPtr logger) {
  log_.Set(std::move(logger));
}

log::LoggerPtr LocalParticipant::logger() const {
  return log_.Get();
}

void LocalParticipant::AttachMuteCallback(
    const std::shared_ptr<LocalTrackPublication>& publication) {
  // Weak, because the participant holds its publications: a strong pointer in the callback would
  // close a cycle and keep both alive.
  std::weak_ptr<LocalParticipant> weak = Self();
  publication->SetOnMuteChanged([weak](std::shared_ptr<LocalTrackPublication> pub, bool muted) {
    if (auto p = weak.lock()) p->OnTrackMuted(pub, muted);
  });
}

void LocalParticipant::FirePublished(const std::shared_ptr<LocalTrackPublication>& publication) {
  Fire(&ParticipantCallback::on_local_track_published, publication, Self());
}

void LocalParticipant::FireUnpublished(const std::shared_ptr<LocalTrackPublication>& publication) {
  Fire(&ParticipantCallback::on_local_track_unpublished, publication, Self());
}

bool LocalParticipant::WaitUntilSendable(const LocalTrack& track,
                                         std::chrono::nanoseconds timeout) {
  // One deadline covers both waits. With a timeout of 5 s, a track that takes 2 s to bind leaves 3
  // s for the connection. If binding fails, the connection is not waited for.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  return track.WaitUntilBound(deadline) && engine_->WaitForPublisherConnected(deadline);
}

// Publishes a single track. The request is sent, the track is added and negotiation starts before
// the response is awaited, so signalling and media setup overlap. The publication is listed and
// announced only after the server has answered.
Result<std::shared_ptr<LocalTrackPublication>> LocalParticipant::PublishTrack(
    std::shared_ptr<rtc::TrackLocal> track, TrackPublicationOptions* options) {
  if (!track) return Error("no track to publish");
  TrackPublicationOptions zero;
  // With null options a local default is used. Otherwise the source picked below is written into
  // the caller's struct and stays there after the call.
  if (options == nullptr) options = &zero;
  const TrackKind kind = KindOf(*track);
  if (options->source == signal::TrackSource::UNKNOWN) {
    if (kind == kTrackKindVideo) {
      options->source = signal::TrackSource::CAMERA;
    } else if (kind == kTrackKindAudio) {
      options->source = signal::TrackSource::MICROPHONE;
    }
  }

  auto pc = engine_->PublisherPeerConnection();
  // Checked before anything is registered or sent, so without a connection the server hears
  // nothing of the track.
  if (!pc) return ErrPeerConnectionNotEstablished();

  const std::string cid = track->ID();
  // Registered before the request goes out, so that even an immediate response finds its queue.
  // The guard removes it again on the early returns too.
  auto queue = engine_->RegisterTrackPublishedListener(cid);
  ListenerGuard guard(*engine_, cid);

  auto publication =
      NewLocalTrackPublication(kind, track, *options, std::make_shared<EngineSender>(engine_));
  AttachMuteCallback(publication);

  signal::SignalRequest request;
  auto* req = request.mutable_add_track();
  req->set_cid(cid);
  req->set_name(options->name);
  req->set_source(options->source);
  req->set_type(kind.ProtoType());
  req->set_width(static_cast<uint32_t>(options->video_width));
  req->set_height(static_cast<uint32_t>(options->video_height));
  req->set_disable_dtx(options->disable_dtx);
  req->set_stereo(options->stereo);
  req->set_stream(options->stream);
  req->set_encryption(options->encryption);
  if (kind == kTrackKindVideo) {
    // A single-encoding video is announced as one HIGH layer with the full size from the options.
    auto* layer = req->add_layers();
    layer->set_quality(signal::VideoQuality::HIGH);
    layer->set_width(static_cast<uint32_t>(options->video_width));
    layer->set_height(static_cast<uint32_t>(options->video_height));
  }
  if (Error err = engine_->SendRequest(request)) return err;

  auto sender = pc->AddTrack(track);
  if (!sender) return sender.error();
  // Set for tracks that are not a LocalTrack, such as an application's own TrackLocal.
  const bool drain = std::dynamic_pointer_cast<LocalTrack>(track) == nullptr;
  publication->SetSender(*sender, drain);
  engine_->NegotiatePublisher();

  auto response = queue->Take(publish_timeout_);
  // The wait is bounded by publish_timeout_; after that the publication is neither listed nor
  // announced.
  if (!response) return ErrTimedOutPublishingTrack();

  // Must come before AddPublication: the response carries the track's sid, and the maps are looked
  // up by sid.
  publication->UpdateInfo(std::make_shared<const signal::TrackInfo>(response->track()));
  AddPublication(publication);
  FirePublished(publication);
  logger()->Info("published track", "name", options->name, "source",
                 signal::TrackSource_Name(options->source), "trackID", response->track().sid());
  return publication;
}

// Publishes several encodings of one video as a single publication with one sender. Unlike
// PublishTrack, it waits for the server's response before touching the peer connection, so a
// timeout leaves no sender behind.
Result<std::shared_ptr<LocalTrackPublication>> LocalParticipant::PublishSimulcastTrack(
    std::vector<std::shared_ptr<LocalTrack>> tracks, TrackPublicationOptions* options) {
  // An empty list counts as success with a null publication, so callers must check the pointer as
  // well as the error.
  if (tracks.empty()) return std::shared_ptr<LocalTrackPublication>();
  // The whole list is checked first, so one bad layer stops the publish before anything is
  // registered or sent. The sort below relies on VideoLayer() being present.
  for (const auto& t : tracks) {
    if (!t || !StartsWith(t->Codec().mime_type, "video/")) return ErrSimulcastOnlyVideo();
    if (!t->VideoLayer() || t->RID().empty()) return ErrSimulcastNotInitiated();
  }
  // Orders the layers from narrow to wide: widths 1280, 320, 640 become 320, 640, 1280. The widest
  // ends up last and is the primary, whose ID, codec and size describe the publication. Among
  // equal widths the order given is kept, so the later one wins.
  std::stable_sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) {
    return a->VideoLayer()->width() < b->VideoLayer()->width();
  });
  const auto& primary = tracks.back();
  const signal::VideoLayer primary_layer = *primary->VideoLayer();

  TrackPublicationOptions zero;
  if (options == nullptr) options = &zero;
  if (options->source == signal::TrackSource::UNKNOWN) {
    options->source = signal::TrackSource::CAMERA;
  }

  const std::string cid = primary->ID();
  auto queue = engine_->RegisterTrackPublishedListener(cid);
  ListenerGuard guard(*engine_, cid);

  const std::string mime = primary->Codec().mime_type;
  const TrackKind kind(StartsWith(mime, "video/") ? "video" : "unknown");
  // Created without a track; the layers are attached one by one further down.
  auto publication =
      NewLocalTrackPublication(kind, nullptr, *options, std::make_shared<EngineSender>(engine_));
  AttachMuteCallback(publication);

  signal::SignalRequest request;
  auto* req = request.mutable_add_track();
  req->set_cid(cid);
  req->set_name(options->name);
  req->set_source(options->source);
  req->set_type(signal::TrackType::VIDEO);
  req->set_width(primary_layer.width());
  req->set_height(primary_layer.height());
  for (const auto& t : tracks) *req->add_layers() = *t->VideoLayer();
  auto* codec = req->add_simulcast_codecs();
  codec->set_codec(mime);
  codec->set_cid(cid);
  if (Error err = engine_->SendRequest(request)) return err;

  auto response = queue->Take(publish_timeout_);
  if (!response) return ErrTimedOutPublishingTrack();

  // Fetched after the wait, so the layers go onto the connection that is current by then.
  auto pc = engine_->PublisherPeerConnection();
  if (!pc) return ErrPeerConnectionNotEstablished();

  std::shared_ptr<rtc::RtpSender> sender;
  std::shared_ptr<rtc::TrackTransceiver> transceiver;
  for (const auto& t : tracks) {
    // The first and narrowest layer creates the sender; the others join it as further encodings,
    // so all layers share one sender.
    if (!sender) {
      auto added = pc->AddTrack(t);
      if (!added) return added.error();
      sender = *added;
      for (const auto& tr : pc->GetTransceivers()) {
        // The transceiver is found through its sender. If none matches, the layers are given a
        // null one.
        if (tr->Sender() == sender) {
          transceiver = std::make_shared<TransceiverMid>(tr);
          break;
        }
      }
      publication->SetSender(sender, false);
    } else {
      if (Error err = sender->AddEncoding(t)) return err;
    }
    publication->AddSimulcastTrack(t);
    t->SetTransceiver(transceiver);
  }

  publication->UpdateInfo(std::make_shared<const signal::TrackInfo>(response->track()));
  AddPublication(publication);
  // Negotiated once, after the last encoding was added, so that one negotiation covers all layers.
  engine_->NegotiatePublisher();
  FirePublished(publication);
  logger()->Info("published simulcast track", "name", options->name, "source",
                 signal::TrackSource_Name(options->source), "trackID", response->track().sid());
  return publication;
}

Error LocalParticipant::UnpublishTrack(const std::string& sid) {
  // Looks up and removes in one step, so of two calls for the same sid one gets the publication
  // and the other ErrCouldNotFindTrack.
  auto base = tracks_.LoadAndDelete(sid);
  if (!base) return ErrCouldNotFindTrack();
  audio_tracks_.Delete(sid);
  video_tracks_.Delete(sid);
  auto publication = std::dynamic_pointer_cast<LocalTrackPublication>(base);
  if (!publication) return ErrCouldNotFindTrack();

  Error result;
  if (auto track = publication->TrackLocal()) {
    auto pc = engine_->PublisherPeerConnection();
    if (!pc) return ErrPeerConnectionNotEstablished();
    for (const auto& sender : pc->GetSenders()) {
      if (sender && sender->Track() == track) {
        // An error here does not stop the unpublish: the track is still closed and reported, and
        // the error is returned at the end.
        result = pc->RemoveTrack(sender);
        break;
      }
    }
    engine_->NegotiatePublisher();
  }

  publication->CloseTrack();
  FireUnpublished(publication);
  logger()->Info("unpublished track", "name", publication->Name(), "trackID", sid);
  return result;
}

// Works in two passes. The first empties the maps and reports the listed publications as
// unpublished; the second publishes the kept ones again, which creates new publications. The sid
// in an entry is the old one and serves for log messages. Returns the first error, or an empty one
// if no attempt failed.
Error LocalParticipant::RepublishTracks(const std::function<bool()>& still_wanted) {
  std::vector<std::pair<std::string, std::shared_ptr<LocalTrackPublication>>> kept;
  {
    // Those that an earlier attempt could not publish again come first; they were reported
    // unpublished then.
    MutexLock lock(republish_mu_);
    // Takes the entries over in one swap, so the lock is not held while publishing, which can wait
    // for the server.
    kept.swap(republish_pending_);
  }
  for (const auto& base : tracks_.Values()) {
    auto publication = std::dynamic_pointer_cast<LocalTrackPublication>(base);
    if (!publication) continue;
    const std::string sid = publication->SID();
    // A publication with neither a track nor layers has nothing to send again, so it is reported
    // unpublished but not kept.
    if (publication->TrackLocal() || !publication->SimulcastLayers().empty()) {
      kept.emplace_back(sid, publication);
    }
    tracks_.Delete(sid);
    audio_tracks_.Delete(sid);
    video_tracks_.Delete(sid);
    FireUnpublished(publication);
  }

  Error first;
  std::vector<std::pair<std::string, std::shared_ptr<LocalTrackPublication>>> failed;
  for (const auto& entry : kept) {
    const auto& [sid, publication] = entry;
    // Asked again before each publication, as a publish can take up to the timeout. Entries
    // refused here are held back, not dropped, so that CloseTracks can still close their tracks.
    if (still_wanted && !still_wanted()) {
      failed.push_back(entry);
      if (!first) first = Error("the room is being left");
      continue;
    }
    // A copy, since publishing may write a default source into it.
    TrackPublicationOptions options = publication->PublicationOptions();
    auto layers = publication->SimulcastLayers();
    Error err;
    // Having layers marks a simulcast publication; it goes back through the simulcast path with
    // all of them.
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
      // If the second and third of three tracks fail, the second's error is returned, while both
      // are logged and held for the next attempt.
      if (!first) first = Error::Wrap("could not republish track: ", err);
    }
  }
  if (!failed.empty()) {
    MutexLock lock(republish_mu_);
    // Appended rather than assigned, so entries added since the swap are kept.
    republish_pending_.insert(republish_pending_.end(), failed.begin(), failed.end());
  }
  return first;
}

// Closes listed and pending publications alike. The pending ones are in no map, so without the
// first block their tracks would stay open. No unpublished callback is fired from here.
void LocalParticipant::CloseTracks() {
  std::vector<std::shared_ptr<LocalTrackPublication>> kept;
  {
    MutexLock lock(republish_mu_);
    // Moving leaves null pointers in the list, so it is cleared before the lock is released.
    for (auto& [sid, publication] : republish_pending_) kept.push_back(std::move(publication));
    republish_pending_.clear();
  }
  for (const auto& base : tracks_.Values()) {
    auto publication = std::dynamic_pointer_cast<LocalTrackPublication>(base);
    if (publication && (publication->TrackLocal() || !publication->SimulcastLayers().empty())) {
      kept.push_back(publication);
    }
    if (base) {
      const std::string sid = base->SID();
      tracks_.Delete(sid);
      audio_tracks_.Delete(sid);
      video_tracks_.Delete(sid);
    }
  }
  // Closed last, without the lock and when the maps no longer list them.
  for (const auto& publication : kept) publication->CloseTrack();
}

// The update carries the name and nothing else. A failed send is dropped, so the caller does not
// learn of it; SetMetadata and SetAttributes behave the same.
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

// Takes over the server's view of the participant, except for mutes, where the local state wins.
// If the server says unmuted while the publication is muted here, a request with muted = true goes
// back. Tracks not listed here are skipped.
void LocalParticipant::UpdateInfo(std::shared_ptr<const signal::ParticipantInfo> info) {
  if (!info) return;
  (void)BaseParticipant::UpdateInfo(info, Self());
  for (const auto& ti : info->tracks()) {
    auto publication = GetPublication(ti.sid());
    if (!publication) continue;
    const bool local_muted = publication->IsMuted();
    if (ti.muted() != local_muted) {
      signal::SignalRequest request;
      auto* mute = request.mutable_mute();
      mute->set_sid(publication->SID());
      mute->set_muted(local_muted);
      (void)engine_->SendRequest(request);
    }
  }
}

void LocalParticipant::SendSubscriptionPermission(
    const signal::SubscriptionPermission& permission) {
  signal::SignalRequest request;
  *request.mutable_subscription_permission() = permission;
  // A failure is logged, not returned; the stored permission remains and can be sent again with
  // UpdateSubscriptionPermission.
  if (Error err = engine_->SendRequest(request)) {
    logger()->Error(err, "could not send subscription permission", "participant", Identity(), "pID",
                    SID());
  }
}

void LocalParticipant::SetSubscriptionPermission(const signal::SubscriptionPermission& permission) {
  // Held during the send as well, so that concurrent calls send in the order in which they store.
  // SendSubscriptionPermission must therefore not take this lock itself.
  WriterMutexLock lock(permission_mu_);
  subscription_permission_ = permission;
  SendSubscriptionPermission(*subscription_permission_);
}

// Sends the stored permission again; does nothing if none was set.
void LocalParticipant::UpdateSubscriptionPermission() {
  ReaderMutexLock lock(permission_mu_);
  if (subscription_permission_) SendSubscriptionPermission(*subscription_permission_);
}

std::shared_ptr<rtc::PeerConnection> LocalParticipant::GetPublisherPeerConnection() const {
  return engine_->PublisherPeerConnection();
}

std::shared_ptr<rtc::PeerConnection> LocalParticipant::GetSubscriberPeerConnection() const {
  return engine_->SubscriberPeerConnection();
}

void LocalParticipant::OnTrackMuted(const std::shared_ptr<LocalTrackPublication>& publication,
                                    bool muted) {
  std::shared_ptr<TrackPublication> pub = publication;
  std::shared_ptr<Participant> participant = Self();
  if (muted) {
    Fire(&ParticipantCallback::on_track_muted, pub, participant);
  } else {
    Fire(&ParticipantCallback::on_track_unmuted, pub, participant);
  }
}

Error LocalParticipant::PublishData(std::vector<uint8_t> payload,
                                    const DataPublishOptions& options) {
  return PublishDataPacket(UserDataPacket(std::move(payload), ""), options);
}

Error LocalParticipant::PublishDataPacket(const DataPacket& packet,
                                          const DataPublishOptions& options) {
  signal::DataPacket message = packet.ToProto();
  // The topic applies to user packets. An empty one leaves the packet's own topic as it is.
  if (!options.topic.empty() && message.has_user()) {
    message.mutable_user()->set_topic(options.topic);
  }
  const auto kind = options.reliable ? signal::DataPacket::RELIABLE : signal::DataPacket::LOSSY;
  message.set_kind(kind);
  for (const auto& id : options.destination_identities) {
    message.add_destination_identities(id);
    // User packets carry the destinations twice, on the outer packet and in the user message. Both
    // times they are added to what ToProto put there.
    if (message.has_user()) message.mutable_user()->add_destination_identities(id);
  }
  return PublishData(kind, message);
}

Error LocalParticipant::PublishData(signal::DataPacket::Kind kind,
                                    const signal::DataPacket& message) {
  // Comes first, so nothing is encoded when the publisher cannot be connected.
  if (Error err = engine_->EnsurePublisherConnected(true)) return err;
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return Error("could not encode data packet");
  // The span borrows `bytes`, which is destroyed when this function returns, so it is valid only
  // during the call.
  return engine_->SendData(
      kind, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tavrin::roomclient
