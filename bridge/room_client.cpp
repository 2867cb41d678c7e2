// The room client the program ships with.
#include "bridge/room_seam.h"

#include <string_view>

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
  std::string_view rest = cloud_domains ? cloud_domains : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) settings.cloud_domain_suffixes.emplace_back(item);
  }
  return settings;
}

std::unique_ptr<RoomClient> NewRoomClient(const RoomClientSettings&) {
  return std::make_unique<UnavailableRoomClient>();
}

}  // namespace tavrin::bridge
