// Arbitrary bytes as a WAV file: the reader either refuses them or returns samples that the
// bytes actually hold, in a format the encoder takes.
#include <cstdlib>

#include "feed/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto wav = tavrin::feed::ParseWav({data, size});
  if (!wav.ok()) return 0;
  const auto& a = *wav;
  const bool sane = tavrin::feed::IsOpusSampleRate(a.sample_rate) &&
                    (a.channels == 1 || a.channels == 2) && !a.samples.empty() &&
                    a.samples.size() % a.channels == 0 && 2 * a.samples.size() + 44 <= size;
  if (!sane) std::abort();
  return 0;
}
