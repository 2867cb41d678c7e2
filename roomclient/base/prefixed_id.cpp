/*
 * Builds an identifier by drawing random bytes in blocks of 16 and appending a character for each
 * usable byte, until twelve follow the prefix.
 */
#include "roomclient/base/prefixed_id.h"

#include <openssl/rand.h>

#include <array>

namespace tavrin::roomclient {

bool AppendIDCharacters(std::span<const uint8_t> random, size_t prefix_size, std::string& id) {
  for (const uint8_t byte : random) {
    if (id.size() >= prefix_size + kIDRandomLength) break;
    // 0x41 gives 1, the character '3'; 0xFA gives 58, past the alphabet's end, and is skipped.
    const uint8_t chunk = byte & 0x3f;
    if (chunk < kIDAlphabet.size()) id.push_back(kIDAlphabet[chunk]);
  }
  return id.size() >= prefix_size + kIDRandomLength;
}

Result<std::string> NewPrefixedID(std::string_view prefix) {
  std::string id(prefix);
  id.reserve(prefix.size() + kIDRandomLength);
  // 16 bytes give 12 characters unless more than four are skipped (each is, with p = 7/64).
  std::array<uint8_t, 16> random{};
  do {
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      return Error("random generator failed");
    }
  } while (!AppendIDCharacters(random, prefix.size(), id));
  return id;
}

}  // namespace tavrin::roomclient
