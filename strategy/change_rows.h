// What the walks over a position's changes share: the changing rows gathered before a result is
// sized, reading other columns at those rows, and the short labels of their results.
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

#include "core/column.h"
#include "core/views.h"

namespace kestrel {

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

// The changing rows of a position, gathered before the result is sized, in blocks that never
// move (so no growth copies and no doubled capacity). Change is a small record (16 bytes: the
// row and what the position did there).
// Changes per block of a ChangeList. The blocks come from the same allocator as the results: at
// millions of changes they would otherwise be fresh pages, faulted in and zeroed on every call.
// Blocks of 2^16 changes (1 MB): with blocks of 4096, a list of 4.4 million changes still met
// some 1,500 to 3,000 fresh pages per call, and 315 to 490 with these. A block is only touched
// as far as it is filled.
inline constexpr int64_t kChangeBlock = int64_t{1} << 16;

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
  static constexpr int64_t kBatch = 16;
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

// Writes make(j) for each set bit j of `bits` (rows of a block of 16, lowest first) into `slots`,
// which has room for 16, and returns how many. The first four slots are written whatever the
// count (those past it with j any row of the block, and not kept): a block with up to four
// changes, nearly every block where changes are frequent, then takes no branch on how many it
// has, which would be mispredicted at about every block.
template <class Change, class Make>
inline int64_t write_each_bit(unsigned bits, Change* slots, Make&& make) {
  const int64_t count = count_bits(bits);
  for (int64_t c = 0; c < 4; ++c) {
    slots[c] = make(std::min(std::countr_zero(bits), 15));
    bits &= bits - 1;
  }
  for (int64_t c = 4; c < count; ++c) {  // more than four changes in 16 rows
    slots[c] = make(std::countr_zero(bits));
    bits &= bits - 1;
  }
  return count;
}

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

// A String column of short labels, never null, from `rows` 16-byte views written by the caller:
// a label of up to 12 bytes fits inside its view (length, then the bytes, zero-padded), so the
// column needs no data buffer and the host takes it as it is.
inline constexpr std::size_t kLabelViewBytes = 16;
inline OwnedArray label_array(int64_t rows, Buffer views) {
  std::vector<Buffer> buffers;
  buffers.emplace_back();  // no validity
  buffers.push_back(std::move(views));
  buffers.emplace_back(0);  // the sizes of the (no) data buffers
  return make_array(rows, 0, std::move(buffers));
}

}  // namespace kestrel
