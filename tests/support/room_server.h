// The local room server (testserver/cmd/roomserver) as a child process, for tests of the room
// client, and a minimal HTTP client for its loopback endpoints.
//
// Start runs the server on free loopback ports and reads the addresses it prints. Tokens come
// from its control interface; the destructor stops the server with SIGTERM, kills it if it
// does not end in time, and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavrin::testing {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 request to a loopback URL "http://127.0.0.1:PORT/PATH?QUERY". Other hosts are
// refused. `headers` are extra header lines without the line end ("Authorization: Bearer x").
Result<HttpResponse> HttpRequest(const std::string& method, const std::string& url,
                                 const std::vector<std::string>& headers = {},
                                 const std::string& body = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

class RoomServer {
 public:
  // The binary the build produced; TAVRIN_GO_ROOMSERVER in the environment overrides it.
  static std::string DefaultBinary();

  // Starts the server with free ports on 127.0.0.1 and the given extra arguments.
  static Result<std::unique_ptr<RoomServer>> Start(const std::vector<std::string>& args = {});

  ~RoomServer();
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  // "ws://127.0.0.1:PORT", the base URL for the room client.
  const std::string& signal_url() const { return signal_url_; }
  // "http://127.0.0.1:PORT", the same listener for plain HTTP requests.
  const std::string& http_url() const { return http_url_; }
  // "http://127.0.0.1:PORT" of the control interface.
  const std::string& control_url() const { return control_url_; }
  const std::string& api_key() const { return api_key_; }

  // A join token for identity in room, minted by the server.
  Result<std::string> Token(const std::string& identity, const std::string& room);

  // A request to the control interface, e.g. Control("PUT", "/join", R"({"fastPublish":true})").
  Result<HttpResponse> Control(const std::string& method, const std::string& path,
                               const std::string& body = {});

  // Stops the server (SIGTERM, then SIGKILL after `timeout`) and returns waitpid's status.
  // Idempotent.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  RoomServer(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  Error ReadAddresses(std::chrono::milliseconds timeout);

  const pid_t pid_;
  const int out_fd_;
  std::string pending_;  // read from stdout, not yet a whole line
  std::string signal_url_;
  std::string http_url_;
  std::string control_url_;
  std::string api_key_;
  bool stopped_ = false;
  int status_ = 0;
};

}  // namespace tavrin::testing
