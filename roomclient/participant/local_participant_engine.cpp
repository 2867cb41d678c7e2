/*
 * Adapts the RTC engine to the small interface that the local participant uses, by forwarding
 * calls to the engine or to the publisher, subscriber, signal client or data channel fetched from
 * it at that moment. Nothing fetched is kept, because a full restart replaces the publisher. Where
 * one of these is absent, the adapter answers with null, false, an error or no action. To confirm
 * a publication, a caller registers a listener, waits on the returned waiter and then unregisters
 * the same client track ID.
 */
#include "roomclient/participant/local_participant_engine.h"

#include <utility>

#include "roomclient/engine/rtc_engine.h"

namespace tavrin::roomclient {
namespace {

class QueueWaiter final : public TrackPublishedWaiter {
 public:
  explicit QueueWaiter(std::shared_ptr<TrackPublishedQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<const signal::TrackPublishedResponse> Take(
      std::chrono::nanoseconds timeout) override {
    return q_->Take(timeout);
  }

 private:
  const std::shared_ptr<TrackPublishedQueue> q_;
};

class EngineAdapter final : public LocalParticipantEngine {
 public:
  explicit EngineAdapter(std::shared_ptr<RTCEngine> engine) : engine_(std::move(engine)) {}

  std::shared_ptr<rtc::PeerConnection> PublisherPeerConnection() const override {
    auto publisher = engine_->Publisher();
    return publisher ? publisher->PeerConnection() : nullptr;
  }
  std::shared_ptr<rtc::PeerConnection> SubscriberPeerConnection() const override {
    auto subscriber = engine_->Subscriber();
    return subscriber ? subscriber->PeerConnection() : nullptr;
  }
  void NegotiatePublisher() override {
    if (auto publisher = engine_->Publisher()) publisher->Negotiate();
  }
  Error SendRequest(const signal::SignalRequest& request) override {
    auto client = engine_->Client();
    if (!client) return Error("signal client not available");
    return client->SendRequest(request);
  }
  // Hands one queue both to the engine, under the client track ID, and to the waiter that reads
  // it. Registration is done before the waiter is returned, so a request sent afterwards cannot be
  // answered ahead of its listener.
  std::shared_ptr<TrackPublishedWaiter> RegisterTrackPublishedListener(
      const std::string& cid) override {
    auto queue = std::make_shared<TrackPublishedQueue>();
    engine_->RegisterTrackPublishedListener(cid, queue);
    return std::make_shared<QueueWaiter>(queue);
  }
  void UnregisterTrackPublishedListener(const std::string& cid) override {
    engine_->UnregisterTrackPublishedListener(cid);
  }
  Error EnsurePublisherConnected(bool ensure_data_ready) override {
    return engine_->EnsurePublisherConnected(ensure_data_ready);
  }
  bool WaitForPublisherConnected(std::chrono::steady_clock::time_point deadline) override {
    auto publisher = engine_->Publisher();
    // A missing publisher gives false at once, without waiting for the deadline.
    return publisher && publisher->WaitUntilConnected(deadline);
  }
  Error SendData(signal::DataPacket::Kind kind, std::span<const uint8_t> bytes) override {
    auto channel = engine_->GetDataChannel(kind);
    if (!channel) return Error("data channel not established");
    // A reliable packet is never refused for a full send queue: the caller waits for room (for
    // as long as the channel is open), so that a fast producer is slowed to what the network
    // carries instead of losing data.
    if (kind == signal::DataPacket::RELIABLE) return channel->SendWhenRoom(bytes);
    return channel->Send(bytes);
  }

 private:
  const std::shared_ptr<RTCEngine> engine_;
};

}  // namespace

std::shared_ptr<LocalParticipantEngine> NewLocalParticipantEngine(
    std::shared_ptr<RTCEngine> engine) {
  // A null engine gives a null adapter, so the methods above can use `engine_` unchecked.
  if (!engine) return nullptr;
  return std::make_shared<EngineAdapter>(std::move(engine));
}

}  // namespace tavrin::roomclient
