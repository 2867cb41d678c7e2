// The room's view of the RTC engine.
#include "roomclient/room/room_engine.h"

#include <utility>

#include "roomclient/engine/rtc_engine.h"

namespace tavrin::roomclient {
namespace {

// Puts the room's engine interface in front of an RTCEngine. Joining, closing, waiting and events
// are forwarded as they are, while the subscriber's answer, the data channel list and the RTCP
// write are put together from the engine's transports. These are looked up at each call and
// nothing of them is kept here, so a call works on what the engine holds at that moment. The local
// participant's view of the engine is made once, with the adapter, and handed out from then on.
// NewRoomEngine builds the engine and returns it wrapped in this type.
class RoomEngineAdapter final : public RoomEngine {
 public:
  // The view is built from the member `engine_`, not from the parameter, which has been moved from
  // by then. This relies on `engine_` being declared before `participant_engine_`.
  explicit RoomEngineAdapter(std::shared_ptr<RTCEngine> engine)
      : engine_(std::move(engine)), participant_engine_(NewLocalParticipantEngine(engine_)) {}

  std::shared_ptr<LocalParticipantEngine> ParticipantEngine() const override {
    return participant_engine_;
  }

  void SetEvents(EngineEvents events) override { engine_->SetEvents(std::move(events)); }

  Result<Shared<signal::JoinResponse>> JoinContext(
      const net::ContextPtr& ctx, const std::string& url, const Secret& token,
      const SignalClientConnectParams& params) override {
    return engine_->JoinContext(ctx, url, token, params);
  }
  void Close() override { engine_->Close(); }
  void BeginLeave() override { engine_->BeginLeave(); }
  void WaitClosed() override { engine_->WaitClosed(); }
  Error WaitForReliableDataAcknowledged(std::chrono::nanoseconds timeout) override {
    return engine_->WaitForReliableDataAcknowledged(timeout);
  }
  PCTransport::Stats PublisherStats() const override { return engine_->PublisherStats(); }
  Error SendRequest(const signal::SignalRequest& request) override {
    return engine_->Client()->SendRequest(request);
  }
  std::shared_ptr<SignalClient> Client() const override { return engine_->Client(); }

  std::optional<SessionDescriptionInit> SubscriberAnswer() const override {
    auto subscriber = engine_->Subscriber();
    if (!subscriber) return std::nullopt;
    auto pc = subscriber->PeerConnection();
    // Without a remote description there is no offer that a local description could be the answer
    // to, so the result is absent.
    if (!pc || !pc->RemoteDescription()) return std::nullopt;
    auto local = pc->LocalDescription();
    if (!local) return std::nullopt;
    return SessionDescriptionInit{FromRtcType(local->type), local->sdp};
  }

  std::vector<RoomDataChannelInfo> DataChannels() const override {
    const std::pair<std::shared_ptr<rtc::RtcDataChannel>, signal::SignalTarget> channels[] = {
        {engine_->GetDataChannel(signal::DataPacket::RELIABLE), signal::SignalTarget::PUBLISHER},
        {engine_->GetDataChannel(signal::DataPacket::LOSSY), signal::SignalTarget::PUBLISHER},
        {engine_->GetDataChannelSub(signal::DataPacket::RELIABLE),
         signal::SignalTarget::SUBSCRIBER},
        {engine_->GetDataChannelSub(signal::DataPacket::LOSSY), signal::SignalTarget::SUBSCRIBER},
    };
    std::vector<RoomDataChannelInfo> out;
    for (const auto& [dc, target] : channels) {
      if (!dc) continue;
      const auto id = dc->id();
      // Tests whether an ID has been given, not its value: a channel with ID 0 is kept.
      if (!id) continue;
      out.push_back(RoomDataChannelInfo{dc->label(), *id, target});
    }
    return out;
  }

  Result<size_t> WriteSubscriberRTCP(std::span<const rtc::rtcp::Packet> packets) override {
    // Subscriber() holds pclock only to read the transport; the write runs without it.
    auto subscriber = engine_->Subscriber();
    // A missing transport and a transport without a peer connection give the same error, so the
    // caller has one case to handle.
    if (!subscriber) return ErrNoSubscriber();
    auto pc = subscriber->PeerConnection();
    if (!pc) return ErrNoSubscriber();
    return pc->WriteRTCP(packets);
  }

 private:
  const std::shared_ptr<RTCEngine> engine_;
  const std::shared_ptr<LocalParticipantEngine> participant_engine_;
};

}  // namespace

const Error& RoomEngine::ErrNoSubscriber() {
  // Built at the first call and kept for the whole run, so the returned reference stays valid and
  // refers to the same object each time.
  static const Error kErr = Error::Sentinel("no subscriber transport");
  return kErr;
}

std::shared_ptr<RoomEngine> NewRoomEngine(RoomEngineOptions options) {
  RTCEngineOptions engine_options;
  engine_options.signal = std::move(options.signal);
  engine_options.clock = std::move(options.clock);
  engine_options.adjust_stack_settings = std::move(options.adjust_stack_settings);
  auto engine = RTCEngine::NewRTCEngine(std::move(engine_options));
  // Skipped for a null logger, which leaves the engine with its default one.
  if (options.logger) engine->SetLogger(options.logger);
  return std::make_shared<RoomEngineAdapter>(std::move(engine));
}

}  // namespace tavrin::roomclient
