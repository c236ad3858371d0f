// Whole-column z-score: values, all-null cases, chunks and sums that must not overflow.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "core/valid_map.h"
#include "src/cast.h"
#include "core/column.h"
#include "core/error.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/utility_columns.h"

namespace kestrel {
namespace {

// ---------------------------------------------------------------------------------------------
// Whole-column z-score

TEST(Zscore, ValuesAndAllNullCases) {
  const double s = std::sqrt(5.0 / 3.0);
  const struct {
    const char* what;
    Opt<double> input;
    uint64_t min_periods;
    Opt<double> want;
  } cases[] = {
      {"1..4", {1, 2, 3, 4}, 2, {(1 - 2.5) / s, (2 - 2.5) / s, (3 - 2.5) / s, (4 - 2.5) / s}},
      {"nulls stay put and do not count", {1, null, 2, 3, null, 4}, 2,
       {(1 - 2.5) / s, null, (2 - 2.5) / s, (3 - 2.5) / s, null, (4 - 2.5) / s}},
      {"min_periods counts non-null values", {1, null, 2, 3, null, 4}, 5, {null, null, null, null, null, null}},
      {"one value, min_periods 1: variance 0", {7, null}, 1, {null, null}},
      {"one value, min_periods 2", {7}, 2, {null}},
      {"min_periods 0 with nothing valid", {null, null}, 0, {null, null}},
      {"constant", {3, 3, 3}, 2, {null, null, null}},
      {"NaN makes everything null", {1, N, 3}, 2, {null, null, null}},
      {"infinity makes everything null", {1, INFINITY, 3}, 2, {null, null, null}},
      {"empty", {}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Column z = zscore(NumericView<double>(column_of<double>(c.input)), c.min_periods, "x");
    EXPECT_EQ(z.name, "x");
    EXPECT_EQ(z.type, float64_type());
    expect_doubles(c.want, rows_of<double>(z).values);
  }
}

// Chunks map on their own; the validity of a chunk behind an offset is realigned bit by bit.
TEST(Zscore, KeepsChunkBoundariesAndNullRows) {
  Opt<double> input;
  for (int i = 0; i < 61; ++i) input.push_back(i % 7 == 3 || i == 20 ? Opt<double>::value_type() : std::sin(i) * 10);
  const Column one = zscore(NumericView<double>(column_of<double>(input)), 2, "x");
  const Opt<double> want = rows_of<double>(one).values;
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(want[i].has_value(), input[i].has_value()) << i;
  for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{2, 4}, {13, 30}, {60}, {1}}) {
    const Rows<double> rows = rows_of<double>(zscore(NumericView<double>(column_of<double>(input, cuts)), 2, "x"));
    EXPECT_EQ(rows.chunks, chunk_sizes(cuts, input.size()));
    expect_doubles(want, rows.values);
  }
}

// A long chunk's final pass runs in slices on the pool: the same bytes however it is cut, the
// stored 0 of every null row and a validity realigned from an offset included.
TEST(Zscore, FinalPassInSlicesKeepsEveryByte) {
  test::Values<double> input;
  for (int i = 0; i < 203; ++i) input.push_back(i % 5 == 1 || i == 101 ? std::nullopt : std::optional(std::cos(i) * 3));
  const test::Values<double> no_nulls(203, 2.5);
  const struct {
    const char* what;
    const test::Values<double>& values;
    int64_t offset;
  } cases[] = {{"nulls", input, 0}, {"nulls behind an offset", input, 5}, {"no nulls", no_nulls, 3}};
  const auto fn = [](const double* in, int64_t n, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = (in[i] - 0.25) / 1.5;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Column column = test::f64(c.values, {}, c.offset);
    const PrimitiveChunk<double> chunk(column.chunks.at(0)->get());
    const OwnedArray whole = map_valid_rows(chunk, fn);
    const std::size_t rows = c.values.size();
    for (const int parts : {2, 3, 7}) {
      SCOPED_TRACE(parts);
      const OwnedArray sliced = map_valid_rows(chunk, fn, parts);
      const ArrowArray& a = sliced.get();
      const ArrowArray& b = whole.get();
      ASSERT_EQ(a.length, b.length);
      EXPECT_EQ(a.null_count, b.null_count);
      EXPECT_EQ(std::memcmp(a.buffers[1], b.buffers[1], rows * sizeof(double)), 0);
      ASSERT_EQ(a.buffers[0] == nullptr, b.buffers[0] == nullptr);
      if (b.buffers[0] != nullptr) {
        EXPECT_EQ(std::memcmp(a.buffers[0], b.buffers[0], (rows + 7) / 8), 0);
      }
    }
  }
}

// A column long enough for the final pass to stream its rows past the caches (and to run on two
// threads): every row is still (x - mean) / std, the null rows null and stored as 0, through an
// odd length and a second chunk behind an offset.
TEST(Zscore, LongColumnsGiveTheSameRows) {
  const std::size_t n = (std::size_t{1} << 21) + 13;
  test::Values<double> input(n);
  std::mt19937_64 g(3);
  std::normal_distribution<double> step(0.0, 1.0);
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    price += step(g);
    if (i % 1000 != 7) input[i] = price;
  }
  for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, {n / 3}}) {
    SCOPED_TRACE(cuts.size());
    const Column column = test::f64(input, cuts, 5);
    const NumericView<double> view(column);
    const MeanVar stats = mean_var(view);
    const double sigma = sample_std(stats, 2);
    const Rows<double> rows = rows_of<double>(zscore(view, 2, "x"));
    ASSERT_EQ(rows.values.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(rows.values[i].has_value(), input[i].has_value()) << i;
      if (input[i]) {
        ASSERT_EQ(*rows.values[i], (*input[i] - stats.mean) / sigma) << i;
      }
    }
  }
}

TEST(Zscore, MeanSumsDoNotOverflowOrStall) {
  // Int32: three values whose sum leaves the Int32 range.
  const MeanVar i32 = mean_var(NumericView<int32_t>(column_of<int32_t>({2'000'000'000, 2'000'000'000, 2'000'000'000})));
  EXPECT_EQ(i32.mean, 2e9);
  // Int64: the exact sum, rounded once at the end.
  const int64_t big = std::numeric_limits<int64_t>::max();
  const MeanVar i64 = mean_var(NumericView<int64_t>(column_of<int64_t>({big, big, -1})));
  EXPECT_EQ(i64.mean, static_cast<double>((static_cast<__int128>(big) * 2 - 1)) / 3.0);
  // Int64 beyond 2^53: the mean sees exact integers, the variance sums see doubles.
  const int64_t p = int64_t{1} << 60;
  const MeanVar exact = mean_var(NumericView<int64_t>(column_of<int64_t>({p + 1, p + 1})));
  EXPECT_EQ(exact.mean, static_cast<double>(p + 1));
  // Float32: a single-precision sum would stop at 2^24 + 0 for every added 1.
  const MeanVar f32 = mean_var(NumericView<float>(column_of<float>({16777216.0f, 1.0f, 1.0f, 1.0f})));
  EXPECT_EQ(f32.mean, 16777219.0 / 4.0);

  // And the whole map, for Int32 data whose sum overflows: (x - mean) / std with the true mean.
  const Column z = zscore(NumericView<int32_t>(column_of<int32_t>({2'000'000'000, 2'100'000'000, 1'900'000'000})), 2, "v");
  expect_doubles({0.0, 1.0000000000000129, -1.0000000000000129}, rows_of<double>(z).values);
}

TEST(Zscore, EveryInputTypeReadsTheSameSmallIntegers) {
  const Opt<double> as_double = {3, null, -4, 10, 10, 2};
  const Opt<double> want = rows_of<double>(zscore(NumericView<double>(column_of<double>(as_double)), 2, "x")).values;
  expect_doubles(want, rows_of<double>(zscore(NumericView<int32_t>(column_of<int32_t>({3, null, -4, 10, 10, 2})), 2, "x")).values);
  expect_doubles(want, rows_of<double>(zscore(NumericView<int64_t>(column_of<int64_t>({3, null, -4, 10, 10, 2})), 2, "x")).values);
  expect_doubles(want, rows_of<double>(zscore(NumericView<float>(column_of<float>({3, null, -4, 10, 10, 2})), 2, "x")).values);
}

}  // namespace
}  // namespace kestrel
