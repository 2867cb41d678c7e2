// SignalResponse from the signal WebSocket: the first byte picks the binary or the JSON form.
// Whatever decodes must render, re-encode and decode again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "roomclient/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace tavrin::roomclient;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  pb::SignalResponse r;
  tavrin::Error err =
      (data[0] & 1) ? DecodeSignalResponseJSON(in, &r) : DecodeSignalResponseBinary(in, &r);
  if (err) return 0;
  (void)MessageText(r);
  std::string again = r.SerializeAsString();
  pb::SignalResponse back;
  if (DecodeSignalResponseBinary(again, &back)) std::abort();
  if (back.SerializeAsString() != again) std::abort();
  return 0;
}
