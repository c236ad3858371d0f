// The fast result of an element-wise map whose output is valid exactly where its input is: the
// rows are mapped in runs by one vectorisable function, the input's validity bits are copied
// (realigned to offset 0), and the null rows then store 0. Beside the row-by-row result builder
// (core/result.h), for maps that cannot produce a null of their own.
#pragma once

#include <algorithm>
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
  if (shift == 0) {
    std::memcpy(out, from, static_cast<std::size_t>(bytes));
  } else {
    for (int64_t b = 0; b < bytes; ++b) {
      unsigned v = static_cast<unsigned>(from[b]) >> shift;
      // Bits from the next source byte are needed only while they are within the length.
      if ((b + 1) * 8 - shift < length) v |= static_cast<unsigned>(from[b + 1]) << (8 - shift);
      out[b] = static_cast<uint8_t>(v);
    }
  }
  if (length % 8 != 0) out[bytes - 1] &= static_cast<uint8_t>((1u << (length % 8)) - 1);
  int64_t set = 0;
  int64_t b = 0;
  for (; b + 8 <= bytes; b += 8) {
    uint64_t word;
    std::memcpy(&word, out + b, sizeof word);
    set += count_bits(word);
  }
  for (; b < bytes; ++b) set += count_bits(out[b]);
  return set;
}

// The chunk's rows mapped by `rows(in, n, out)`, which writes out[i] from in[i] for i < n, as a
// Float64 array of the chunk's length, null where the chunk is. `rows` must give a value (not
// NaN) for every valid row; what it gives for a null row's stored value is discarded. With
// `parts` above 1 the rows are mapped in that many slices on the library's pool
// (core/parallel.h); every row's value is the same however they are cut.
template <class T, class Rows>
OwnedArray map_valid_rows(const PrimitiveChunk<T>& chunk, Rows&& rows, int parts = 1) {
  const auto n = static_cast<std::size_t>(chunk.length);
  Buffer data = Buffer::uninitialized(n * sizeof(double));
  double* out = data.as<double>();
  Buffer validity;
  if (chunk.validity != nullptr) validity = Buffer::uninitialized((n + 7) / 8);
  uint8_t* bits = validity.data();
  // Rows [from, to), `from` a multiple of 8: their validity realigned, the map, then 0 in each
  // null row. Returns how many of them are valid.
  const auto map_rows = [&, values = chunk.values, out](int64_t from, int64_t to) -> int64_t {
    rows(values + from, to - from, out + from);
    if (bits == nullptr) return to - from;
    const int64_t valid = copy_bits(chunk.validity, chunk.bit_offset + from, to - from, bits + from / 8);
    // Eight bytes of validity at a time: in a column with few nulls nearly every word is full.
    int64_t b = from / 8;
    const int64_t end = (to + 7) / 8;
    for (; b < end; ++b) {
      if (b % 8 == 0 && b + 8 <= end) {
        uint64_t word;
        std::memcpy(&word, bits + b, sizeof word);
        if (word == ~uint64_t{0}) {
          b += 7;
          continue;
        }
      }
      if (bits[b] == 0xFF) continue;
      for (int64_t i = b * 8; i < to && i < b * 8 + 8; ++i) {
        if (!get_bit(bits, i)) out[i] = 0.0;
      }
    }
    return valid;
  };
  int64_t valid = 0;
  if (parts <= 1) {
    valid = map_rows(0, chunk.length);
  } else {
    // Slices of whole bytes of validity, so that no two write the same row or byte.
    const int64_t slice = (chunk.length / parts + 7) / 8 * 8;
    std::vector<int64_t> counts(static_cast<std::size_t>(parts), 0);
    parallel_for(parts, [&](int64_t k) {
      counts[static_cast<std::size_t>(k)] = map_rows(
          std::min(chunk.length, k * slice), k + 1 == parts ? chunk.length : std::min(chunk.length, (k + 1) * slice));
    });
    for (const int64_t c : counts) valid += c;
  }
  std::vector<Buffer> buffers;
  buffers.push_back(std::move(validity));
  buffers.push_back(std::move(data));
  return make_array(chunk.length, chunk.length - valid, std::move(buffers));
}

}  // namespace kestrel
