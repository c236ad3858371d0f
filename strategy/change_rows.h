// What the walks over a position's changes share: the changing rows, found a block of rows at a
// time and gathered before a result is sized; reading other columns at those rows; a choice by
// mask; the bitmaps of a result written in ranges; and where a walk splits in halves.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/column.h"
#include "core/parallel.h"
#include "core/views.h"
#include "strategy/equity/rows.h"

namespace kestrel {

// From this many rows on, a walk runs in two halves at once when the pool has two threads: each
// half's walk then costs well above a hand-off to another thread (bench/bench_round_trips.py).
inline constexpr int64_t kHalvesFromRows = int64_t{1} << 19;

// The row where the halves of a walk over `rows` rows meet, or `rows` for one walk.
inline int64_t halfway_row(int64_t rows) { return pool_threads() >= 2 && rows >= kHalvesFromRows ? rows / 2 : rows; }

// Row `row` of a chunked column, for rows asked in increasing order.
template <class Chunk>
class RowSeeker {
 public:
  RowSeeker() = default;  // to be assigned before use
  explicit RowSeeker(const std::vector<Chunk>& chunks) : chunk_(chunks.data()) {}

  // The chunk holding `row`, and the row's index within it.
  std::pair<const Chunk*, int64_t> at(int64_t row) {
    while (row - base_ >= chunk_->length) {
      base_ += chunk_->length;
      ++chunk_;
    }
    return {chunk_, row - base_};
  }

 private:
  const Chunk* chunk_ = nullptr;
  int64_t base_ = 0;
};

// The last value before row `row` of a position that is not null and that `counts` accepts, or
// `none` if there is none: the position a walk starting at `row` carries over from the rows before.
template <class Counts>
double last_position_before(const NumericView<double>& position, int64_t row, Counts&& counts, double none) {
  int64_t end = 0;  // the first row after the chunk
  std::size_t k = 0;
  while (k < position.chunks.size() && end + position.chunks[k].length < row) end += position.chunks[k++].length;
  // Chunk k holds row - 1; walk back from there.
  for (int64_t i = row - 1 - end; k < position.chunks.size(); --k) {
    const PrimitiveChunk<double>& c = position.chunks[k];
    for (; i >= 0; --i) {
      if (c.valid(i) && counts(c.values[i])) return c.values[i];
    }
    if (k == 0) break;
    i = position.chunks[k - 1].length - 1;
  }
  return none;
}

// A cursor over the rows of a position from row `from` on: where a walk over part of the column
// starts.
inline ChunkCursor<PrimitiveChunk<double>> position_rows_from(const NumericView<double>& position, int64_t from) {
  ChunkCursor<PrimitiveChunk<double>> rows(position.chunks);
  for (int64_t skip = from; skip > 0;) {
    const int64_t step = std::min(skip, rows.available());
    rows.advance(step);
    skip -= step;
  }
  return rows;
}

// A run of a position's rows inside one chunk: the run's first row (of the column), its length,
// its values, and the validity of its row k.
struct PositionRun {
  int64_t first;
  int64_t length;
  const double* values;
  const PrimitiveChunk<double>& chunk;
  int64_t start;  // the run's first row in the chunk

  bool has_nulls() const { return chunk.validity != nullptr; }
  bool valid(int64_t k) const { return chunk.valid(start + k); }
};

// Calls on_run(run) for the runs of PositionRun covering the position's rows [from, to), in order.
template <class OnRun>
void for_each_position_run(const NumericView<double>& position, int64_t from, int64_t to, OnRun&& on_run) {
  ChunkCursor<PrimitiveChunk<double>> rows = position_rows_from(position, from);
  equity::for_each_run(
      to - from,
      [&](int64_t run_first, int64_t run) {
        const PrimitiveChunk<double>& chunk = rows.chunk();
        on_run(PositionRun{from + run_first, run, chunk.values + rows.start(), chunk, rows.start()});
      },
      rows);
}

// Changes per block of a ChangeList: the changing rows of a position, gathered before the result
// is sized, in blocks that never move (so no growth copies and no doubled capacity). The blocks
// come from the same allocator as the results, which keeps pages it has already faulted in: fresh
// pages would be faulted in and zeroed on every call. Large blocks meet fewer fresh pages, and a
// block is only touched as far as it is filled.
inline constexpr int64_t kChangeBlock = int64_t{1} << 16;

// The rows a block comparison (block_changes) covers at once.
inline constexpr int kCompareRows = 16;

template <class Change>
class ChangeList {
 public:
  void push(const Change& change) {
    if (size_ % kBlock == 0) blocks_.push_back(new_block());
    block(blocks_.size() - 1)[size_ % kBlock] = change;
    ++size_;
  }
  int64_t size() const { return size_; }

  // Room for up to kBatch changes at the end, written in place and then kept by keep(count): a
  // walk may write a slot for every row it reads and advance by whether the row changed, with no
  // branch on the data.
  static constexpr int64_t kBatch = kCompareRows;
  Change* batch() {
    if (size_ == static_cast<int64_t>(blocks_.size()) * kBlock) blocks_.push_back(new_block());
    return block(blocks_.size() - 1) + size_ % kBlock;
  }
  void keep(int64_t count) {
    const int64_t past_block = size_ % kBlock + count - kBlock;
    size_ += count;
    if (past_block > 0) {  // the slots past the block's end move to the start of the next
      blocks_.push_back(new_block());
      std::copy_n(block(blocks_.size() - 2) + kBlock, past_block, block(blocks_.size() - 1));
    }
  }

  const Change& operator[](int64_t i) const { return block(i / kBlock)[i % kBlock]; }

  // Changes [i, end) as far as they lie in one block: at least one, contiguous.
  std::span<const Change> run(int64_t i, int64_t end) const {
    const int64_t in_block = std::min(end, (i / kBlock + 1) * kBlock) - i;
    return {block(i / kBlock) + i % kBlock, static_cast<std::size_t>(in_block)};
  }

 private:
  static_assert(std::is_trivially_copyable_v<Change> && alignof(Change) <= 64);
  static constexpr int64_t kBlock = kChangeBlock;
  static Buffer new_block() { return Buffer::uninitialized(sizeof(Change) * (kBlock + kBatch)); }
  Change* block(std::size_t k) const { return blocks_[k].template as<Change>(); }
  std::vector<Buffer> blocks_;
  int64_t size_ = 0;
};

// Writes make(j) for each set bit j of `bits` (rows of a block of kCompareRows, lowest first)
// into `slots`, which has room for as many, and returns how many. The first four slots are
// written whatever the count (those past it with j any row of the block, and not kept): a block
// with up to four changes, nearly every block where changes are frequent, then takes no branch on
// how many it has, which would be mispredicted at about every block.
template <class Change, class Make>
inline int64_t write_each_bit(unsigned bits, Change* slots, Make&& make) {
  const int64_t count = count_bits(bits);
  for (int64_t c = 0; c < 4; ++c) {
    slots[c] = make(std::min(std::countr_zero(bits), kCompareRows - 1));
    bits &= bits - 1;
  }
  for (int64_t c = 4; c < count; ++c) {  // more than four changes in the block
    slots[c] = make(std::countr_zero(bits));
    bits &= bits - 1;
  }
  return count;
}

// Whether a NaN on either side of a comparison makes a change: for a walk that skips NaN rows
// apart, any difference with a NaN is one to look at (kChanged); for one that only trades between
// numbers, none is (kUnchanged).
enum class NanChange { kUnchanged, kChanged };

// The rows of the kCompareRows from `from` (>= 1) that differ from the row before them, as bits
// (bit j for row from + j). Two rows per instruction where the machine has them (the compiler
// does not vectorise the scalar form by itself).
template <NanChange kNan>
inline unsigned block_changes(const double* values, int64_t from) {
  unsigned bits = 0;
#if defined(__SSE2__)
  for (int j = 0; j < kCompareRows; j += 2) {
    const __m128d value = _mm_loadu_pd(values + from + j);
    const __m128d before = _mm_loadu_pd(values + from + j - 1);
    // Not equal, or unordered (true where either side is NaN); or less or greater (false there).
    const __m128d moved = kNan == NanChange::kChanged
                              ? _mm_cmpneq_pd(value, before)
                              : _mm_or_pd(_mm_cmplt_pd(value, before), _mm_cmpgt_pd(value, before));
    bits |= static_cast<unsigned>(_mm_movemask_pd(moved)) << j;
  }
#else
  for (int j = 0; j < kCompareRows; ++j) {
    const double value = values[from + j], before = values[from + j - 1];
    const bool moved = kNan == NanChange::kChanged ? value != before : (value > before) | (value < before);
    bits |= static_cast<unsigned>(moved) << j;
  }
#endif
  return bits;
}

// `a` where `take`, else `b`, by masks: where the choice follows the data (the side of a fill),
// a branch on it would be mispredicted about every other row, and the compiler turns a plain
// select of doubles into one.
inline double pick(bool take, double a, double b) {
  const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(take);
  return std::bit_cast<double>((std::bit_cast<uint64_t>(a) & mask) | (std::bit_cast<uint64_t>(b) & ~mask));
}

// K bitmaps (validity bits, or Boolean values) over the rows of one range of a result, written
// row by row in order. Ranges of one result may be written at once by different threads and start
// at any row: a range gathers its bits in a machine word and stores each word it fills alone,
// while the words it shares with its neighbours (its first word, when the range before ends in
// it, and its last, partial word) are or-ed in by finish(). The bitmaps start zeroed.
template <int K>
class RangeBits {
 public:
  RangeBits(const std::array<uint64_t*, K>& words, int64_t first)
      : words_(words), first_(first), row_(first), shared_word_((first & 63) != 0 ? first >> 6 : -1) {}

  // The next row's bits.
  void push(const std::array<bool, K>& on) {
    const int shift = static_cast<int>(row_ & 63);
    for (int k = 0; k < K; ++k) bits_[k] |= static_cast<uint64_t>(on[k]) << shift;
    if (shift == 63) {
      const int64_t word = row_ >> 6;
      for (int k = 0; k < K; ++k) {
        set_[k] += count_bits(bits_[k]);
        (word == shared_word_ ? head_[k] : words_[k][word]) = bits_[k];
        bits_[k] = 0;
      }
    }
    ++row_;
  }

  int64_t row() const { return row_; }  // the next row

  // Stores the shared words, once: every range of the bitmaps must have ended (no other thread
  // writes into them any more).
  void finish() {
    const bool partial = (row_ & 63) != 0 && row_ > first_;
    for (int k = 0; k < K; ++k) {
      if (partial) words_[k][row_ >> 6] |= bits_[k];
      if (shared_word_ >= 0) words_[k][shared_word_] |= head_[k];
      set_[k] += count_bits(bits_[k]);
      bits_[k] = head_[k] = 0;
    }
  }

  // After finish(): how many of the range's rows have bitmap k's bit clear (for validity, nulls).
  int64_t clear(int k) const { return (row_ - first_) - set_[k]; }

 private:
  std::array<uint64_t*, K> words_;
  int64_t first_;
  int64_t row_;
  int64_t shared_word_;  // the word this range shares with the one before, -1 if none
  std::array<uint64_t, K> bits_{};
  std::array<uint64_t, K> head_{};
  std::array<int64_t, K> set_{};
};

// The cells of a time column and `kPrices` price columns over a stretch of rows that lies inside
// one chunk of each: plain arrays indexed by the row, so that a loop over the stretch's changes
// seeks no chunk.
template <int kPrices>
struct RowCells {
  const PrimitiveChunk<int64_t>* time;
  std::array<const PrimitiveChunk<double>*, kPrices> price;
  int64_t time_first;                         // the row of the time chunk's first element
  std::array<int64_t, kPrices> price_first;   // the same for each price chunk
  int64_t end;                                // the first row past the shortest of the chunks

  int64_t time_at(int64_t row) const { return time->values[row - time_first]; }
  bool has_time(int64_t row) const { return time->valid(row - time_first); }
  // NaN where the price is null.
  double price_at(int p, int64_t row) const {
    const int64_t i = row - price_first[p];
    return price[p]->valid(i) ? price[p]->values[i] : std::numeric_limits<double>::quiet_NaN();
  }

  // Asks for the time and prices of a later row of the stretch. Changing rows are scattered over
  // columns far larger than the caches, too sparse for the processor to see a stream in them:
  // each read would otherwise wait for memory.
  void prefetch(int64_t row) const {
    __builtin_prefetch(time->values + (row - time_first));
    for (int p = 0; p < kPrices; ++p) __builtin_prefetch(price[p]->values + (row - price_first[p]));
  }
};

// The stretches of rows of a time column and price columns, for rows asked in increasing order.
// A price column may be given twice (it is then read twice, through the same chunks).
template <int kPrices>
class RowStretches {
 public:
  RowStretches(const NumericView<int64_t>& time, const std::array<const NumericView<double>*, kPrices>& prices)
      : time_(time.chunks) {
    for (int p = 0; p < kPrices; ++p) price_[p] = RowSeeker<PrimitiveChunk<double>>(prices[p]->chunks);
  }

  // The stretch that holds `row`.
  RowCells<kPrices> at(int64_t row) {
    RowCells<kPrices> cells;
    const auto [t, tj] = time_.at(row);
    int64_t left = t->length - tj;
    cells.time = t;
    cells.time_first = row - tj;
    for (int p = 0; p < kPrices; ++p) {
      const auto [c, j] = price_[p].at(row);
      left = std::min(left, c->length - j);
      cells.price[p] = c;
      cells.price_first[p] = row - j;
    }
    cells.end = row + left;
    return cells;
  }

 private:
  RowSeeker<PrimitiveChunk<int64_t>> time_;
  std::array<RowSeeker<PrimitiveChunk<double>>, kPrices> price_{};
};

// Calls on_change(cells, change) for changes [first, last) of a list, in order, with the cells of
// the stretch that holds the change's row: one stretch of rows inside a chunk of each column at a
// time, so the loop per change seeks no chunk and indexes no block. runs(i, last) gives the
// changes from i on, as far as they are contiguous; rows kAhead changes ahead are asked for.
template <int64_t kAhead, int kPrices, class Runs, class OnChange>
void for_each_in_stretches(RowStretches<kPrices>& stretches, int64_t first, int64_t last, Runs&& runs,
                           OnChange&& on_change) {
  for (int64_t i = first; i < last;) {
    const auto run = runs(i, last);
    const auto* changes = run.data();
    const auto size = static_cast<int64_t>(run.size());
    for (int64_t k = 0; k < size;) {
      const RowCells<kPrices> cells = stretches.at(changes[k].row);
      for (; k < size && changes[k].row < cells.end; ++k) {
        if (k + kAhead < size && changes[k + kAhead].row < cells.end) cells.prefetch(changes[k + kAhead].row);
        on_change(cells, changes[k]);
      }
    }
    i += size;
  }
}

}  // namespace kestrel
