// Typed columns, result rows and checks shared by the utility expressions' tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernels/cut.h"
#include "core/debug_format.h"
#include "kernels/linspace.h"
#include "kernels/compose_by.h"
#include "kernels/zscore.h"
#include "src/cast.h"
#include "core/column.h"
#include "core/error.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/rolling_results.h"

// Helpers of one family of tests, included only by its files.
namespace kestrel {
namespace {

constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr auto null = std::nullopt;

using test::Opt;
using test::type_of;

// A column of T cut into chunks (`cuts`: the sizes of the leading ones); every other chunk is a
// slice behind an offset, so readers must honour offsets.
template <class T>
inline Column column_of(const Opt<T>& values, std::vector<std::size_t> cuts = {}) {
  return test::column_of<T>("x", type_of<T>(), values, std::move(cuts), 3);
}

// The chunk lengths a column of `total` rows cut at `cuts` has.
inline std::vector<int64_t> chunk_sizes(const std::vector<std::size_t>& cuts, std::size_t total) {
  std::vector<int64_t> sizes(cuts.begin(), cuts.end());
  sizes.push_back(static_cast<int64_t>(total - std::accumulate(cuts.begin(), cuts.end(), std::size_t{0})));
  return sizes;
}

// The rows of a result column of T and its chunk lengths; a null must store 0 and every chunk
// must count its nulls.
template <class T>
struct Rows {
  Opt<T> values;
  std::vector<int64_t> chunks;
};

template <class T>
Rows<T> rows_of(const Column& column) {
  Rows<T> out;
  for (const Chunk& c : column.chunks) {
    const PrimitiveChunk<T> chunk(c->get());
    int64_t nulls = 0;
    for (int64_t i = 0; i < chunk.length; ++i) {
      if (chunk.valid(i)) continue;
      ++nulls;
      EXPECT_TRUE(chunk.values[i] == T{0} && !std::signbit(static_cast<double>(chunk.values[i])))
          << "a null stores 0, row " << i;
    }
    EXPECT_EQ(c->get().null_count, nulls);
    out.chunks.push_back(chunk.length);
  }
  out.values = test::values_of<T>(column);
  return out;
}

// Equal bit for bit (NaN matches NaN of any payload).
inline void expect_doubles(const Opt<double>& want, const Opt<double>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(want[i].has_value(), got[i].has_value()) << "row " << i;
    if (!want[i]) continue;
    if (std::isnan(*want[i])) {
      EXPECT_TRUE(std::isnan(*got[i])) << "row " << i;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(*want[i]), std::bit_cast<uint64_t>(*got[i]))
          << "row " << i << ": want " << *want[i] << " got " << *got[i];
    }
  }
}

using test::error_of;

}  // namespace
}  // namespace kestrel
