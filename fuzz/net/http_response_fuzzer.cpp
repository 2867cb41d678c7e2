// Feeds a server's answer, cut into reads of sizes the input chooses, to the HTTP response
// reader that HttpGet uses, and ends it as a connection would (orderly, reset or truncated TLS).
// Checks what a caller relies on: a failure has no status, a status is one of 100 to 599 (RFC 9110
// section 15) with its text, and the body never passes the cap.
//
// Input: byte 0 picks the read sizes and how the connection ends; the rest is the answer.
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::net::HttpResponseReader;
  if (size < 1) return 0;
  static constexpr size_t kReads[] = {1, 2, 3, 7, 16, 100, 1460, 16384};
  const uint8_t mode = data[0];
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

  HttpResponseReader reader;
  size_t pos = 0;
  for (size_t round = 0; pos < answer.size() && !reader.done(); ++round) {
    const size_t n = std::min(kReads[(mode + round) % std::size(kReads)], answer.size() - pos);
    reader.Feed(answer.substr(pos, n));
    pos += n;
  }
  if (!reader.done()) {
    switch ((mode >> 3) % 3) {
      case 0:
        reader.End(boost::asio::error::eof);
        break;
      case 1:
        reader.End(boost::asio::error::connection_reset);
        break;
      default:
        reader.End(boost::asio::ssl::error::stream_truncated);
        break;
    }
  }
  if (!reader.done()) __builtin_trap();
  if (!reader.failure().empty()) {
    if (reader.have_status()) __builtin_trap();
    return 0;
  }
  const auto& res = reader.response();
  if (!reader.have_status() || res.status < 100 || res.status > 599) __builtin_trap();
  if (res.status_text.rfind(std::to_string(res.status) + " ", 0) != 0) __builtin_trap();
  if (res.body.size() > HttpResponseReader::kMaxBody) __builtin_trap();
  if (res.body.size() > answer.size()) __builtin_trap();
  return 0;
}
