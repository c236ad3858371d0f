// Result buffers from a host's allocator: each buffer goes back to the allocator it came from,
// with the size and alignment it was asked with (an allocator that sizes its blocks, as the
// host's does, misbehaves otherwise), including buffers made before the host's was handed over.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/host_allocator.h"

namespace kestrel {
namespace {

// A host allocator that records its live blocks, and what is wrong with the ones given back. It
// takes its blocks from operator new, so that the leak counts and failure injection of the other
// tests of this binary see them as before once it is in use; its own records allocate nothing.
struct Block {
  void* p;
  std::size_t size, align;
};
struct Ledger {
  static constexpr std::size_t kSlots = std::size_t{1} << 16;  // open addressing by the address
  std::mutex lock;
  Block slots[kSlots];  // p == nullptr: free; p == tomb(): freed
  std::size_t live = 0;
  int64_t zeroed = 0, mismatches = 0;

  static void* tomb() { return reinterpret_cast<void*>(uintptr_t{1}); }
  static std::size_t home(void* p) { return (reinterpret_cast<uintptr_t>(p) >> 6) * 0x9E3779B97F4A7C15u >> 48; }
  // The slot holding p, or the first free one on its probe path (null if the table is full).
  Block* find(void* p) {
    Block* free_slot = nullptr;
    for (std::size_t i = home(p), n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
      Block& b = slots[i];
      if (b.p == p) return &b;
      if (b.p == tomb() && free_slot == nullptr) free_slot = &b;
      if (b.p == nullptr) return free_slot != nullptr ? free_slot : &b;
    }
    return free_slot;
  }
};
Ledger& ledger() {
  static Ledger* l = new Ledger;  // outlives every buffer, freed or not at exit
  return *l;
}

void* host_alloc(std::size_t size, std::size_t align) {
  void* p = nullptr;
  try {
    p = ::operator new[](size, std::align_val_t(align));
  } catch (const std::bad_alloc&) {
    return nullptr;  // the host reports failure as a null block
  }
  Ledger& l = ledger();
  std::lock_guard<std::mutex> hold(l.lock);
  Block* b = l.find(p);
  if (b == nullptr) std::abort();  // more live blocks than this test allocator can follow
  *b = Block{p, size, align};
  ++l.live;
  return p;
}

void* host_alloc_zeroed(std::size_t size, std::size_t align) {
  void* p = host_alloc(size, align);
  if (p != nullptr) {
    std::memset(p, 0, size);
    std::lock_guard<std::mutex> hold(ledger().lock);
    ++ledger().zeroed;
  }
  return p;
}

void host_dealloc(void* p, std::size_t size, std::size_t align) {
  {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> hold(l.lock);
    Block* b = l.find(p);
    if (b == nullptr || b->p != p || b->size != size || b->align != align) {
      ++l.mismatches;
      return;  // not ours, or the wrong size: leak it rather than free it wrongly
    }
    b->p = Ledger::tomb();
    --l.live;
  }
  ::operator delete[](p, std::align_val_t(align));
}

void* host_realloc(void*, std::size_t, std::size_t, std::size_t) { return nullptr; }  // never used

const HostAllocator kHost{host_alloc, host_dealloc, host_alloc_zeroed, host_realloc};
const HostAllocator kOtherHost{host_alloc, host_dealloc, host_alloc_zeroed, host_realloc};

std::size_t live_blocks() {
  std::lock_guard<std::mutex> hold(ledger().lock);
  return ledger().live;
}

TEST(HostAllocator, BuffersGoBackWhereTheyCameFrom) {
  // Made on the C++ heap (unless an earlier test of this binary handed the host's over).
  const bool before = host_allocator() == nullptr;
  Buffer heap_made = Buffer::uninitialized(1000);
  ASSERT_TRUE(use_host_allocator(&kHost));
  EXPECT_EQ(host_allocator(), &kHost);
  EXPECT_TRUE(use_host_allocator(&kHost)) << "the same allocator again is the one in use";
  EXPECT_FALSE(use_host_allocator(&kOtherHost)) << "a second allocator must not replace the first";
  EXPECT_EQ(host_allocator(), &kHost);

  const std::size_t live = live_blocks();
  {
    Buffer zeroed(777);  // every byte zero, from the host's zeroing call
    for (std::size_t i = 0; i < 777; ++i) ASSERT_EQ(zeroed.data()[i], 0) << i;
    EXPECT_GT(ledger().zeroed, 0);
    Buffer raw = Buffer::uninitialized(5 << 20);  // large enough for the huge-page advice
    raw.data()[0] = 1;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(raw.data()) % 64, 0u);
    EXPECT_EQ(live_blocks(), live + 2);
    Buffer moved = std::move(raw);
    moved = Buffer::uninitialized(10);  // the 5 MB block goes back on assignment
    EXPECT_EQ(live_blocks(), live + 2);
    // A finished record hands its buffers back when the receiver releases it.
    std::vector<Buffer> buffers;
    buffers.emplace_back();
    buffers.push_back(Buffer::uninitialized(8 * 3));
    OwnedArray array = make_array(3, 0, std::move(buffers));
    EXPECT_EQ(live_blocks(), live + 3);
  }
  EXPECT_EQ(live_blocks(), live);
  if (before) {
    heap_made = Buffer();  // freed on the heap: the host never sees it
  }
  EXPECT_EQ(live_blocks(), live);
  EXPECT_EQ(ledger().mismatches, 0);
}

}  // namespace
}  // namespace kestrel
