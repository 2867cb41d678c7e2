/*
 * Converts RTP packets between wire bytes and the Header and Packet structs, and edits the header
 * extension elements in between. Packet delegates the front of the buffer to Header, whose
 * returned byte count marks where the payload starts; trailing padding is then split off or added.
 * The extension profile decides how elements are sized, parsed and written, so sizing and writing
 * must agree on it for each case. Parsing fills the object as it goes, so after an error its
 * fields may be partly overwritten.
 */
#include "rtc/rtp/rtp_packet.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace tavrin::rtc::rtp {

// Each error is a function-local static, built on first use, so it doesn't depend on
// initialisation order between source files.
const Error& ErrHeaderTooShort() {
  static const Error e = Error::Sentinel("rtp: header size insufficient");
  return e;
}
const Error& ErrBadVersion() {
  static const Error e = Error::Sentinel("rtp: unsupported version");
  return e;
}
const Error& ErrBadPadding() {
  static const Error e = Error::Sentinel("rtp: invalid padding");
  return e;
}
const Error& ErrBadExtension() {
  static const Error e = Error::Sentinel("rtp: malformed header extension");
  return e;
}
const Error& ErrBufferTooSmall() {
  static const Error e = Error::Sentinel("rtp: buffer too small");
  return e;
}
const Error& ErrBadExtensionId() {
  static const Error e = Error::Sentinel("rtp: header extension id out of range");
  return e;
}
const Error& ErrBadExtensionSize() {
  static const Error e = Error::Sentinel("rtp: header extension payload size out of range");
  return e;
}

namespace {

bool IsTwoByteProfile(uint16_t profile) {
  // The low four bits are free for the application, so 0x1003 counts as two-byte just like 0x1000.
  return (profile & 0xFFF0) == kTwoByteProfile;
}

// Size of the extension elements, before padding to 32 bits.
size_t ExtensionBodySize(const Header& h) {
  // Per-element overhead must match what MarshalTo writes: one byte holding id and length, two
  // separate bytes, or nothing for raw data. MarshalTo relies on this sum for its bounds check and
  // its padding.
  size_t n = 0;
  if (h.extension_profile == kOneByteProfile) {
    for (const auto& e : h.extensions) n += 1 + e.payload.size();
  } else if (IsTwoByteProfile(h.extension_profile)) {
    for (const auto& e : h.extensions) n += 2 + e.payload.size();
  } else {
    for (const auto& e : h.extensions) n += e.payload.size();
  }
  return n;
}

}  // namespace

Result<size_t> Header::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < kHeaderSize) return ErrHeaderTooShort();
  const uint8_t* p = buf.data();
  version = p[0] >> 6;
  if (version != 2) return ErrBadVersion();
  padding = (p[0] >> 5) & 1;
  extension = (p[0] >> 4) & 1;
  const size_t cc = p[0] & 0x0F;
  marker = p[1] >> 7;
  payload_type = p[1] & 0x7F;
  sequence_number = GetBe16(p + 2);
  timestamp = GetBe32(p + 4);
  ssrc = GetBe32(p + 8);
  size_t off = kHeaderSize;
  // The count is four bits, so at most 15 CSRCs (60 bytes) follow the fixed header.
  if (buf.size() < off + cc * 4) return ErrHeaderTooShort();
  csrc.clear();
  for (size_t i = 0; i < cc; ++i) csrc.push_back(GetBe32(p + off + i * 4));
  off += cc * 4;
  extensions.clear();
  extension_profile = 0;
  if (!extension) return off;

  if (buf.size() < off + 4) return ErrHeaderTooShort();
  extension_profile = GetBe16(p + off);
  // The length field counts 32-bit words and excludes its own four-byte preamble; a value of 2
  // means 8 bytes of elements.
  const size_t ext_len = static_cast<size_t>(GetBe16(p + off + 2)) * 4;
  off += 4;
  if (buf.size() < off + ext_len) return ErrHeaderTooShort();
  const uint8_t* e = p + off;
  const size_t end = ext_len;
  if (extension_profile == kOneByteProfile) {
    size_t i = 0;
    while (i < end) {
      if ((e[i] >> 4) == 0) {  // id 0: a padding byte
        ++i;
        continue;
      }
      const uint8_t id = e[i] >> 4;
      // The low nibble stores the length minus one: 0x31 is id 3 with 2 payload bytes. An empty
      // element therefore can't be expressed in this form.
      const size_t len = (e[i] & 0x0F) + 1u;
      // Elements read so far are kept, and the return value still skips the whole extension block,
      // so the payload offset stays right.
      if (id == 15) break;  // reserved: stop parsing
      ++i;
      if (i + len > end) return ErrBadExtension();
      extensions.push_back(Extension{id, std::vector<uint8_t>(e + i, e + i + len)});
      i += len;
    }
  } else if (IsTwoByteProfile(extension_profile)) {
    size_t i = 0;
    while (i < end) {
      // A zero id is a lone padding byte with no length byte after it, so only one byte is
      // skipped.
      if (e[i] == 0) {
        ++i;
        continue;
      }
      if (i + 2 > end) return ErrBadExtension();
      const uint8_t id = e[i];
      const size_t len = e[i + 1];
      i += 2;
      if (i + len > end) return ErrBadExtension();
      extensions.push_back(Extension{id, std::vector<uint8_t>(e + i, e + i + len)});
      i += len;
    }
  } else {
    // Kept as one entry even when the block is empty, so an unknown profile is written back with
    // the same bytes.
    extensions.push_back(Extension{0, std::vector<uint8_t>(e, e + end)});
  }
  return off + ext_len;
}

size_t Header::MarshalSize() const {
  size_t n = kHeaderSize + csrc.size() * 4;
  // The elements are rounded up to whole 32-bit words after the four-byte preamble. A 5-byte body
  // takes 8, giving 12 + 4 + 8 = 24 bytes without CSRCs.
  if (extension) n += 4 + (ExtensionBodySize(*this) + 3) / 4 * 4;
  return n;
}

Result<size_t> Header::MarshalTo(std::span<uint8_t> buf) const {
  // The count shares its byte with the flags; 16 would spill into the extension bit.
  if (csrc.size() > 15) return Error("rtp: too many CSRCs");
  const size_t size = MarshalSize();
  if (buf.size() < size) return ErrBufferTooSmall();
  uint8_t* p = buf.data();
  p[0] = static_cast<uint8_t>((version << 6) | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) |
                              csrc.size());
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  PutBe16(p + 2, sequence_number);
  PutBe32(p + 4, timestamp);
  PutBe32(p + 8, ssrc);
  size_t off = kHeaderSize;
  for (uint32_t c : csrc) {
    PutBe32(p + off, c);
    off += 4;
  }
  if (!extension) return off;
  const size_t body = ExtensionBodySize(*this);
  const size_t padded = (body + 3) / 4 * 4;
  if (padded / 4 > 0xFFFF) return ErrBadExtensionSize();
  PutBe16(p + off, extension_profile);
  PutBe16(p + off + 2, static_cast<uint16_t>(padded / 4));
  off += 4;
  for (const auto& e : extensions) {
    if (extension_profile == kOneByteProfile) {
      // Ids and sizes are checked while writing, so on these errors the buffer already holds part
      // of the header.
      if (e.id < 1 || e.id > 14) return ErrBadExtensionId();
      if (e.payload.empty() || e.payload.size() > 16) return ErrBadExtensionSize();
      p[off++] = static_cast<uint8_t>((e.id << 4) | (e.payload.size() - 1));
    } else if (IsTwoByteProfile(extension_profile)) {
      if (e.id < 1) return ErrBadExtensionId();
      if (e.payload.size() > 255) return ErrBadExtensionSize();
      p[off++] = e.id;
      p[off++] = static_cast<uint8_t>(e.payload.size());
    }
    if (!e.payload.empty()) std::memcpy(p + off, e.payload.data(), e.payload.size());
    off += e.payload.size();
  }
  // Zero fill reads back as padding bytes in both element forms.
  for (size_t i = body; i < padded; ++i) p[off++] = 0;
  return off;
}

Error Header::SetExtension(uint8_t id, std::span<const uint8_t> payload) {
  if (extension && extension_profile != kOneByteProfile && !IsTwoByteProfile(extension_profile)) {
    return Error("rtp: header extension profile does not carry elements");
  }
  if (id == 0) return ErrBadExtensionId();
  if (payload.size() > 255) return ErrBadExtensionSize();
  // One-byte limits: id 1 to 14 and 1 to 16 payload bytes. Id 3 with 20 bytes needs the two-byte
  // form.
  const bool fits_one = id <= 14 && !payload.empty() && payload.size() <= 16;
  if (!extension) {
    extension = true;
    extension_profile = fits_one ? kOneByteProfile : kTwoByteProfile;
  } else if (extension_profile == kOneByteProfile && !fits_one) {
    // Existing elements need no change, since whatever fits the one-byte form also fits the
    // two-byte form. Later calls don't switch back.
    extension_profile = kTwoByteProfile;
  }
  for (auto& e : extensions) {
    if (e.id == id) {
      e.payload.assign(payload.begin(), payload.end());
      return Error();
    }
  }
  extensions.push_back(Extension{id, std::vector<uint8_t>(payload.begin(), payload.end())});
  return Error();
}

std::optional<std::span<const uint8_t>> Header::GetExtension(uint8_t id) const {
  if (!extension) return std::nullopt;
  for (const auto& e : extensions) {
    // The span views the stored payload, so replacing or deleting the element, or destroying the
    // header, invalidates it.
    if (e.id == id) return std::span<const uint8_t>(e.payload);
  }
  return std::nullopt;
}

void Header::DelExtension(uint8_t id) {
  std::erase_if(extensions, [id](const Extension& e) { return e.id == id; });
  // Removing the last element also drops the extension flag, so no empty block is written and the
  // next SetExtension picks the form afresh.
  if (extensions.empty()) {
    extension = false;
    extension_profile = 0;
  }
}

Error Packet::Unmarshal(std::span<const uint8_t> buf) {
  auto n = header.Unmarshal(buf);
  if (!n.ok()) return n.error();
  size_t end = buf.size();
  padding_size = 0;
  if (header.padding) {
    if (end <= *n) return ErrBadPadding();
    const uint8_t pad = buf[end - 1];
    // The last byte counts the padding including itself, so it can't be zero or reach into the
    // header. With a 20-byte buffer and a 12-byte header, 4 leaves 4 payload bytes and 8 leaves
    // none.
    if (pad == 0 || pad > end - *n) return ErrBadPadding();
    padding_size = pad;
    end -= pad;
  }
  payload.assign(buf.begin() + static_cast<std::ptrdiff_t>(*n),
                 buf.begin() + static_cast<std::ptrdiff_t>(end));
  return Error();
}

size_t Packet::MarshalSize() const {
  return header.MarshalSize() + payload.size() + padding_size;
}

Result<size_t> Packet::MarshalTo(std::span<uint8_t> buf) const {
  // Checked for the full packet up front, because the header's own check covers only its part.
  if (buf.size() < MarshalSize()) return ErrBufferTooSmall();
  auto n = header.MarshalTo(buf);
  if (!n.ok()) return n;
  // padding_size decides the padding bit here, overriding what the header wrote from its own flag,
  // so the bit and the trailing bytes agree.
  if (padding_size > 0) {
    buf[0] |= 0x20;
  } else {
    buf[0] &= static_cast<uint8_t>(~0x20);
  }
  size_t off = *n;
  if (!payload.empty()) std::memcpy(buf.data() + off, payload.data(), payload.size());
  off += payload.size();
  if (padding_size > 0) {
    std::memset(buf.data() + off, 0, padding_size);
    off += padding_size;
    buf[off - 1] = padding_size;
  }
  return off;
}

Result<std::vector<uint8_t>> Packet::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  auto n = MarshalTo(out);
  if (!n.ok()) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace tavrin::rtc::rtp
