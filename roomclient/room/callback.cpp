/*
 * Builds callback records that can be called without testing their entries. A record starts with
 * no-ops in place of empty functions, and Merge then lays the application's entries over them, as
 * NewRoom does before it shares the result with the room. Both steps name the entries one by one,
 * so a new entry has to be added to each.
 */
#include "roomclient/room/callback.h"

namespace tavrin::roomclient {
namespace {

// An empty std::function tests false, so an entry left unset keeps the current one; a merge can
// therefore replace an entry but not clear it.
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

// An entry missing from this list would still compile, but the application's function for it would
// be dropped silently.
void ParticipantCallback::Merge(const ParticipantCallback& other) {
  Take(on_local_track_published, other.on_local_track_published);
  Take(on_local_track_unpublished, other.on_local_track_unpublished);
  Take(on_track_muted, other.on_track_muted);
  Take(on_track_unmuted, other.on_track_unmuted);
  Take(on_metadata_changed, other.on_metadata_changed);
  Take(on_attributes_changed, other.on_attributes_changed);
  Take(on_is_speaking_changed, other.on_is_speaking_changed);
  Take(on_connection_quality_changed, other.on_connection_quality_changed);
  Take(on_track_subscribed, other.on_track_subscribed);
  Take(on_track_unsubscribed, other.on_track_unsubscribed);
  Take(on_track_subscription_failed, other.on_track_subscription_failed);
  Take(on_track_published, other.on_track_published);
  Take(on_track_unpublished, other.on_track_unpublished);
  Take(on_data_received, other.on_data_received);
  Take(on_data_packet, other.on_data_packet);
  Take(on_transcription_received, other.on_transcription_received);
}

void RoomCallback::Merge(const RoomCallback* other) {
  // With no record to merge, the no-ops stay in place, so a room can be created without callbacks.
  if (other == nullptr) return;
  Take(on_disconnected, other->on_disconnected);
  Take(on_disconnected_with_reason, other->on_disconnected_with_reason);
  Take(on_participant_connected, other->on_participant_connected);
  Take(on_participant_disconnected, other->on_participant_disconnected);
  Take(on_active_speakers_changed, other->on_active_speakers_changed);
  Take(on_room_metadata_changed, other->on_room_metadata_changed);
  Take(on_reconnecting, other->on_reconnecting);
  Take(on_reconnected, other->on_reconnected);
  Take(on_data_unacknowledged, other->on_data_unacknowledged);
  // Merged entry by entry, since plain assignment would overwrite the no-ops with the other
  // record's empty functions.
  participant_callback.Merge(other->participant_callback);
}

ParticipantCallback NewParticipantCallback() {
  ParticipantCallback cb;
  SetNoop(cb.on_local_track_published);
  SetNoop(cb.on_local_track_unpublished);
  SetNoop(cb.on_track_muted);
  SetNoop(cb.on_track_unmuted);
  SetNoop(cb.on_metadata_changed);
  SetNoop(cb.on_attributes_changed);
  SetNoop(cb.on_is_speaking_changed);
  SetNoop(cb.on_connection_quality_changed);
  SetNoop(cb.on_track_subscribed);
  SetNoop(cb.on_track_unsubscribed);
  SetNoop(cb.on_track_subscription_failed);
  SetNoop(cb.on_track_published);
  SetNoop(cb.on_track_unpublished);
  SetNoop(cb.on_data_received);
  SetNoop(cb.on_data_packet);
  SetNoop(cb.on_transcription_received);
  return cb;
}

RoomCallback NewRoomCallback() {
  RoomCallback cb;
  SetNoop(cb.on_disconnected);
  SetNoop(cb.on_disconnected_with_reason);
  SetNoop(cb.on_participant_connected);
  SetNoop(cb.on_participant_disconnected);
  SetNoop(cb.on_active_speakers_changed);
  SetNoop(cb.on_room_metadata_changed);
  SetNoop(cb.on_reconnecting);
  SetNoop(cb.on_reconnected);
  SetNoop(cb.on_data_unacknowledged);
  // The embedded record starts out with empty entries too, so it needs its own no-ops before the
  // room may call them.
  cb.participant_callback = NewParticipantCallback();
  return cb;
}

}  // namespace tavrin::roomclient
