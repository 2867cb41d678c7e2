/*
 * Holds one TURN allocation from connecting to release and carries packets between the server and
 * the peers behind it. Start opens the server link and sends Allocate; OnResponse matches answers
 * to requests by transaction id and repeats a request with credentials when the server asks for
 * them. Tick drives all time-outs, retransmissions and refreshes, so nothing expires unless it is
 * called. SendParts chooses for each peer between a bound channel, a Send indication and a short
 * queue that waits for the server's permission. peers_ is guarded by peers_mu_, while requests
 * that SendParts needs are posted to io_. Fail and Close both end the client through closed_.
 */
#include "rtc/ice/turn_client.h"

#include <cstring>

#include <boost/asio/post.hpp>

#include "common/byte_order.h"

namespace tavrin::rtc::ice {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using stun::Class;
using stun::StunBuilder;
using stun::StunMessage;

namespace {
// What we ask for in seconds, and what is assumed when an answer carries no LIFETIME.
constexpr uint32_t kRequestedLifetime = 600;
// A channel is refreshed long before its own 600 s are over because its refresh also renews the
// permission. 240 s leaves a minute of the permission for another try.
constexpr auto kChannelRefresh = 240s;  // permissions last 300 s, channels 600 s
constexpr auto kPermissionRefresh = 240s;
// Channel numbers are handed out upwards and not reused; peers that come after this one are served
// by Send indications.
constexpr uint16_t kLastChannel = 0x4FFF;
constexpr int kMaxAttemptsUdp = 5;
constexpr auto kStreamTimeout = 10s;
constexpr size_t kMaxQueuedPerPeer = 8;

// The position in the table is the numeric value of Kind, so a new kind needs its name at the
// matching place.
const char* KindName(int kind) {
  static const char* names[] = {"Allocate", "Refresh", "ChannelBind", "Refresh",
                                "CreatePermission"};
  return names[kind];
}
}  // namespace

// The random id is drawn once and its first 8 bytes begin the id of each indication, so sending a
// packet needs no random source.
TurnClient::TurnClient(asio::io_context& io, Config config, Clock clock, ScopedLoggerPtr log,
                       PacketHandler on_peer_packet)
    : io_(io),
      config_(std::move(config)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      on_peer_packet_(std::move(on_peer_packet)),
      indication_tid_(stun::NewTransactionId()) {}

// UDP has no connection to wait for, so on_closed and connected go unused there and Start sends
// the Allocate itself. For TCP and TLS the outcome arrives through those two handlers.
Result<std::shared_ptr<Link>> TurnClient::OpenServerLink(asio::io_context& io, const Config& config,
                                                         PacketHandler on_packet,
                                                         ClosedHandler on_closed,
                                                         StreamLink::ConnectedHandler connected) {
  if (config.transport == TurnTransport::kUdp) {
    auto link = UdpLink::Open(io, config.bind, std::move(on_packet));
    if (!link.ok()) return link.error();
    return std::shared_ptr<Link>(*link);
  }
  return std::shared_ptr<Link>(
      StreamLink::Connect(io, config.bind, config.server, config.transport == TurnTransport::kTls,
                          config.host, config.ca_file, Framing::kStunAndChannelData,
                          std::move(on_packet), std::move(on_closed), std::move(connected)));
}

void TurnClient::Start(ReadyHandler ready, LostHandler lost, ServerLinkOpener open) {
  ready_ = std::move(ready);
  lost_ = std::move(lost);
  // The link keeps these handlers and the client keeps the link, so a strong pointer here would be
  // a cycle.
  std::weak_ptr<TurnClient> weak = shared_from_this();
  auto on_packet = [weak](Link*, const Endpoint&, std::span<uint8_t> data) {
    if (auto self = weak.lock()) self->OnServerPacket(data);
  };
  const bool stream = config_.transport != TurnTransport::kUdp;
  // Connect and handshake are bounded as each request on the connection is: a server that
  // accepts and then says nothing must not hold the gathering open.
  if (stream) connect_deadline_ = clock_() + kStreamTimeout;
  auto link = open(
      io_, config_, on_packet,
      [weak](Link*) {
        if (auto self = weak.lock()) self->Fail(Error("connection to TURN server closed"));
      },
      [weak](StreamLink*, Error err) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // From here the Allocate has its own time-out in transactions_.
        self->connect_deadline_.reset();
        if (err) {
          self->Fail(err);
          return;
        }
        self->SendAllocate();
      });
  if (!link.ok()) {
    connect_deadline_.reset();
    // Posted, so that the ready handler does not run inside Start, before the caller has finished
    // its own setup.
    asio::post(io_, [weak, err = link.error()] {
      if (auto self = weak.lock()) self->Fail(err);
    });
    return;
  }
  // This must be set before SendAllocate, since Transmit does nothing without a server link.
  server_ = *link;
  if (!stream) SendAllocate();
  if (stream && on_request_) on_request_();  // the connect deadline needs the ticks
}

void TurnClient::Fail(const Error& err) {
  if (closed_) return;
  log_->Warnf("TURN %s: %s", config_.server.address().to_string().c_str(), err.message().c_str());
  // Decides which handler to call: ready with the error if there never was an allocation,
  // otherwise lost.
  const bool was_ready = relayed_.has_value();
  // Set before the link is closed, so that a close callback coming back into Fail returns at once.
  closed_ = true;
  connect_deadline_.reset();
  if (server_) server_->Close();
  transactions_.clear();
  if (!was_ready) {
    // The handler is taken out before it is called, so it runs at most once even if it leads back
    // here.
    if (auto ready = std::exchange(ready_, nullptr)) ready(err);
  } else if (auto lost = std::exchange(lost_, nullptr)) {
    lost();
  }
}

void TurnClient::Transmit(const std::vector<uint8_t>& bytes) {
  if (server_) server_->SendTo(bytes, config_.server);
}

// `add` runs before this returns, so callers may capture locals by reference. Callers may also
// hold peers_mu_, so neither this function nor the request hook may take that lock.
void TurnClient::SendRequest(uint16_t method, Kind kind, const Endpoint& peer,
                             const std::function<void(StunBuilder&)>& add) {
  const auto tid = stun::NewTransactionId();
  StunBuilder b(method, Class::kRequest, tid);
  add(b);
  // Without a key, which is the state before the server's first challenge, the request goes out
  // unsigned; the challenge supplies the realm and nonce used here.
  if (!key_.empty()) {
    b.AddString(stun::attr::kUsername, config_.username);
    b.AddString(stun::attr::kRealm, realm_);
    b.AddString(stun::attr::kNonce, nonce_);
    b.AddIntegrity(key_);
  }
  b.AddFingerprint();
  // The finished bytes are kept because a retransmission must carry the same transaction id.
  Transaction t{kind, peer, b.Take(), clock_() + 500ms, 500ms, 1};
  // A stream delivers reliably, so there is no retransmission, only one deadline of 10 s.
  if (config_.transport != TurnTransport::kUdp) t.next = clock_() + kStreamTimeout;
  Transmit(t.bytes);
  transactions_[tid] = std::move(t);
  if (on_request_) on_request_();
}

void TurnClient::SendAllocate() {
  SendRequest(stun::method::kAllocate, Kind::kAllocate, Endpoint(), [this](StunBuilder& b) {
    // The protocol number goes in the top byte and the three reserved bytes below it stay zero.
    b.AddU32(stun::attr::kRequestedTransport, 17u << 24);  // UDP
    // Without this attribute a server allocates an IPv4 address.
    if (config_.server.address().is_v6())
      b.AddU32(stun::attr::kRequestedAddressFamily, 0x02u << 24);
    b.AddU32(stun::attr::kLifetime, kRequestedLifetime);
  });
}

// A lifetime of 0 deletes the allocation. Close sends that as kRelease, so its answer does not
// schedule another refresh.
void TurnClient::SendRefresh(uint32_t lifetime, Kind kind) {
  SendRequest(stun::method::kRefresh, kind, Endpoint(),
              [lifetime](StunBuilder& b) { b.AddU32(stun::attr::kLifetime, lifetime); });
}

// Call with peers_mu_ held. The binding flag goes up before the request, so that other callers do
// not start a second one.
void TurnClient::SendChannelBind(Peer& peer) {
  peer.binding = true;
  const uint16_t channel = peer.channel;
  const Endpoint address = peer.address;
  SendRequest(stun::method::kChannelBind, Kind::kChannelBind, address, [&](StunBuilder& b) {
    // The channel number fills the upper 16 bits and the lower 16 are reserved: 0x4001 becomes
    // 0x40010000.
    b.AddU32(stun::attr::kChannelNumber, uint32_t{channel} << 16);
    b.AddXorAddress(stun::attr::kXorPeerAddress, address);
  });
}

// Call with peers_mu_ held. A server grants permission by IP address and ignores the port, but
// state is kept per endpoint, so two ports of one host each ask.
void TurnClient::SendCreatePermission(Peer& peer) {
  peer.permitting = true;
  const Endpoint address = peer.address;
  SendRequest(stun::method::kCreatePermission, Kind::kCreatePermission, address,
              [&](StunBuilder& b) { b.AddXorAddress(stun::attr::kXorPeerAddress, address); });
}

void TurnClient::PeerRequestFailed(Kind kind, const Endpoint& peer) {
  MutexLock lock(peers_mu_);
  for (auto& p : peers_) {
    if (p.address != peer) continue;
    // A failed refresh is tried again 30 s later, while the old grant still lasts.
    const auto retry_at = clock_() + 30s;
    if (kind == Kind::kChannelBind) {
      p.binding = false;
      if (!p.bound) {
        log_->Debug("TURN channel refused: Send indications from now on");
        // Channel 0 marks a peer without a channel; StartBind will not try to bind it again.
        p.channel = 0;
      } else {
        // Backdating makes Tick's age test fire at the right time: now + 30 - 240 is 210 s ago, so
        // the age reaches 240 s in 30 s.
        p.bound_at = retry_at - kChannelRefresh;
      }
    } else {
      p.permitting = false;
      if (p.permitted) p.permitted_at = retry_at - kPermissionRefresh;
    }
    // With nothing granted and nothing under way, the waiting packets have no way out. The next
    // send to this peer asks afresh.
    if (!p.bound && !p.permitted && !p.binding && !p.permitting) p.queued.clear();
  }
}

// The queue is swapped out under the lock and sent after it is released, because SendParts takes
// the same lock.
void TurnClient::Flush(const Endpoint& peer) {
  std::vector<std::vector<uint8_t>> queued;
  {
    MutexLock lock(peers_mu_);
    for (auto& p : peers_) {
      if (p.address == peer) queued.swap(p.queued);
    }
  }
  for (const auto& q : queued) SendParts({q}, peer);
}

void TurnClient::Tick() {
  if (closed_) return;
  const auto now = clock_();
  if (connect_deadline_ && now >= *connect_deadline_) {
    Fail(Error(config_.transport == TurnTransport::kTls
                   ? "TURN server connection and TLS handshake timed out"
                   : "TURN server connection timed out"));
    return;
  }
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    Transaction& t = it->second;
    if (now < t.next) {
      ++it;
      continue;
    }
    // Counting the first transmission, a request goes out at about 0, 0.5, 1.5, 3.5 and 7.5 s and
    // is given up at 15.5 s.
    if (config_.transport == TurnTransport::kUdp && t.attempts < kMaxAttemptsUdp) {
      t.attempts++;
      t.rto *= 2;
      t.next = now + t.rto;
      Transmit(t.bytes);
      ++it;
      continue;
    }
    // Copied out because erasing the entry destroys what t refers to.
    const Kind kind = t.kind;
    const Endpoint peer = t.peer;
    it = transactions_.erase(it);
    log_->Debugf("TURN %s timed out", KindName(static_cast<int>(kind)));
    if (kind == Kind::kAllocate || kind == Kind::kRefresh) {
      Fail(Error(std::string("TURN ") + KindName(static_cast<int>(kind)) + " timed out"));
      // Fail has cleared transactions_, so the iterator is no longer usable.
      return;
    }
    if (kind == Kind::kChannelBind || kind == Kind::kCreatePermission) {
      PeerRequestFailed(kind, peer);
    }
  }
  // Before the allocation exists there is nothing to refresh.
  if (!relayed_) return;
  if (now >= refresh_at_) {
    refresh_at_ = now + 30s;  // until the answer sets the next one
    SendRefresh(kRequestedLifetime, Kind::kRefresh);
  }
  MutexLock lock(peers_mu_);
  for (auto& p : peers_) {
    // A bound channel's refresh renews its permission too.
    if (p.bound && p.channel != 0) {
      // The binding flag keeps a refresh still waiting for its answer from being sent again on
      // each tick.
      if (!p.binding && now - p.bound_at >= kChannelRefresh) SendChannelBind(p);
    } else if (p.permitted && !p.permitting && now - p.permitted_at >= kPermissionRefresh) {
      SendCreatePermission(p);
    }
  }
}

void TurnClient::OnServerPacket(std::span<uint8_t> data) {
  if (closed_ || data.size() < 4) return;
  // Top bits 01 mark ChannelData; STUN messages start with 00.
  if ((data[0] & 0xC0) == 0x40) {
    const uint16_t channel = GetBe16(&data[0]);
    const size_t len = GetBe16(&data[2]);
    // Only a frame that is too short is dropped. A longer one is normal on a stream, where padding
    // follows the payload, and subspan cuts it off.
    if (len > data.size() - 4) return;
    Endpoint from;
    {
      MutexLock lock(peers_mu_);
      const Peer* found = nullptr;
      for (const auto& p : peers_) {
        // A number that was assigned but is not yet confirmed by the server does not count.
        if (p.channel == channel && p.bound) found = &p;
      }
      if (!found) return;
      // Copied so that the lock is released before the handler runs, since the handler may answer
      // through SendParts.
      from = found->address;
    }
    on_peer_packet_(this, from, data.subspan(4, len));
    return;
  }
  auto parsed = StunMessage::Parse(data);
  if (!parsed.ok()) return;
  const StunMessage& msg = *parsed;
  if (msg.cls() == Class::kIndication && msg.method() == stun::method::kData) {
    auto peer = msg.GetXorAddress(stun::attr::kXorPeerAddress);
    auto payload = msg.Get(stun::attr::kData);
    if (!peer || !payload || payload->empty()) return;
    // The payload span lies in the message's own copy, which has the same layout as data, so the
    // distance from its start applies to both.
    const size_t offset = static_cast<size_t>(payload->data() - msg.bytes().data());
    // Hand on the bytes in the receive buffer, not the parsed copy.
    on_peer_packet_(this, *peer, data.subspan(offset, payload->size()));
    return;
  }
  if (msg.cls() == Class::kSuccess || msg.cls() == Class::kError) OnResponse(msg);
}

void TurnClient::OnResponse(const StunMessage& msg) {
  auto it = transactions_.find(msg.transaction_id());
  // No match is normal for the second answer to a retransmitted request.
  if (it == transactions_.end()) return;
  if (msg.Has(stun::attr::kFingerprint) && !msg.VerifyFingerprint()) return;
  // Once we hold a key, every answer must carry a valid MESSAGE-INTEGRITY, except the error
  // answers that hand out a new nonce or realm.
  const auto error_code = msg.GetErrorCode();
  const bool auth_error =
      msg.cls() == Class::kError && error_code &&
      (*error_code == stun::code::kUnauthorized || *error_code == stun::code::kStaleNonce);
  // This check comes before the transaction is erased, so a forged answer is ignored while the
  // real one can still complete the request.
  if (!key_.empty() && !auth_error && !msg.VerifyIntegrity(key_)) {
    log_->Debug("TURN answer with a bad MESSAGE-INTEGRITY dropped");
    return;
  }
  // Moved out first, because the branches below may insert new transactions.
  Transaction t = std::move(it->second);
  transactions_.erase(it);

  if (msg.cls() == Class::kError) {
    const int c = error_code.value_or(0);
    if (c == stun::code::kUnauthorized || c == stun::code::kStaleNonce) {
      auto realm = msg.GetString(stun::attr::kRealm);
      auto nonce = msg.GetString(stun::attr::kNonce);
      // A 401 is answered once per client; another one means the credentials were refused. A stale
      // nonce is routine and may be answered as often as it comes.
      const bool retry_allowed = c == stun::code::kStaleNonce || !authenticated_once_;
      if (nonce && retry_allowed && t.kind != Kind::kRelease) {
        // An answer without a realm keeps the previous one.
        if (realm) realm_ = *realm;
        nonce_ = *nonce;
        if (c == stun::code::kUnauthorized) authenticated_once_ = true;
        key_ = stun::LongTermKey(config_.username, realm_, config_.password.Reveal());
        // The request is built again instead of resent, as the new nonce changes the signed bytes
        // and needs a new transaction id.
        switch (t.kind) {
          case Kind::kAllocate:
            SendAllocate();
            return;
          case Kind::kRefresh:
            SendRefresh(kRequestedLifetime, Kind::kRefresh);
            return;
          case Kind::kChannelBind:
          case Kind::kCreatePermission: {
            MutexLock lock(peers_mu_);
            for (auto& p : peers_) {
              if (p.address != t.peer) continue;
              if (t.kind == Kind::kChannelBind) {
                SendChannelBind(p);
              } else {
                SendCreatePermission(p);
              }
            }
            return;
          }
          case Kind::kRelease:
            return;
        }
      }
      // Requests of other kinds go on to the general error handling below.
      if (t.kind == Kind::kAllocate) {
        Fail(Error("TURN authentication failed"));
        return;
      }
    }
    log_->Warnf("TURN %s failed with error %d", KindName(static_cast<int>(t.kind)), c);
    // Without a working Allocate or Refresh the allocation is gone, whereas a refused binding or
    // permission affects just one peer.
    if (t.kind == Kind::kAllocate || t.kind == Kind::kRefresh) {
      Fail(Error("TURN " + std::string(KindName(static_cast<int>(t.kind))) + " failed with error " +
                 std::to_string(c)));
    } else if (t.kind == Kind::kChannelBind || t.kind == Kind::kCreatePermission) {
      PeerRequestFailed(t.kind, t.peer);
    }
    return;
  }

  const auto now = clock_();
  switch (t.kind) {
    case Kind::kAllocate: {
      auto relayed = msg.GetXorAddress(stun::attr::kXorRelayedAddress);
      if (!relayed) {
        Fail(Error("TURN Allocate answer without a relayed address"));
        return;
      }
      const uint32_t lifetime = msg.GetU32(stun::attr::kLifetime).value_or(kRequestedLifetime);
      // Refreshes a minute early, or halfway for short lifetimes: 600 s gives 540, 100 s gives 50.
      refresh_at_ = now + std::chrono::seconds(lifetime > 120 ? lifetime - 60 : lifetime / 2);
      // Set before the ready handler runs, so that a send from the handler can start asking for
      // permissions and a later failure is reported as lost.
      relayed_ = *relayed;
      log_->Infof("TURN allocation %s:%u on %s", relayed->address().to_string().c_str(),
                  relayed->port(), config_.server.address().to_string().c_str());
      if (auto ready = std::exchange(ready_, nullptr)) ready(*relayed);
      return;
    }
    case Kind::kRefresh: {
      const uint32_t lifetime = msg.GetU32(stun::attr::kLifetime).value_or(kRequestedLifetime);
      refresh_at_ = now + std::chrono::seconds(lifetime > 120 ? lifetime - 60 : lifetime / 2);
      ++refreshes_;
      return;
    }
    case Kind::kChannelBind:
    case Kind::kCreatePermission: {
      {
        MutexLock lock(peers_mu_);
        for (auto& p : peers_) {
          if (p.address != t.peer) continue;
          // Either installs (or renews) the permission; a binding also the channel.
          p.permitted = true;
          p.permitted_at = now;
          if (t.kind == Kind::kChannelBind) {
            // A peer whose channel was given up stays unbound.
            p.bound = p.channel != 0;
            p.binding = false;
            p.bound_at = now;
          } else {
            p.permitting = false;
          }
        }
      }
      // Called after the lock's scope has ended, as Flush locks again.
      Flush(t.peer);
      return;
    }
    case Kind::kRelease:
      return;
  }
}

void TurnClient::StartBind(const Endpoint& peer) {
  if (closed_ || !relayed_) return;
  MutexLock lock(peers_mu_);
  for (auto& p : peers_) {
    if (p.address != peer) continue;
    // The flags are checked again because several sends may each have posted this call before the
    // first one ran. The permission is requested alongside the channel, so packets can flow as
    // indications if it is granted first.
    if (!p.permitted && !p.permitting) SendCreatePermission(p);
    if (p.channel != 0 && !p.bound && !p.binding) SendChannelBind(p);
    return;
  }
}

// A Send indication (RFC 8656 section 10.1) written into a buffer on the stack: the header,
// XOR-PEER-ADDRESS and the DATA attribute's header, then the payload parts and the padding.
bool TurnClient::SendIndication(std::initializer_list<std::span<const uint8_t>> parts, size_t total,
                                const Endpoint& peer, uint32_t serial) {
  // Room for the IPv6 case, 20 + 4 + 20 + 4 = 48 bytes; with IPv4 only 36 are used.
  uint8_t head[stun::kHeaderSize + 4 + 20 + 4];
  const bool v6 = peer.address().is_v6();
  const size_t address_len = v6 ? 20 : 8;
  const size_t pad = (4 - total % 4) % 4;
  // For an IPv4 peer and 5 bytes of payload: 4 + 8 + 4 + 5 + 3 = 24.
  const size_t body = 4 + address_len + 4 + total + pad;
  if (body > 0xFFFF) return false;
  const uint16_t type = stun::MessageType(stun::method::kSend, Class::kIndication);
  uint8_t* w = head;
  auto put16 = [&w](uint16_t v) {
    PutBe16(w, v);
    w += 2;
  };
  auto put32 = [&w](uint32_t v) {
    PutBe32(w, v);
    w += 4;
  };
  put16(type);
  put16(static_cast<uint16_t>(body));
  put32(stun::kMagicCookie);
  uint8_t* const tid = w;
  std::memcpy(w, indication_tid_.data(), 8);  // transaction id: random, then a serial number
  w += 8;
  put32(serial);
  put16(stun::attr::kXorPeerAddress);
  put16(static_cast<uint16_t>(address_len));
  *w++ = 0;
  *w++ = v6 ? 0x02 : 0x01;
  put16(static_cast<uint16_t>(peer.port() ^ (stun::kMagicCookie >> 16)));
  uint8_t mask[16];
  PutBe32(mask, stun::kMagicCookie);
  // Reads the id back from the header, so it must run after the serial number has been written.
  std::memcpy(mask + 4, tid, 12);
  if (v6) {
    const auto bytes = peer.address().to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) *w++ = bytes[i] ^ mask[i];
  } else {
    const auto bytes = peer.address().to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) *w++ = bytes[i] ^ mask[i];
  }
  put16(stun::attr::kData);
  // The length leaves out the padding, which the total length in the header includes.
  put16(static_cast<uint16_t>(total));
  static constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
  const std::span<const uint8_t> h(head, static_cast<size_t>(w - head));
  const std::span<const uint8_t> z(kZeros, pad);
  // The parts of an initializer list must be spelled out in the code, so one and two parts are
  // handled and other counts are refused.
  if (parts.size() == 1) return server_->SendParts({h, *parts.begin(), z}, config_.server);
  if (parts.size() == 2) {
    auto it = parts.begin();
    const auto a = *it++;
    return server_->SendParts({h, a, *it, z}, config_.server);
  }
  return false;
}

bool TurnClient::SendParts(std::initializer_list<std::span<const uint8_t>> parts,
                           const Endpoint& peer) {
  if (closed_ || !server_) return false;
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  if (total > 0xFFFF - 4) return false;
  uint8_t header[4];
  {
    MutexLock lock(peers_mu_);
    Peer* found = nullptr;
    for (auto& p : peers_) {
      if (p.address == peer) found = &p;
    }
    if (!found) {
      Peer p;
      p.address = peer;
      // The number is reserved at the first send, while the binding itself happens later on io_.
      if (config_.channel_bindings && next_channel_ <= kLastChannel) p.channel = next_channel_++;
      peers_.push_back(std::move(p));
      found = &peers_.back();
    }
    if (!found->bound) {
      if (found->permitted) {
        // The serial number is taken under the lock, so concurrent senders get different
        // transaction ids.
        const uint32_t serial = ++indications_;
        lock.Unlock();
        return SendIndication(parts, total, peer, serial);
      }
      // When the queue is full the newest packet is dropped, and the call still returns true.
      if (found->queued.size() < kMaxQueuedPerPeer) {
        std::vector<uint8_t> copy;
        copy.reserve(total);
        for (const auto& p : parts) copy.insert(copy.end(), p.begin(), p.end());
        found->queued.push_back(std::move(copy));
      }
      if (!found->binding && !found->permitting) {
        lock.Unlock();
        // transactions_ is not covered by peers_mu_, so the request is made on io_ and not on the
        // sender's thread.
        asio::post(io_, [weak = weak_from_this(), peer] {
          if (auto self = weak.lock()) self->StartBind(peer);
        });
      }
      return true;
    }
    PutBe16(&header[0], found->channel);
  }
  PutBe16(&header[2], static_cast<uint16_t>(total));
  static constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
  // Streams pad each frame to 4 bytes so that the next header is aligned; datagrams need none. For
  // 5 bytes over TCP the pad is 3, while the length field stays 5.
  const size_t pad = config_.transport == TurnTransport::kUdp ? 0 : (4 - total % 4) % 4;
  if (parts.size() == 1) {
    return server_->SendParts(
        {std::span<const uint8_t>(header), *parts.begin(), std::span<const uint8_t>(kZeros, pad)},
        config_.server);
  }
  if (parts.size() == 2) {
    auto it = parts.begin();
    const auto a = *it++;
    const auto b = *it;
    return server_->SendParts(
        {std::span<const uint8_t>(header), a, b, std::span<const uint8_t>(kZeros, pad)},
        config_.server);
  }
  return false;
}

void TurnClient::Close() {
  if (closed_) return;
  // Release the allocation, best effort: the answer is not awaited.
  if (relayed_ && server_) SendRefresh(0, Kind::kRelease);
  // Set after the release request has gone out and before the link closes, so that the link's
  // close callback does not reach the handlers.
  closed_ = true;
  connect_deadline_.reset();
  transactions_.clear();
  if (server_) server_->Close();
  // Dropped without being called: a caller that closes the client hears neither ready nor lost.
  ready_ = nullptr;
  lost_ = nullptr;
}

}  // namespace tavrin::rtc::ice
