// Gathering for the ICE agent (internal): the local addresses the agent gathers from, the local
// candidates it makes of them, and the server-reflexive queries it sends. AgentCore runs the
// gathering itself (gathering.cpp); the relayed candidates come from relay.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "rtc/ice/candidate.h"
#include "rtc/ice/ice_agent.h"
#include "rtc/ice/links.h"

namespace tavrin::rtc::ice {

inline constexpr std::chrono::milliseconds kSrflxRto{500};  // first retransmission of a query

struct HostAddress {
  std::string interface_name;
  boost::asio::ip::address address;
};

// The addresses of the interfaces that are up, after the configured filter and without
// link-local, multicast and (unless included) loopback addresses: IPv6 first (RFC 8421), then in
// interface order.
std::vector<HostAddress> EnumerateAddresses(const AgentConfig& config);

// A candidate's foundation: equal for candidates of the same kind, base address and server.
std::string Foundation(std::string_view kind, const boost::asio::ip::address& base,
                       std::string_view extra);

struct LocalCandidate {
  Candidate c;
  Endpoint base;
  std::shared_ptr<Link> link;  // host UDP socket, TURN client; null for ICE-TCP
  uint32_t local_preference = 0;
};

struct SrflxQuery {
  std::shared_ptr<LocalCandidate> host;
  Endpoint server;
  std::shared_ptr<Link> stream;  // the TLS connection of a stuns: query; null over UDP
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point next{};
  std::chrono::milliseconds rto{kSrflxRto};
  int attempts = 1;
};

}  // namespace tavrin::rtc::ice
