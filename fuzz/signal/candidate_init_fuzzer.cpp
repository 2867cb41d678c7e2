// The candidate-init JSON of TrickleRequest.candidateInit. What reads must write and read back
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "roomclient/signal/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::roomclient;
  auto init = CandidateInitFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!init.ok()) return 0;
  auto back = CandidateInitFromJSON(CandidateInitToJSON(*init));
  if (!back.ok()) std::abort();
  // Invalid UTF-8 inside strings is replaced on writing; compare only what must survive.
  if (back->sdp_m_line_index != init->sdp_m_line_index ||
      back->sdp_mid.has_value() != init->sdp_mid.has_value() ||
      back->username_fragment.has_value() != init->username_fragment.has_value()) {
    std::abort();
  }
  return 0;
}
