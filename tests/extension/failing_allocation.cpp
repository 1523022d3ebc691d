#include "tests/extension/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {
// Local-exec TLS in the executable: reading it never allocates.
thread_local bool failNextAllocation = false;
}  // namespace

namespace failing_allocation {
void failNext() { failNextAllocation = true; }
bool pending() { return failNextAllocation; }
}  // namespace failing_allocation

// Kept out of line (its own file) so the compiler pairs it with the matching
// delete below, not with the library's.
void* operator new(std::size_t size) {
  if (failNextAllocation) {
    failNextAllocation = false;
    throw std::bad_alloc();
  }
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
