/*
 * Opens client WebSocket connections, plain or over TLS and optionally through a proxy, and offers
 * blocking reads and writes on them. DialWebSocket checks its input and picks the stream type,
 * DialWith creates a Conn and waits while DialSteps performs the network steps on that
 * connection's own I/O thread. Later Read and Write post their work to the same thread and wait on
 * a future. Timeouts and cancellation work by closing the socket, which makes the pending step
 * finish, so a connection that timed out cannot be used again.
 */
#include "net/websocket.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "common/deadline_mutex.h"
#include "common/mutex.h"
#include "net/io_loop.h"
#include "net/tls_client.h"
#include "net/tunnel.h"
#include "net/url.h"

namespace tavrin::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const Error& ErrClosedLocally() {
  static const Error kErr = Error::Sentinel("use of closed network connection");
  return kErr;
}
const Error& ErrConnectionReset() {
  static const Error kErr = Error::Sentinel("connection reset by peer");
  return kErr;
}
const Error& ErrEOF() {
  static const Error kErr = Error::Sentinel("EOF");
  return kErr;
}
const Error& ErrCloseReceived() {
  static const Error kErr = Error::Sentinel("websocket: close frame received");
  return kErr;
}
const Error& ErrDNSServerFailure() {
  static const Error kErr = Error::Sentinel("DNS server failure");
  return kErr;
}
const Error& ErrHandshakeTimeout() {
  static const Error kErr = Error::Sentinel("websocket: handshake timed out");
  return kErr;
}
const Error& ErrReadTimeout() {
  static const Error kErr = Error::Sentinel("websocket: read timed out");
  return kErr;
}
const Error& ErrWriteTimeout() {
  static const Error kErr = Error::Sentinel("websocket: write timed out");
  return kErr;
}
const Error& ErrInvalidHeader() {
  static const Error kErr = Error::Sentinel("websocket: invalid request header");
  return kErr;
}

// Four codes have errors of their own, each with ErrCloseReceived as its cause; any other code
// yields ErrCloseReceived itself, and the number then survives only in the text that ReadError
// builds.
const Error& ErrCloseCode(int code) {
  static const Error k1000 = Error::WithCause("close 1000 (normal)", ErrCloseReceived());
  static const Error k1001 = Error::WithCause("close 1001 (going away)", ErrCloseReceived());
  static const Error k1005 = Error::WithCause("close 1005 (no status)", ErrCloseReceived());
  static const Error k1006 = Error::WithCause("close 1006 (abnormal closure)", ErrCloseReceived());
  static const Error kOther = ErrCloseReceived();
  switch (code) {
    case 1000:
      return k1000;
    case 1001:
      return k1001;
    case 1005:
      return k1005;
    case 1006:
      return k1006;
    default:
      return kOther;
  }
}

// CR, LF or NUL in a name or value could end the header line early and add others to the request.
// A name also may not hold a colon or blanks, while an empty value is accepted.
bool ValidHeader(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ' || c == '\t') return false;
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

namespace {

std::string CloseCodeText(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    default:
      return "unknown";
  }
}

// Maps a transport error of an established connection to the module's errors.
Error TransportError(const error_code& ec) {
  // A TLS peer that drops the connection without its closing alert shows up as stream_truncated,
  // and is reported as a plain end of stream.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
      ec == beast::http::error::end_of_stream) {
    return ErrEOF();
  }
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return Error::WithCause("connection reset by peer", ErrConnectionReset());
  }
  // These codes come from operations on a socket that this side has closed.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return ErrClosedLocally();
  }
  return Error("websocket: " + ec.message());
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection with its own io_context and a single thread that runs it. After the dial, stream
// operations happen on that thread, so they need no lock of their own; callers block on promises
// that the handlers fulfil. Because a caller waits for its handler even after a timeout, handlers
// may use `this` and the caller's data without owning them.
template <typename Stream>
class Conn final : public WebSocketConn {
 public:
  // The work guard keeps run() from returning while nothing is pending. The thread starts in the
  // constructor body, when all members already exist.
  Conn() : work_(asio::make_work_guard(io_)) {
    thread_ =
        std::thread([this] { RunCatching(io_, [this](const std::string& what) { Break(what); }); });
  }

  ~Conn() override {
    // The order matters: closing the socket ends pending operations, dropping the guard lets run()
    // return once they are finished, and only then can join() succeed.
    CloseNow();
    work_.reset();
    thread_.join();
    // Destroy the stream only after the I/O thread is gone.
    ws_.reset();
  }

  asio::io_context& io() { return io_; }
  std::unique_ptr<ssl::context>& tls() { return tls_; }
  std::unique_ptr<Stream>& ws() { return ws_; }
  bool closed() const { return closed_.load(); }
  void set_write_timeout(Clock::duration d) { write_timeout_ = d; }

  Result<WsMessage> Read(std::optional<Clock::time_point> deadline) override {
    // Held for the whole call, because the stream allows one outstanding read and rbuf_ is shared
    // between reads.
    MutexLock lock(read_mu_);
    // Shared because the posted function hands the promise on to the read handler. If both are
    // destroyed without setting it, the future reports a broken promise, which Outcome turns into
    // an error.
    auto done = std::make_shared<std::promise<Result<WsMessage>>>();
    auto fut = done->get_future();
    asio::post(io_, [this, done] {
      if (closed_.load()) {
        done->set_value(ErrClosedLocally());
        return;
      }
      ws_->async_read(rbuf_, [this, done](error_code ec, size_t) {
        if (ec) {
          done->set_value(ReadError(ec));
          return;
        }
        WsMessage msg;
        msg.type = ws_->got_text() ? MessageType::kText : MessageType::kBinary;
        msg.data = beast::buffers_to_string(rbuf_.data());
        // Empties the buffer for the next read, which would otherwise append to this message.
        rbuf_.consume(rbuf_.size());
        done->set_value(std::move(msg));
      });
    });
    // Without a deadline the read waits until a message arrives or the connection ends.
    if (deadline && fut.wait_until(*deadline) == std::future_status::timeout) {
      CloseNow();
      // The handler still refers to this object and rbuf_, so the call returns only after it has
      // run. A message that arrives in this interval is dropped.
      fut.wait();
      return ErrReadTimeout();
    }
    return Outcome(fut);
  }

  Error Write(MessageType type, std::string_view data,
              std::optional<Clock::time_point> deadline) override {
    // One deadline covers both the wait for an earlier write and the write itself, so the default
    // timeout is not granted twice.
    const Clock::time_point until = deadline.value_or(Clock::now() + write_timeout_);
    std::unique_lock<DeadlineMutex> lock(write_mu_, std::defer_lock);
    if (!lock.try_lock_until(until)) {
      // The write before this one is stuck on a peer that does not read.
      CloseNow();
      return ErrWriteTimeout();
    }
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    // Captures the view, not a copy of the bytes, which is why every path after this post waits
    // for the future.
    asio::post(io_, [this, done, type, data] {
      if (closed_.load()) {
        done->set_value(ErrClosedLocally());
        return;
      }
      // The stream keeps this setting between messages, so it is set for each one; write_mu_ keeps
      // another write from changing it in between.
      ws_->binary(type == MessageType::kBinary);
      ws_->async_write(asio::buffer(data.data(), data.size()), [this, done](error_code ec, size_t) {
        // A local close is tested first, since the socket may report it under various codes.
        done->set_value(ec ? (closed_.load() ? ErrClosedLocally() : TransportError(ec)) : Error());
      });
    });
    if (fut.wait_until(until) == std::future_status::timeout) {
      // Closing the socket ends the write on the I/O thread; `data` stays valid until then.
      CloseNow();
      fut.wait();
      return ErrWriteTimeout();
    }
    return Outcome(fut);
  }

  void CloseNow() override {
    // Only the first call posts the close. No close frame is sent: the TCP connection is shut down
    // directly, so this does not wait for the peer.
    if (closed_.exchange(true)) return;
    asio::post(io_, [this] { CloseSocket(); });
  }

  // On the I/O thread.
  void CloseSocket() {
    // The stream is still missing when DialWith gives up on bad root certificates and the
    // destructor closes the connection.
    if (!ws_) return;
    error_code ignored;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

 private:
  // An exception escaped a handler on the I/O thread: the connection fails with it. The handler
  // that threw may have held the promise of a read or write; its caller then gets this error.
  void Break(const std::string& what) {
    {
      MutexLock lock(broken_mu_);
      // The first failure is kept; later ones are often consequences of it.
      if (!broken_) broken_ = Error("websocket: I/O thread failed: " + what);
    }
    // Set before the socket is closed, so handlers ended by the close see a closed connection.
    // CloseNow does nothing after this, so the socket has to be closed here.
    closed_.store(true);
    CloseSocket();
  }

  Error broken() {
    MutexLock lock(broken_mu_);
    return broken_;
  }

  // The result of a read or write; the error that broke the connection takes precedence over
  // what the closed socket reported, and a promise its handler never kept reads as that error.
  template <typename T>
  T Outcome(std::future<T>& fut) {
    try {
      T value = fut.get();
      if (Error err = broken()) return err;
      return value;
    } catch (const std::exception& e) {
      // With no recorded failure, the text of the exception from the future is all there is to
      // report.
      if (Error err = broken()) return err;
      return Error(std::string("websocket: ") + e.what());
    }
  }

  Error ReadError(const error_code& ec) {
    // Comes before the test of closed_, so a close frame from the peer is reported even if this
    // side has closed in the meantime.
    if (ec == websocket::error::closed) {
      int code = ws_->reason().code;
      // A close frame may carry no code; 1005 is the number reserved for that case. The text is
      // then "websocket: close 1005 (no status)".
      if (code == websocket::close_code::none) code = 1005;
      std::string text =
          "websocket: close " + std::to_string(code) + " (" + CloseCodeText(code) + ")";
      if (!ws_->reason().reason.empty())
        text += ": " + std::string(ws_->reason().reason.data(), ws_->reason().reason.size());
      return Error::WithCause(std::move(text), ErrCloseCode(code));
    }
    if (closed_.load()) return ErrClosedLocally();
    return TransportError(ec);
  }

  // Members are destroyed in reverse order, so the io_context and the TLS context outlive the
  // stream that refers to them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<Stream> ws_;
  beast::flat_buffer rbuf_;
  std::atomic<bool> closed_{false};
  Mutex read_mu_;
  DeadlineMutex write_mu_;
  Clock::duration write_timeout_ = std::chrono::seconds(10);
  Mutex broken_mu_;
  Error broken_ GUARDED_BY(broken_mu_);
};

// What to reach and through what: without a proxy the dial connects to url directly.
struct Target {
  URL url;
  std::optional<URL> proxy;
};

// Why a dial was cut short, set before the socket is closed under it.
enum class Abort { kNone, kTimeout, kContext };

// Resolves, connects, opens the tunnel if there is a proxy, then performs the TLS and WebSocket
// handshakes, writing the first failure to `result`. The raw pointers refer to DialWith's frame
// and arguments, which stay valid because DialWith waits for the completion handler.
template <typename Stream>
asio::awaitable<void> DialSteps(Conn<Stream>* conn, const Target* target,
                                const DialOptions* options, std::atomic<Abort>* abort,
                                DialResult* result) {
  constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  auto& ws = *conn->ws();
  auto& stream = beast::get_lowest_layer(ws);
  error_code ec;
  // Each awaited step stores its outcome in ec instead of throwing, so ec has to be examined
  // before the next step overwrites it.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto fail = [&](Error err) {
    // After a timeout the step itself reports only a closed socket, so its error is replaced.
    // DialWith does the same for a cancelled context.
    if (abort->load() == Abort::kTimeout) err = ErrHandshakeTimeout();
    result->error = std::move(err);
  };
  // The socket may have been closed under a step that had already finished; never go on then.
  auto cut_short = [&] {
    if (abort->load() == Abort::kNone) return false;
    fail(ErrClosedLocally());
    return true;
  };

  // Name lookup and TCP connect go to the proxy if there is one; certificate name, Host header and
  // request target below still use the target.
  const URL& hop = target->proxy ? *target->proxy : target->url;
  tcp::resolver resolver(conn->io());
  auto endpoints =
      co_await resolver.async_resolve(hop.host, std::to_string(hop.EffectivePort()), token);
  if (cut_short()) co_return;
  if (ec) {
    if (ec == asio::error::host_not_found_try_again) {
      fail(Error::WithCause("lookup " + hop.host + ": DNS server failure", ErrDNSServerFailure()));
    } else {
      fail(Error("lookup " + hop.host + ": " + ec.message()));
    }
    co_return;
  }
  co_await asio::async_connect(stream.socket(), endpoints, token);
  if (cut_short()) co_return;
  if (ec) {
    fail(Error("dial tcp " + hop.authority_host_port + ": " + ec.message()));
    co_return;
  }
  // Failure is tolerated: ec is not examined here and the next step that uses the token overwrites
  // it.
  stream.socket().set_option(tcp::no_delay(true), ec);

  if (target->proxy) {
    // Runs on the bare TCP stream, below TLS, so the TLS handshake that follows passes through the
    // tunnel to the target.
    Error err = co_await OpenTunnel(stream, target->url, *target->proxy);
    if (cut_short()) co_return;
    if (err) {
      fail(std::move(err));
      co_return;
    }
  }

  if constexpr (kTls) {
    auto& tls = ws.next_layer();
    if (Error err = SetTlsPeerName(tls.native_handle(), target->url.host)) {
      fail(std::move(err));
      co_return;
    }
    co_await tls.async_handshake(ssl::stream_base::client, token);
    if (cut_short()) co_return;
    if (ec) {
      fail(TlsHandshakeError(tls.native_handle(), target->url.authority_host_port, ec.message()));
      co_return;
    }
  }

  // The headers are copied because the stream keeps the decorator after the caller's options may
  // be gone. set() replaces a field of the same name, so an option can override User-Agent, and of
  // duplicates the last one wins.
  ws.set_option(websocket::stream_base::decorator([headers = options->headers](auto& req) {
    req.set(http::field::user_agent, "tavrin-publisher");
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  ws.read_message_max(options->max_message_size);
  // Sends each message as a single frame instead of splitting it by the write buffer size.
  ws.auto_fragment(false);
  websocket::response_type res;
  co_await ws.async_handshake(res, target->url.authority_host_port, target->url.RequestTarget(),
                              token);
  if (cut_short()) co_return;
  if (res.result_int() != 0) result->http_status = static_cast<int>(res.result_int());
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      fail(Error("websocket: bad handshake (status " + std::to_string(res.result_int()) + ")"));
    } else {
      fail(Error("websocket: handshake: " + ec.message()));
    }
    co_return;
  }
}

// Blocks the calling thread until the dial has ended. The timer, the abort reason and the result
// live in this frame and are used by the I/O thread, so no path may leave after the first post
// without waiting for it.
template <typename Stream>
DialResult DialWith(const ContextPtr& ctx, const Target& target, const DialOptions& options) {
  auto conn = std::make_shared<Conn<Stream>>();
  conn->set_write_timeout(options.write_timeout);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    conn->tls() = std::make_unique<ssl::context>(ssl::context::tls_client);
    auto& tls = *conn->tls();
    error_code ec;
    tls.set_default_verify_paths(ec);
    if (!options.extra_root_certificates_pem.empty()) {
      // These roots are added to the default ones and do not replace them.
      tls.add_certificate_authority(asio::buffer(options.extra_root_certificates_pem), ec);
      if (ec) return DialResult{nullptr, Error("tls: bad extra root certificates"), 0};
    }
    tls.set_verify_mode(ssl::verify_peer);
    conn->ws() = std::make_unique<Stream>(conn->io(), tls);
  } else {
    conn->ws() = std::make_unique<Stream>(conn->io());
  }

  Clock::time_point deadline = Clock::now() + options.handshake_timeout;
  if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  // Decides which error an expired timer stands for. With a 10 s handshake timeout and 3 s left in
  // the context, the timer is set to 3 s and reports the context; with 30 s left it reports a
  // handshake timeout.
  const bool ctx_deadline_first = ctx->Deadline() && *ctx->Deadline() <= deadline;

  std::atomic<Abort> abort{Abort::kNone};
  DialResult result;
  std::promise<void> done;
  auto* raw = conn.get();
  asio::steady_timer timer(raw->io(), deadline);

  // Everything below runs on the connection's I/O thread.
  auto cut = [raw, &abort](Abort why) {
    Abort expected = Abort::kNone;
    // Only the first reason is recorded, so a cancellation that arrives after a timeout does not
    // change the error. The reason is stored before the close, so the interrupted step finds it
    // when it resumes.
    if (abort.compare_exchange_strong(expected, why)) raw->CloseSocket();
  };
  asio::post(raw->io(), [&] {
    timer.async_wait([&, cut, ctx_deadline_first](error_code ec) {
      if (!ec) cut(ctx_deadline_first ? Abort::kContext : Abort::kTimeout);
    });
    asio::co_spawn(raw->io(), DialSteps<Stream>(raw, &target, &options, &abort, &result),
                   [&](std::exception_ptr e) {
                     // An exception from DialSteps arrives here rather than in RunCatching. The
                     // promise below is set in either case, or the waiting thread would never
                     // wake.
                     if (e && !result.error) result.error = Error("websocket: dial failed");
                     timer.cancel();
                     done.set_value();
                   });
  });
  {
    // Cancellation is posted instead of closing the socket directly, since the socket belongs to
    // the I/O thread. The hook's scope has to end before the barrier below is posted, or a later
    // post could land behind it.
    ScopedHook hook(ctx, [raw, cut] { asio::post(raw->io(), [cut] { cut(Abort::kContext); }); });
    done.get_future().wait();
  }
  // The context hook may still have a post in flight; run a barrier through the I/O thread so that
  // nothing refers to this frame afterwards.
  std::promise<void> barrier;
  asio::post(raw->io(), [&barrier] { barrier.set_value(); });
  barrier.get_future().wait();

  // Also covers a context that ended just after the last step succeeded: the socket is closed by
  // then, so the connection must not be handed out.
  if (abort.load() == Abort::kContext) {
    Error err = ctx->Err();
    // The timer can fire at the context's deadline before the context itself reports an error,
    // hence the fallback.
    result.error = err ? err : ErrDeadlineExceeded();
    result.http_status = 0;
  }
  if (result.error) {
    conn->CloseNow();
    return DialResult{nullptr, result.error, result.http_status};
  }
  result.conn = std::move(conn);
  return result;
}

}  // namespace

// Checks everything that needs no network first, so bad input fails before a thread or socket
// exists. A context that has already ended takes precedence over the other errors.
DialResult DialWebSocket(const ContextPtr& ctx, const std::string& url,
                         const DialOptions& options) {
  if (Error err = ctx->Err()) return DialResult{nullptr, err, 0};
  auto parsed = ParseURL(url);
  if (!parsed.ok()) return DialResult{nullptr, parsed.error(), 0};
  Target target{std::move(parsed).value(), std::nullopt};
  if (target.url.scheme != "ws" && target.url.scheme != "wss") {
    return DialResult{nullptr, Error("websocket: bad scheme \"" + target.url.scheme + "\""), 0};
  }
  if (target.url.host.empty()) {
    return DialResult{nullptr, Error("websocket: URL has no host"), 0};
  }
  for (const auto& h : options.headers) {
    if (!ValidHeader(h)) {
      return DialResult{nullptr, ErrInvalidHeader(), 0};
    }
  }
  auto proxy = ChooseProxy(target.url, options.proxy, options.env);
  if (!proxy.ok()) return DialResult{nullptr, Error::Wrap("websocket: ", proxy.error()), 0};
  target.proxy = std::move(proxy).value();
  if (target.url.IsSecure()) return DialWith<TlsStream>(ctx, target, options);
  return DialWith<PlainStream>(ctx, target, options);
}

}  // namespace tavrin::net
