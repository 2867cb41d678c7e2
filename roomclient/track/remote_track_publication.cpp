/*
 * Sends the client's wishes for a remote track to the server and passes its receiver's RTCP on to
 * a callback. SetEnabled, SetVideoDimensions and SetVideoQuality store a wish under `lock_`,
 * release it and call UpdateSettings, which builds one message from the whole stored state.
 * SetReceiverAndTrack starts a task that loops in RtcpWorker; storing another receiver, or
 * dropping the publication, ends that loop once its current read returns.
 */
#include "roomclient/track/remote_track_publication.h"

#include <mutex>
#include <utility>

namespace tavrin::roomclient {

const Error& ErrVideoQualityOff() {
  static const Error kErr = Error::Sentinel("cannot set video quality to OFF");
  return kErr;
}

std::shared_ptr<RemoteTrackPublication> NewRemoteTrackPublication(
    std::shared_ptr<SignalSender> client, std::string participant_id,
    std::shared_ptr<TaskGroup> tasks, log::LoggerPtr logger) {
  return std::make_shared<RemoteTrackPublication>(RemoteTrackPublication::Token{},
                                                  std::move(client), std::move(participant_id),
                                                  std::move(tasks), std::move(logger));
}

RemoteTrackPublication::RemoteTrackPublication(Token, std::shared_ptr<SignalSender> client,
                                               std::string participant_id,
                                               std::shared_ptr<TaskGroup> tasks,
                                               log::LoggerPtr logger)
    : TrackPublicationBase(std::move(client)),
      participant_id_(std::move(participant_id)),
      tasks_(tasks ? std::move(tasks) : std::make_shared<TaskGroup>()),
      log_(logger ? std::move(logger) : log::DefaultLogger()) {}

std::shared_ptr<rtc::TrackRemote> RemoteTrackPublication::TrackRemote() const {
  return Track().Remote();
}

std::shared_ptr<rtc::RtpReceiver> RemoteTrackPublication::Receiver() const {
  ReaderMutexLock lock(lock_);
  return receiver_;
}

bool RemoteTrackPublication::IsEnabled() const {
  ReaderMutexLock lock(lock_);
  return !disabled_;
}

// Stores nothing here: IsSubscribed goes by the held track, so this call alone doesn't alter it.
Error RemoteTrackPublication::SetSubscribed(bool subscribe) {
  signal::SignalRequest request;
  auto* sub = request.mutable_subscription();
  sub->set_subscribe(subscribe);
  auto* tracks = sub->add_participant_tracks();
  tracks->set_participant_sid(participant_id_);
  tracks->add_track_sids(SID());
  return Send(request);
}

void RemoteTrackPublication::SetEnabled(bool enabled) {
  {
    WriterMutexLock lock(lock_);
    disabled_ = !enabled;
  }
  // Called after the block has released the lock, since UpdateSettings takes `lock_` again for
  // reading and would deadlock under the writer lock.
  UpdateSettings();
}

void RemoteTrackPublication::SetVideoDimensions(uint32_t width, uint32_t height) {
  {
    WriterMutexLock lock(lock_);
    video_width_ = width;
    video_height_ = height;
  }
  UpdateSettings();
}

Error RemoteTrackPublication::SetVideoQuality(signal::VideoQuality quality) {
  if (quality == signal::VideoQuality::OFF) return ErrVideoQualityOff();
  {
    WriterMutexLock lock(lock_);
    video_quality_ = quality;
  }
  UpdateSettings();
  return Error();
}

void RemoteTrackPublication::OnRTCP(RTCPCallback callback) {
  WriterMutexLock lock(lock_);
  on_rtcp_ = std::move(callback);
}

void RemoteTrackPublication::UpdateSettings() {
  signal::SignalRequest request;
  {
    ReaderMutexLock lock(lock_);
    auto* settings = request.mutable_track_setting();
    settings->add_track_sids(SID());
    settings->set_disabled(disabled_);
    settings->set_quality(video_quality_.value_or(signal::VideoQuality::HIGH));
    // Tests presence, not value: before any SetVideoDimensions call the size is left out, while
    // SetVideoDimensions(0, 0) still sends width 0 and height 0.
    if (video_width_ && video_height_) {
      settings->set_width(*video_width_);
      settings->set_height(*video_height_);
    }
  }
  // The lock is released by now, so a slow send doesn't hold up the setters' writes.
  if (Error err = Send(request)) {
    log_->Error(err, "could not send track settings", "trackID", SID());
  }
}

void RemoteTrackPublication::SetReceiverAndTrack(std::shared_ptr<rtc::RtpReceiver> receiver,
                                                 std::shared_ptr<rtc::TrackRemote> track) {
  {
    WriterMutexLock lock(lock_);
    receiver_ = receiver;
    track_ = roomclient::Track(std::move(track));
  }
  if (!receiver) return;
  // Held weakly, so that a worker blocked in a read doesn't keep the publication alive.
  std::weak_ptr<RemoteTrackPublication> weak =
      std::static_pointer_cast<RemoteTrackPublication>(shared_from_this());
  tasks_->Run([weak, receiver] { RtcpWorker(weak, receiver); });
}

// Reads the receiver's RTCP until the read fails (the receiver stopped). Ends as well once the
// publication is gone or holds another receiver.
void RemoteTrackPublication::RtcpWorker(std::weak_ptr<RemoteTrackPublication> weak,
                                        std::shared_ptr<rtc::RtpReceiver> receiver) {
  for (;;) {
    auto packets = receiver->ReadRTCP();
    if (!packets.ok()) return;
    RTCPCallback on_rtcp;
    {
      // `self` is declared before the lock and so destroyed after it: if it is the last reference,
      // the mutex is unlocked before the publication goes away.
      auto self = weak.lock();
      if (!self) return;
      ReaderMutexLock lock(self->lock_);
      if (self->receiver_ != receiver) return;
      on_rtcp = self->on_rtcp_;
    }
    // The callback is a copy, run with neither the lock nor a strong reference held, so it may
    // itself call OnRTCP or a setter. A replacement takes effect from the next batch. Without a
    // callback the packets are dropped, but reading goes on.
    if (!on_rtcp) continue;
    for (const auto& packet : *packets) on_rtcp(packet);
  }
}

}  // namespace tavrin::roomclient
