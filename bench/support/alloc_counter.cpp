#include "bench/support/alloc_counter.h"

#include <cstdlib>
#include <new>

// The replacement operators pair malloc with free by construction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Per thread, so that counting costs no atomic operation on the measured path.
thread_local uint64_t allocations = 0;

void* Allocate(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace tavrin::bench {
uint64_t AllocationCount() {
  return allocations;
}
}  // namespace tavrin::bench

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
