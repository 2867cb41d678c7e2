// What the bridge needs of the room client, and nothing more.
//
// The bridge joins a room, makes one Opus track, publishes it, learns its own identity, feeds
// the track with samples and the room with reliable data, and leaves. The program fills these
// interfaces with the real room client (room_client.cpp); tests fill them with a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace tavrin::bridge {

// The room callbacks the bridge sets; every other callback keeps the room's default.
struct RoomEvents {
  std::function<void()> on_disconnected;
  std::function<void()> on_reconnecting;
  std::function<void()> on_reconnected;
  // A full restart left this many data packets unacknowledged: they may not have arrived.
  std::function<void(size_t count)> on_data_unacknowledged;
};

// The published Opus track (48 kHz, 2 channels).
class AudioTrack {
 public:
  virtual ~AudioTrack() = default;
  // Writes one encoded sample whose data is `data` and whose duration is `duration`; every other
  // sample field stays empty and no write options are given. Does all of its work before it
  // returns.
  virtual Error WriteSample(std::vector<uint8_t> data, std::chrono::nanoseconds duration) = 0;
};

// What the room client knows of the published track's transport. Every field is absent until
// known.
struct RoomStats {
  std::optional<uint64_t> rtp_packets;  // sent on the current publisher connection
  std::optional<uint64_t> rtp_bytes;    // their payload bytes
  // From the media server's last receiver report about the track.
  std::optional<std::chrono::microseconds> round_trip_time;
  std::optional<double> fraction_lost;  // 0 to 1, of the last report interval
  std::optional<int64_t> packets_lost;  // since the track began
  std::optional<std::chrono::microseconds> jitter;
  // The publisher's selected candidate pair, each side as type/protocol ("host/udp").
  std::optional<std::string> local_candidate;
  std::optional<std::string> remote_candidate;
};

// A joined room.
class Room {
 public:
  virtual ~Room() = default;
  // Publishes the track with a publication whose name is `name` (every other option at its zero
  // value). Returns once the server has accepted the track, or an error.
  virtual Error PublishTrack(const std::shared_ptr<AudioTrack>& track, const std::string& name) = 0;
  // The identity the server assigned to the local participant.
  virtual std::string Identity() = 0;
  // Publishes `payload` as one reliable user data packet to everyone in the room.
  virtual Error PublishData(std::vector<uint8_t> payload) = 0;
  // Waits (a few seconds at most) until the media server has acknowledged every data packet
  // published so far; an error names why some may not have arrived.
  virtual Error WaitForDataAcknowledged() { return Error(); }
  // Statistics of the published track; may be called from any thread.
  virtual RoomStats Stats() { return {}; }
  // Leaves the room: the leave request is sent before this returns; the rest of the teardown may
  // go on in the background. Only the first call sends it. Dropping a room sends no leave.
  virtual void Disconnect() = 0;
};

// The rooms a client returns stay alive as long as the client: their teardown is waited for only
// when the client is destroyed, which the program never does (it ends with _Exit).
class RoomClient {
 public:
  virtual ~RoomClient() = default;
  // Joins the room at `url` with `token`, automatic subscription off. Blocks until the room is
  // joined and its primary transport is connected.
  virtual Result<std::shared_ptr<Room>> Connect(const std::string& url, const Secret& token,
                                                RoomEvents events) = 0;
  // Makes a new, unpublished Opus track: "audio/opus", 48000 Hz, 2 channels.
  virtual Result<std::shared_ptr<AudioTrack>> NewOpusTrack() = 0;
};

// Settings of the room client that come from the program's environment.
struct RoomClientSettings {
  // Host-name suffixes of the media server's hosted service (TAVRIN_CLOUD_DOMAINS); region
  // discovery is used only for URLs whose host ends with one of them.
  std::vector<std::string> cloud_domain_suffixes;
  // Network interfaces (names such as "eth0" or "lo", or local addresses) that ICE may gather
  // candidates on (TAVRIN_ICE_INTERFACES); every interface except loopback when empty. A
  // loopback interface or address is used only when it is listed.
  std::vector<std::string> ice_interfaces;
};

// Reads the two settings' variables, TAVRIN_CLOUD_DOMAINS and TAVRIN_ICE_INTERFACES: each a
// comma-separated list, blanks around items ignored, empty items dropped; unset or empty gives
// an empty list.
RoomClientSettings SettingsFromEnvironment(const char* cloud_domains,
                                           const char* ice_interfaces = nullptr);

// The room client the program ships with.
std::unique_ptr<RoomClient> NewRoomClient(const RoomClientSettings& settings);

}  // namespace tavrin::bridge
