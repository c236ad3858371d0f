// A replacement of the global allocation functions for the test binary that counts the blocks
// this thread holds and can make a chosen allocation fail, so that a test can walk a failure
// through every allocation of a piece of code and check that nothing leaks.
#pragma once

#include <cstdint>

namespace kestrel::test {

// The allocation `n` allocations from now on this thread (0: the next one) throws
// std::bad_alloc; later ones succeed again.
void fail_allocation_after(int64_t n);
void stop_failing();
// Whether the armed failure has happened since it was armed.
bool allocation_failed();
// Blocks allocated and not yet freed by this thread.
int64_t live_allocations();

}  // namespace kestrel::test
