// Walking several columns together, row by row, when their chunk boundaries differ: rows come
// in runs that lie inside one chunk of every column, so the inner loop reads plain arrays.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/views.h"

namespace kestrel::equity {

// Calls body(first_row, run_length) for consecutive runs covering rows [0, n); during a call
// every cursor's chunk() holds the run from its start(). The cursors are ChunkCursors.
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

// One row of an optional Boolean column. Without the column every row reads present and false.
struct FlagCell {
  bool valid = true;
  bool value = false;
};

// The rows every replay reads: K Float64 columns in a fixed order and, when kHasFlag, a
// contract-change flag. How many rows a walk covers is the caller's choice (the shortest input).
template <std::size_t K>
using ReplayColumns = std::array<const NumericView<double>*, K>;

template <std::size_t K>
int64_t shortest(const ReplayColumns<K>& columns, const BoolView* flag) {
  int64_t n = columns[0]->length;
  for (const NumericView<double>* column : columns) n = std::min(n, column->length);
  if (flag != nullptr) n = std::min(n, flag->length);
  return n;
}

namespace detail {

template <bool kHasFlag, std::size_t K, class OnRow, std::size_t... I>
void walk_indexed_rows(int64_t n, const ReplayColumns<K>& columns, const BoolView* flag, OnRow& on_row,
               std::index_sequence<I...>) {
  std::array<ChunkCursor<PrimitiveChunk<double>>, K> cursors{ChunkCursor<PrimitiveChunk<double>>(columns[I]->chunks)...};
  // Without a flag column the flag cursor is never used.
  const std::vector<BitChunk> no_chunks;
  ChunkCursor<BitChunk> flag_rows(kHasFlag ? flag->chunks : no_chunks);
  const auto body = [&](int64_t, int64_t run) {
    const std::array<const PrimitiveChunk<double>*, K> chunks{&cursors[I].chunk()...};
    const std::array<int64_t, K> starts{cursors[I].start()...};
    for (int64_t k = 0; k < run; ++k) {
      const std::array<Element, K> cells{
          Element{chunks[I]->valid(starts[I] + k), chunks[I]->values[starts[I] + k]}...};
      FlagCell f;
      if constexpr (kHasFlag) {
        const int64_t j = flag_rows.start() + k;
        f = FlagCell{flag_rows.chunk().valid(j), flag_rows.chunk().value(j)};
      }
      on_row(cells, f);
    }
  };
  if constexpr (kHasFlag) {
    for_each_run(n, body, cursors[I]..., flag_rows);
  } else {
    for_each_run(n, body, cursors[I]...);
  }
}

}  // namespace detail

// Calls on_row(cells, flag) for rows [0, n) in order: cells holds the row of each column (valid
// or null, the stored value either way), flag that row's flag cell. n must not exceed any
// column's length.
template <bool kHasFlag, std::size_t K, class OnRow>
void walk_rows(int64_t n, const ReplayColumns<K>& columns, const BoolView* flag, OnRow&& on_row) {
  detail::walk_indexed_rows<kHasFlag>(n, columns, flag, on_row, std::make_index_sequence<K>{});
}

}  // namespace kestrel::equity
