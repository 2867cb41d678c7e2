/*
 * Serves reads that the buffer cannot satisfy whole: what is left is copied out first, then the
 * source is read until the request is filled, the stream ends or a read fails.
 */
#include "bridge/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace tavrin::bridge {

BufferedReader::BufferedReader(ByteSource& source, size_t capacity)
    : source_(source), buf_(new uint8_t[capacity]), capacity_(capacity) {}

ReadOutcome BufferedReader::ReadFullSlow(uint8_t* dst, size_t size) {
  size_t got = 0;
  while (got < size) {
    if (begin_ < end_) {
      const size_t n = std::min(size - got, end_ - begin_);
      std::memcpy(dst + got, buf_.get() + begin_, n);
      begin_ += n;
      got += n;
      continue;
    }
    // The buffer is empty. A large remainder is read straight into the destination.
    Result<size_t> r = size - got >= capacity_ ? source_.Read(dst + got, size - got)
                                               : source_.Read(buf_.get(), capacity_);
    if (!r.ok()) return ReadOutcome{ReadOutcome::Kind::kError, r.error()};
    if (*r == 0) {
      return ReadOutcome{got == 0 ? ReadOutcome::Kind::kEof : ReadOutcome::Kind::kUnexpectedEof,
                         Error()};
    }
    // got is unchanged since the read, so this repeats the choice made there: with capacity 65536,
    // 70000 missing bytes went to dst, 5 to the buffer.
    if (size - got >= capacity_) {
      got += *r;
    } else {
      begin_ = 0;
      end_ = *r;
    }
  }
  return ReadOutcome{};
}

}  // namespace tavrin::bridge
