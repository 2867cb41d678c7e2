// Parses arbitrary bytes as an RTP packet; whatever parses must marshal and parse back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/rtp/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::rtc::rtp::Packet;
  Packet p;
  if (p.Unmarshal(std::span<const uint8_t>(data, size))) return 0;
  auto bytes = p.Marshal();
  if (!bytes.ok()) std::abort();
  Packet again;
  if (again.Unmarshal(*bytes) || !(again == p)) std::abort();
  return 0;
}
