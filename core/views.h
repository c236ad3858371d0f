// Read-only views of input columns, read in place across their chunks. Everything an engine
// (kernel, strategy, account replay) reads comes through these; they know nothing of the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/column.h"

namespace kestrel {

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
  PrimitiveChunk(const T* values_, const uint8_t* validity_, int64_t bit_offset_, int64_t length_)
      : values(values_), validity(validity_), bit_offset(bit_offset_), length(length_) {}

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

// One row of an element sequence: a value, or missing (the row is null).
struct Element {
  bool valid;
  double value;
};

// Reads the rows of a fixed-width column in order across its chunks, converting each value to a
// double (exact for Int32 and Float32, nearest for Int64). Reads in place.
template <class T>
class NumericCursor {
 public:
  explicit NumericCursor(const std::vector<PrimitiveChunk<T>>& chunks) : rows_(chunks) {}

  // The next row; call at most length() times.
  Element next() {
    return rows_.next([](const PrimitiveChunk<T>& c, int64_t i) {
      return Element{c.valid(i), static_cast<double>(c.values[i])};
    });
  }

 private:
  ChunkCursor<PrimitiveChunk<T>> rows_;
};

// A typed view of a whole column: one PrimitiveChunk per chunk.
template <class T>
struct NumericView {
  using value_type = T;
  std::vector<PrimitiveChunk<T>> chunks;
  int64_t length = 0;

  NumericView() = default;
  explicit NumericView(const Column& column) {
    chunks.reserve(column.chunks.size());
    for (const Chunk& c : column.chunks) {
      if (c->get().length == 0) continue;
      chunks.emplace_back(c->get());
      length += c->get().length;
    }
  }

  NumericCursor<T> cursor() const { return NumericCursor<T>(chunks); }

  // Calls fn(Element) for every row in order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const PrimitiveChunk<T>& c : chunks) {
      for (int64_t i = 0; i < c.length; ++i) fn(Element{c.valid(i), static_cast<double>(c.values[i])});
    }
  }
};

// A column of one chunk without nulls, read through a bare pointer: the common case, which
// spares a row loop the chunk and validity checks of NumericView.
template <class T>
struct DenseView {
  const T* values;
  int64_t length;

  struct Cursor {
    const T* next_value;
    Element next() { return Element{true, static_cast<double>(*next_value++)}; }
  };
  Cursor cursor() const { return Cursor{values}; }
};

// Runs fn(view) with the column as a DenseView when it is one chunk without nulls, and as the
// NumericView otherwise; both views have length and cursor(). Chosen once per call.
template <class T, class Fn>
decltype(auto) with_fastest_view(const NumericView<T>& view, Fn&& fn) {
  if (view.chunks.size() == 1 && view.chunks.front().validity == nullptr) {
    return fn(DenseView<T>{view.chunks.front().values, view.length});
  }
  return fn(view);
}

// A numeric column read as Float64, for an engine built for doubles alone: a Float64 column is
// its own view; any other type is widened once into one buffer, chunk by chunk, each chunk keeping
// its length and its validity bitmap in place. The values are those a NumericCursor reads (exact
// for Int32 and Float32, nearest for Int64) and the chunks and nulls are the source's, so a walk
// over the widened view sees the same rows and takes the same view (with_fastest_view) as one
// over the source.
class Float64View {
 public:
  explicit Float64View(const NumericView<double>& source);
  explicit Float64View(const NumericView<float>& source);
  explicit Float64View(const NumericView<int32_t>& source);
  explicit Float64View(const NumericView<int64_t>& source);
  Float64View(const Float64View&) = delete;
  Float64View& operator=(const Float64View&) = delete;

  const NumericView<double>& view() const { return view_; }

 private:
  template <class T>
  void widen(const NumericView<T>& source);

  std::unique_ptr<double[]> widened_;
  NumericView<double> view_;
};

// Reads the rows of a Boolean column in order across its chunks, true as 1.0 and false as 0.0,
// so that a Boolean column walks a window like a numeric one.
class BoolCursor {
 public:
  explicit BoolCursor(const std::vector<BitChunk>& chunks) : rows_(chunks) {}

  // The next row; call at most length() times.
  Element next() {
    return rows_.next([](const BitChunk& c, int64_t i) { return Element{c.valid(i), c.value(i) ? 1.0 : 0.0}; });
  }

 private:
  ChunkCursor<BitChunk> rows_;
};

// A Boolean column as its chunks, read in place.
struct BoolView {
  std::vector<BitChunk> chunks;
  int64_t length = 0;

  BoolView() = default;
  explicit BoolView(const Column& column) {
    chunks.reserve(column.chunks.size());
    for (const Chunk& c : column.chunks) {
      if (c->get().length == 0) continue;
      chunks.emplace_back(c->get());
      length += c->get().length;
    }
  }

  BoolCursor cursor() const { return BoolCursor(chunks); }
};

}  // namespace kestrel
