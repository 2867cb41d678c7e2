/*
 * Reuses packet buffers by size: a request goes to the smallest pool whose size fits, and a
 * returned buffer is kept while its size matches and its pool has room.
 */
#include "roomclient/interceptor/packet_pool.h"

namespace tavrin::roomclient::interceptor {

std::vector<uint8_t> BufferPool::Get() {
  {
    MutexLock lock(mu_);
    if (!free_.empty()) {
      std::vector<uint8_t> b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::vector<uint8_t>(size_);
}

void BufferPool::Put(std::vector<uint8_t> buffer) {
  if (buffer.size() != size_) return;
  MutexLock lock(mu_);
  if (free_.size() < kMaxFree) free_.push_back(std::move(buffer));
}

size_t BufferPool::free_count() const {
  MutexLock lock(mu_);
  return free_.size();
}

PacketPool::PacketPool(const std::vector<size_t>& sizes) {
  for (size_t s : sizes) pools_.emplace(s, std::make_shared<BufferPool>(s));
}

PacketPool::Lease PacketPool::Get(size_t size) {
  // lower_bound gives the first size not below the request: with pools of 500 and 1500, 501 bytes
  // get a 1500-byte buffer and 1501 bytes an unpooled one.
  auto it = pools_.lower_bound(size);
  if (it != pools_.end()) return Lease{it->second->Get(), it->second};
  return Lease{std::vector<uint8_t>(size), nullptr};
}

}  // namespace tavrin::roomclient::interceptor
