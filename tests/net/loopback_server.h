// A scriptable HTTP and WebSocket server on 127.0.0.1 for the network and signalling tests.
//
// Each connection runs on a thread of its own. A WebSocket upgrade either gets refused with a
// chosen status and body, or is accepted and handed to the test's session script, which can send
// binary and text messages, ping, close with a code, drop the TCP connection, and read what the
// client sends. Every other request gets the HTTP handler's reply. Destruction stops everything.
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

namespace tavrin::testing {

struct ServerRequest {
  std::string method;
  std::string target;
  std::string authorization;
  bool upgrade = false;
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

  LoopbackServer();
  ~LoopbackServer();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" with the given scheme.
  std::string URL(const std::string& scheme = "http") const;

  void SetHttpHandler(HttpHandler h);
  void SetUpgradePolicy(UpgradePolicy p);
  void SetSessionScript(SessionScript s);

  std::vector<ServerRequest> Requests() const;
  // Waits until `n` sessions have finished their scripts.
  void WaitSessionsDone(int n);

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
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
