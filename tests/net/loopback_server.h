// Loopback servers and socket helpers for the network and signalling tests.
//
// LoopbackServer is a scriptable HTTP and WebSocket server on 127.0.0.1, plain or TLS. Each
// connection runs on a thread of its own. A WebSocket upgrade either gets refused with a chosen
// status and body, or is accepted and handed to the test's session script, which can send binary
// and text messages, ping, close with a code, drop the TCP connection, and read what the client
// sends. Every other request gets the HTTP handler's reply. Destruction stops everything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/test_certs.h"

namespace tavrin::testing {

// A listening TCP socket on 127.0.0.1 with a port the kernel chose. Connections complete in the
// kernel's backlog whether or not anyone accepts them, so a listener that is never accepted from
// makes a peer that never answers.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // "<scheme>://<host>:<port><path>".
  std::string URL(const std::string& scheme, const std::string& path = "",
                  const std::string& host = "127.0.0.1") const;
  // Accepts one connection; -1 once Shutdown() was called.
  int Accept();
  // Wakes a blocked Accept(). Idempotent.
  void Shutdown();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port where nothing listens.
uint16_t UnusedLoopbackPort();
// A TCP connection to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(uint16_t port);

struct ServerRequest {
  std::string method;
  std::string target;
  std::string authorization;
  bool upgrade = false;
  // The server name the client sent in its TLS hello (TLS servers only; empty when none).
  std::string sni;
};

struct HttpReply {
  int status = 200;
  std::string body;
  // Announce a longer body than is sent, then close: the client's body read fails.
  bool cut_body = false;
};

struct ServerMessage {
  bool text = false;
  std::string data;
};

class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual bool SendBinary(const std::string& data) = 0;
  virtual bool SendText(const std::string& data) = 0;
  virtual bool Ping(const std::string& payload) = 0;
  // Sends a close frame with `code` (0: no status) and waits for the client's echo; returns the
  // code the client echoed (-1 when none came).
  virtual int Close(int code) = 0;
  // Drops the TCP connection without a close frame.
  virtual void Drop() = 0;
  // The next data message from the client; nullopt when the connection ended.
  virtual std::optional<ServerMessage> Read() = 0;
  // Pong payloads received so far (while reading).
  virtual std::vector<std::string> Pongs() = 0;
};

class LoopbackServer {
 public:
  using HttpHandler = std::function<HttpReply(const ServerRequest&)>;
  // Returns a reply to refuse the upgrade, nullopt to accept it.
  using UpgradePolicy = std::function<std::optional<HttpReply>(const ServerRequest&)>;
  using SessionScript = std::function<void(WsSession&)>;

  // A plain server; with an identity, every connection speaks TLS with that certificate.
  LoopbackServer();
  explicit LoopbackServer(const ServerIdentity& tls);
  ~LoopbackServer();

  uint16_t port() const { return listener_.port(); }
  // "<scheme>://<host>:<port>".
  std::string URL(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const;

  void SetHttpHandler(HttpHandler h);
  void SetUpgradePolicy(UpgradePolicy p);
  void SetSessionScript(SessionScript s);

  std::vector<ServerRequest> Requests() const;
  // Waits until `n` sessions have finished their scripts.
  void WaitSessionsDone(int n);

 private:
  struct Tls;

  void AcceptLoop();
  void Serve(int fd);
  template <typename Stream>
  void ServeStream(Stream stream, int fd, std::string sni);
  void Forget(int fd);
  void SessionDone();

  LoopbackListener listener_{64};
  std::unique_ptr<Tls> tls_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  HttpHandler http_;
  UpgradePolicy upgrade_;
  SessionScript script_;
  std::vector<ServerRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  int sessions_done_ = 0;
};

}  // namespace tavrin::testing
