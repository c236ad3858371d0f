// Helpers of the rolling-statistics tests: typed input columns (through the shared column
// helpers, every other chunk a slice) and a result column read back and compared bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/column.h"
#include "core/dtype.h"
#include "core/views.h"
#include "tests/cpp/columns.h"

namespace kestrel::test {

template <class T>
using Opt = Values<T>;

template <class T>
DataType type_of() {
  if constexpr (std::is_same_v<T, int32_t>) return int32_type();
  if constexpr (std::is_same_v<T, int64_t>) return int64_type();
  if constexpr (std::is_same_v<T, float>) return float32_type();
  if constexpr (std::is_same_v<T, double>) return float64_type();
}

// A column "x" of T; `cuts` are the sizes of the leading chunks, the rest forms the last one.
template <class T>
Column typed_column(const Values<T>& values, std::vector<std::size_t> cuts = {}) {
  return column_of<T>("x", type_of<T>(), values, std::move(cuts), 1);
}

inline Column f64_column(const Values<double>& values, std::vector<std::size_t> cuts = {}) {
  return typed_column<double>(values, std::move(cuts));
}

// A result column as values and nulls, checking its shape: Float64, one chunk, named "x", nulls
// stored as 0.0 and counted.
inline Values<double> read_result(const Column& result) {
  EXPECT_EQ(result.name, "x");
  EXPECT_EQ(result.type, float64_type());
  EXPECT_EQ(result.chunks.size(), 1u);
  Values<double> out;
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
inline void expect_bits(const Values<double>& want, const Values<double>& got, const std::string& what = "") {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(want[i].has_value(), got[i].has_value()) << what << " row " << i;
    if (want[i]) {
      EXPECT_EQ(std::bit_cast<uint64_t>(*want[i]), std::bit_cast<uint64_t>(*got[i]))
          << what << " row " << i << ": want " << *want[i] << " got " << *got[i];
    }
  }
}

}  // namespace kestrel::test

// What the rolling tests name unqualified, through `using namespace test::rolling;`.
namespace kestrel::test::rolling {

using test::expect_bits;
using test::f64_column;
using test::Opt;
using test::read_result;
using test::typed_column;

inline constexpr double N = std::numeric_limits<double>::quiet_NaN();
inline constexpr auto null = std::nullopt;

}  // namespace kestrel::test::rolling
