// The program's start-up, service and shut-down, in their fixed order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/room_seam.h"
#include "bridge/status.h"

namespace tavrin::bridge {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct BridgeOptions {
  std::string program = "tavrin-publisher";
  std::vector<std::string> args;     // the arguments after the program name
  std::optional<std::string> token;  // TAVRIN_PUBLISH_TOKEN; unset or empty counts as missing
  int usage_fd = 2;                  // where usage text and parser messages go
  // Called right after the listener is bound, with its descriptor (tests use it to make the
  // accept fail).
  std::function<void(int listen_fd)> on_listening;
};

// Runs the bridge and returns the process's exit code. Status lines go to `out`; the room
// callbacks keep `out` alive for as long as the room client may call them.
int RunBridge(const BridgeOptions& options, RoomClient& client, const StatusLinesPtr& out);

}  // namespace tavrin::bridge
