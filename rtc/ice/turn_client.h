// TURN client (RFC 8656): one allocation on one TURN server over UDP, TCP or TLS, with the
// long-term credential mechanism, allocation refresh, permissions, channel bindings, and
// Send/Data indications for peers without a channel (yet).
//
// The first packet to a new peer asks for a permission and a channel at once. Packets go as
// ChannelData once the channel is bound, as Send indications while only the permission is in
// place (the channel still pending, refused, or out of numbers), and wait in a short queue
// before either. Channels and permissions are refreshed before they expire.
//
// The client is itself a Link: SendParts(packet, peer) relays a packet to `peer`, and packets
// from peers reach the handler with the peer's address as `from`. Runs on the io_context thread
// except SendParts, which is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include "common/mutex.h"

#include "common/error.h"
#include "common/secret.h"
#include "rtc/base/log.h"
#include "rtc/ice/links.h"
#include "rtc/ice/stun.h"

namespace tavrin::rtc::ice {

enum class TurnTransport { kUdp, kTcp, kTls };

class TurnClient final : public Link, public std::enable_shared_from_this<TurnClient> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Config {
    Endpoint server;
    TurnTransport transport = TurnTransport::kUdp;
    std::string host;  // the server's name from the URL, checked against its TLS certificate
    std::string username;
    Secret password;
    std::string ca_file;
    Endpoint bind;  // local address to send from (port 0)
    // Off: no ChannelBind at all, every packet goes as a Send indication.
    bool channel_bindings = true;
  };
  // Called once: the relayed address, or the error that ended the allocation attempt.
  using ReadyHandler = std::function<void(Result<Endpoint> relayed)>;
  // Called when an established allocation is lost (connection closed, refresh refused).
  using LostHandler = std::function<void()>;

  // Opens the link to the server and hands what arrives on it to `on_packet`: a UdpLink, up at
  // once, or a StreamLink, which reports through `connected` when its connection (and TLS
  // handshake) is up or has failed.
  using ServerLinkOpener = std::function<Result<std::shared_ptr<Link>>(
      boost::asio::io_context& io, const Config& config, PacketHandler on_packet,
      ClosedHandler on_closed, StreamLink::ConnectedHandler connected)>;
  static Result<std::shared_ptr<Link>> OpenServerLink(boost::asio::io_context& io,
                                                      const Config& config, PacketHandler on_packet,
                                                      ClosedHandler on_closed,
                                                      StreamLink::ConnectedHandler connected);

  TurnClient(boost::asio::io_context& io, Config config, Clock clock, ScopedLoggerPtr log,
             PacketHandler on_peer_packet);

  // Opens the link to the server (OpenServerLink unless another opener is given) and allocates.
  // Over TCP and TLS the connection and handshake, and then each request, have 10 s; a server
  // that stalls fails the client (`ready` gets the error).
  void Start(ReadyHandler ready, LostHandler lost, ServerLinkOpener open = OpenServerLink);
  // Retransmissions, refreshes and time-outs; the agent calls it from its periodic timer.
  void Tick();
  // A request is waiting for its answer: Tick has retransmissions or a time-out to run.
  bool busy() const { return !transactions_.empty() || connect_deadline_.has_value(); }
  // Called on the I/O thread whenever a request goes out, so that the agent ticks at the pace
  // of retransmissions again.
  void SetRequestHook(std::function<void()> hook) { on_request_ = std::move(hook); }

  bool SendParts(std::initializer_list<std::span<const uint8_t>> parts,
                 const Endpoint& peer) override;
  // Releases the allocation (a Refresh with lifetime 0, best effort) and closes the connection.
  void Close() override;
  bool closed() const override { return closed_; }

  const Config& config() const { return config_; }
  std::optional<Endpoint> relayed() const { return relayed_; }
  // Number of successful refreshes; for diagnostics and tests.
  int refresh_count() const { return refreshes_; }

 private:
  enum class Kind { kAllocate, kRefresh, kChannelBind, kRelease, kCreatePermission };
  struct Transaction {
    Kind kind;
    Endpoint peer;
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds rto{500};
    int attempts = 1;
  };
  struct Peer {
    Endpoint address;
    uint16_t channel = 0;  // 0: none (numbers exhausted, bindings off, or refused)
    bool bound = false;
    bool binding = false;
    bool permitted = false;
    bool permitting = false;
    std::chrono::steady_clock::time_point bound_at{}, permitted_at{};
    std::vector<std::vector<uint8_t>> queued;  // until a channel or a permission is in place
  };

  void OnServerPacket(std::span<uint8_t> data);
  void OnResponse(const stun::StunMessage& msg);
  void SendAllocate();
  void SendRefresh(uint32_t lifetime, Kind kind);
  void SendChannelBind(Peer& peer);
  void SendCreatePermission(Peer& peer);
  // Ends a ChannelBind or CreatePermission for `peer` that failed or timed out.
  void PeerRequestFailed(Kind kind, const Endpoint& peer);
  void Flush(const Endpoint& peer);
  bool SendIndication(std::initializer_list<std::span<const uint8_t>> parts, size_t total,
                      const Endpoint& peer, uint32_t serial);
  void SendRequest(uint16_t method, Kind kind, const Endpoint& peer,
                   const std::function<void(stun::StunBuilder&)>& add);
  void Transmit(const std::vector<uint8_t>& bytes);
  void Fail(const Error& err);
  void StartBind(const Endpoint& peer);

  boost::asio::io_context& io_;
  Config config_;
  Clock clock_;
  ScopedLoggerPtr log_;
  PacketHandler on_peer_packet_;
  const stun::TransactionId indication_tid_;  // the random part of Send indications' ids
  ReadyHandler ready_;
  LostHandler lost_;
  std::shared_ptr<Link> server_;
  std::map<stun::TransactionId, Transaction> transactions_;
  std::function<void()> on_request_;
  std::string realm_, nonce_;
  std::vector<uint8_t> key_;
  bool authenticated_once_ = false;
  std::optional<Endpoint> relayed_;
  std::chrono::steady_clock::time_point refresh_at_{};
  // Until the stream to the server is up: when its connection and handshake must be done.
  std::optional<std::chrono::steady_clock::time_point> connect_deadline_;
  std::atomic<bool> closed_{false};
  int refreshes_ = 0;
  uint16_t next_channel_ GUARDED_BY(peers_mu_) = 0x4000;
  uint32_t indications_ GUARDED_BY(peers_mu_) = 0;  // makes the indications' transaction ids

  Mutex peers_mu_;  // guards peers_ against SendParts from other threads
  std::vector<Peer> peers_ GUARDED_BY(peers_mu_);
};

}  // namespace tavrin::rtc::ice
