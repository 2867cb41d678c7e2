// Byte buffers for paced packets, kept in pools of fixed sizes so the steady state allocates
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/mutex.h"
namespace tavrin::roomclient::interceptor {

// Buffers of exactly one size; thread-safe.
class BufferPool {
 public:
  explicit BufferPool(size_t size) : size_(size) {}
  // A buffer of size() bytes, reused when one is free.
  std::vector<uint8_t> Get();
  // Gives a buffer back; buffers of another size are dropped.
  void Put(std::vector<uint8_t> buffer);
  size_t size() const { return size_; }
  size_t free_count() const;

  // Free buffers kept at most; more are released.
  static constexpr size_t kMaxFree = 1024;

 private:
  const size_t size_;
  mutable Mutex mu_;
  std::vector<std::vector<uint8_t>> free_ GUARDED_BY(mu_);
};

class PacketPool {
 public:
  struct Lease {
    std::vector<uint8_t> buffer;
    std::shared_ptr<BufferPool> pool;  // null when the buffer belongs to no pool
  };

  explicit PacketPool(const std::vector<size_t>& sizes);

  // A buffer of at least `size` bytes from the smallest pool that fits, or a fresh buffer of
  // exactly `size` bytes and no pool when none fits.
  Lease Get(size_t size);

 private:
  std::map<size_t, std::shared_ptr<BufferPool>> pools_;
};

}  // namespace tavrin::roomclient::interceptor
