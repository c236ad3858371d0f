// What the walks over a position's changes share: the changing rows gathered before a result is
// sized, reading other columns at those rows, and the short labels of their results.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/views.h"

namespace kestrel {

// Row `row` of a chunked column, for rows asked in increasing order.
template <class Chunk>
class RowSeeker {
 public:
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
  const Chunk* chunk_;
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

// The changing rows of a position, gathered before the result is sized, in blocks that never
// move (so no growth copies and no doubled capacity). Change is a small record (16 bytes: the
// row and what the position did there).
template <class Change>
class ChangeList {
 public:
  void push(const Change& change) {
    if (size_ % kBlock == 0) blocks_.push_back(new_block());
    blocks_.back()[size_ % kBlock] = change;
    ++size_;
  }
  int64_t size() const { return size_; }

  // Room for up to kBatch changes at the end, written in place and then kept by keep(count): a
  // walk may write a slot for every row it reads and advance by whether the row changed, with no
  // branch on the data.
  static constexpr int64_t kBatch = 16;
  Change* batch() {
    if (size_ == static_cast<int64_t>(blocks_.size()) * kBlock) blocks_.push_back(new_block());
    return blocks_.back().get() + size_ % kBlock;
  }
  void keep(int64_t count) {
    const int64_t past_block = size_ % kBlock + count - kBlock;
    size_ += count;
    if (past_block > 0) {  // the slots past the block's end move to the start of the next
      blocks_.push_back(new_block());
      std::copy_n(blocks_[blocks_.size() - 2].get() + kBlock, past_block, blocks_.back().get());
    }
  }

  const Change& operator[](int64_t i) const { return blocks_[i / kBlock][i % kBlock]; }

  // Changes [i, end) as far as they lie in one block: at least one, contiguous.
  std::span<const Change> run(int64_t i, int64_t end) const {
    const int64_t in_block = std::min(end, (i / kBlock + 1) * kBlock) - i;
    return {blocks_[i / kBlock].get() + i % kBlock, static_cast<std::size_t>(in_block)};
  }

 private:
  static constexpr int64_t kBlock = 4096;
  static std::unique_ptr<Change[]> new_block() { return std::make_unique_for_overwrite<Change[]>(kBlock + kBatch); }
  std::vector<std::unique_ptr<Change[]>> blocks_;
  int64_t size_ = 0;
};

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
