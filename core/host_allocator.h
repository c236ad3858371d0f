// Where result buffers get their memory. By default from the C++ heap; once the host hands over
// its own allocator (a record of four C functions), from the host's, so that the memory of one
// call's freed results serves the next call's without fresh pages. Every buffer remembers which
// allocator it came from and is freed through that one.
#pragma once

#include <cstddef>

namespace kestrel {

// The host's allocator, as the host publishes it (sizes and alignments in bytes).
struct HostAllocator {
  void* (*alloc)(std::size_t size, std::size_t align);
  void (*dealloc)(void* ptr, std::size_t size, std::size_t align);
  void* (*alloc_zeroed)(std::size_t size, std::size_t align);
  void* (*realloc)(void* ptr, std::size_t size, std::size_t align, std::size_t new_size);
};

// Buffers allocated from now on come from `allocator` (which must outlive them; the host's lives
// as long as the process). Called once, when the module loads; a later call changes nothing.
// Returns whether `allocator` is the one in use.
bool use_host_allocator(const HostAllocator* allocator);

// The allocator in use, null for the C++ heap.
const HostAllocator* host_allocator();

}  // namespace kestrel
