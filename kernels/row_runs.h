// Reads a typed column's rows in runs that stay within one chunk, for kernels that copy a block of
// rows at a time into their own buffer instead of stepping row by row.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/views.h"

namespace kestrel {

template <class T>
class RowRuns {
 public:
  explicit RowRuns(const NumericView<T>& view) : rows_(view.chunks) {}

  // Calls run(chunk, start, count) for the next `rows` rows, one call per chunk they touch; the
  // caller never asks past the end of the column.
  template <class Run>
  void read(int64_t rows, Run&& run) {
    while (rows > 0) {
      const int64_t take = std::min(rows_.available(), rows);
      run(rows_.chunk(), rows_.start(), take);
      rows_.advance(take);
      rows -= take;
    }
  }

 private:
  ChunkCursor<PrimitiveChunk<T>> rows_;
};

}  // namespace kestrel
