// Columns for tests, built the way the host hands them over: values with nulls, cut into chunks
// at chosen rows, each chunk optionally a slice (stored behind leading junk rows hidden by the
// record's offset), so that readers must honour chunk boundaries and offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/dtype.h"
#include "core/error.h"
#include "core/views.h"

namespace kestrel::test {

template <class T>
using Values = std::vector<std::optional<T>>;

// One array of fixed-width T (bool: bit-packed) holding `values` (nullopt: null) after `offset`
// junk rows that the record's offset hides.
template <class T>
OwnedArray array_of(const Values<T>& values, int64_t offset = 0) {
  const auto n = static_cast<int64_t>(values.size()) + offset;
  const auto bytes_for_bits = static_cast<std::size_t>((n + 7) / 8);
  Buffer validity(bytes_for_bits);
  Buffer data(std::is_same_v<T, bool> ? bytes_for_bits : static_cast<std::size_t>(n) * sizeof(T));
  int64_t nulls = 0;
  for (int64_t i = 0; i < n; ++i) {
    const bool junk = i < offset;
    const std::optional<T> v = junk ? std::optional<T>(T(1)) : values[static_cast<std::size_t>(i - offset)];
    if (!v) {
      ++nulls;
      continue;
    }
    set_bit(validity.data(), i);
    if constexpr (std::is_same_v<T, bool>) {
      if (*v) set_bit(data.data(), i);
    } else {
      data.as<T>()[i] = *v;
    }
  }
  std::vector<Buffer> buffers;
  buffers.push_back(std::move(validity));
  buffers.push_back(std::move(data));
  OwnedArray array = make_array(n, nulls, std::move(buffers));
  array.get().offset = offset;
  array.get().length = n - offset;
  return array;
}

// A column of already built chunks.
inline Column column_of(std::string name, DataType type, std::vector<OwnedArray> chunks) {
  Column column{std::move(name), std::move(type), {}};
  for (OwnedArray& a : chunks) column.chunks.push_back(std::make_shared<const OwnedArray>(std::move(a)));
  return column;
}

// A column of `values` cut into chunks: `cuts` are the sizes of the leading chunks and the rest
// forms the last one. With `offset`, every other chunk (the second, fourth, ...) is a slice.
template <class T>
Column column_of(std::string name, DataType type, const Values<T>& values, std::vector<std::size_t> cuts = {},
                 int64_t offset = 0) {
  cuts.push_back(values.size() - std::accumulate(cuts.begin(), cuts.end(), std::size_t{0}));
  std::vector<OwnedArray> chunks;
  std::size_t start = 0;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    const Values<T> part(values.begin() + static_cast<std::ptrdiff_t>(start),
                         values.begin() + static_cast<std::ptrdiff_t>(start + cuts[k]));
    chunks.push_back(array_of<T>(part, k % 2 == 1 ? offset : 0));
    start += cuts[k];
  }
  return column_of(std::move(name), std::move(type), std::move(chunks));
}

inline Column f64(const Values<double>& values, std::vector<std::size_t> cuts = {}, int64_t offset = 0) {
  return column_of<double>("x", float64_type(), values, std::move(cuts), offset);
}
inline Column booleans(const Values<bool>& values, std::vector<std::size_t> cuts = {}, int64_t offset = 0) {
  return column_of<bool>("flag", boolean_type(), values, std::move(cuts), offset);
}
inline Column times_ns(const Values<int64_t>& values, std::vector<std::size_t> cuts = {}) {
  return column_of<int64_t>("t", datetime_ns_type(), values, std::move(cuts));
}

// The rows of a fixed-width column (bool: bit-packed), nulls as nullopt, across its chunks.
template <class T>
Values<T> values_of(const Column& column) {
  Values<T> out;
  for (const Chunk& c : column.chunks) {
    if constexpr (std::is_same_v<T, bool>) {
      const BitChunk b(c->get());
      for (int64_t i = 0; i < b.length; ++i) out.push_back(b.valid(i) ? std::optional<bool>(b.value(i)) : std::nullopt);
    } else {
      const PrimitiveChunk<T> p(c->get());
      for (int64_t i = 0; i < p.length; ++i) out.push_back(p.valid(i) ? std::optional<T>(p.values[i]) : std::nullopt);
    }
  }
  return out;
}

// A Float64 column's rows as doubles, a null read as NaN.
inline std::vector<double> doubles_of(const Column& column) {
  std::vector<double> out;
  for (const auto& v : values_of<double>(column)) out.push_back(v.value_or(std::numeric_limits<double>::quiet_NaN()));
  return out;
}

// The message of the Error `body` raises, or "(no error)".
template <class F>
std::string error_of(F&& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace kestrel::test
