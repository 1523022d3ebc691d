// Makes one chosen allocation fail. Linked only into a test binary of its
// own, because it replaces the global operator new.
#pragma once

namespace failing_allocation {

// The next operator new on this thread fails: the throwing forms throw
// std::bad_alloc, the nothrow ones answer null.
void failNext();
// The same, after `passing` more allocations on this thread have succeeded.
void failAfter(int passing);
// Whether that failure is still to come.
bool pending();

}  // namespace failing_allocation
