// The room client the program ships with: the room of the room client library behind the
// bridge's seam.
#include "bridge/room_seam.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/mutex.h"
#include "common/strings.h"
#include "roomclient/engine/pc_transport.h"
#include "roomclient/room/room.h"
#include "roomclient/track/local_track.h"

namespace tavrin::bridge {
namespace {

class OpusTrack final : public AudioTrack {
 public:
  explicit OpusTrack(std::shared_ptr<roomclient::LocalTrack> track) : track_(std::move(track)) {}

  Error WriteSample(std::vector<uint8_t> data, std::chrono::nanoseconds duration) override {
    roomclient::MediaSample sample;
    sample.data = std::move(data);
    sample.duration = duration;
    return track_->WriteSample(sample);
  }

  const std::shared_ptr<roomclient::LocalTrack>& track() const { return track_; }

 private:
  const std::shared_ptr<roomclient::LocalTrack> track_;
};

class JoinedRoom final : public Room {
 public:
  static constexpr std::chrono::seconds kSendReadyWait{5};
  // How long the last data packets may take to be acknowledged before the program leaves: long
  // enough for a few retransmissions over a lossy link or a short outage.
  static constexpr std::chrono::seconds kDataAcknowledgedWait{5};

  explicit JoinedRoom(std::shared_ptr<roomclient::Room> room) : room_(std::move(room)) {}
  // No leave here: the program leaves once, through Disconnect, and not at all after a failed
  // start (the process then just ends).

  Error PublishTrack(const std::shared_ptr<AudioTrack>& track, const std::string& name) override {
    auto opus = std::dynamic_pointer_cast<OpusTrack>(track);
    if (!opus) return Error("not a track of this room client");
    roomclient::TrackPublicationOptions options;
    options.name = name;
    auto published = room_->LocalParticipant()->PublishTrack(opus->track(), &options);
    if (!published.ok()) return published.error();
    // The server has accepted the track, but the negotiation that binds it to the publisher
    // may still be under way, and the publisher itself may still be connecting (when the
    // subscriber is the primary connection it connects on the first publish). Samples written
    // before both are dropped. The parent is served once the track can send, so that its first
    // frames are not lost; when that takes longer than kSendReadyWait the start goes on anyway.
    room_->LocalParticipant()->WaitUntilSendable(*opus->track(), kSendReadyWait);
    return Error();
  }

  std::string Identity() override { return room_->LocalParticipant()->Identity(); }

  Error PublishData(std::vector<uint8_t> payload) override {
    roomclient::DataPublishOptions options;
    options.reliable = true;
    return room_->LocalParticipant()->PublishData(std::move(payload), options);
  }

  Error WaitForDataAcknowledged() override {
    return room_->WaitForDataAcknowledged(kDataAcknowledgedWait);
  }

  RoomStats Stats() override {
    const roomclient::PCTransport::Stats stats = room_->PublisherStats();
    RoomStats out;
    for (const auto& stream : stats.outbound) {
      if (!stream.mime_type.starts_with("audio/")) continue;  // the one Opus track
      out.rtp_packets = stream.packets_sent;
      out.rtp_bytes = stream.payload_bytes_sent;
      if (stream.remote) {
        out.round_trip_time = stream.remote->round_trip_time;
        out.fraction_lost = stream.remote->fraction_lost;
        out.packets_lost = stream.remote->packets_lost;
        out.jitter = stream.remote->jitter;
      }
    }
    if (stats.selected_pair) {
      const auto side = [](const rtc::ice::Candidate& c) {
        return std::string(rtc::ice::ToString(c.type)) + "/" + rtc::ice::ToString(c.protocol);
      };
      out.local_candidate = side(stats.selected_pair->local);
      out.remote_candidate = side(stats.selected_pair->remote);
    }
    return out;
  }

  void Disconnect() override {
    if (left_.exchange(true)) return;
    room_->Disconnect();
  }

 private:
  const std::shared_ptr<roomclient::Room> room_;
  std::atomic<bool> left_{false};
};

class LiveRoomClient final : public RoomClient {
 public:
  explicit LiveRoomClient(RoomClientSettings settings) : settings_(std::move(settings)) {}

  Result<std::shared_ptr<Room>> Connect(const std::string& url, const Secret& token,
                                        RoomEvents events) override {
    roomclient::RoomCallback callback;
    if (events.on_disconnected) {
      callback.on_disconnected = events.on_disconnected;
    }
    if (events.on_reconnecting) callback.on_reconnecting = events.on_reconnecting;
    if (events.on_reconnected) callback.on_reconnected = events.on_reconnected;
    if (events.on_data_unacknowledged)
      callback.on_data_unacknowledged = events.on_data_unacknowledged;
    roomclient::RoomOptions options;
    options.cloud.cloud_domain_suffixes = settings_.cloud_domain_suffixes;
    if (!settings_.ice_interfaces.empty()) {
      options.engine.adjust_stack_settings = [allowed =
                                                  settings_.ice_interfaces](rtc::Settings& s) {
        // Loopback is gathered only when listed; the filter decides for every interface.
        s.include_loopback = true;
        s.interface_filter = [allowed](const std::string& name, const std::string& address) {
          return std::find(allowed.begin(), allowed.end(), name) != allowed.end() ||
                 std::find(allowed.begin(), allowed.end(), address) != allowed.end();
        };
      };
    }
    auto room = roomclient::ConnectToRoomWithToken(url, token, &callback, {.auto_subscribe = false},
                                                   std::move(options));
    if (!room.ok()) return room.error();
    auto joined = std::make_shared<JoinedRoom>(std::move(room).value());
    MutexLock lock(mu_);
    rooms_.push_back(joined);
    return std::shared_ptr<Room>(joined);
  }

  Result<std::shared_ptr<AudioTrack>> NewOpusTrack() override {
    rtc::RtpCodecCapability codec;
    codec.mime_type = "audio/opus";
    codec.clock_rate = 48000;
    codec.channels = 2;
    auto track = roomclient::NewLocalTrack(codec);
    if (!track.ok()) return track.error();
    return std::shared_ptr<AudioTrack>(std::make_shared<OpusTrack>(std::move(track).value()));
  }

 private:
  const RoomClientSettings settings_;
  // Every room made, kept until the client goes: the last reference to a room waits for its
  // teardown (closing the peer connections and the signalling connection), which the program
  // does not wait for; it ends without destroying the client.
  Mutex mu_;
  std::vector<std::shared_ptr<JoinedRoom>> rooms_ GUARDED_BY(mu_);
};

}  // namespace

RoomClientSettings SettingsFromEnvironment(const char* cloud_domains, const char* ice_interfaces) {
  RoomClientSettings settings;
  for (const std::string_view item : SplitCommaList(cloud_domains ? cloud_domains : "")) {
    settings.cloud_domain_suffixes.emplace_back(item);
  }
  for (const std::string_view item : SplitCommaList(ice_interfaces ? ice_interfaces : "")) {
    settings.ice_interfaces.emplace_back(item);
  }
  return settings;
}

std::unique_ptr<RoomClient> NewRoomClient(const RoomClientSettings& settings) {
  return std::make_unique<LiveRoomClient>(settings);
}

}  // namespace tavrin::bridge
