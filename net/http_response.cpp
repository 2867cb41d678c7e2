#include "net/http_response.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tavrin::net {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

// Servers send a status line without a reason phrase as "HTTP/1.1 200", leaving out the blank
// that RFC 9112 (section 4) puts before even an empty reason; clients accept it, the parser wants
// the blank.
void AddMissingReasonBlank(std::string& head) {
  const size_t eol = head.find("\r\n");
  if (eol == 12 && head.compare(0, 5, "HTTP/") == 0 && head[8] == ' ') head.insert(12, " ");
}

}  // namespace

struct HttpResponseReader::Parser {
  http::response_parser<http::string_body> p;
};

HttpResponseReader::HttpResponseReader() = default;
HttpResponseReader::~HttpResponseReader() = default;

bool HttpResponseReader::Feed(std::string_view bytes) {
  if (state_ == State::kDone) return false;
  pending_.append(bytes);
  if (state_ == State::kHead) FeedHead();
  if (state_ == State::kBody) FeedBody();
  return state_ != State::kDone;
}

void HttpResponseReader::FeedHead() {
  while (state_ == State::kHead) {
    // Where an earlier search stopped, less the bytes that may begin the end of the head.
    const size_t from = head_scanned_ > 3 ? head_scanned_ - 3 : 0;
    const size_t at = pending_.find(kEndOfHead, from);
    if (at == std::string::npos || at + kEndOfHead.size() > kMaxHead) {
      if (pending_.size() >= kMaxHead) Fail("response head too large");
      head_scanned_ = pending_.size();
      return;
    }
    std::string head = pending_.substr(0, at + kEndOfHead.size());
    pending_.erase(0, head.size());
    head_scanned_ = 0;
    AddMissingReasonBlank(head);

    parser_ = std::make_unique<Parser>();
    auto& p = parser_->p;
    p.header_limit(static_cast<uint32_t>(kMaxHead));
    p.body_limit(kMaxBody);
    p.eager(false);
    error_code ec;
    p.put(asio::buffer(head), ec);
    // An announced length over the cap is found in the head; the status line came before it.
    const bool too_long = ec == http::error::body_limit;
    if ((ec && !too_long) || (!too_long && !p.is_header_done())) {
      Fail("malformed response: " + (ec ? ec.message() : std::string("incomplete head")));
      return;
    }
    const unsigned status = p.get().result_int();
    // The parser takes any three digits; a status is 100 to 599 (RFC 9110 section 15).
    if (status < 100 || status > 599) {
      Fail("malformed response: status " + std::to_string(status) + " out of range");
      return;
    }
    if (too_long) {
      // The status is known, the body is not read.
      SetStatus();
      response_.body_error = Error("http: reading body: response body too large");
      state_ = State::kDone;
      return;
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the final one.
    if (status >= 100 && status < 200 && status != 101) continue;
    SetStatus();
    if (p.is_done()) {
      state_ = State::kDone;
      return;
    }
    p.eager(true);
    state_ = State::kBody;
  }
}

void HttpResponseReader::FeedBody() {
  auto& p = parser_->p;
  size_t used = 0;
  while (used < pending_.size()) {
    error_code ec;
    used += p.put(asio::buffer(pending_.data() + used, pending_.size() - used), ec);
    if (ec == http::error::need_more) break;
    if (ec) {
      BodyEnded(ec);
      return;
    }
    if (p.is_done()) {
      BodyEnded(ec);
      return;
    }
  }
  pending_.erase(0, used);
}

void HttpResponseReader::End(const error_code& read_error) {
  if (state_ == State::kDone) return;
  const bool eof = read_error == asio::error::eof;
  if (state_ == State::kHead) {
    // A TLS peer that closes without close_notify has still sent nothing at all.
    if ((eof || read_error == asio::ssl::error::stream_truncated) && pending_.empty()) {
      Fail("empty reply from server");
    } else {
      Fail("reading response: " + read_error.message());
    }
    return;
  }
  error_code ec = read_error;
  if (eof) {
    // The end of a body delimited by the close, or a body that broke off.
    ec = {};
    parser_->p.put_eof(ec);
  }
  BodyEnded(ec);
}

void HttpResponseReader::BodyEnded(const error_code& ec) {
  response_.body = std::move(parser_->p.get().body());
  if (ec == http::error::body_limit) {
    response_.body_error = Error("http: reading body: response body too large");
  } else if (ec) {
    response_.body_error = Error("http: reading body: " + ec.message());
  }
  pending_.clear();
  state_ = State::kDone;
}

void HttpResponseReader::SetStatus() {
  const auto& res = parser_->p.get();
  have_status_ = true;
  response_.status = static_cast<int>(res.result_int());
  std::string_view reason = res.reason();
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(res.result_int()));
  response_.status_text = std::to_string(response_.status) + " " + std::string(reason);
}

void HttpResponseReader::Fail(std::string why) {
  failure_ = std::move(why);
  pending_.clear();
  state_ = State::kDone;
}

}  // namespace tavrin::net
