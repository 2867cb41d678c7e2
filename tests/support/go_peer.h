// A Go WebRTC peer running as a child process, for interop tests and benchmarks.
//
// The peer (testserver/cmd/testpeer) speaks line-delimited JSON on its standard input and
// output: commands with an id get exactly one reply each, and events arrive at any time. This
// class starts it, sends commands and waits for replies and events with deadlines. Events are
// queued until a test takes them, so none is lost between two waits. The destructor closes
// the peer's input, gives it a moment to shut down, then kills and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "tests/support/base64.h"

namespace tavrin::testing {

using Json = nlohmann::json;
using Millis = std::chrono::milliseconds;

class GoPeer {
 public:
  // The test peer binary that the build produced; TAVRIN_GO_TESTPEER in the environment
  // overrides it.
  static std::string DefaultBinary();

  // Starts the binary. Its standard error is inherited, so the Go side's own logs appear in
  // the test output.
  static Result<std::unique_ptr<GoPeer>> Start(const std::string& binary = DefaultBinary());

  // Sends `init` with the given peer connection configuration (see the command list at the
  // top of testserver/cmd/testpeer/main.go).
  static Result<std::unique_ptr<GoPeer>> StartWithPeer(const Json& config = Json::object());

  ~GoPeer();
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;

  // Sends a command with the given arguments (an object) and waits for its reply. A reply with
  // "ok": false becomes an error whose text is "<cmd>: <error text of the peer>".
  Result<Json> Call(std::string_view cmd, Json args = Json::object(),
                    Millis timeout = Millis(10000));

  // Removes and returns the oldest queued event named `name` for which `match` (if given)
  // holds, waiting up to `timeout` for it to arrive.
  Result<Json> WaitEvent(std::string_view name, Millis timeout,
                         const std::function<bool(const Json&)>& match = {});

  // Waits for an "iceState" or "connectionState" event with the given state; events with other
  // states of the same kind are consumed on the way.
  Error WaitState(std::string_view event, std::string_view state, Millis timeout);

  // Removes and returns every queued event named `name`, without waiting.
  std::vector<Json> TakeEvents(std::string_view name);

  // Collects this peer's local candidates up to its next "gatheringComplete" event.
  Result<std::vector<Json>> WaitCandidates(Millis timeout);

  // Closes the peer's input and waits up to `timeout` for it to exit; kills it after that. The
  // exit status is waitpid's. Idempotent: later calls return the first status.
  int Stop(Millis timeout = Millis(5000));

  pid_t pid() const { return pid_; }

 private:
  GoPeer(pid_t pid, int in_fd, int out_fd);
  void ReadLoop();
  Error Write(const std::string& line);

  const pid_t pid_;
  const int in_fd_;   // our end of the peer's standard input
  const int out_fd_;  // our end of the peer's standard output
  std::thread reader_;

  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 1;              // guarded by mu_
  std::map<int64_t, Json> replies_;  // guarded by mu_
  std::deque<Json> events_;          // guarded by mu_
  bool eof_ = false;                 // guarded by mu_: the peer closed its output
  bool stopped_ = false;             // guarded by mu_
  int status_ = 0;                   // guarded by mu_
};

// Runs one offer/answer exchange between two peers with every gathered candidate handed over:
// `offerer` creates an offer (with new ICE credentials when ice_restart is true), `answerer`
// answers, and each side's candidates are added on the other. Returns when both sides report
// the connection state "connected" (DTLS included) or, for an ICE restart, the ICE state
// "connected" (or "completed").
Error Negotiate(GoPeer& offerer, GoPeer& answerer, bool ice_restart, Millis timeout);

// The FNV-1a 64-bit hash of a payload in 16 hex digits, as the peer reports it.
std::string PayloadHash(std::string_view data);

}  // namespace tavrin::testing
