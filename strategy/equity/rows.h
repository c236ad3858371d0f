// Walking several columns together, row by row, when their chunk boundaries differ: rows come
// in runs that lie inside one chunk of every column, so the inner loop reads plain arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "src/column.h"

namespace kestrel::equity {

// One column's position in such a walk; Chunk is PrimitiveChunk<T> or BitChunk.
template <class Chunk>
class RunCursor {
 public:
  explicit RunCursor(const std::vector<Chunk>& chunks) : chunk_(chunks.data()) {}

  // Rows left in the current chunk, stepping over exhausted ones. Call only while rows remain.
  int64_t available() {
    while (pos_ == chunk_->length) {
      ++chunk_;
      pos_ = 0;
    }
    return chunk_->length - pos_;
  }
  const Chunk& chunk() const { return *chunk_; }
  int64_t start() const { return pos_; }  // row of the current run within chunk()
  void advance(int64_t rows) { pos_ += rows; }

 private:
  const Chunk* chunk_;
  int64_t pos_ = 0;
};

// Calls body(first_row, run_length) for consecutive runs covering rows [0, n); during a call
// every cursor's chunk() holds the run from its start().
template <class Body, class... Cursors>
void for_each_run(int64_t n, Body&& body, Cursors&... cursors) {
  for (int64_t row = 0; row < n;) {
    int64_t run = n - row;
    ((run = std::min(run, cursors.available())), ...);
    body(row, run);
    (cursors.advance(run), ...);
    row += run;
  }
}

}  // namespace kestrel::equity
