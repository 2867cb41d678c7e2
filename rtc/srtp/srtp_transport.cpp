/*
 * Routes what arrives from ICE by packet class and runs media through the SRTP session in both
 * directions. An arriving datagram goes from the ICE callback through PacketDemuxer to a Port, and
 * media then reaches SrtpTransport::OnPacket, which unprotects a copy and calls the RTP or RTCP
 * receiver. Outgoing media is protected in the caller's buffer and passes through the media port
 * straight to ICE. Mutexes guard the shared state but are released before a receiver, the filter
 * or a lower layer is called.
 */
#include "rtc/srtp/srtp_transport.h"

#include <cstring>
#include <vector>

namespace tavrin::rtc {

class PacketDemuxer::Port : public PacketTransport {
 public:
  // `hold` keeps a few packets that arrive before the first receiver is installed, so that a
  // handshake flight that beats the set-up of the layer above is not lost.
  Port(std::shared_ptr<PacketTransport> ice, bool hold) : ice_(std::move(ice)), hold_(hold) {}
  Error Send(std::span<const uint8_t> packet) override { return ice_->Send(packet); }
  // The callback goes into its slot before receiver_set_ turns true, so Deliver cannot pass the
  // flag check ahead of the first installation. Held packets are taken out under the lock and
  // replayed after it is released; clearing the receiver discards them instead.
  void SetReceiver(Receiver receiver) override {
    const bool set = static_cast<bool>(receiver);
    receiver_.Set(std::move(receiver));
    std::vector<std::vector<uint8_t>> held;
    {
      MutexLock lock(mu_);
      receiver_set_ = set;
      held.swap(held_);
    }
    if (set) {
      for (const auto& p : held) receiver_.Call(std::span<const uint8_t>(p));
    }
  }
  void Deliver(std::span<const uint8_t> packet) {
    {
      MutexLock lock(mu_);
      if (!receiver_set_) {
        // A span does not own its bytes, so a held packet is copied. With 16 held, the 17th is
        // dropped and the oldest stay, which keeps the start of a handshake flight.
        if (hold_ && held_.size() < kMaxHeld) held_.emplace_back(packet.begin(), packet.end());
        return;
      }
    }
    receiver_.Call(packet);
  }

 private:
  static constexpr size_t kMaxHeld = 16;
  const std::shared_ptr<PacketTransport> ice_;
  const bool hold_;
  CallbackSlot<std::span<const uint8_t>> receiver_;
  Mutex mu_;
  bool receiver_set_ GUARDED_BY(mu_) = false;
  std::vector<std::vector<uint8_t>> held_ GUARDED_BY(mu_);
};

PacketDemuxer::PacketDemuxer(std::shared_ptr<PacketTransport> ice)
    : ice_(std::move(ice)),
      dtls_(std::make_shared<Port>(ice_, true)),
      media_(std::make_shared<Port>(ice_, false)) {}

std::shared_ptr<PacketDemuxer> PacketDemuxer::Create(std::shared_ptr<PacketTransport> ice) {
  std::shared_ptr<PacketDemuxer> d(new PacketDemuxer(std::move(ice)));
  // The callback is stored in the ICE transport, which the demuxer co-owns; a strong reference
  // there would form a cycle and keep the destructor from running. Registration waits until a
  // shared_ptr exists to take the weak one from.
  std::weak_ptr<PacketDemuxer> weak = d;
  d->ice_->SetReceiver([weak](std::span<const uint8_t> packet) {
    if (auto self = weak.lock()) self->OnPacket(packet);
  });
  return d;
}

std::shared_ptr<PacketTransport> PacketDemuxer::dtls() const {
  return dtls_;
}
std::shared_ptr<PacketTransport> PacketDemuxer::media() const {
  return media_;
}

PacketDemuxer::~PacketDemuxer() {
  Close();
}

void PacketDemuxer::Close() {
  std::call_once(closed_, [this] { ice_->SetReceiver(nullptr); });
}

void PacketDemuxer::OnPacket(std::span<const uint8_t> packet) {
  switch (ClassifyPacket(packet)) {
    case PacketClass::kDtls:
      dtls_->Deliver(packet);
      break;
    case PacketClass::kRtpOrRtcp:
      media_->Deliver(packet);
      break;
    default:
      break;
  }
}

const Error& SrtpTransport::ErrNotKeyed() {
  static const Error e = Error::Sentinel("SRTP transport has no keys yet");
  return e;
}

std::shared_ptr<SrtpTransport> SrtpTransport::Create(std::shared_ptr<PacketTransport> media) {
  std::shared_ptr<SrtpTransport> t(new SrtpTransport(std::move(media)));
  std::weak_ptr<SrtpTransport> weak = t;
  t->media_->SetReceiver([weak](std::span<const uint8_t> packet) {
    if (auto self = weak.lock()) self->OnPacket(packet);
  });
  return t;
}

SrtpTransport::~SrtpTransport() {
  Close();
}

void SrtpTransport::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  media_->SetReceiver(nullptr);
}

// The session is built before the lock is taken, and a failure leaves the previous keys in use. A
// send that already copied the old pointer finishes with the old session.
Error SrtpTransport::SetKeys(const SrtpKeyingMaterial& keys) {
  auto session = SrtpSession::Create(keys);
  if (!session) return session.error();
  MutexLock lock(mu_);
  session_ = std::shared_ptr<SrtpSession>(std::move(*session));
  return Error();
}

std::shared_ptr<SrtpSession> SrtpTransport::session() const {
  MutexLock lock(mu_);
  return closed_ ? nullptr : session_;
}

uint64_t SrtpTransport::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

Error SrtpTransport::SendRtp(std::span<uint8_t> buffer, size_t length) {
  return Send(buffer, length, false);
}

Error SrtpTransport::SendRtcp(std::span<uint8_t> buffer, size_t length) {
  return Send(buffer, length, true);
}

// Fails with ErrNotKeyed before SetKeys and also after Close, when session() returns null.
// Protection can lengthen the packet: 1200 plain bytes need a buffer of 1200 + 148, and the *n
// bytes actually produced are sent.
Error SrtpTransport::Send(std::span<uint8_t> buffer, size_t length, bool rtcp) {
  auto s = session();
  if (!s) return ErrNotKeyed();
  auto n = rtcp ? s->ProtectRtcp(buffer, length) : s->ProtectRtp(buffer, length);
  if (!n) return n.error();
  return media_->Send(buffer.first(*n));
}

void SrtpTransport::SetRtpReceiveFilter(std::function<bool(std::span<const uint8_t>)> filter) {
  MutexLock lock(mu_);
  receive_filter_ =
      std::make_shared<const std::function<bool(std::span<const uint8_t>)>>(std::move(filter));
}

void SrtpTransport::OnPacket(std::span<const uint8_t> packet) {
  std::shared_ptr<SrtpSession> s;
  std::shared_ptr<const std::function<bool(std::span<const uint8_t>)>> filter;
  {
    MutexLock lock(mu_);
    s = session_;
    filter = receive_filter_;
  }
  if (!s) return;
  // An empty std::function is stored behind a non-null pointer, so both are tested. Packets the
  // filter refuses, like those that arrive before the keys, do not count in dropped_.
  if (filter && *filter && !IsRtcp(packet) && !(*filter)(packet)) return;
  // Unprotect works in place; copy into a buffer of our own (on the stack for ordinary sizes).
  uint8_t stack_buf[4096];
  std::vector<uint8_t> heap_buf;
  uint8_t* buf = stack_buf;
  if (packet.size() > sizeof stack_buf) {
    heap_buf.resize(packet.size());
    buf = heap_buf.data();
  }
  std::memcpy(buf, packet.data(), packet.size());
  const bool rtcp = IsRtcp(packet);
  std::span<uint8_t> data(buf, packet.size());
  auto n = rtcp ? s->UnprotectRtcp(data) : s->UnprotectRtp(data);
  if (!n) {
    MutexLock lock(mu_);
    ++dropped_;
    return;
  }
  if (rtcp) {
    rtcp_receiver_.Call(data.first(*n));
  } else {
    rtp_receiver_.Call(data.first(*n));
  }
}

}  // namespace tavrin::rtc
