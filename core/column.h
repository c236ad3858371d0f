// The column model: a name, a data type and a list of chunks. Each chunk is an Arrow array
// record held by an owner that releases it exactly once; columns share chunks, never copy them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/arrow_abi.h"
#include "core/dtype.h"
#include "core/host_allocator.h"
#include "core/owned.h"

namespace kestrel {

// A chunk: one Arrow array record, shared by the columns that hold it, released with the last.
using Chunk = std::shared_ptr<const OwnedArray>;

struct Column {
  std::string name;
  DataType type;
  std::vector<Chunk> chunks;

  int64_t length() const {
    int64_t n = 0;
    for (const Chunk& c : chunks) n += c->get().length;
    return n;
  }
};

// Checks that an imported array has the buffers and children its type needs (Fault otherwise).
void validate_array(const ArrowArray& array, const DataType& type);

// Bit helpers for validity bitmaps and Boolean values (least significant bit first).
inline bool get_bit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void set_bit(uint8_t* bits, int64_t i) { bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }

// The number of set bits of a word, in a few plain instructions: without a popcount instruction
// in the baseline instruction set, std::popcount calls a library routine.
inline int64_t count_bits(uint64_t bits) {
  bits = bits - ((bits >> 1) & 0x5555'5555'5555'5555u);
  bits = (bits & 0x3333'3333'3333'3333u) + ((bits >> 2) & 0x3333'3333'3333'3333u);
  bits = (bits + (bits >> 4)) & 0x0F0F'0F0F'0F0F'0F0Fu;
  return static_cast<int64_t>((bits * 0x0101'0101'0101'0101u) >> 56);
}

// Storage for arrays this library builds: zero-initialised, 64-byte aligned buffers whose
// ownership passes into the finished Arrow record.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t bytes);
  // For a buffer whose first `bytes` bytes the caller writes in full: only the padding after
  // them is zeroed, which spares a large result a pass over its memory.
  static Buffer uninitialized(std::size_t bytes);
  ~Buffer();
  Buffer(Buffer&& other) noexcept : data_(other.data_), size_(other.size_), from_(other.from_) {
    other.data_ = nullptr;
  }
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() const { return data_; }
  template <class T>
  T* as() const { return reinterpret_cast<T*>(data_); }

 private:
  void release();

  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;                // as allocated, padding included
  const HostAllocator* from_ = nullptr;  // null: the C++ heap
};

// Wraps finished buffers (and child arrays) into an Arrow array record; the record's release
// callback frees them. A null validity buffer is passed as an empty Buffer.
OwnedArray make_array(int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                      std::vector<OwnedArray> children = {});

// A one-chunk column around an array this library built.
Column single_chunk_column(std::string name, DataType type, OwnedArray array);

// An Arrow record that references a shared chunk (recursively, children included) and keeps it
// alive until the receiver releases the record.
OwnedArray export_chunk(const Chunk& chunk);

}  // namespace kestrel
