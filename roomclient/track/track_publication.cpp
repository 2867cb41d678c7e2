/*
 * Keeps the state shared by local and remote publications and gives them one way to send requests.
 * UpdateInfo copies the server's description into separately guarded fields, which the getters
 * read without `lock_`; the media track is read under that lock. Send goes through the
 * SignalSender given at construction, which NewSignalSender can build around a signal client.
 */
#include "roomclient/track/track_publication.h"

#include "roomclient/signal/signal_client.h"

namespace tavrin::roomclient {

namespace {

class SignalClientSender final : public SignalSender {
 public:
  explicit SignalClientSender(std::shared_ptr<SignalClient> client) : client_(std::move(client)) {}
  Error SendRequest(const signal::SignalRequest& request) override {
    return client_->SendRequest(request);
  }

 private:
  const std::shared_ptr<SignalClient> client_;
};

}  // namespace

std::shared_ptr<SignalSender> NewSignalSender(std::shared_ptr<SignalClient> client) {
  // Passing null on lets Send report the missing client as an error; a wrapper around null would
  // dereference it in SendRequest.
  if (!client) return nullptr;
  return std::make_shared<SignalClientSender>(std::move(client));
}

// ---------------------------------------------------------------------------------------------
// TaskGroup

// ---------------------------------------------------------------------------------------------
// Track

std::string Track::ID() const {
  if (auto r = Remote()) return r->ID();
  if (auto l = Local()) return l->ID();
  return "";
}

// A variant that holds a null pointer counts as empty too, so IsSubscribed is false after
// SetReceiverAndTrack stored a null track.
Track::operator bool() const {
  return Remote() != nullptr || Local() != nullptr;
}

std::shared_ptr<rtc::TrackRemote> Track::Remote() const {
  if (auto* r = std::get_if<std::shared_ptr<rtc::TrackRemote>>(&track_)) return *r;
  return nullptr;
}

std::shared_ptr<rtc::TrackLocal> Track::Local() const {
  if (auto* l = std::get_if<std::shared_ptr<rtc::TrackLocal>>(&track_)) return *l;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TrackPublicationBase

bool TrackPublicationBase::IsSubscribed() const {
  return static_cast<bool>(Track());
}

std::string TrackPublicationBase::MimeType() const {
  auto info = info_.Load();
  return info ? info->mime_type() : std::string();
}

signal::TrackSource TrackPublicationBase::Source() const {
  auto info = info_.Load();
  return info ? info->source() : signal::TrackSource::UNKNOWN;
}

roomclient::Track TrackPublicationBase::Track() const {
  ReaderMutexLock lock(lock_);
  return track_;
}

std::optional<signal::TrackInfo> TrackPublicationBase::TrackInfo() const {
  auto info = info_.Load();
  if (!info) return std::nullopt;
  return *info;
}

void TrackPublicationBase::UpdateInfo(std::shared_ptr<const signal::TrackInfo> info) {
  if (!info) return;
  name_.Store(info->name());
  sid_.Store(info->sid());
  is_muted_.store(info->muted());
  // A type other than these two leaves the earlier kind in place.
  if (info->type() == signal::TrackType::AUDIO) {
    kind_.Store(kTrackKindAudio.String());
  } else if (info->type() == signal::TrackType::VIDEO) {
    kind_.Store(kTrackKindVideo.String());
  }
  // Stored last because the move empties `info`, which the lines above read. Each field is
  // replaced on its own, so a concurrent reader may see the new name with the old MIME type.
  info_.Store(std::move(info));
}

Error TrackPublicationBase::Send(const signal::SignalRequest& request) const {
  if (!client_) return Error("client is not connected");
  return client_->SendRequest(request);
}

}  // namespace tavrin::roomclient
