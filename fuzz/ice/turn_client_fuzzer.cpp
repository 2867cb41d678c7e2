// Drives a TURN client through what a server may send it: answers to its own requests (with the
// transaction ids it used, so that they are taken as answers), with or without valid
// MESSAGE-INTEGRITY, errors with realms and nonces, Data indications, ChannelData, and raw bytes;
// in between it relays packets to peers and lets its clock run. The server link is a fake that
// keeps what the client sends; no socket is opened.
//
// Input: byte 0 picks the transport (UDP, TCP, TLS), then a list of operations, each a byte
// followed by the bytes it consumes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rtc/base/log.h"
#include "rtc/ice/turn_client.h"

namespace {

using namespace tavrin::rtc;
using namespace tavrin::rtc::ice;
namespace asio = boost::asio;

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return pos_ >= n_; }
  uint8_t Byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>((Byte() << 8) | Byte()); }
  std::vector<uint8_t> Bytes(size_t want) {
    const size_t n = std::min(want, n_ - std::min(pos_, n_));
    std::vector<uint8_t> out(d_ + pos_, d_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// The server end of the client's link: keeps the transaction ids of the requests that go out.
class FakeServerLink final : public Link {
 public:
  bool SendParts(std::initializer_list<std::span<const uint8_t>> parts, const Endpoint&) override {
    if (closed_) return false;
    std::vector<uint8_t> bytes;
    for (const auto& p : parts) bytes.insert(bytes.end(), p.begin(), p.end());
    auto msg = stun::StunMessage::Parse(bytes);
    if (msg.ok() && msg->cls() == stun::Class::kRequest) {
      requests.push_back({msg->method(), msg->transaction_id()});
    }
    return true;
  }
  void Close() override { closed_ = true; }
  bool closed() const override { return closed_; }

  struct Request {
    uint16_t method;
    stun::TransactionId tid;
  };
  std::vector<Request> requests;
  Link::PacketHandler on_packet;
  StreamLink::ConnectedHandler connected;

 private:
  bool closed_ = false;
};

const Endpoint kServer(asio::ip::make_address("192.0.2.1"), 3478);
const char* const kUser = "user";
const char* const kPassword = "password";

Endpoint Peer(uint8_t i) {
  return Endpoint(asio::ip::make_address(i & 1 ? "2001:db8::7" : "198.51.100.7"),
                  static_cast<uint16_t>(40000 + (i >> 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  asio::io_context io;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  TurnClient::Config cfg;
  cfg.server = kServer;
  const uint8_t transport = in.Byte() % 3;
  cfg.transport = transport == 0   ? TurnTransport::kUdp
                  : transport == 1 ? TurnTransport::kTcp
                                   : TurnTransport::kTls;
  cfg.host = "turn.example";
  cfg.username = kUser;
  cfg.password = tavrin::Secret(kPassword);
  cfg.bind = Endpoint(asio::ip::make_address("192.0.2.2"), 0);
  const auto logs = std::make_shared<LoggerFactory>();
  std::vector<std::pair<Endpoint, size_t>> delivered;
  auto client = std::make_shared<TurnClient>(
      io, cfg, [now] { return *now; }, logs->NewLogger("turn"),
      [&](Link*, const Endpoint& from, std::span<uint8_t> packet) {
        delivered.emplace_back(from, packet.size());
      });
  auto link = std::make_shared<FakeServerLink>();
  int ready_calls = 0;
  client->Start(
      [&](tavrin::Result<Endpoint>) { ++ready_calls; }, [] {},
      [link](asio::io_context&, const TurnClient::Config&, Link::PacketHandler on_packet,
             Link::ClosedHandler,
             StreamLink::ConnectedHandler connected) -> tavrin::Result<std::shared_ptr<Link>> {
        link->on_packet = std::move(on_packet);
        link->connected = std::move(connected);
        return std::shared_ptr<Link>(link);
      });
  std::string realm;  // the realm the fuzzer handed out, for the key of integrity
  auto deliver = [&](std::vector<uint8_t> bytes) {
    if (link->on_packet) link->on_packet(link.get(), kServer, bytes);
  };

  for (int ops = 0; !in.empty() && ops < 64; ++ops) {
    switch (in.Byte() % 8) {
      case 0:  // the stream is up, or failed
        if (link->connected)
          link->connected(nullptr, in.Byte() & 1 ? tavrin::Error("refused") : tavrin::Error());
        break;
      case 1: {  // raw bytes from the server
        deliver(in.Bytes(in.U16() % 2048));
        break;
      }
      case 2: {  // an answer to one of the client's requests
        if (link->requests.empty()) break;
        const auto& req = link->requests[in.Byte() % link->requests.size()];
        const uint8_t flags = in.Byte();
        const bool error = flags & 1;
        stun::StunBuilder b(req.method, error ? stun::Class::kError : stun::Class::kSuccess,
                            req.tid);
        if (error) {
          static constexpr int kCodes[] = {401, 438, 403, 437, 486, 500, 300, 699};
          b.AddErrorCode(kCodes[(flags >> 1) & 7], "x");
        }
        if (flags & 0x10) {
          realm = "r" + std::to_string(in.Byte() & 3);
          b.AddString(stun::attr::kRealm, realm);
          b.AddString(stun::attr::kNonce, "n" + std::to_string(in.Byte()));
        }
        if (flags & 0x20) b.AddXorAddress(stun::attr::kXorRelayedAddress, Peer(in.Byte()));
        if (flags & 0x40) b.AddU32(stun::attr::kLifetime, static_cast<uint32_t>(in.U16()));
        // A few more attributes straight from the input.
        for (uint8_t extra = in.Byte() & 3; extra > 0; --extra) {
          const uint16_t type = in.U16();
          b.Add(type, in.Bytes(in.Byte()));
        }
        if ((flags & 0x80) && !realm.empty()) {
          b.AddIntegrity(stun::LongTermKey(kUser, realm, kPassword));
        }
        if (in.Byte() & 1) b.AddFingerprint();
        if (b.ok()) deliver(b.Take());
        break;
      }
      case 3: {  // a Data indication from a peer
        stun::StunBuilder b(stun::method::kData, stun::Class::kIndication,
                            stun::NewTransactionId());
        b.AddXorAddress(stun::attr::kXorPeerAddress, Peer(in.Byte()));
        b.Add(stun::attr::kData, in.Bytes(in.Byte()));
        deliver(b.Take());
        break;
      }
      case 4: {  // ChannelData on one of the channels the client may have bound
        const uint16_t channel = static_cast<uint16_t>(0x4000 + (in.Byte() & 7));
        const auto payload = in.Bytes(in.Byte());
        const uint16_t claimed = (in.Byte() & 1) ? in.U16() : static_cast<uint16_t>(payload.size());
        std::vector<uint8_t> frame = {
            static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel),
            static_cast<uint8_t>(claimed >> 8), static_cast<uint8_t>(claimed)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        deliver(std::move(frame));
        break;
      }
      case 5: {  // a packet to a peer
        const auto payload = in.Bytes(in.Byte());
        (void)client->SendTo(payload, Peer(in.Byte()));
        break;
      }
      case 6:  // time passes
        *now += std::chrono::seconds(in.Byte());
        client->Tick();
        break;
      case 7:
        client->Close();
        break;
    }
    io.poll();
    io.restart();
  }
  client->Close();
  io.poll();
  if (ready_calls > 1) __builtin_trap();  // the outcome of the allocation is told once
  for (const auto& [from, n] : delivered) {
    if (n > 0xFFFF) __builtin_trap();
  }
  return 0;
}
