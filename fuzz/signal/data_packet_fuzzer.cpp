// DataPacket from a data channel: the first byte picks the binary or the JSON form. A decoded
// packet that encodes again must decode from those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "roomclient/signal/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace tavrin::roomclient;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  pb::DataPacket p;
  tavrin::Error err = (data[0] & 1) ? DecodeDataPacketJSON(in, &p) : DecodeDataPacketBinary(in, &p);
  if (err) return 0;
  auto bytes = EncodeDataPacket(p);
  if (!bytes.ok()) return 0;  // JSON escapes can spell lone surrogates; encode refuses those
  pb::DataPacket back;
  if (DecodeDataPacketBinary(*bytes, &back)) std::abort();
  (void)EnumName(back.kind());
  return 0;
}
