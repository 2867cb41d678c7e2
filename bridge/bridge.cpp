#include "bridge/bridge.h"

#include "bridge/flags.h"
#include "bridge/pump.h"
#include "bridge/socket.h"
#include "bridge/stats.h"
#include "common/fdio.h"

namespace tavrin::bridge {
int RunBridge(const BridgeOptions& options, RoomClient& client, const StatusLinesPtr& out) {
  const FlagParse parsed = ParseFlags(options.args);
  if (parsed.outcome == FlagParse::Outcome::kHelp) {
    WriteAll(options.usage_fd, UsageText(options.program));
    return kExitOk;
  }
  if (parsed.outcome == FlagParse::Outcome::kError) {
    WriteAll(options.usage_fd, parsed.message + "\n" + UsageText(options.program));
    return kExitUsage;
  }
  const Flags& flags = parsed.flags;

  if (!options.token || options.token->empty()) {
    out->EmitState("ERROR missing TAVRIN_PUBLISH_TOKEN environment variable");
    return kExitUsage;
  }
  const Secret token(*options.token);
  if (flags.url.empty()) {
    out->EmitState("ERROR missing --url");
    return kExitUsage;
  }

  auto listened = FrameListener::Listen(flags.addr);
  if (!listened.ok()) {
    out->EmitState("ERROR listen on " + flags.addr + ": " + listened.error().message());
    return kExitFailure;
  }
  std::unique_ptr<FrameListener> listener = std::move(listened.value());
  if (options.on_listening) options.on_listening(listener->fd());
  out->Emit("READY " + listener->LocalAddress());
  out->EmitState("CONNECTING");

  // Counted always (a few relaxed atomic additions per frame), written only when asked for.
  auto stats = std::make_shared<BridgeStats>();
  std::unique_ptr<StatsReporter> reporter;
  if (flags.stats_interval.count() > 0) {
    reporter = std::make_unique<StatsReporter>(flags.stats_interval,
                                               [out, stats] { out->EmitStats(stats->Line()); });
  }

  // The callbacks hold the status writer and the counts themselves: the room client may call
  // them from its own threads until its background teardown has finished.
  RoomEvents events;
  events.on_disconnected = [out, stats] {
    stats->OnState(LinkState::kDisconnected);
    out->EmitState("DISCONNECTED");
  };
  events.on_reconnecting = [out, stats] {
    stats->OnState(LinkState::kReconnecting);
    out->EmitState("RECONNECTING");
  };
  events.on_reconnected = [out, stats] {
    stats->OnState(LinkState::kConnected);
    out->EmitState("CONNECTED");
  };
  // One line per data frame that the parent handed over but whose fate is unknown.
  events.on_data_unacknowledged = [out, stats](size_t count) {
    stats->OnDataUnacknowledged(count);
    for (size_t i = 0; i < count; ++i) {
      out->EmitLog(
          "data frame sent before the session restarted was not acknowledged; "
          "it may not have arrived");
    }
  };
  auto connected = client.Connect(flags.url, token, std::move(events));
  if (!connected.ok()) {
    out->EmitState("ERROR connect: " + connected.error().message());
    return kExitFailure;
  }
  std::shared_ptr<Room> room = connected.value();
  stats->SetRoom(room);

  auto made = client.NewOpusTrack();
  if (!made.ok()) {
    out->EmitState("ERROR create track: " + made.error().message());
    return kExitFailure;
  }
  std::shared_ptr<AudioTrack> track = made.value();

  if (Error err = room->PublishTrack(track, flags.name)) {
    out->EmitState("ERROR publish track: " + err.message());
    return kExitFailure;
  }
  stats->OnState(LinkState::kConnected);
  out->EmitState("CONNECTED");
  out->EmitLog("publishing as '" + room->Identity() + "' name='" + flags.name + "'");

  auto accepted = listener->Accept();
  if (!accepted.ok()) {
    out->EmitState("ERROR accept: " + accepted.error().message());
    room->Disconnect();
    listener->Close();
    return kExitOk;
  }
  out->EmitLog("parent connected from " + accepted->remote);

  PumpFrames(*accepted->conn, *track, *room, *out, stats.get());
  // No periodic line comes after this one: the next STATS line is the session's totals.
  if (reporter) reporter->Stop();
  out->EmitLog("parent socket closed; disconnecting");

  // The last data frames may still be on their way: the leave would end the association under
  // them.
  if (Error err = room->WaitForDataAcknowledged()) {
    out->EmitLog("data frames may not have reached the room: " + err.message());
  }
  // The totals of the session, once, before the leave.
  if (reporter) out->EmitStats(stats->Line());
  room->Disconnect();
  listener->Close();
  return kExitOk;
}

}  // namespace tavrin::bridge
