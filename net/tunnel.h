// The CONNECT exchange with an HTTP proxy that the WebSocket dial and the HTTP client share: it
// runs on a connected socket and leaves a tunnel to the target behind it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/proxy.h"
#include "net/url.h"

namespace tavrin::net {

// The longest answer head a proxy may send to CONNECT.
inline constexpr size_t kMaxProxyReplyHead = 16 * 1024;

// Asks the proxy on `stream` for a tunnel to `target`. Fails with "proxy: <why>" when the
// exchange breaks, with CheckConnectReply's error when the proxy refuses, and when anything
// follows the answer's head (the client speaks first through the tunnel). A caller that closes
// the socket under it to abort sees the failure of the interrupted step.
template <typename Stream>
boost::asio::awaitable<Error> OpenTunnel(Stream& stream, const URL& target, const URL& proxy) {
  boost::system::error_code ec;
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  const std::string request = ConnectRequestHead(target, proxy);
  co_await boost::asio::async_write(stream, boost::asio::buffer(request), token);
  if (ec) co_return Error("proxy: " + ec.message());
  std::string reply;
  const size_t head_size = co_await boost::asio::async_read_until(
      stream, boost::asio::dynamic_buffer(reply, kMaxProxyReplyHead), "\r\n\r\n", token);
  if (ec) co_return Error("proxy: " + ec.message());
  if (Error err = CheckConnectReply(std::string_view(reply).substr(0, head_size))) co_return err;
  if (reply.size() != head_size) co_return Error("proxy: unexpected data after the tunnel reply");
  co_return Error();
}

}  // namespace tavrin::net
