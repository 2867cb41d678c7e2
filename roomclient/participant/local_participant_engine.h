// What the local participant needs of the RTC engine, as a small interface: the publisher and
// subscriber peer connections, the publisher's debounced negotiation, signal requests, the
// track-published listeners, and the publisher's data channels. The adapter over RTCEngine lives
// in its own translation unit, so the participant's code does not see the engine's internals.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "protocol/signal.pb.h"
#include "rtc/pc/peer_connection.h"

namespace tavrin::roomclient {

class RTCEngine;

// Waits up to the given time for the server's confirmation; null when none came.
class TrackPublishedWaiter {
 public:
  virtual ~TrackPublishedWaiter() = default;
  virtual std::shared_ptr<const signal::TrackPublishedResponse> Take(
      std::chrono::nanoseconds timeout) = 0;
};

class LocalParticipantEngine {
 public:
  virtual ~LocalParticipantEngine() = default;
  // Null when the engine has no publisher (subscriber) transport.
  virtual std::shared_ptr<rtc::PeerConnection> PublisherPeerConnection() const = 0;
  virtual std::shared_ptr<rtc::PeerConnection> SubscriberPeerConnection() const = 0;
  // Asks the publisher transport for a debounced offer; nothing when there is none.
  virtual void NegotiatePublisher() = 0;
  virtual Error SendRequest(const signal::SignalRequest& request) = 0;
  // Registers a one-slot queue under the client track ID.
  virtual std::shared_ptr<TrackPublishedWaiter> RegisterTrackPublishedListener(
      const std::string& cid) = 0;
  virtual void UnregisterTrackPublishedListener(const std::string& cid) = 0;
  virtual Error EnsurePublisherConnected(bool ensure_data_ready) = 0;
  // Waits until the publisher's peer connection is connected (media can flow); false at the
  // deadline, without a publisher, or once the publisher is closed (a full restart replaces it).
  virtual bool WaitForPublisherConnected(std::chrono::steady_clock::time_point deadline) = 0;
  // Sends one binary message on the publisher's channel for `kind`. A reliable message waits
  // for room in a full send queue instead of failing, for as long as the channel is open.
  virtual Error SendData(signal::DataPacket::Kind kind, std::span<const uint8_t> bytes) = 0;
};

std::shared_ptr<LocalParticipantEngine> NewLocalParticipantEngine(
    std::shared_ptr<RTCEngine> engine);

}  // namespace tavrin::roomclient
