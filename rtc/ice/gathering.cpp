// Gathering: host UDP and ICE-TCP candidates on the enumerated interfaces, passive ICE-TCP
// listeners, server-reflexive queries over UDP (stun:) and TLS (stuns:), and the end of gathering.
// Relayed candidates come from relay.cpp.
#include "rtc/ice/gathering.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <boost/asio/ip/v6_only.hpp>

#include "rtc/ice/agent_core.h"

namespace tavrin::rtc::ice {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using stun::Class;
using stun::StunBuilder;
using stun::StunMessage;

namespace {

// Counts the first transmission too: a UDP query goes out at most three times before it is given
// up.
constexpr int kSrflxAttempts = 3;
constexpr auto kStreamSrflxTimeout = 5s;  // connect, handshake and answer of a stuns: query

}  // namespace

// The parts are joined with a separator and hashed to 32 bits, so the result is at most ten
// decimal digits, within the length limit of a candidate's foundation. std::hash is only stable
// within one run of the process, so the value must not be stored or compared across runs.
std::string Foundation(std::string_view kind, const asio::ip::address& base,
                       std::string_view extra) {
  const std::string key = std::string(kind) + "|" + base.to_string() + "|" + std::string(extra);
  return std::to_string(static_cast<uint32_t>(std::hash<std::string>{}(key)));
}

std::vector<HostAddress> EnumerateAddresses(const AgentConfig& config) {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  // A failed enumeration gives an empty list, not an error: gathering then goes on without host
  // candidates.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists interfaces that have no address with a null ifa_addr, so this test must
    // come before the family is read.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    asio::ip::address addr;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The socket structure holds the address in network byte order, while address_v4 takes an
      // integer in host order.
      addr = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      // The scope id is not copied; link-local addresses, which would need it, are dropped just
      // below.
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      const asio::ip::address_v6 v6(b);
      if (v6.is_link_local() || v6.is_v4_mapped() || v6.is_multicast()) continue;
      addr = v6;
    } else {
      continue;
    }
    if (addr.is_unspecified() || addr.is_multicast()) continue;
    if (addr.is_v4() && (addr.to_v4().to_uint() >> 16) == 0xA9FE) continue;  // 169.254/16
    // The interface flag counts as well, so an ordinary address assigned to the loopback interface
    // is also treated as loopback.
    const bool loopback = addr.is_loopback() || (it->ifa_flags & IFF_LOOPBACK);
    if (loopback && !config.include_loopback) continue;
    if (config.interface_filter && !config.interface_filter(it->ifa_name, addr.to_string()))
      continue;
    bool dup = false;
    // An address found on several interfaces is kept once, under the name of the first one that
    // passed the filter.
    for (const auto& h : out) dup = dup || h.address == addr;
    if (!dup) out.push_back({it->ifa_name, addr});
  }
  freeifaddrs(list);
  // IPv6 first (RFC 8421), then in interface order.
  std::stable_sort(out.begin(), out.end(), [](const HostAddress& a, const HostAddress& b) {
    // The order matters beyond this list: CreateHostCandidates turns the position of an address
    // into its local preference, so IPv6 addresses rank above IPv4 ones.
    return a.address.is_v6() && !b.address.is_v6();
  });
  return out;
}

// ---- host and ICE-TCP candidates ------------------------------------------------------------

void AgentCore::Gather() {
  // A call during a running gathering is ignored. Restart gets past this test because it sets the
  // state back to kNew first.
  if (gathering() == GatheringState::kGathering) return;
  // Must precede the work below, since MaybeGatheringComplete acts only in the kGathering state.
  SetGathering(GatheringState::kGathering);
  if (!gathered_once_) {
    gathered_once_ = true;
    addresses_ = EnumerateAddresses(config_);
    CreateHostCandidates();
    for (size_t i = 0; i < turn_urls_.size(); ++i) StartTurn(i);
  } else {
    // Sockets and candidates outlive a restart, so later rounds announce the existing candidates
    // again instead of opening new ones. The interfaces are not enumerated again either.
    for (const auto& l : locals_) EmitCandidate(l->c);
    for (size_t i = 0; i < turn_urls_.size(); ++i) {
      // A TURN client that is still open is kept; one that is absent or closed is started anew.
      if (!turns_[i] || turns_[i]->closed()) StartTurn(i);
    }
  }
  if (config_.transport_policy == TransportPolicy::kAll) {
    // Queries are sent in every round. An answer that repeats a known mapping adds no candidate,
    // because the response handlers look for duplicates.
    for (const auto& url : stun_urls_) StartSrflx(url);
  }
  // With nothing outstanding, for example when no servers are configured, gathering completes
  // right here.
  MaybeGatheringComplete();
}

void AgentCore::MaybeGatheringComplete() {
  // pending_ goes up for each lookup and each query and comes down when it ends. The state test
  // makes repeated calls harmless: completion is reported once per round.
  if (pending_ == 0 && gathering() == GatheringState::kGathering)
    SetGathering(GatheringState::kComplete);
}

std::shared_ptr<LocalCandidate> AgentCore::AddLocal(Candidate c, const Endpoint& base,
                                                    std::shared_ptr<Link> link,
                                                    uint32_t local_pref) {
  // The priority has to be set before the candidate is stored and announced, because both use this
  // value.
  c.priority = ComputePriority(TypePreference(c.type, c.protocol), local_pref, c.component);
  auto l = std::make_shared<LocalCandidate>(
      LocalCandidate{std::move(c), base, std::move(link), local_pref});
  locals_.push_back(l);
  // Maps an incoming packet's link back to its candidate. Server-reflexive and ICE-TCP candidates
  // come without a link, so a UDP socket stays mapped to its host candidate.
  if (l->link) link_local_[l->link.get()] = l;
  EmitCandidate(l->c);
  // Remote candidates may already be known when a local one turns up, as with a late
  // server-reflexive answer, so pairing is tried here too.
  for (const auto& r : remotes_) MaybePair(l, r);
  return l;
}

void AgentCore::CreateHostCandidates() {
  if (config_.transport_policy == TransportPolicy::kRelay) return;
  uint32_t index = 0;
  for (const auto& host : addresses_) {
    // The index advances for every address, even if its socket cannot be opened, so a failure does
    // not shift the preferences of the addresses after it.
    const uint32_t i = index++;
    if (config_.gather_udp) {
      // Port 0 lets the system choose; the port actually bound is read back from the link below.
      auto link = UdpLink::Open(io_, Endpoint(host.address, 0), PacketHandler());
      if (!link.ok()) {
        log_->Warnf("no host candidate on %s: %s", host.address.to_string().c_str(),
                    link.error().message().c_str());
      } else {
        Candidate c;
        c.foundation = Foundation("host-udp", host.address, "");
        c.protocol = Protocol::kUdp;
        c.address = host.address.to_string();
        c.port = (*link)->local().port();
        c.type = CandidateType::kHost;
        // Earlier addresses get the higher preference: 65535 for the first, 65534 for the second.
        AddLocal(c, (*link)->local(), *link, 65535 - i);
      }
    }
    if (config_.gather_tcp_active) {
      Candidate c;
      c.foundation = Foundation("host-tcp", host.address, "active");
      c.protocol = Protocol::kTcp;
      c.address = host.address.to_string();
      // An active candidate accepts no connections, so it has no port to announce; RFC 6544 puts
      // the discard port 9 in its place.
      c.port = 9;
      c.type = CandidateType::kHost;
      c.tcp_type = TcpType::kActive;
      // The upper three bits of the 16-bit preference hold the direction, the lower 13 the address
      // order. The first address gives 49152 + 8191 = 57343, the second 57342. The mask keeps a
      // large index from spilling into the direction bits.
      AddLocal(c, Endpoint(host.address, 0), nullptr, (6u << 13) | (8191 - (i & 8191)));
    }
    if (config_.gather_tcp_passive) StartPassive(host.address, i);
  }
}

void AgentCore::StartPassive(const asio::ip::address& address, uint32_t index) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io_);
  error_code ec;
  const asio::ip::tcp::endpoint ep(address, 0);
  // Each step runs only if the ones before it succeeded, so ec still holds the first error when it
  // is tested below.
  acceptor->open(ep.protocol(), ec);
  // Keeps the IPv6 listener from also taking IPv4 connections; IPv4 addresses get listeners of
  // their own.
  if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(16, ec);
  if (ec) {
    log_->Warnf("no passive TCP candidate on %s: %s", address.to_string().c_str(),
                ec.message().c_str());
    return;
  }
  const auto local = acceptor->local_endpoint(ec);
  Candidate c;
  c.foundation = Foundation("host-tcp", address, "passive");
  c.protocol = Protocol::kTcp;
  c.address = address.to_string();
  c.port = local.port();
  c.type = CandidateType::kHost;
  c.tcp_type = TcpType::kPassive;
  // Direction 4 ranks passive candidates below active ones on any interface: the first address
  // gives 32768 + 8191 = 40959, against 57343 for active.
  auto cand = AddLocal(c, ToUdp(local), nullptr, (4u << 13) | (8191 - (index & 8191)));
  // Kept so that Shutdown can close the listener, which aborts the pending accept and ends the
  // loop in Accept.
  acceptors_.push_back(acceptor);
  Accept(acceptor, cand);
}

void AgentCore::Accept(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor,
                       const std::shared_ptr<LocalCandidate>& cand) {
  // The handler holds the agent only weakly, so a pending accept does not keep it alive; the
  // acceptor and the candidate are held by the handler itself.
  acceptor->async_accept([weak = weak_from_this(), acceptor, cand](const error_code& ec,
                                                                   asio::ip::tcp::socket socket) {
    auto self = weak.lock();
    if (!self || self->closed_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto conn = StreamLink::Adopt(std::move(socket), Framing::kRfc4571, self->PacketHandler(),
                                    self->ClosedHandler());
      if (!conn->closed()) {
        // Many connections can map to the one passive candidate. The link goes into both
        // containers, and ClosedHandler removes it from both.
        self->link_local_[conn.get()] = cand;
        self->conns_.push_back(conn);
      }
    }
    // One async_accept takes one connection, so it is issued again for the next.
    self->Accept(acceptor, cand);
  });
}

// ---- server-reflexive -----------------------------------------------------------------------

void AgentCore::StartSrflx(const IceUrl& url) {
  if (url.scheme == IceUrl::Scheme::kStuns) {
    StartStreamSrflx(url);
    return;
  }
  ResolveStunServer(url, [](AgentCore& self, const StunAddresses& results) {
    for (const auto& r : results) self.QuerySrflx(r.endpoint());
  });
}

// Looks up a STUN server's host name and hands its addresses to `use`; a failed lookup is
// logged instead. Gathering is not complete while the lookup runs.
template <typename Use>
void AgentCore::ResolveStunServer(const IceUrl& url, Use use) {
  // Counts the lookup itself as outstanding work; the handler takes it off again.
  ++pending_;
  auto resolver = std::make_shared<asio::ip::udp::resolver>(io_);
  resolver->async_resolve(url.host, std::to_string(url.port),
                          [weak = weak_from_this(), resolver, host = url.host,
                           use = std::move(use)](const error_code& ec, StunAddresses results) {
                            auto self = weak.lock();
                            if (!self || self->closed_) return;
                            --self->pending_;
                            if (ec) {
                              self->log_->Warnf("could not resolve STUN server %s: %s",
                                                host.c_str(), ec.message().c_str());
                            } else {
                              use(*self, results);
                            }
                            // Must come after `use`, which may start queries. With one lookup that
                            // leads to two queries, pending_ goes 1, 0, 2; a check before `use`
                            // would see 0 and report completion too early.
                            self->MaybeGatheringComplete();
                          });
}

void AgentCore::QuerySrflx(const Endpoint& server) {
  for (const auto& l : locals_) {
    // Only a host candidate with its own UDP socket can learn a mapping; server-reflexive and
    // relayed candidates in the same list are passed over.
    if (l->c.type != CandidateType::kHost || l->c.protocol != Protocol::kUdp || !l->link) continue;
    if (l->base.address().is_v4() != server.address().is_v4()) continue;
    // A loopback server is asked only from loopback sockets, and any other server only from the
    // rest.
    if (server.address().is_loopback() != l->base.address().is_loopback()) continue;
    const auto tid = stun::NewTransactionId();
    StunBuilder b(stun::method::kBinding, Class::kRequest, tid);
    b.AddFingerprint();
    SrflxQuery q{l, server, nullptr, b.Take(), config_.clock->Now() + kSrflxRto, kSrflxRto, 1};
    SendRaw(l->link.get(), q.bytes, server);
    // The transaction id is the key by which OnStun finds the query when the answer arrives, so
    // each socket and server combination has its own.
    srflx_[tid] = std::move(q);
    ++pending_;
    // A settled agent ticks every 500 ms, too coarse for the retransmissions; this brings back the
    // 50 ms tick.
    Hurry();
  }
}

// stuns: (RFC 7064), STUN over TLS. The mapping a TCP connection gets says nothing about the
// UDP ports, so what it yields is the server-reflexive form of each active ICE-TCP candidate
// (RFC 6544: the address the peer will see our connections come from, port 9). The server's
// certificate is verified against the trust store and the URL's host name, as for turns:.
void AgentCore::StartStreamSrflx(const IceUrl& url) {
  bool any = false;
  // Checked before the lookup, since without an active candidate the server's addresses would be
  // of no use.
  for (const auto& l : locals_) any = any || l->c.tcp_type == TcpType::kActive;
  if (!any) {
    log_->Debugf("%s: stuns: needs active TCP candidates; none gathered", url.host.c_str());
    return;
  }
  ResolveStunServer(url, [host = url.host](AgentCore& self, const StunAddresses& results) {
    for (const auto& l : self.locals_) {
      // The type test matters because the server-reflexive candidates made from these queries are
      // active TCP as well and must not be queried from again.
      if (l->c.type != CandidateType::kHost || l->c.tcp_type != TcpType::kActive) continue;
      for (const auto& r : results) {
        const auto& a = r.endpoint().address();
        if (a.is_v4() == l->base.address().is_v4() &&
            a.is_loopback() == l->base.address().is_loopback()) {
          self.QueryStreamSrflx(l, r.endpoint(), host);
          // The first address of matching family and loopback kind is enough: one connection per
          // host candidate and server name, with no fallback to the next address.
          break;
        }
      }
    }
  });
}

void AgentCore::QueryStreamSrflx(const std::shared_ptr<LocalCandidate>& host,
                                 const Endpoint& server, const std::string& name) {
  const auto tid = stun::NewTransactionId();
  StunBuilder b(stun::method::kBinding, Class::kRequest, tid);
  b.AddFingerprint();
  auto link = StreamLink::Connect(
      io_, Endpoint(host->base.address(), 0), server, true, name, config_.tls_ca_file,
      Framing::kStunAndChannelData, PacketHandler(),
      [weak = weak_from_this(), tid](Link*) {
        // When the answer came first, the entry is already gone and EndSrflx does nothing.
        if (auto self = weak.lock(); self && !self->closed_) self->EndSrflx(tid);
      },
      [weak = weak_from_this(), tid, name](StreamLink* link, Error err) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // Looked up by id, not held by iterator or reference, because the query may have timed out
        // while the connection was being set up.
        auto it = self->srflx_.find(tid);
        if (it == self->srflx_.end()) return;
        if (err) {
          self->log_->Warnf("STUN server %s: %s", name.c_str(), err.message().c_str());
          self->EndSrflx(tid);
          return;
        }
        self->SendRaw(link, it->second.bytes, it->second.server);
      });
  // The attempts start at the limit, so TickSrflx never retransmits on this query, which TCP makes
  // needless, and ends it at the first deadline, five seconds from now.
  SrflxQuery q{host,      server,        link, b.Take(), config_.clock->Now() + kStreamSrflxTimeout,
               kSrflxRto, kSrflxAttempts};
  srflx_[tid] = std::move(q);
  ++pending_;
  Hurry();
}

// Ends a server-reflexive query without an answer (time-out, failed connection).
void AgentCore::EndSrflx(const stun::TransactionId& tid) {
  auto it = srflx_.find(tid);
  // An unknown id means the query has already ended. Returning here keeps pending_ at one
  // decrement per query.
  if (it == srflx_.end()) return;
  if (it->second.stream) it->second.stream->Close();
  srflx_.erase(it);
  --pending_;
  MaybeGatheringComplete();
}

void AgentCore::OnSrflxResponse(std::map<stun::TransactionId, SrflxQuery>::iterator it,
                                const StunMessage& msg) {
  SrflxQuery q = std::move(it->second);
  // Removed before the stream is closed below, so a closed handler that calls EndSrflx finds no
  // entry and cannot lower pending_ a second time.
  srflx_.erase(it);
  --pending_;
  auto mapped = msg.GetXorAddress(stun::attr::kXorMappedAddress);
  // Falls back to the plain attribute for servers that do not send the XOR form.
  if (!mapped) mapped = msg.GetAddress(stun::attr::kMappedAddress);
  if (q.stream) {
    q.stream->Close();
    // A mapping equal to the base means there is no translation, and the candidate would only
    // repeat the host one. Ports are left out of the comparison because the candidate carries port
    // 9 anyway. An error answer ends the query without a candidate.
    if (msg.cls() == Class::kSuccess && mapped && mapped->address() != q.host->base.address()) {
      AddStreamSrflx(*q.host, mapped->address(), q.server);
    }
    MaybeGatheringComplete();
    return;
  }
  // Over UDP the port counts too: the same address with a translated port still makes a candidate.
  if (msg.cls() == Class::kSuccess && mapped && *mapped != q.host->base) {
    bool dup = false;
    for (const auto& l : locals_) {
      // Several servers usually report the same mapping for one socket; only the first report
      // becomes a candidate.
      dup = dup || (l->c.type == CandidateType::kServerReflexive &&
                    l->c.address == mapped->address().to_string() && l->c.port == mapped->port());
    }
    if (!dup) {
      Candidate c;
      c.foundation = Foundation("srflx", q.host->base.address(), q.server.address().to_string());
      c.protocol = Protocol::kUdp;
      c.address = mapped->address().to_string();
      c.port = mapped->port();
      c.type = CandidateType::kServerReflexive;
      c.related_address = q.host->base.address().to_string();
      c.related_port = q.host->base.port();
      // No link is passed: the host candidate keeps the socket, and its base and local preference
      // are inherited.
      AddLocal(c, q.host->base, nullptr, q.host->local_preference);
    }
  }
  MaybeGatheringComplete();
}

void AgentCore::AddStreamSrflx(const LocalCandidate& host, const asio::ip::address& mapped,
                               const Endpoint& server) {
  const std::string address = mapped.to_string();
  for (const auto& l : locals_) {
    // The base is compared as well, so two local addresses behind one public address each keep
    // their own candidate.
    if (l->c.type == CandidateType::kServerReflexive && l->c.protocol == Protocol::kTcp &&
        l->c.address == address && l->base == host.base) {
      return;
    }
  }
  Candidate c;
  c.foundation = Foundation("srflx-tcp", host.base.address(), server.address().to_string());
  c.protocol = Protocol::kTcp;
  c.address = address;
  c.port = 9;
  c.type = CandidateType::kServerReflexive;
  c.related_address = host.base.address().to_string();
  c.related_port = 9;
  c.tcp_type = TcpType::kActive;
  AddLocal(c, host.base, nullptr, host.local_preference);
}

// Retransmissions and time-outs of the server-reflexive queries.
void AgentCore::TickSrflx(TimePoint now) {
  for (auto it = srflx_.begin(); it != srflx_.end();) {
    SrflxQuery& q = it->second;
    if (now < q.next) {
      ++it;
      continue;
    }
    // With a 500 ms start the sends fall at about 0, 500 and 1500 ms, as the wait doubles to 1000
    // and then 2000. The query ends at about 3500 ms, each step rounded up to the next tick.
    if (q.attempts < kSrflxAttempts) {
      q.attempts++;
      q.rto *= 2;
      q.next = now + q.rto;
      // Goes out on the host's UDP socket, which ICE-TCP hosts lack; their queries start at the
      // attempt limit and so do not get here.
      SendRaw(q.host->link.get(), q.bytes, q.server);
      ++it;
      continue;
    }
    // EndSrflx erases this entry, so the id is copied and the iterator moved on first. Erasing
    // from a std::map leaves iterators to other entries valid.
    const auto tid = it->first;
    ++it;
    EndSrflx(tid);
  }
}

}  // namespace tavrin::rtc::ice
