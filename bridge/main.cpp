// tavrin-publisher: puts live Opus audio and application data into a room on a media server.
// See README.md for the command line, the status lines and the frame format.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "common/fdio.h"

int main(int argc, char** argv) {
  // A parent that stops reading our output, or a peer that resets a socket, must not end the
  // process by signal: writes then fail with EPIPE and are handled where they happen.
  std::signal(SIGPIPE, SIG_IGN);

  tavrin::bridge::BridgeOptions options;
  options.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const char* token = std::getenv("TAVRIN_PUBLISH_TOKEN")) options.token = token;

  auto out = std::make_shared<tavrin::bridge::StatusLines>(1);
  auto client = tavrin::bridge::NewRoomClient(tavrin::bridge::SettingsFromEnvironment(
      std::getenv("TAVRIN_CLOUD_DOMAINS"), std::getenv("TAVRIN_ICE_INTERFACES")));
  int code = tavrin::bridge::kExitFailure;
  try {
    code = tavrin::bridge::RunBridge(options, *client, out);
  } catch (const std::exception& e) {
    // Nothing of ours throws on purpose; should anything, the process ends in order, not by
    // std::terminate.
    tavrin::WriteAll(2, std::string("tavrin-publisher: ") + e.what() + "\n");
  } catch (...) {
    tavrin::WriteAll(2, "tavrin-publisher: exception of unknown type\n");
  }
  // End without waiting for the room client's background teardown or running destructors that
  // its threads may still depend on. Everything written went out with write(2) already.
  std::_Exit(code);
}
