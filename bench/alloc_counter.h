// Counts the heap allocations a thread makes. The benchmark binaries replace
// malloc and the global operator new with counting versions (alloc_counter.cpp),
// so allocations made inside the plug-in are counted too.
#pragma once

#include <cstdint>

namespace halvex_bench {

// Allocations made so far by the calling thread: malloc, calloc, realloc,
// the aligned forms and every operator new.
uint64_t threadAllocations();

}  // namespace halvex_bench
