// Sums over a whole column in an order fixed by row numbers alone.
//
// The column is cut into blocks of kBlockRows rows counted from its first row, whatever its
// chunks. Within a block, the row at position p adds to lane p % kLanes, each lane in row order,
// and the lanes are combined pairwise; the blocks' partial sums are then combined pairwise too.
// A sum therefore has the same bits for every chunking of the column and for any number of
// threads sharing its blocks, the lanes let the compiler add sixteen rows per step, and its
// rounding error grows with kBlockRows / kLanes plus the logarithm of the length, not with the
// length itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/parallel.h"
#include "core/views.h"

namespace kestrel {

inline constexpr int64_t kBlockRows = 4096;
inline constexpr int kLanes = 16;
static_assert(kBlockRows % 64 == 0 && 64 % kLanes == 0);

// The sum of a[0..n) in a fixed pairwise order (n >= 1).
inline double pairwise_sum(const double* a, int64_t n) {
  if (n == 1) return a[0];
  const int64_t half = n / 2;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// `length` (at most 64) bits from bit `offset` of `bits`, bit 0 first; reads no byte past them.
inline uint64_t bits_at(const uint8_t* bits, int64_t offset, int64_t length) {
  const uint8_t* from = bits + offset / 8;
  const int shift = static_cast<int>(offset % 8);
  const int64_t bytes = (shift + length + 7) / 8;
  uint64_t word = 0;
  std::memcpy(&word, from, static_cast<std::size_t>(std::min<int64_t>(bytes, 8)));
  word >>= shift;
  if (bytes > 8) word |= static_cast<uint64_t>(from[8]) << (64 - shift);
  return length == 64 ? word : word & ((uint64_t{1} << length) - 1);
}

// Where each chunk of a view starts, as a row number of the column.
template <class T>
std::vector<int64_t> chunk_starts(const NumericView<T>& view) {
  std::vector<int64_t> starts;
  starts.reserve(view.chunks.size());
  int64_t row = 0;
  for (const PrimitiveChunk<T>& c : view.chunks) {
    starts.push_back(row);
    row += c.length;
  }
  return starts;
}

// Hands the valid rows of block `block` to the caller in row order: runs without a null as
// dense(position in the block, values, count), and the rows of a 64-row stretch that holds a
// null one at a time as row(position in the block, value).
template <class T, class Dense, class Row>
void for_each_valid_run(const NumericView<T>& view, const std::vector<int64_t>& starts, int64_t block, Dense&& dense,
                        Row&& row) {
  const int64_t first = block * kBlockRows;
  const int64_t last = std::min(view.length, first + kBlockRows);
  auto chunk = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), first) - starts.begin() - 1);
  for (int64_t at = first; at < last; ++chunk) {
    const PrimitiveChunk<T>& c = view.chunks[chunk];
    const int64_t from = at - starts[chunk];
    const int64_t n = std::min(last, starts[chunk] + c.length) - at;
    const int64_t pos = at - first;
    at += n;
    if (c.validity == nullptr) {
      dense(pos, c.values + from, n);
      continue;
    }
    // Consecutive stretches of 64 valid rows join one dense run.
    int64_t run = 0;
    for (int64_t k = 0; k < n; k += 64) {
      const int64_t len = std::min<int64_t>(64, n - k);
      const uint64_t bits = bits_at(c.validity, c.bit_offset + from + k, len);
      if (bits == (len == 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1)) {
        run += len;
        continue;
      }
      if (run > 0) dense(pos + k - run, c.values + from + k - run, run);
      run = 0;
      for (int64_t j = 0; j < len; ++j) {
        if ((bits >> j) & 1) row(pos + k + j, c.values[from + k + j]);
      }
    }
    if (run > 0) dense(pos + n - run, c.values + from + n - run, run);
  }
}

// Runs block(b) for every block b of a column of `length` rows, on `tasks` threads of the pool
// (each a contiguous range of blocks) or on the calling thread alone.
template <class Block>
void for_each_block(int64_t length, int tasks, Block&& block) {
  const int64_t blocks = (length + kBlockRows - 1) / kBlockRows;
  if (tasks <= 1 || blocks < 2) {
    for (int64_t b = 0; b < blocks; ++b) block(b);
    return;
  }
  const int64_t per_task = (blocks + tasks - 1) / tasks;
  parallel_for(tasks, [&](int64_t t) {
    for (int64_t b = t * per_task; b < std::min(blocks, (t + 1) * per_task); ++b) block(b);
  });
}

}  // namespace kestrel
