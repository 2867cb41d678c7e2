/*
 * Makes random identifiers by picking characters from a ChaCha keystream. NewPrefixedID goes
 * through one process-wide source, which takes a generator out of its pool or seeds a new one,
 * draws with it and puts it back. While borrowed, a generator belongs to one caller, so the mutex
 * guards just the pool and the drawing runs unlocked.
 */
#include "roomclient/prefixedid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace tavrin::roomclient {
namespace {

// Needs n from 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t Rotl(uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

inline void QuarterRound(std::array<uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = Rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = Rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = Rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = Rotl(s[b] ^ s[c], 7);
}

uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

Error ReadOSRandom(std::span<uint8_t> out) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what it already has.
  while (got < out.size()) {
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("could not seed identifier generator: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

void ChaChaBlock(const std::array<uint32_t, 8>& key, uint32_t counter,
                 const std::array<uint32_t, 3>& nonce, int rounds, std::array<uint32_t, 16>& out) {
  std::array<uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
  s[12] = counter;
  s[13] = nonce[0];
  s[14] = nonce[1];
  s[15] = nonce[2];
  std::array<uint32_t, 16> w = s;
  // One pass is two rounds, columns then diagonals, so 8 rounds take four passes; an odd count is
  // rounded up.
  for (int i = 0; i < rounds; i += 2) {
    QuarterRound(w, 0, 4, 8, 12);
    QuarterRound(w, 1, 5, 9, 13);
    QuarterRound(w, 2, 6, 10, 14);
    QuarterRound(w, 3, 7, 11, 15);
    QuarterRound(w, 0, 5, 10, 15);
    QuarterRound(w, 1, 6, 11, 12);
    QuarterRound(w, 2, 7, 8, 13);
    QuarterRound(w, 3, 4, 9, 14);
  }
  // Without adding the input back, the rounds could be run in reverse to recover the key from the
  // output.
  for (int i = 0; i < 16; ++i) out[i] = w[i] + s[i];
}

ChaCha8::ChaCha8(const std::array<uint8_t, 32>& seed) {
  for (int i = 0; i < 8; ++i) key_[i] = LoadLE32(seed.data() + 4 * i);
}

uint64_t ChaCha8::Uint64() {
  // used_ starts at 16, so the first call makes a block; each block then serves eight calls.
  if (used_ + 2 > block_.size()) {
    // The 32-bit block counter and the first nonce word together count 2^64 blocks.
    const std::array<uint32_t, 3> nonce{static_cast<uint32_t>(counter_ >> 32), 0, 0};
    ChaChaBlock(key_, static_cast<uint32_t>(counter_), nonce, 8, block_);
    ++counter_;
    used_ = 0;
  }
  uint64_t v = uint64_t{block_[used_]} | uint64_t{block_[used_ + 1]} << 32;
  used_ += 2;
  return v;
}

std::string DrawPrefixedID(std::string_view prefix, ChaCha8& rng) {
  std::string id;
  id.reserve(prefix.size() + kIDRandomLength);
  id.append(prefix);
  size_t written = 0;
  while (written < kIDRandomLength) {
    uint64_t r = rng.Uint64();
    for (int chunk = 0; chunk < 10 && written < kIDRandomLength; ++chunk) {
      const unsigned v = static_cast<unsigned>(r & 0x3F);
      r >>= 6;
      // Skipping keeps the characters equally likely; a modulo would map 57 to 63 onto 0 to 6 and
      // favour "2" to "8".
      if (v < kIDAlphabet.size()) {
        id.push_back(kIDAlphabet[v]);
        ++written;
      }
    }
  }
  return id;
}

Result<std::string> PrefixedIDSource::NewID(std::string_view prefix) {
  std::unique_ptr<ChaCha8> rng;
  {
    std::lock_guard lock(mu_);
    if (!pool_.empty()) {
      rng = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  // Seeding happens outside the lock, so a slow system call holds up no other caller.
  if (!rng) {
    std::array<uint8_t, 32> seed{};
    if (Error err = ReadOSRandom(seed); err) return err;
    rng = std::make_unique<ChaCha8>(seed);
  }
  std::string id = DrawPrefixedID(prefix, *rng);
  std::lock_guard lock(mu_);
  pool_.push_back(std::move(rng));
  return id;
}

Result<std::string> NewPrefixedID(std::string_view prefix) {
  // The one shared source of the process; it holds only seeded generators.
  static PrefixedIDSource source;
  return source.NewID(prefix);
}

}  // namespace tavrin::roomclient
