// Client identifiers: a prefix followed by 12 characters of a 57-character alphabet, drawn from
// the system's cryptographic random generator (OpenSSL's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::roomclient {

// Digits 2-9, upper case without I and O, lower case without l.
inline constexpr std::string_view kIDAlphabet =
    "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr size_t kIDRandomLength = 12;

// Appends to `id` the characters that `random` selects, until it has `kIDRandomLength` after
// `prefix_size`: the low 6 bits of each byte select a character when below 57; a byte whose bits
// are 57 or more is skipped, so that every character stays equally likely. Returns whether `id`
// is complete.
bool AppendIDCharacters(std::span<const uint8_t> random, size_t prefix_size, std::string& id);

// Thread-safe. Fails only when the random generator fails.
Result<std::string> NewPrefixedID(std::string_view prefix);

}  // namespace tavrin::roomclient
