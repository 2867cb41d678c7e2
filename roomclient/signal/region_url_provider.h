// Hosted-service URL detection and regional URL selection.
//
// When the server URL points at the media server's hosted service, the room asks the service for
// its regional URLs, best first, and tries them in turn. Which domain suffixes count as the hosted
// service is a setting of the room client (RegionSettings::CloudDomainSuffixes); the program fills
// it from TAVRIN_CLOUD_DOMAINS. An empty list (the default) turns region discovery off.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/secret.h"
#include "net/context.h"
#include "net/http_client.h"
#include "roomclient/signal/codec.h"

namespace tavrin::roomclient {

// The room client's settings for hosted-service region discovery.
struct CloudSettings {
  // Host-name suffixes of the hosted service, compared case-sensitively with the end of the host
  // name (no dot required before the suffix).
  std::vector<std::string> cloud_domain_suffixes;
};

// The host name (without port or brackets) of a hosted-service URL, or an error: "invalid server
// url (<url>): <parser error>" or "not a cloud url".
Result<std::string> ParseCloudURL(std::string_view url, const CloudSettings& settings);

// A regional URL that may be dialled: wss:// or https:// with a host. The join sends the bearer
// token to it, so an entry that would carry it in the clear (ws://, http://) or elsewhere is
// never used.
bool IsSecureRegionURL(std::string_view url);

class RegionURLProvider {
 public:
  // The HTTP GET used for the region endpoint; replaceable for tests.
  using HttpGetFn = std::function<Result<net::HttpResponse>(
      const net::ContextPtr&, const std::string& url, const net::HttpGetOptions&)>;
  using NowFn = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kFreshFor{3};
  static constexpr std::chrono::seconds kHttpTimeout{5};

  RegionURLProvider();
  RegionURLProvider(HttpGetFn http_get, NowFn now);

  // Fetches https://<host>/settings/regions unless the host's list is less than 3 s old.
  Error RefreshRegionSettings(const std::string& hostname, const Secret& token);
  // Takes the next regional URL for the host off the list, skipping (and dropping) those that
  // are not IsSecureRegionURL; "no regions available" when none is left.
  Result<std::string> PopBestURL(const std::string& hostname, const Secret& token);

 private:
  struct HostnameSettingsCacheItem {
    pb::RegionSettings region_settings;
    std::chrono::steady_clock::time_point updated_at;
    std::map<std::string, int> region_url_attempts;
  };

  SharedMutex mutex_;
  std::map<std::string, HostnameSettingsCacheItem> hostname_settings_cache_ GUARDED_BY(mutex_);
  HttpGetFn http_client_;
  NowFn now_;
};

}  // namespace tavrin::roomclient
