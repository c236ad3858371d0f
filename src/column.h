// The column model: a name, a data type and a list of chunks. Each chunk is an Arrow array
// record owned by a handle that releases it exactly once; columns share chunks, never copy them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/arrow_abi.h"
#include "src/dtype.h"

namespace kestrel {

// Owns one Arrow array record (moved in) and releases it when the last reference goes.
class ArrayHandle {
 public:
  explicit ArrayHandle(ArrowArray& source) : array_(source) { source.release = nullptr; }
  ~ArrayHandle() {
    if (array_.release != nullptr) array_.release(&array_);
  }
  ArrayHandle(const ArrayHandle&) = delete;
  ArrayHandle& operator=(const ArrayHandle&) = delete;

  const ArrowArray& get() const { return array_; }

 private:
  ArrowArray array_;
};

using Chunk = std::shared_ptr<const ArrayHandle>;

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

// A read-only view of one fixed-width chunk: values with the chunk offset applied.
template <class T>
struct PrimitiveChunk {
  const T* values;
  const uint8_t* validity;  // null: no missing elements
  int64_t bit_offset;       // position of element 0 in the validity bitmap
  int64_t length;

  explicit PrimitiveChunk(const ArrowArray& a)
      : values(static_cast<const T*>(a.buffers[1]) + a.offset),
        validity(a.null_count == 0 ? nullptr : static_cast<const uint8_t*>(a.buffers[0])),
        bit_offset(a.offset),
        length(a.length) {}

  bool valid(int64_t i) const { return validity == nullptr || get_bit(validity, bit_offset + i); }
};

// A read-only view of one Boolean chunk.
struct BitChunk {
  const uint8_t* values;
  const uint8_t* validity;
  int64_t offset;
  int64_t length;

  explicit BitChunk(const ArrowArray& a)
      : values(static_cast<const uint8_t*>(a.buffers[1])),
        validity(a.null_count == 0 ? nullptr : static_cast<const uint8_t*>(a.buffers[0])),
        offset(a.offset),
        length(a.length) {}

  bool valid(int64_t i) const { return validity == nullptr || get_bit(validity, offset + i); }
  bool value(int64_t i) const { return get_bit(values, offset + i); }
};

// Steps through the rows of a chunked column in order. Every reader that walks a column across
// its chunks (row by row, or in runs shared with other columns) is built on this one.
template <class ChunkView>
class ChunkCursor {
 public:
  explicit ChunkCursor(const std::vector<ChunkView>& chunks) : chunk_(chunks.data()) {}

  // Rows left in the current chunk, stepping over exhausted ones. Call only while rows remain.
  int64_t available() {
    while (pos_ == chunk_->length) {
      ++chunk_;
      pos_ = 0;
    }
    return chunk_->length - pos_;
  }
  const ChunkView& chunk() const { return *chunk_; }
  int64_t start() const { return pos_; }  // the current row within chunk()
  void advance(int64_t rows) { pos_ += rows; }

  // The next row as (chunk, row within it); call at most the column's length times.
  template <class Read>
  auto next(Read&& read) {
    available();
    return read(*chunk_, pos_++);
  }

 private:
  const ChunkView* chunk_;
  int64_t pos_ = 0;
};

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
  Buffer(Buffer&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() const { return data_; }
  template <class T>
  T* as() const { return reinterpret_cast<T*>(data_); }

 private:
  uint8_t* data_ = nullptr;
};

// Wraps finished buffers (and child arrays) into an Arrow array record; the record's release
// callback frees them. A null validity buffer is passed as an empty Buffer.
ArrowArray make_array(int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                      std::vector<ArrowArray> children = {});

// A one-chunk column around an array this library built.
Column single_chunk_column(std::string name, DataType type, ArrowArray array);

// An Arrow record that references a shared chunk (recursively, children included) and keeps it
// alive until the receiver releases the record.
ArrowArray export_chunk(const Chunk& chunk);

}  // namespace kestrel
