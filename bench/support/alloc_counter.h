// Counts heap allocations made through operator new in a benchmark executable. Linking
// tavrin_bench_alloc_counter replaces the global operator new and delete of that executable.
#pragma once

#include <cstdint>

namespace tavrin::bench {

// The number of operator new calls made by the calling thread so far.
uint64_t AllocationCount();

}  // namespace tavrin::bench
