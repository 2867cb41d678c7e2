// The agent's TURN allocations: one TurnClient per turn:/turns: URL, resolved and started at
// gathering, ticked with the agent's timer; an allocation gives a relayed candidate, and a lost
// one fails the pairs it carried.
#include "rtc/ice/relay.h"

#include "rtc/ice/agent_core.h"

namespace tavrin::rtc::ice {

namespace asio = boost::asio;
using boost::system::error_code;

// The wildcard address and port 0 are the starting value, and the loop then swaps in a host
// address if one fits. The wildcard has to be of the server's family, because a socket bound to an
// IPv4 address cannot send to an IPv6 server, or the other way round.
TurnClient::Config TurnConfigFor(const TurnUrl& t, const Endpoint& server,
                                 const std::vector<HostAddress>& addresses,
                                 const std::string& ca_file) {
  TurnClient::Config cfg;
  cfg.server = server;
  cfg.transport = t.url.transport == IceUrl::Transport::kUdp   ? TurnTransport::kUdp
                  : t.url.transport == IceUrl::Transport::kTcp ? TurnTransport::kTcp
                                                               : TurnTransport::kTls;
  cfg.host = t.url.host;
  cfg.username = t.username;
  cfg.password = t.credential;
  cfg.ca_file = ca_file;
  cfg.bind = Endpoint(server.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                               : asio::ip::address(asio::ip::address_v6::any()),
                      0);
  for (const auto& h : addresses) {
    // Both tests matter: a loopback source cannot reach a remote server. The first match wins, so
    // the order of `addresses` decides which interface carries the allocation.
    if (h.address.is_v4() == server.address().is_v4() &&
        h.address.is_loopback() == server.address().is_loopback()) {
      cfg.bind = Endpoint(h.address, 0);
      break;
    }
  }
  return cfg;
}

// Each URL gets a block of three values, and the transport's enum value picks the place inside it,
// so earlier URLs rank higher. For index 2 and a transport value of 1 the result is 65535 - 1 - 6
// = 65528.
uint32_t RelayLocalPreference(IceUrl::Transport transport, size_t index) {
  return 65535 - static_cast<uint32_t>(transport) - 3 * static_cast<uint32_t>(index);
}

// ---- allocations ----------------------------------------------------------------------------

void AgentCore::StartTurn(size_t index) {
  // turns_ runs parallel to turn_urls_; a slot stays null until its server name has been resolved.
  if (turns_.size() < turn_urls_.size()) turns_.resize(turn_urls_.size());
  const TurnUrl& t = turn_urls_[index];
  // Gathering waits for this count. It is taken back once, either when the lookup fails or when
  // the client reports ready or failed.
  ++pending_;
  auto resolver = std::make_shared<asio::ip::udp::resolver>(io_);
  // The handler holds the resolver, since destroying it would cancel the lookup, but holds the
  // agent only weakly, so that a slow lookup does not keep a dropped agent alive.
  resolver->async_resolve(t.url.host, std::to_string(t.url.port),
                          [weak = weak_from_this(), resolver, index](
                              const error_code& ec, asio::ip::udp::resolver::results_type results) {
                            auto self = weak.lock();
                            if (!self || self->closed_) return;
                            const TurnUrl& t = self->turn_urls_[index];
                            if (ec || results.empty()) {
                              self->log_->Warnf("could not resolve TURN server %s",
                                                t.url.host.c_str());
                              --self->pending_;
                              self->MaybeGatheringComplete();
                              return;
                            }
                            // Only the first address of the lookup is tried.
                            self->Allocate(index, results.begin()->endpoint());
                          });
}

void AgentCore::Allocate(size_t index, const Endpoint& server) {
  const TurnUrl& t = turn_urls_[index];
  TurnClient::Config cfg = TurnConfigFor(t, server, addresses_, config_.tls_ca_file);
  const IceUrl::Transport transport = t.url.transport;
  auto clock = config_.clock;
  auto client = std::make_shared<TurnClient>(
      io_, std::move(cfg), [clock] { return clock->Now(); }, turn_log_, PacketHandler());
  // The slot owns the client. The callbacks below are stored in the client itself, so they capture
  // weak pointers; a strong one to the client would be a cycle that never frees it.
  turns_[index] = client;
  client->SetRequestHook([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Hurry();
  });
  std::weak_ptr<TurnClient> weak_client = client;
  client->Start(
      [weak = weak_from_this(), weak_client, index, transport](Result<Endpoint> relayed) {
        auto self = weak.lock();
        auto client = weak_client.lock();
        if (!self || self->closed_ || !client) return;
        --self->pending_;
        if (!relayed.ok()) {
          self->log_->Warnf("no relay candidate from %s: %s",
                            self->turn_urls_[index].url.host.c_str(),
                            relayed.error().message().c_str());
        } else {
          Candidate c;
          c.foundation = Foundation("relay", relayed->address(), self->turn_urls_[index].url.host);
          // The protocol is UDP even when the server is reached over TCP or TLS, because the
          // client asks for a UDP relay address.
          c.protocol = Protocol::kUdp;
          c.address = relayed->address().to_string();
          c.port = relayed->port();
          c.type = CandidateType::kRelay;
          const Endpoint local = client->config().bind;
          c.related_address = local.address().to_string();
          c.related_port = local.port();
          const uint32_t pref = RelayLocalPreference(transport, index);
          // The client itself is the candidate's link, which is how the lost handler below finds
          // what depended on it.
          self->AddLocal(c, *relayed, client, pref);
        }
        // This comes after AddLocal, so gathering cannot be declared complete before the relayed
        // candidate is in.
        self->MaybeGatheringComplete();
      },
      [weak = weak_from_this(), weak_client] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // The raw pointer serves only for comparisons and as a map key; it is not dereferenced.
        Link* link = weak_client.lock().get();
        // Pairs are marked failed but stay in the list, whereas the local candidate is removed.
        for (auto& p : self->pairs_) {
          if (p->link.get() == link) p->state = PairState::kFailed;
        }
        std::erase_if(self->locals_, [link](const auto& l) { return l->link.get() == link; });
        self->link_local_.erase(link);
      });
}

// Retransmissions, refreshes and time-outs of every allocation.
void AgentCore::TickRelays() {
  // Tick may call the lost handler, which edits pairs_, locals_ and link_local_ but leaves turns_
  // alone, so this loop stays valid.
  for (auto& t : turns_) {
    if (t) t->Tick();
  }
}

// A TURN request is waiting for its answer.
bool AgentCore::RelaysBusy() const {
  for (const auto& t : turns_) {
    if (t && t->busy()) return true;
  }
  return false;
}

}  // namespace tavrin::rtc::ice
