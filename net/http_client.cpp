#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <memory>
#include <mutex>

#include "net/url.h"

namespace tavrin::net {

const Error& ErrBadRequest() {
  static const Error kErr = Error::Sentinel("http: bad request");
  return kErr;
}
const Error& ErrHttpTimeout() {
  static const Error kErr = Error::Sentinel("http: request timed out");
  return kErr;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse response;
  bool have_status = false;
  size_t max_body = 64u << 20;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

// Keeps the status line of the last response (after 1xx answers).
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      t->response.status_text = std::string(rest);
      t->have_status = true;
    }
  }
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpResponse> HttpGet(const ContextPtr& ctx, const std::string& url,
                             const HttpGetOptions& options) {
  GlobalInit();
  auto parsed = ParseURL(url);
  if (!parsed.ok())
    return Error::Wrap("http: ", Error::WithCause(parsed.error().message(), ErrBadRequest()));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return Error::WithCause("http: unsupported URL \"" + url + "\"", ErrBadRequest());
  }
  if (Error err = ctx->Err()) return err;

  // Libcurl's detailed reason for a failure (which certificate check failed, for example). It
  // outlives the handle that writes into it.
  char detail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error::WithCause("http: cannot create request", ErrBadRequest());

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : options.headers) {
    bool ok = !h.name.empty() && std::none_of(h.name.begin(), h.name.end(), [](char c) {
      return c == ':' || c == '\r' || c == '\n' || c == '\0' || c == ' ';
    }) && std::none_of(h.value.begin(), h.value.end(), [](char c) {
      return c == '\r' || c == '\n' || c == '\0';
    });
    if (!ok) return Error::WithCause("http: invalid request header", ErrBadRequest());
    std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error::WithCause("http: cannot create request", ErrBadRequest());
    headers.release();
    headers.reset(next);
  }

  Transfer t;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tavrin-publisher");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_blob ca{};
  if (!options.extra_root_certificates_pem.empty()) {
    ca.data = const_cast<char*>(options.extra_root_certificates_pem.data());
    ca.len = options.extra_root_certificates_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (options.timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  }
  curl_multi_add_handle(multi.get(), c);

  // Cancel() wakes the poll below at once.
  CURLM* m = multi.get();
  ScopedHook hook(ctx, [m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  Error aborted;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, c);
      return Error(std::string("http: ") + curl_multi_strerror(mc));
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (Error err = ctx->Err()) {
      aborted = err;
      break;
    }
    int wait_ms = 1000;
    if (auto d = ctx->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1000));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(m, c);
  if (aborted) return aborted;

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  if (result != CURLE_OK) {
    std::string text = t.too_large         ? std::string("response body too large")
                       : detail[0] != '\0' ? std::string(detail)
                                           : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return Error::WithCause("http: GET " + parsed->scheme + "://" + parsed->authority_host_port +
                                  parsed->path + ": " + text,
                              ErrHttpTimeout());
    }
    // Headers arrived, the body broke off: the caller still learns the status.
    if (t.have_status && code != 0 &&
        (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
         result == CURLE_WRITE_ERROR || result == CURLE_GOT_NOTHING)) {
      t.response.body_error = Error("http: reading body: " + text);
    } else {
      return Error("http: GET " + parsed->scheme + "://" + parsed->authority_host_port +
                   parsed->path + ": " + text);
    }
  }
  // HTTP/2 has no reason phrase: use the standard one.
  std::string_view st = t.response.status_text;
  if (st.find(' ') == std::string_view::npos) {
    auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(t.response.status));
    t.response.status_text = std::to_string(t.response.status) + " " + std::string(reason);
  }
  return std::move(t.response);
}

}  // namespace tavrin::net
