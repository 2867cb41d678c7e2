// An HTTP/1.1 client for GET requests over TCP or TLS: request headers, a time-out per request
// covering connection, request and body, and a cancellation context. Proxies come from the
// environment: http_proxy for http (the upper-case HTTP_PROXY is ignored), https_proxy or
// HTTPS_PROXY for https through a CONNECT tunnel, no_proxy/NO_PROXY; only http:// proxies. TLS
// checks the server's certificate against the system roots (and the extra ones given) and its
// host name or address, and sends SNI. Redirects are not followed. Only http and https are
// allowed. A body is kept up to 64 MiB; a longer one ends with `body_error` set.
//
// Each request runs on the calling thread; Cancel() on the context may come from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "net/context.h"
#include "net/websocket.h"

namespace tavrin::net {

// The request could not be built (bad URL, header that cannot go on the wire).
const Error& ErrBadRequest();
// The per-request time-out passed.
const Error& ErrHttpTimeout();

struct HttpResponse {
  int status = 0;
  std::string status_text;  // code and reason phrase, e.g. "404 Not Found"
  std::string body;
  // Set when the status and headers arrived but the body could not be read completely.
  Error body_error;
};

struct HttpGetOptions {
  std::vector<Header> headers;
  // nullopt: no time-out of the request's own (the context still applies).
  std::optional<std::chrono::milliseconds> timeout;
  // PEM certificates trusted in addition to the system roots.
  std::string extra_root_certificates_pem;
};

// Sends a GET and returns the response, or the transport error. A response whose body broke off
// comes back with `body_error` set.
Result<HttpResponse> HttpGet(const ContextPtr& ctx, const std::string& url,
                             const HttpGetOptions& options);

}  // namespace tavrin::net
