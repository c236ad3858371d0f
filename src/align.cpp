/*
 * Aligns input columns by row: align_rows takes the longest length, keeps columns of that length,
 * and turns each one-row column into a single chunk of that length through broadcast_row. Any
 * other length is an error naming the expression.
 */
#include "src/align.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/error.h"

namespace kestrel {
namespace {

// The one row as (chunk, index within it).
const ArrowArray& only_row(const Column& column, int64_t& index) {
  // The row's index is the chunk's offset, because a sliced array's values start that far into its
  // buffers.
  for (const Chunk& c : column.chunks) {
    if (c->get().length == 1) {
      index = c->get().offset;
      return c->get();
    }
  }
  fault("a one-row column without its row");
}

}  // namespace

Column broadcast_row(const Column& column, int64_t rows) {
  int64_t at = 0;
  const ArrowArray& a = only_row(column, at);
  // A zero null count skips the bitmap entirely, so it is never read when the array has none.
  const bool valid = a.null_count == 0 || get_bit(static_cast<const uint8_t*>(a.buffers[0]), at);
  const auto bitmap_bytes = static_cast<std::size_t>((rows + 7) / 8);
  Buffer validity(bitmap_bytes);
  if (valid) std::memset(validity.data(), 0xff, bitmap_bytes);
  Buffer values;
  switch (column.type.layout) {
    case Layout::Bits: {
      values = Buffer(bitmap_bytes);
      // Booleans are bit-packed, so a true value sets every byte of the value bitmap.
      if (valid && get_bit(static_cast<const uint8_t*>(a.buffers[1]), at)) std::memset(values.data(), 0xff, bitmap_bytes);
      break;
    }
    case Layout::Primitive: {
      const auto width = static_cast<std::size_t>(column.type.byte_width);
      values = Buffer::uninitialized(static_cast<std::size_t>(rows) * width);
      const auto* value = static_cast<const uint8_t*>(a.buffers[1]) + static_cast<std::size_t>(at) * width;
      // Copies the one value's bytes into each slot; width 8 and rows 3 fill byte offsets 0, 8 and
      // 16.
      for (int64_t i = 0; i < rows; ++i) std::memcpy(values.data() + static_cast<std::size_t>(i) * width, value, width);
      break;
    }
    default:
      throw Error("cannot broadcast a column of type " + display_name(column.type) + " to " + std::to_string(rows) +
                  " rows");
  }
  std::vector<Buffer> buffers;
  buffers.reserve(2);
  buffers.push_back(std::move(validity));
  buffers.push_back(std::move(values));
  return single_chunk_column(column.name, column.type, make_array(rows, valid ? 0 : rows, std::move(buffers)));
}

std::vector<Column> align_rows(std::vector<Column> columns, const char* expression) {
  int64_t rows = 0;
  // With no columns rows stays 0; if the longest is 1, nothing is broadcast.
  for (const Column& c : columns) rows = std::max(rows, c.length());
  for (Column& c : columns) {
    const int64_t length = c.length();
    if (length == rows) continue;
    if (length != 1) {
      throw Error(std::string("the inputs of ") + expression + " have different lengths: " + std::to_string(rows) +
                  " and " + std::to_string(length) + " (only an input of length 1 is broadcast)");
    }
    c = broadcast_row(c, rows);
  }
  return columns;
}

}  // namespace kestrel
