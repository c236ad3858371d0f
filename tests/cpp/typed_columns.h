// Typed test columns for the rolling-statistics tests: values of the column's own type (so Int64
// keeps every bit), nulls, chunk cuts and offsets; and the result column read back.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/column.h"
#include "src/dtype.h"

namespace kestrel::testing {

template <class T>
using Opt = std::vector<std::optional<T>>;

template <class T>
DataType type_of() {
  if constexpr (std::is_same_v<T, int32_t>) return int32_type();
  if constexpr (std::is_same_v<T, int64_t>) return int64_type();
  if constexpr (std::is_same_v<T, float>) return float32_type();
  if constexpr (std::is_same_v<T, double>) return float64_type();
}

// A column of T cut into chunks of the given sizes (one chunk when empty); every other chunk has
// a junk row hidden behind an offset of 1, so offsets are honoured.
template <class T>
Column typed_column(const Opt<T>& values, std::vector<std::size_t> sizes = {}) {
  if (sizes.empty()) sizes.push_back(values.size());
  Column column{"x", type_of<T>(), {}};
  std::size_t at = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const std::size_t pad = k % 2;
    const std::size_t n = sizes[k] + pad;
    Buffer validity((n + 7) / 8);
    Buffer data(n * sizeof(T));
    int64_t nulls = 0;
    if (pad) {
      data.as<T>()[0] = static_cast<T>(77);
      set_bit(validity.data(), 0);
    }
    for (std::size_t i = pad; i < n; ++i, ++at) {
      if (values.at(at)) {
        data.as<T>()[i] = *values[at];
        set_bit(validity.data(), static_cast<int64_t>(i));
      } else {
        ++nulls;
      }
    }
    std::vector<Buffer> buffers;
    buffers.push_back(std::move(validity));
    buffers.push_back(std::move(data));
    ArrowArray array = make_array(static_cast<int64_t>(n), nulls, std::move(buffers));
    array.offset = static_cast<int64_t>(pad);
    array.length = static_cast<int64_t>(sizes[k]);
    column.chunks.push_back(std::make_shared<const ArrayHandle>(array));
  }
  EXPECT_EQ(at, values.size());
  return column;
}

inline Column f64_column(const Opt<double>& values, std::vector<std::size_t> sizes = {}) {
  return typed_column<double>(values, std::move(sizes));
}

// A result column as values and nulls, checking its shape: Float64, one chunk, named "x", nulls
// stored as 0.0 and counted.
inline Opt<double> read_result(const Column& result) {
  EXPECT_EQ(result.name, "x");
  EXPECT_EQ(result.type, float64_type());
  EXPECT_EQ(result.chunks.size(), 1u);
  Opt<double> out;
  if (result.chunks.empty()) return out;
  const PrimitiveChunk<double> chunk(result.chunks[0]->get());
  int64_t nulls = 0;
  for (int64_t i = 0; i < chunk.length; ++i) {
    if (chunk.valid(i)) {
      EXPECT_FALSE(std::isnan(chunk.values[i])) << "a NaN result is a null, row " << i;
      out.push_back(chunk.values[i]);
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(chunk.values[i]), 0u) << "a null stores 0.0, row " << i;
      out.push_back(std::nullopt);
      ++nulls;
    }
  }
  EXPECT_EQ(result.chunks[0]->get().null_count, nulls);
  return out;
}

// Equal bit for bit, nulls in the same rows.
inline void expect_bits(const Opt<double>& want, const Opt<double>& got, const std::string& what = "") {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(want[i].has_value(), got[i].has_value()) << what << " row " << i;
    if (want[i]) {
      EXPECT_EQ(std::bit_cast<uint64_t>(*want[i]), std::bit_cast<uint64_t>(*got[i]))
          << what << " row " << i << ": want " << *want[i] << " got " << *got[i];
    }
  }
}

}  // namespace kestrel::testing
