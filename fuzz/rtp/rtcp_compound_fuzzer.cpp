// Parses arbitrary bytes as a compound RTCP packet; whatever parses and marshals again must
// parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/rtp/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rtcp = tavrin::rtc::rtcp;
  auto pkts = rtcp::Unmarshal(std::span<const uint8_t>(data, size));
  if (!pkts.ok()) return 0;
  for (const auto& p : *pkts) {
    (void)rtcp::DestinationSsrcs(p);
    if (const auto* cc = std::get_if<rtcp::TransportLayerCC>(&p)) (void)rtcp::ExpandStatuses(*cc);
  }
  auto bytes = rtcp::Marshal(*pkts);
  if (!bytes.ok()) return 0;
  auto again = rtcp::Unmarshal(*bytes);
  if (!again.ok() || again->size() != pkts->size()) std::abort();
  return 0;
}
