// Feeds arbitrary text to the candidate parser; what parses must format and parse back to the
// same candidate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/ice/candidate.h"
#include "rtc/ice/ice_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::rtc::ice;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseIceUrl(text);
  auto c = ParseCandidate(text);
  if (!c.ok()) return 0;
  auto again = ParseCandidate(FormatCandidate(*c));
  if (!again.ok() || !(*again == *c)) __builtin_trap();
  return 0;
}
