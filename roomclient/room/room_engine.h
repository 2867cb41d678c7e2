// What the room needs of the RTC engine, as a small interface: joining, closing, the engine's
// event entries, signal requests and what the sync state after a resume reads (the subscriber's
// descriptions and the data channels). The adapter over RTCEngine lives in its own translation
// unit so that the room's code, which works with participants, does not see the engine's
// internals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "net/context.h"
#include "protocol/signal.pb.h"
#include "roomclient/base/logger.h"
#include "roomclient/base/types.h"
#include "roomclient/engine/engine_events.h"
#include "roomclient/engine/pc_transport.h"
#include "roomclient/participant/local_participant_engine.h"
#include "roomclient/signal/signal_client.h"
#include "roomclient/track/data_packet.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/track/rtp_endpoints.h"

namespace tavrin::roomclient {

class RTCEngine;
class EngineClock;

// Settings of the platform under the engine (deployment and tests).
struct RoomEngineOptions {
  SignalNetSettings signal;
  std::shared_ptr<EngineClock> clock;  // null: the steady clock
  std::function<void(rtc::Settings&)> adjust_stack_settings;
  log::LoggerPtr logger;  // null: the engine's default
};

// One data channel of the session that has been given an ID.
struct RoomDataChannelInfo {
  std::string label;
  uint16_t id = 0;
  signal::SignalTarget target = signal::SignalTarget::PUBLISHER;
};

class RoomEngine {
 public:
  virtual ~RoomEngine() = default;
  // What the local participant uses of the engine.
  virtual std::shared_ptr<LocalParticipantEngine> ParticipantEngine() const = 0;
  // The engine's events (see engine_events.h), each optional; set once before the first join.
  virtual void SetEvents(EngineEvents events) = 0;
  virtual Result<Shared<signal::JoinResponse>> JoinContext(
      const net::ContextPtr& ctx, const std::string& url, const Secret& token,
      const SignalClientConnectParams& params) = 0;
  // Returns at once; the teardown runs in the background. Idempotent.
  virtual void Close() = 0;
  // The application is leaving: a dropped connection from now on is not reconnected.
  virtual void BeginLeave() = 0;
  virtual void WaitClosed() = 0;
  virtual Error SendRequest(const signal::SignalRequest& request) = 0;
  // See RTCEngine::WaitForReliableDataAcknowledged; an engine that sends no data has nothing to
  // wait for.
  virtual Error WaitForReliableDataAcknowledged(std::chrono::nanoseconds timeout) {
    return Error();
  }
  // See RTCEngine::PublisherStats.
  virtual PCTransport::Stats PublisherStats() const { return {}; }
  virtual std::shared_ptr<SignalClient> Client() const = 0;
  // The subscriber's current local description (its last answer); absent without a subscriber
  // transport, without a remote description on it, or without a local one.
  virtual std::optional<SessionDescriptionInit> SubscriberAnswer() const = 0;
  // The publisher's reliable and lossy channels, then the subscriber's, each when it has an ID.
  virtual std::vector<RoomDataChannelInfo> DataChannels() const = 0;
  // Writes one compound RTCP packet on the subscriber's peer connection, the one that receives
  // the remote tracks (see rtc::PeerConnection::WriteRTCP: dropped before it is connected,
  // refused once closed). Fails with ErrNoSubscriber() without a subscriber transport. Takes
  // no engine lock while writing; any thread.
  virtual Result<size_t> WriteSubscriberRTCP(std::span<const rtc::rtcp::Packet> packets) {
    return ErrNoSubscriber();
  }
  static const Error& ErrNoSubscriber();  // "no subscriber transport"
};

std::shared_ptr<RoomEngine> NewRoomEngine(RoomEngineOptions options);

}  // namespace tavrin::roomclient
