#include "roomclient/room/callback.h"

namespace tavrin::roomclient {
namespace {

template <typename Fn>
void Take(Fn& mine, const Fn& theirs) {
  if (theirs) mine = theirs;
}

// A function of the entry's type that ignores its arguments.
template <typename R, typename... Args>
void SetNoop(std::function<R(Args...)>& fn) {
  fn = [](Args...) {};
}

}  // namespace

void ParticipantCallback::Merge(const ParticipantCallback& other) {
  Take(OnLocalTrackPublished, other.OnLocalTrackPublished);
  Take(OnLocalTrackUnpublished, other.OnLocalTrackUnpublished);
  Take(OnTrackMuted, other.OnTrackMuted);
  Take(OnTrackUnmuted, other.OnTrackUnmuted);
  Take(OnMetadataChanged, other.OnMetadataChanged);
  Take(OnAttributesChanged, other.OnAttributesChanged);
  Take(OnIsSpeakingChanged, other.OnIsSpeakingChanged);
  Take(OnConnectionQualityChanged, other.OnConnectionQualityChanged);
  Take(OnTrackSubscribed, other.OnTrackSubscribed);
  Take(OnTrackUnsubscribed, other.OnTrackUnsubscribed);
  Take(OnTrackSubscriptionFailed, other.OnTrackSubscriptionFailed);
  Take(OnTrackPublished, other.OnTrackPublished);
  Take(OnTrackUnpublished, other.OnTrackUnpublished);
  Take(OnDataReceived, other.OnDataReceived);
  Take(OnDataPacket, other.OnDataPacket);
  Take(OnTranscriptionReceived, other.OnTranscriptionReceived);
}

void RoomCallback::Merge(const RoomCallback* other) {
  if (other == nullptr) return;
  Take(OnDisconnected, other->OnDisconnected);
  Take(OnDisconnectedWithReason, other->OnDisconnectedWithReason);
  Take(OnParticipantConnected, other->OnParticipantConnected);
  Take(OnParticipantDisconnected, other->OnParticipantDisconnected);
  Take(OnActiveSpeakersChanged, other->OnActiveSpeakersChanged);
  Take(OnRoomMetadataChanged, other->OnRoomMetadataChanged);
  Take(OnReconnecting, other->OnReconnecting);
  Take(OnReconnected, other->OnReconnected);
  Take(OnDataUnacknowledged, other->OnDataUnacknowledged);
  ParticipantCallback.Merge(other->ParticipantCallback);
}

ParticipantCallback NewParticipantCallback() {
  ParticipantCallback cb;
  SetNoop(cb.OnLocalTrackPublished);
  SetNoop(cb.OnLocalTrackUnpublished);
  SetNoop(cb.OnTrackMuted);
  SetNoop(cb.OnTrackUnmuted);
  SetNoop(cb.OnMetadataChanged);
  SetNoop(cb.OnAttributesChanged);
  SetNoop(cb.OnIsSpeakingChanged);
  SetNoop(cb.OnConnectionQualityChanged);
  SetNoop(cb.OnTrackSubscribed);
  SetNoop(cb.OnTrackUnsubscribed);
  SetNoop(cb.OnTrackSubscriptionFailed);
  SetNoop(cb.OnTrackPublished);
  SetNoop(cb.OnTrackUnpublished);
  SetNoop(cb.OnDataReceived);
  SetNoop(cb.OnDataPacket);
  SetNoop(cb.OnTranscriptionReceived);
  return cb;
}

RoomCallback NewRoomCallback() {
  RoomCallback cb;
  SetNoop(cb.OnDisconnected);
  SetNoop(cb.OnDisconnectedWithReason);
  SetNoop(cb.OnParticipantConnected);
  SetNoop(cb.OnParticipantDisconnected);
  SetNoop(cb.OnActiveSpeakersChanged);
  SetNoop(cb.OnRoomMetadataChanged);
  SetNoop(cb.OnReconnecting);
  SetNoop(cb.OnReconnected);
  SetNoop(cb.OnDataUnacknowledged);
  cb.ParticipantCallback = NewParticipantCallback();
  return cb;
}

}  // namespace tavrin::roomclient
