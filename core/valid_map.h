// The fast result of an element-wise map whose output is valid exactly where its input is: the
// rows are mapped in runs by one vectorisable function, the input's validity bits are copied
// (realigned to offset 0), and the null rows then store 0. Beside the row-by-row result builder
// (core/result.h), for maps that cannot produce a null of their own.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/parallel.h"
#include "core/views.h"

namespace kestrel {

// Copies `length` bits starting at bit `offset` of `bits` into `out` from bit 0; returns how
// many are set.
inline int64_t copy_bits(const uint8_t* bits, int64_t offset, int64_t length, uint8_t* out) {
  const int64_t bytes = (length + 7) / 8;
  const uint8_t* from = bits + offset / 8;
  const int shift = static_cast<int>(offset % 8);
  for (int64_t b = 0; b < bytes; ++b) {
    unsigned v = static_cast<unsigned>(from[b]) >> shift;
    // Bits from the next source byte are needed only while they are within the length.
    if (shift != 0 && (b + 1) * 8 - shift < length) v |= static_cast<unsigned>(from[b + 1]) << (8 - shift);
    if (b == bytes - 1 && length % 8 != 0) v &= (1u << (length % 8)) - 1;
    out[b] = static_cast<uint8_t>(v);
  }
  // Counted a word at a time: without a popcount instruction in the baseline instruction set,
  // each count is a call into the runtime library.
  int64_t set = 0;
  int64_t b = 0;
  for (; b + 8 <= bytes; b += 8) {
    uint64_t word;
    std::memcpy(&word, out + b, sizeof word);
    set += std::popcount(word);
  }
  for (; b < bytes; ++b) set += std::popcount(static_cast<unsigned>(out[b]));
  return set;
}

// The chunk's rows mapped by `rows(in, n, out)`, which writes out[i] from in[i] for i < n, as a
// Float64 array of the chunk's length, null where the chunk is. `rows` must give a value (not
// NaN) for every valid row; what it gives for a null row's stored value is discarded. With `parts` above 1 the rows are mapped in that many slices on the
// library's pool (core/parallel.h); every row's value is the same however they are cut.
template <class T, class Rows>
OwnedArray map_valid_rows(const PrimitiveChunk<T>& chunk, Rows&& rows, int parts = 1) {
  const auto n = static_cast<std::size_t>(chunk.length);
  Buffer data = Buffer::uninitialized(n * sizeof(double));
  double* out = data.as<double>();
  Buffer validity;
  int64_t valid = chunk.length;
  if (chunk.validity != nullptr) {
    validity = Buffer((n + 7) / 8);
    valid = copy_bits(chunk.validity, chunk.bit_offset, chunk.length, validity.data());
  }
  const uint8_t* bits = validity.data();
  // Rows [from, to), `from` a multiple of 8: the map, then 0 in each null row.
  const auto map_rows = [&, values = chunk.values, out](int64_t from, int64_t to) {
    rows(values + from, to - from, out + from);
    if (bits == nullptr) return;
    for (int64_t b = from / 8; b * 8 < to; ++b) {
      if (bits[b] == 0xFF) continue;
      for (int64_t i = b * 8; i < to && i < b * 8 + 8; ++i) {
        if (!get_bit(bits, i)) out[i] = 0.0;
      }
    }
  };
  if (parts <= 1) {
    map_rows(0, chunk.length);
  } else {
    // Slices of whole bytes of validity, so that no two write the same row.
    const int64_t slice = (chunk.length / parts + 7) / 8 * 8;
    parallel_for(parts, [&](int64_t k) {
      map_rows(std::min(chunk.length, k * slice), k + 1 == parts ? chunk.length : std::min(chunk.length, (k + 1) * slice));
    });
  }
  std::vector<Buffer> buffers;
  buffers.push_back(std::move(validity));
  buffers.push_back(std::move(data));
  return make_array(chunk.length, chunk.length - valid, std::move(buffers));
}

}  // namespace kestrel
