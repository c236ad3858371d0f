/*
 * Replaces every global operator new and delete so tests can make one chosen allocation throw
 * std::bad_alloc and can count live allocations, all per thread. fail_allocation_after(n) lets n
 * allocations through, then fails the next one once, sets the failed flag and disarms itself.
 * Every delete form frees through free(), matching either malloc or aligned_alloc.
 */
#include "tests/cpp/failing_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// -1 is disarmed, 0 fails the next allocation, and a positive value counts the allocations still
// allowed.
thread_local int64_t t_countdown = -1;
thread_local bool t_failed = false;
thread_local int64_t t_live = 0;

void* allocate(std::size_t size, std::size_t alignment) {
  if (t_countdown == 0) {
    t_countdown = -1;
    t_failed = true;
    throw std::bad_alloc();
  }
  if (t_countdown > 0) --t_countdown;
  // A zero-byte request still gets one byte, so new returns a distinct non-null pointer.
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  ++t_live;
  return p;
}

void deallocate(void* p) noexcept {
  // Deleting null leaves the live count unchanged.
  if (p == nullptr) return;
  --t_live;
  std::free(p);
}

}  // namespace

namespace kestrel::test {

void fail_allocation_after(int64_t n) {
  t_countdown = n;
  t_failed = false;
}
void stop_failing() { t_countdown = -1; }
bool allocation_failed() { return t_failed; }
int64_t live_allocations() { return t_live; }

}  // namespace kestrel::test

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { deallocate(p); }
void operator delete(void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { deallocate(p); }
