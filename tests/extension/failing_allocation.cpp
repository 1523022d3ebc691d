#include "tests/extension/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {
// Local-exec TLS in the executable: reading it never allocates.
// -1: none to fail; otherwise the allocations to let through first.
thread_local int passingBeforeFailure = -1;

void* allocate(std::size_t size) noexcept {
  if (passingBeforeFailure == 0) {
    passingBeforeFailure = -1;
    return nullptr;
  }
  if (passingBeforeFailure > 0) --passingBeforeFailure;
  return std::malloc(size != 0 ? size : 1);
}

void* allocateOrThrow(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

namespace failing_allocation {
void failNext() { failAfter(0); }
void failAfter(int passing) { passingBeforeFailure = passing; }
bool pending() { return passingBeforeFailure >= 0; }
}  // namespace failing_allocation

// Kept out of line (its own file) so the compiler pairs it with the matching
// delete below, not with the library's. Every form the tests reach, as a
// sanitizer's runtime replaces the ones left out and would not fail them.
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
