// The room client the program ships with.
#include "bridge/room_seam.h"

#include <string_view>

#include "common/strings.h"

namespace tavrin::bridge {
namespace {

// The room client library is not linked into the program yet; until it is, joining fails with
// a clear error and the program ends as it does for any failed join.
class UnavailableRoomClient : public RoomClient {
 public:
  Result<std::shared_ptr<Room>> Connect(const std::string&, const Secret&, RoomEvents) override {
    return Error("the room client is not built into this program yet");
  }
  Result<std::shared_ptr<AudioTrack>> NewOpusTrack() override {
    return Error("the room client is not built into this program yet");
  }
};

}  // namespace

RoomClientSettings SettingsFromEnvironment(const char* cloud_domains) {
  RoomClientSettings settings;
  for (const std::string_view item : SplitCommaList(cloud_domains ? cloud_domains : "")) {
    settings.cloud_domain_suffixes.emplace_back(item);
  }
  return settings;
}

std::unique_ptr<RoomClient> NewRoomClient(const RoomClientSettings&) {
  return std::make_unique<UnavailableRoomClient>();
}

}  // namespace tavrin::bridge
