/*
 * Runs one GET to completion on the calling thread, as a coroutine on an I/O context that lives
 * only for that call. HttpGet validates the input, picks a proxy and builds the head, then starts
 * Run(), which resolves, connects, opens a tunnel and TLS where needed, writes the head and hands
 * the stream to ReadResponse(). A timer and the context's hook can end the work early through
 * Cut(), which records a reason and closes the socket. After each network operation the coroutine
 * checks that reason before its own error, and HttpGet turns the final state into a response or an
 * error.
 */
#include "net/http_client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "net/http_response.h"
#include "net/io_loop.h"
#include "net/proxy.h"
#include "net/tls_client.h"
#include "net/tunnel.h"
#include "net/url.h"

namespace tavrin::net {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const Error& ErrBadRequest() {
  static const Error kErr = Error::Sentinel("http: bad request");
  return kErr;
}
const Error& ErrHttpTimeout() {
  static const Error kErr = Error::Sentinel("http: request timed out");
  return kErr;
}

namespace {

// The request head. Through a proxy a plain-http request goes to the proxy in absolute form; an
// https request goes through a tunnel and looks as it would without one. The caller's headers
// replace the defaults of the same name.
std::string RequestHead(const URL& url, const std::optional<URL>& proxy,
                        const std::vector<Header>& extra) {
  const bool absolute_form = proxy && !url.IsSecure();
  std::string target = url.RequestTarget();
  if (absolute_form) target = url.scheme + "://" + url.authority_host_port + target;
  std::vector<Header> headers = {
      {"Host", url.authority_host_port}, {"User-Agent", "tavrin-publisher"}, {"Accept", "*/*"}};
  // With a tunnel this head is read by the origin server, which must not see the proxy's
  // credentials, so only absolute-form requests carry them here.
  if (absolute_form) {
    if (std::string auth = ProxyAuthorization(*proxy); !auth.empty()) {
      headers.push_back({"Proxy-Authorization", std::move(auth)});
    }
  }
  const size_t defaults = headers.size();
  // Only the defaults are searched, so two caller headers named `X-A` are both sent, while two
  // named `accept` both write to the one `Accept` line and the last value wins.
  for (const auto& h : extra) {
    // Taken anew each round: the push_back below may reallocate and invalidate earlier iterators.
    auto end = headers.begin() + static_cast<std::ptrdiff_t>(defaults);
    auto same = std::find_if(headers.begin(), end,
                             [&](const Header& d) { return EqualsIgnoreCase(d.name, h.name); });
    if (same != end) {
      same->value = h.value;
    } else {
      headers.push_back(h);
    }
  }
  std::string head = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) head += h.name + ": " + h.value + "\r\n";
  return head + "\r\n";
}

// Why a request was cut short.
enum class Abort { kNone, kTimeout, kContext };

// One request on an I/O context that the calling thread runs. Everything here runs on that
// thread, the context's hook only posts to it.
struct Exchange {
  // Declared first so that it is destroyed last; the resolver and the sockets below depend on it.
  asio::io_context io;
  URL url;
  std::optional<URL> proxy;
  std::string request_head;

  tcp::resolver resolver{io};
  tcp::socket socket{io};
  std::unique_ptr<ssl::context> tls_context;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;

  Abort abort = Abort::kNone;
  bool finished = false;
  // A failure before the status arrived; the request fails with it.
  Error error;
  bool have_status = false;
  HttpResponse response;

  explicit Exchange(URL u) : url(std::move(u)) {}

  // Once Run() has moved `socket` into the TLS stream, the open connection is the stream's inner
  // layer, and closing must act on that one.
  tcp::socket& Socket() { return tls ? tls->next_layer() : socket; }

  std::string Where() const {
    return "http: GET " + url.scheme + "://" + url.authority_host_port + url.path;
  }

  void Cut(Abort why) {
    // The first reason stands, and a request that has finished keeps its result even if a queued
    // timer or hook handler still runs.
    if (finished || abort != Abort::kNone) return;
    abort = why;
    // Cancelling and closing make the pending operation complete, so the coroutine resumes, finds
    // `abort` set and returns without setting `error`.
    resolver.cancel();
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  template <typename Stream>
  asio::awaitable<void> ReadResponse(Stream& stream) {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    HttpResponseReader reader;
    std::vector<char> buf(64u << 10);
    while (!reader.done()) {
      const size_t n = co_await stream.async_read_some(asio::buffer(buf), token);
      if (abort != Abort::kNone) co_return;
      // Bytes go in before the error, so data delivered together with one is kept. End() finishes
      // the reader from any state, so a failed read always leaves the loop.
      if (n > 0) reader.Feed(std::string_view(buf.data(), n));
      if (ec) reader.End(ec);
    }
    have_status = reader.have_status();
    if (!reader.failure().empty()) {
      error = Error(Where() + ": " + reader.failure());
      co_return;
    }
    response = std::move(reader.response());
  }

  asio::awaitable<void> Run() {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const URL& hop = proxy ? *proxy : url;

    std::vector<tcp::endpoint> endpoints;
    if (auto address = asio::ip::make_address(hop.host, ec); !ec) {
      endpoints.emplace_back(address, hop.EffectivePort());
    } else {
      auto found =
          co_await resolver.async_resolve(hop.host, std::to_string(hop.EffectivePort()), token);
      if (abort != Abort::kNone) co_return;
      if (ec) {
        error = Error(Where() + ": lookup " + hop.host + ": " + ec.message());
        co_return;
      }
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }
    co_await asio::async_connect(socket, endpoints, token);
    if (abort != Abort::kNone) co_return;
    if (ec) {
      error = Error(Where() + ": dial tcp " + hop.authority_host_port + ": " + ec.message());
      co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);

    if (!url.IsSecure()) {
      co_await asio::async_write(socket, asio::buffer(request_head), token);
      if (abort != Abort::kNone) co_return;
      if (ec) {
        error = Error(Where() + ": writing request: " + ec.message());
        co_return;
      }
      co_await ReadResponse(socket);
      co_return;
    }

    // The tunnel is opened on the bare socket first, so that the TLS handshake after it runs with
    // the origin server and not with the proxy.
    if (proxy) {
      Error err = co_await OpenTunnel(socket, url, *proxy);
      if (abort != Abort::kNone) co_return;
      if (err) {
        error = Error::Wrap(Where() + ": ", err);
        co_return;
      }
    }

    // From here on `socket` is moved from and Socket() returns the inner layer. No wait lies
    // between the move and the assignment, so Cut() cannot run in between.
    tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *tls_context);
    // Must precede the handshake, which is when the name is sent and checked; it is the URL's host
    // even behind a proxy.
    if (Error err = SetTlsPeerName(tls->native_handle(), url.host)) {
      error = Error::Wrap(Where() + ": ", err);
      co_return;
    }
    co_await tls->async_handshake(ssl::stream_base::client, token);
    if (abort != Abort::kNone) co_return;
    if (ec) {
      error = Error::Wrap(Where() + ": ", TlsHandshakeError(tls->native_handle(),
                                                            url.authority_host_port, ec.message()));
      co_return;
    }
    co_await asio::async_write(*tls, asio::buffer(request_head), token);
    if (abort != Abort::kNone) co_return;
    if (ec) {
      error = Error(Where() + ": writing request: " + ec.message());
      co_return;
    }
    co_await ReadResponse(*tls);
  }
};

// Plain-http requests ignore the upper-case HTTP_PROXY, as they always have here: a CGI-style
// environment fills it from the "Proxy:" header of an incoming request.
EnvLookup HttpEnvironment() {
  return [env = ProcessEnvironment()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HTTP_PROXY") return std::nullopt;
    return env(name);
  };
}

}  // namespace

Result<HttpResponse> HttpGet(const ContextPtr& ctx, const std::string& url,
                             const HttpGetOptions& options) {
  auto parsed = ParseURL(url);
  if (!parsed.ok())
    return Error::Wrap("http: ", Error::WithCause(parsed.error().message(), ErrBadRequest()));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() ||
      parsed->EffectivePort() == 0) {
    return Error::WithCause("http: unsupported URL \"" + url + "\"", ErrBadRequest());
  }
  if (!std::all_of(options.headers.begin(), options.headers.end(), ValidHeader)) {
    return Error::WithCause("http: invalid request header", ErrBadRequest());
  }
  if (Error err = ctx->Err()) return err;

  Exchange x(std::move(parsed).value());
  auto proxy = ChooseProxy(x.url, std::nullopt, HttpEnvironment());
  if (!proxy.ok()) return Error::Wrap("http: ", proxy.error());
  x.proxy = std::move(proxy).value();
  x.request_head = RequestHead(x.url, x.proxy, options.headers);
  if (x.url.IsSecure()) {
    x.tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    x.tls_context->set_default_verify_paths(ec);
    if (!options.extra_root_certificates_pem.empty()) {
      x.tls_context->add_certificate_authority(asio::buffer(options.extra_root_certificates_pem),
                                               ec);
      if (ec) return Error("http: bad extra root certificates");
    }
    // Without this a client handshake succeeds in OpenSSL even when the certificate chain does not
    // verify.
    x.tls_context->set_verify_mode(ssl::verify_peer);
  }

  // The earlier of the request's own time-out and the context's deadline ends the request.
  std::optional<Clock::time_point> deadline = ctx->Deadline();
  bool context_deadline_first = deadline.has_value();
  if (options.timeout) {
    const Clock::time_point own = Clock::now() + *options.timeout;
    // With 5 s left on the context and a timeout of 2000 ms, the timer is set to 2 s and expiry
    // gives ErrHttpTimeout(); with 1 s left the context's deadline stays and its error is
    // returned. On a tie the context wins.
    if (!deadline || own < *deadline) {
      deadline = own;
      context_deadline_first = false;
    }
  }
  asio::steady_timer timer(x.io);
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([&x, context_deadline_first](error_code ec) {
      // A cancelled wait arrives with `ec` set and must not cut anything.
      if (!ec) x.Cut(context_deadline_first ? Abort::kContext : Abort::kTimeout);
    });
  }
  asio::co_spawn(x.io, x.Run(), [&x, &timer](std::exception_ptr e) {
    if (e && !x.error && !x.have_status) x.error = Error(x.Where() + ": request failed");
    x.finished = true;
    // A timer still pending would keep the loop alive, and the caller blocked, until the deadline.
    timer.cancel();
  });
  {
    // Cancel() may come from any thread: it only posts to the I/O context.
    ScopedHook hook(ctx, [&x] { asio::post(x.io, [&x] { x.Cut(Abort::kContext); }); });
    // A handler that throws must not carry the exception into the caller's thread: the request
    // fails with it, and closing everything lets the loop run dry.
    RunCatching(x.io, [&x, &timer](const std::string& what) {
      if (!x.error && !x.have_status) x.error = Error(x.Where() + ": " + what);
      x.finished = true;
      timer.cancel();
      x.resolver.cancel();
      error_code ignored;
      x.Socket().close(ignored);
    });
  }

  // The hook was removed at the end of the block above, so Cancel() can no longer reach `x`. The
  // abort reason is looked at first, since Run() returns without an error when it was cut.
  switch (x.abort) {
    case Abort::kContext: {
      // Err() tells cancellation from expiry; the fallback keeps this branch from returning an
      // empty error.
      Error err = ctx->Err();
      return err ? err : ErrDeadlineExceeded();
    }
    case Abort::kTimeout:
      return Error::WithCause(x.Where() + ": timed out after " +
                                  std::to_string(options.timeout ? options.timeout->count() : 0) +
                                  " ms",
                              ErrHttpTimeout());
    case Abort::kNone:
      break;
  }
  if (x.error) return x.error;
  return std::move(x.response);
}

}  // namespace tavrin::net
