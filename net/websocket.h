// A WebSocket client (RFC 6455) over TCP or TLS.
//
// DialWebSocket opens a connection with extra request headers, a handshake time-out, a
// cancellation context and an HTTP CONNECT proxy taken from the environment; TLS verifies the
// server's certificate chain against the system's trusted roots and its host name, and sends SNI.
// A refused upgrade reports the HTTP status that the server answered with.
//
// A connection allows one reader and one writer at the same time. Pings are answered with pongs
// and a received close frame is echoed with its code; these control frames never interleave with a
// message being written. Each connection runs its own I/O thread, stopped and joined when the
// connection is destroyed. An exception on that thread fails the connection (pending and later
// reads and writes return it as an error) instead of ending the process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/context.h"
#include "net/proxy.h"

namespace tavrin::net {

enum class MessageType { kText, kBinary };

struct WsMessage {
  MessageType type = MessageType::kBinary;
  std::string data;
};

// A request header. Values may carry credentials: nothing in net/ ever logs them.
struct Header {
  std::string name;
  std::string value;
};

// A header that can go on the wire as it is: a non-empty name without separators, blanks or
// line breaks, and a value without line breaks or NUL.
bool ValidHeader(const Header& h);

// Errors that callers recognise with Is().
const Error& ErrClosedLocally();     // "use of closed network connection"
const Error& ErrConnectionReset();   // "connection reset by peer"
const Error& ErrEOF();               // "EOF": the peer ended the stream without a close frame
const Error& ErrCloseReceived();     // any close frame received from the peer
const Error& ErrDNSServerFailure();  // the resolver's DNS server failed (not "no such host")
const Error& ErrHandshakeTimeout();  // "websocket: handshake timed out"
const Error& ErrReadTimeout();       // "websocket: read timed out"
const Error& ErrWriteTimeout();      // "websocket: write timed out"
const Error& ErrInvalidHeader();     // a header name or value that cannot go on the wire
// The sentinel of a received close frame with one of the codes 1000, 1001, 1005 (no status) or
// 1006; every such error also Is(ErrCloseReceived()). Other codes have no sentinel of their own.
const Error& ErrCloseCode(int code);

struct DialOptions {
  std::vector<Header> headers;
  // Covers name resolution, TCP connect, the proxy tunnel, TLS and the upgrade.
  Clock::duration handshake_timeout = std::chrono::seconds(45);
  // nullopt: take the proxy from the environment through `env`; an empty string: no proxy.
  std::optional<std::string> proxy;
  EnvLookup env = ProcessEnvironment();
  // PEM certificates trusted in addition to the system roots (private deployments, tests).
  std::string extra_root_certificates_pem;
  size_t max_message_size = 32u << 20;
  // A write (its wait for an earlier write included) that has not ended this long after it began
  // fails with ErrWriteTimeout() and closes the connection: a peer that stopped reading must not
  // hold a writer for ever.
  Clock::duration write_timeout = std::chrono::seconds(10);
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  // Reads one whole message. With a deadline, a read still waiting when it passes fails with
  // ErrReadTimeout() and closes the connection.
  virtual Result<WsMessage> Read(std::optional<Clock::time_point> deadline = std::nullopt) = 0;
  // Writes one message. A write still waiting at `deadline` (nullopt: the dial's write_timeout
  // after the call) fails with ErrWriteTimeout() and closes the connection.
  virtual Error Write(MessageType type, std::string_view data,
                      std::optional<Clock::time_point> deadline = std::nullopt) = 0;
  // Closes the network connection at once, without a close frame. Pending and later reads and
  // writes fail with ErrClosedLocally(). Idempotent; any thread.
  virtual void CloseNow() = 0;
};

struct DialResult {
  std::shared_ptr<WebSocketConn> conn;  // set on success
  Error error;                          // set on failure
  int http_status = 0;  // the status of the server's HTTP answer to the upgrade, 0 when none came
};

// Dials a ws:// or wss:// URL.
DialResult DialWebSocket(const ContextPtr& ctx, const std::string& url, const DialOptions& options);

}  // namespace tavrin::net
