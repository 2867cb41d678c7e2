// Reading the parent's frame stream (its format: bridge/frame_format.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/frame_format.h"
#include "common/error.h"

namespace tavrin::bridge {

inline constexpr size_t kReadBufferSize = 65536;

// A stream of bytes: the accepted connection, or memory in tests and the fuzzer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `dst`. Returns the number read (at least 1), 0 at the end of
  // the stream, or an error.
  virtual Result<size_t> Read(uint8_t* dst, size_t size) = 0;
};

// What a read of an exact number of bytes came to.
struct ReadOutcome {
  enum class Kind { kOk, kEof, kUnexpectedEof, kError };
  Kind kind = Kind::kOk;
  Error error;  // for kError
};

// A read buffer between a ByteSource and the frame parser, so that small frames do not cost one
// read each. Reads that are at least as large as the buffer go straight into the caller's memory.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, size_t capacity = kReadBufferSize);

  // Reads exactly `size` bytes. kEof when the stream ended before the first byte, kUnexpectedEof
  // when it ended after some of them.
  ReadOutcome ReadFull(uint8_t* dst, size_t size) {
    // Fast path: the whole request is already buffered.
    if (end_ - begin_ >= size) {
      if (size > 0) std::memcpy(dst, buf_.get() + begin_, size);
      begin_ += size;
      return ReadOutcome{};
    }
    return ReadFullSlow(dst, size);
  }

  // When the next `size` bytes are already buffered, consumes them and returns where they are
  // (valid until the next read); otherwise consumes nothing and returns nullptr. Lets a caller
  // parse a header in place instead of copying it out first.
  const uint8_t* TakeBuffered(size_t size) {
    if (end_ - begin_ < size) return nullptr;
    const uint8_t* p = buf_.get() + begin_;
    begin_ += size;
    return p;
  }

  // Reads exactly `size` bytes into a new buffer of exactly that size: one allocation, and when
  // the bytes are already buffered, one copy with no zero-filling first.
  ReadOutcome ReadFull(std::vector<uint8_t>& out, size_t size) {
    if (end_ - begin_ >= size) {
      out.assign(buf_.get() + begin_, buf_.get() + begin_ + size);
      begin_ += size;
      return ReadOutcome{};
    }
    out.resize(size);
    return ReadFullSlow(out.data(), size);
  }

 private:
  ReadOutcome ReadFullSlow(uint8_t* dst, size_t size);

  ByteSource& source_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace tavrin::bridge
