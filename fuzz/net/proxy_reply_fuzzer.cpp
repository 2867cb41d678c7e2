// Answers of an HTTP proxy to CONNECT (the head up to the empty line).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tavrin::Error err =
      tavrin::net::CheckConnectReply(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)err.message().size();
  return 0;
}
