// Feeds arbitrary bytes to the DCEP parser: it must never crash, and whatever it accepts as an
// open message must survive a serialise-and-parse round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/sctp/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = tavrin::rtc::ParseDcep({data, size});
  if (!msg.ok()) return 0;
  if (const auto* open = std::get_if<tavrin::rtc::DcepOpen>(&*msg)) {
    auto bytes = tavrin::rtc::SerializeDcepOpen(*open);
    if (!bytes.ok()) std::abort();
    if (bytes->size() != size) std::abort();
    auto again = tavrin::rtc::ParseDcep(*bytes);
    if (!again.ok() || std::get<tavrin::rtc::DcepOpen>(*again) != *open) std::abort();
  }
  return 0;
}
