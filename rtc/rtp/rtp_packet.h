// RTP packets (RFC 3550) with header extensions in the one-byte and two-byte forms (RFC 8285).
//
// Header and Packet own their data. A header without CSRCs and extensions holds no heap memory,
// so the common audio packet is parsed, copied and marshalled without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace tavrin::rtc::rtp {

// Extension profiles of RFC 8285.
inline constexpr uint16_t kOneByteProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteProfile = 0x1000;  // low 4 bits: "appbits"

inline constexpr size_t kHeaderSize = 12;

// Recognisable parse and marshal errors.
const Error& ErrHeaderTooShort();
const Error& ErrBadVersion();
const Error& ErrBadPadding();
const Error& ErrBadExtension();
const Error& ErrBufferTooSmall();
const Error& ErrBadExtensionId();
const Error& ErrBadExtensionSize();

struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Extension&) const = default;
};

struct Header {
  uint8_t version = 2;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  // Valid when `extension` is set. For the one-byte and two-byte profiles `extensions` holds the
  // parsed elements; for any other profile it holds one entry with id 0 and the raw bytes.
  uint16_t extension_profile = 0;
  std::vector<Extension> extensions;

  // Parses a header from the front of `buf`; returns the number of bytes it occupies.
  Result<size_t> Unmarshal(std::span<const uint8_t> buf);
  size_t MarshalSize() const;
  // Writes the header into `buf`; returns the bytes written.
  Result<size_t> MarshalTo(std::span<uint8_t> buf) const;

  // Sets (replaces) an extension element. Starts with the one-byte form and moves to the
  // two-byte form when an id or size needs it. Ids: 1..14 one-byte, 1..255 two-byte.
  Error SetExtension(uint8_t id, std::span<const uint8_t> payload);
  // The payload of the extension element `id`, if present.
  std::optional<std::span<const uint8_t>> GetExtension(uint8_t id) const;
  void DelExtension(uint8_t id);

  bool operator==(const Header&) const = default;
};

struct Packet {
  Header header;
  std::vector<uint8_t> payload;
  // Number of padding bytes (including the count byte); 0 = none.
  uint8_t padding_size = 0;

  Error Unmarshal(std::span<const uint8_t> buf);
  size_t MarshalSize() const;
  Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  Result<std::vector<uint8_t>> Marshal() const;

  bool operator==(const Packet&) const = default;
};

}  // namespace tavrin::rtc::rtp
