// Arbitrary bytes as an Ogg Opus stream, written to the reader in pieces whose sizes the input's
// first byte chooses: the reader either refuses the stream or returns valid Opus packets whose
// bytes the input holds, and stays failed once it has refused.
#include <opus.h>

#include <cstdlib>

#include "feed/ogg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] * 67;
  tavrin::feed::OggOpusReader reader;
  size_t returned = 0;
  tavrin::Error failed;
  for (size_t pos = 1; pos < size && !failed; pos += chunk) {
    reader.Write({data + pos, std::min(chunk, size - pos)});
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) {
        failed = next.error();
        break;
      }
      if (!*next) break;
      const auto& p = **next;
      returned += p.data.size();
      const int samples =
          opus_packet_get_nb_samples(p.data.data(), static_cast<opus_int32>(p.data.size()), 48000);
      if (p.data.empty() || samples != p.samples || p.samples % 120 != 0 || p.samples > 5760 ||
          returned > size || !reader.head() || reader.head()->channels < 1 ||
          reader.head()->channels > 2) {
        std::abort();
      }
    }
  }
  if (failed) {
    if (reader.Next().error().message() != failed.message()) std::abort();
  } else {
    const tavrin::Error end = reader.Finish();
    if (!end && reader.packets() == 0) std::abort();  // a complete stream has audio
  }
  return 0;
}
