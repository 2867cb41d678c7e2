// The room client the program ships with.
#include "bridge/room_seam.h"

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

std::unique_ptr<RoomClient> NewRoomClient() {
  return std::make_unique<UnavailableRoomClient>();
}

}  // namespace tavrin::bridge
