// RegionSettings bodies from the region endpoint (JSON).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "roomclient/signal/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::roomclient;
  pb::RegionSettings rs;
  // The decoder returns an Error that tests true on failure, so the negation leads to the regions
  // only after a successful decode.
  if (!DecodeRegionSettingsJSON(std::string_view(reinterpret_cast<const char*>(data), size), &rs)) {
    for (const auto& r : rs.regions()) (void)r.url().size();
  }
  return 0;
}
