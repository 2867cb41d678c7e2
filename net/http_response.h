// The reading of one HTTP/1.1 response (RFC 9112) from the bytes of a connection, apart from the
// connection itself: HttpGet feeds it what each read brings, and so can a test or a fuzzer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "common/error.h"
#include "net/http_client.h"

namespace tavrin::net {

class HttpResponseReader {
 public:
  // The largest response head (status line and fields) and the largest body kept.
  static constexpr size_t kMaxHead = 256u << 10;
  static constexpr size_t kMaxBody = 64u << 20;

  HttpResponseReader();
  ~HttpResponseReader();
  HttpResponseReader(const HttpResponseReader&) = delete;
  HttpResponseReader& operator=(const HttpResponseReader&) = delete;

  // The next bytes from the connection. Returns true while the response wants more.
  bool Feed(std::string_view bytes);
  // The connection ended with `read_error` (asio::error::eof for an orderly end) before the
  // response was done.
  void End(const boost::system::error_code& read_error);

  // True once the response is complete, broke off or failed.
  bool done() const { return state_ == State::kDone; }
  // Set when the response failed before its status arrived ("empty reply from server",
  // "malformed response: ...", ...); without the request's own prefix.
  const std::string& failure() const { return failure_; }
  bool have_status() const { return have_status_; }
  // The status, the body so far, and `body_error` when the body broke off or was too long.
  HttpResponse& response() { return response_; }

 private:
  enum class State { kHead, kBody, kDone };
  struct Parser;

  void FeedHead();
  void FeedBody();
  void BodyEnded(const boost::system::error_code& ec);
  void SetStatus();
  void Fail(std::string why);

  State state_ = State::kHead;
  std::string pending_;      // bytes not taken by the parser yet
  size_t head_scanned_ = 0;  // how much of pending_ was searched for the end of the head
  std::unique_ptr<Parser> parser_;
  bool have_status_ = false;
  std::string failure_;
  HttpResponse response_;
};

}  // namespace tavrin::net
