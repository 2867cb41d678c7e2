// Client identifiers: a prefix followed by 12 characters of a 57-character alphabet, drawn from
// ChaCha8 generators seeded from the operating system's random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::roomclient {

// Digits 2-9, upper case without I and O, lower case without l.
inline constexpr std::string_view kIDAlphabet =
    "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr size_t kIDRandomLength = 12;

// The ChaCha block function (RFC 8439 section 2.3) with a configurable number of rounds.
// Writes the 16 output words for the given key, counter and nonce.
void ChaChaBlock(const std::array<uint32_t, 8>& key, uint32_t counter,
                 const std::array<uint32_t, 3>& nonce, int rounds, std::array<uint32_t, 16>& out);

// A pseudo-random generator on the ChaCha keystream with 8 rounds: a 32-byte seed as the key,
// a zero nonce, the block counter running from 0. Not thread-safe.
class ChaCha8 {
 public:
  explicit ChaCha8(const std::array<uint8_t, 32>& seed);
  // The next 64 bits of the keystream, little-endian.
  uint64_t Uint64();

 private:
  std::array<uint32_t, 8> key_{};
  std::array<uint32_t, 16> block_{};
  uint64_t counter_ = 0;  // blocks made so far
  size_t used_ = 16;      // words of block_ handed out
};

// Writes prefix + 12 characters of kIDAlphabet drawn from `rng`: each 64-bit draw gives ten
// 6-bit chunks, lowest first; a chunk below 57 selects a character, any other is skipped.
std::string DrawPrefixedID(std::string_view prefix, ChaCha8& rng);

// A pool of generators: one per concurrent caller, each seeded from the OS random source.
class PrefixedIDSource {
 public:
  Result<std::string> NewID(std::string_view prefix);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<ChaCha8>> pool_;
};

// NewID on the process's shared source. Fails only when the OS random source cannot seed a new
// generator.
Result<std::string> NewPrefixedID(std::string_view prefix);

}  // namespace tavrin::roomclient
