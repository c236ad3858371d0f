// Walking several columns together, row by row, when their chunk boundaries differ: rows come
// in runs that lie inside one chunk of every column, so the inner loop reads plain arrays.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/views.h"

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

// Up to 64 consecutive rows inside one chunk of every column: each column's values from the
// block's first row on, and its validity (and the flag's cells) as words, bit j for row j.
template <std::size_t K>
struct RowBlock {
  int64_t row = 0;  // the first row's index in the walk
  int count = 0;    // 1 to 64
  std::array<const double*, K> values{};
  std::array<uint64_t, K> valid{};
  uint64_t flag_valid = ~uint64_t{0};  // without a flag column every row reads present and false
  uint64_t flag_set = 0;

  static bool bit(uint64_t word, int j) { return ((word >> j) & 1) != 0; }
  Element cell(std::size_t column, int j) const { return Element{bit(valid[column], j), values[column][j]}; }
  std::array<Element, K> cells(int j) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Element, K>{cell(I, j)...};
    }(std::make_index_sequence<K>{});
  }
  FlagCell flag(int j) const { return FlagCell{bit(flag_valid, j), bit(flag_set, j)}; }
  // Whether the contract rolls on row j: its flag is present and true.
  bool rolls(int j) const { return bit(flag_valid & flag_set, j); }
};

namespace detail {

// `count` (1 to 64) bits of a bitmap from bit `bit` on, least significant first. Reads only the
// bytes that hold them.
inline uint64_t load_bits(const uint8_t* bitmap, int64_t bit, int64_t count) {
  const uint8_t* bytes = bitmap + (bit >> 3);
  const auto shift = static_cast<int>(bit & 7);
  const int64_t used = (shift + count + 7) >> 3;  // 1 to 9 bytes
  uint64_t word = 0;
  for (int64_t b = 0; b < std::min<int64_t>(used, 8); ++b) word |= static_cast<uint64_t>(bytes[b]) << (8 * b);
  word >>= shift;
  if (used == 9) word |= static_cast<uint64_t>(bytes[8]) << (64 - shift);
  return count == 64 ? word : word & ((uint64_t{1} << count) - 1);
}

// The validity of up to 64 rows as one word: all ones where the column has no missing rows.
inline uint64_t validity_bits(const uint8_t* validity, int64_t bit, int64_t count) {
  return validity == nullptr ? ~uint64_t{0} : load_bits(validity, bit, count);
}

template <bool kHasFlag, std::size_t K, class OnBlock, std::size_t... I>
void walk_indexed_blocks(int64_t n, const ReplayColumns<K>& columns, const BoolView* flag, OnBlock& on_block,
                         std::index_sequence<I...>) {
  std::array<ChunkCursor<PrimitiveChunk<double>>, K> cursors{ChunkCursor<PrimitiveChunk<double>>(columns[I]->chunks)...};
  // Without a flag column the flag cursor is never used.
  const std::vector<BitChunk> no_chunks;
  ChunkCursor<BitChunk> flag_rows(kHasFlag ? flag->chunks : no_chunks);
  const auto body = [&](int64_t row, int64_t run) {
    RowBlock<K> block;
    for (int64_t first = 0; first < run; first += 64) {
      block.row = row + first;
      block.count = static_cast<int>(std::min<int64_t>(64, run - first));
      block.values = {(cursors[I].chunk().values + cursors[I].start() + first)...};
      block.valid = {validity_bits(cursors[I].chunk().validity,
                                   cursors[I].chunk().bit_offset + cursors[I].start() + first, block.count)...};
      if constexpr (kHasFlag) {
        const BitChunk& c = flag_rows.chunk();
        const int64_t bit = c.offset + flag_rows.start() + first;
        block.flag_valid = validity_bits(c.validity, bit, block.count);
        block.flag_set = load_bits(c.values, bit, block.count);
      }
      on_block(static_cast<const RowBlock<K>&>(block));
    }
  };
  if constexpr (kHasFlag) {
    for_each_run(n, body, cursors[I]..., flag_rows);
  } else {
    for_each_run(n, body, cursors[I]...);
  }
}

}  // namespace detail

// Calls on_block(block) for blocks of up to 64 rows covering rows [0, n) in order. A block lies
// inside one chunk of every column, so the row loop of a replay reads plain arrays and tests
// bits of a register. n must not exceed any column's length.
template <bool kHasFlag, std::size_t K, class OnBlock>
void walk_row_blocks(int64_t n, const ReplayColumns<K>& columns, const BoolView* flag, OnBlock&& on_block) {
  detail::walk_indexed_blocks<kHasFlag>(n, columns, flag, on_block, std::make_index_sequence<K>{});
}

}  // namespace kestrel::equity
