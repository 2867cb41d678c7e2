/*
 * Recognises URLs of the hosted service and hands out that service's regional URLs one at a time.
 * ParseCloudURL yields the host name, RefreshRegionSettings downloads the list for it, and
 * PopBestURL then consumes the list from the front. The lists are cached per host name under a
 * reader/writer mutex, which is not held during the download.
 */
#include "roomclient/signal/region_url_provider.h"

#include <mutex>

#include "net/url.h"
#include "roomclient/signal/signal_client.h"

namespace tavrin::roomclient {

Result<std::string> ParseCloudURL(std::string_view url, const CloudSettings& settings) {
  auto parsed = net::ParseURL(url);
  if (!parsed.ok()) {
    return Error("invalid server url (" + std::string(url) + "): " + parsed.error().message());
  }
  const std::string& host = parsed->host;
  for (const std::string& suffix : settings.cloud_domain_suffixes) {
    // An empty suffix would match every host and so turn region discovery on everywhere.
    if (suffix.empty()) continue;
    // The length test keeps the subtraction from wrapping. Host "eu.example.com" (14 characters)
    // and suffix ".example.com" (12) are compared from index 2.
    if (host.size() >= suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return host;
    }
  }
  return Error("not a cloud url");
}

bool IsSecureRegionURL(std::string_view url) {
  // Only the exact lower-case forms: they are what the signal URL helpers convert (https to wss)
  // and dial with TLS.
  if (!url.starts_with("wss://") && !url.starts_with("https://")) return false;
  auto parsed = net::ParseURL(url);
  return parsed.ok() && parsed->IsSecure() && !parsed->host.empty();
}

RegionURLProvider::RegionURLProvider()
    : RegionURLProvider(&net::HttpGet, [] { return std::chrono::steady_clock::now(); }) {}

RegionURLProvider::RegionURLProvider(HttpGetFn http_get, NowFn now)
    : http_client_(std::move(http_get)), now_(std::move(now)) {}

Error RegionURLProvider::RefreshRegionSettings(const std::string& hostname, const Secret& token) {
  {
    // Held for the freshness check only, so a slow download does not block other callers. Two
    // callers may both find the list stale and fetch it; the later to finish replaces the entry.
    ReaderMutexLock lock(mutex_);
    auto it = hostname_settings_cache_.find(hostname);
    // At 2.9 s the list is reused, at 3 s it is fetched again. A list that PopBestURL has emptied
    // still counts as fresh until then.
    if (it != hostname_settings_cache_.end() && now_() - it->second.updated_at < kFreshFor) {
      return Error();
    }
  }

  const std::string url = "https://" + hostname + "/settings/regions";
  if (auto parsed = net::ParseURL(url); !parsed.ok() || parsed->host.empty()) {
    return Error("refreshRegionSettings failed to create request: " +
                 (parsed.ok() ? std::string("no host") : parsed.error().message()));
  }
  net::HttpGetOptions options;
  options.headers = NewHeaderWithToken(token);
  options.timeout = kHttpTimeout;
  auto res = http_client_(net::Context::Background(), url, options);
  if (!res.ok()) {
    if (res.error().Is(net::ErrBadRequest())) {
      return Error("refreshRegionSettings failed to create request: " + res.error().message());
    }
    return res.error();
  }
  if (res->status != 200) {
    return Error("refreshRegionSettings failed to fetch region settings. http status: " +
                 res->status_text);
  }
  if (res->body_error) {
    return Error("refreshRegionSettings failed to read response body: " +
                 res->body_error.message());
  }
  // Decoded into a local first, so a failed decode leaves the cached entry as it was.
  pb::RegionSettings settings;
  if (Error err = DecodeRegionSettingsJSON(res->body, &settings)) {
    return Error("refreshRegionSettings failed to decode region settings: " + err.message());
  }

  WriterMutexLock lock(mutex_);
  // The age counts from the end of the download. The whole entry is replaced, so URLs popped
  // earlier can come back.
  hostname_settings_cache_[hostname] = HostnameSettingsCacheItem{std::move(settings), now_(), {}};
  return Error();
}

Result<std::string> RegionURLProvider::PopBestURL(const std::string& hostname,
                                                  const Secret& /*token*/) {
  WriterMutexLock lock(mutex_);
  auto it = hostname_settings_cache_.find(hostname);
  if (it == hostname_settings_cache_.end()) return Error("no regions available");
  auto* regions = it->second.region_settings.mutable_regions();
  while (regions->size() > 0) {
    std::string url = regions->Get(0).url();
    regions->DeleteSubrange(0, 1);
    if (IsSecureRegionURL(url)) return url;
  }
  return Error("no regions available");
}

}  // namespace tavrin::roomclient
