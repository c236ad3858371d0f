// Whole-column z-score: values, all-null cases, chunks and sums that must not overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// Values at a price level far above their spread, with nulls, cut into chunks (one behind an
// offset): the z-scores of a long-double two-pass over the same doubles, within the rounding of
// the final pass; and the same bits for every chunking and with the statistics and the final
// pass on the pool.
TEST(Zscore, LongColumnsAtPriceLevelsMatchATwoPassReference) {
  const struct {
    double level, sd;
    std::size_t n;
  } cases[] = {{10'000.0, 0.05, 200'000}, {100'000.0, 0.5, (std::size_t{1} << 21) + 13}, {0.01, 1e-4, 300'001},
               {1e7, 0.02, 10'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    test::Values<double> input(c.n);
    std::mt19937_64 g(3);
    std::normal_distribution<double> noise(0.0, c.sd);
    // Prices on a grid of 1/100 of the spread, as a quoted price sits on its tick grid.
    const double tick = c.sd / 100.0;
    for (std::size_t i = 0; i < c.n; ++i) {
      if (i % 1000 != 7) input[i] = c.level + std::round(noise(g) / tick) * tick;
    }
    // The reference: a long-double two-pass whose sums are compensated. Deviations are taken
    // from the mean rounded to a double (exact, for values near it) and corrected by their own
    // mean, since a long double alone holds a mean near 10^7 only to some 10^-12.
    const auto compensated = [&input](auto term) {
      long double sum = 0, lost = 0;
      for (const auto& v : input) {
        if (!v) continue;
        const long double t = term(*v);
        const long double next = sum + t;
        lost += std::fabs(sum) >= std::fabs(t) ? (sum - next) + t : (t - next) + sum;
        sum = next;
      }
      return sum + lost;
    };
    const auto count = static_cast<long double>(std::count_if(input.begin(), input.end(), [](const auto& v) { return v.has_value(); }));
    const auto centre = static_cast<double>(compensated([](double x) { return static_cast<long double>(x); }) / count);
    const long double shift = compensated([centre](double x) { return static_cast<long double>(x - centre); }) / count;
    const long double sigma = std::sqrt(compensated([centre, shift](double x) {
                                          const long double d = static_cast<long double>(x - centre) - shift;
                                          return d * d;
                                        }) /
                                        (count - 1));

    const Column whole = test::f64(input);
    const Rows<double> rows = rows_of<double>(zscore(NumericView<double>(whole), 2, "x"));
    ASSERT_EQ(rows.values.size(), c.n);
    double worst = 0.0;
    for (std::size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(rows.values[i].has_value(), input[i].has_value()) << i;
      if (!input[i]) continue;
      const long double want = (static_cast<long double>(*input[i] - centre) - shift) / sigma;
      worst = std::max(worst, static_cast<double>(std::fabs(*rows.values[i] - want) / std::max(1.0L, std::fabs(want))));
    }
    EXPECT_LT(worst, 1e-13);
    if (c.n > 3'000'000) continue;  // the chunkings below on the shorter columns

    const std::vector<std::vector<std::size_t>> cuts = {{c.n / 3}, {1, kBlockRows - 1, 5 * kBlockRows + 3}};
    for (const auto& cut : cuts) {
      const Column column = test::f64(input, cut, 5);
      for (const int64_t split : {kZscoreSumsSplitRows, int64_t{0}}) {
        const Rows<double> again = rows_of<double>(zscore(NumericView<double>(column), 2, "x", split, split));
        EXPECT_EQ(again.chunks, chunk_sizes(cut, c.n));
        ASSERT_EQ(again.values.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
          ASSERT_EQ(again.values[i].has_value(), rows.values[i].has_value()) << i;
          if (rows.values[i]) {
            ASSERT_EQ(std::bit_cast<uint64_t>(*again.values[i]), std::bit_cast<uint64_t>(*rows.values[i])) << i;
          }
        }
      }
    }
  }
}

// Integer columns are summed exactly and deviate from the integer nearest their mean: sums past
// the type's range, and a spread far below the level of Int64 values near 2^62, keep their exact
// z-scores.
TEST(Zscore, IntegerColumnsKeepTheirSpreadAtAnyLevel) {
  const Column i32 = column_of<int32_t>({2'000'000'000, 2'100'000'000, 1'900'000'000});
  expect_doubles({0.0, 1.0, -1.0}, rows_of<double>(zscore(NumericView<int32_t>(i32), 2, "v")).values);

  const int64_t p = int64_t{1} << 62;
  const Column i64 = column_of<int64_t>({p + 1000, p, p - 1000, p + 500});
  // Exactly: mean p + 125, deviations 875, -125, -1125, 375.
  const double sigma = std::sqrt((875.0 * 875 + 125.0 * 125 + 1125.0 * 1125 + 375.0 * 375) / 3.0);
  const Rows<double> rows = rows_of<double>(zscore(NumericView<int64_t>(i64), 2, "v"));
  const double want[] = {875 / sigma, -125 / sigma, -1125 / sigma, 375 / sigma};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(*rows.values[static_cast<std::size_t>(i)], want[i], 1e-15) << i;

  // The whole range of Int64: differences wider than 63 bits.
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  const Rows<double> wide = rows_of<double>(zscore(NumericView<int64_t>(column_of<int64_t>({lo, hi, 0})), 2, "v"));
  EXPECT_NEAR(*wide.values[0], -1.0, 1e-15);
  EXPECT_NEAR(*wide.values[1], 1.0, 1e-15);
  EXPECT_NEAR(*wide.values[2], 0.0, 1e-15);

  // Float32: each value as a double (a single-precision sum would stop moving at 2^24).
  const ColumnMoments f32 = column_moments(NumericView<float>(column_of<float>({16777216.0f, 1.0f, 1.0f, 1.0f})), 2);
  EXPECT_EQ(f32.mean(), 16777219.0 / 4.0);
}

// Equal values give no standard deviation at any level and length, though their computed mean
// need not equal them.
TEST(Zscore, EqualValuesAreFlatAtAnyLevel) {
  for (const double level : {0.1, 0.07, 100.05, 3601.87, 1e7 + 0.07, 1e15 + 1}) {
    for (const std::size_t n : {std::size_t{3}, std::size_t{100'003}}) {
      SCOPED_TRACE(level);
      const test::Values<double> input(n, level);
      const Rows<double> rows = rows_of<double>(zscore(NumericView<double>(test::f64(input, {n / 2})), 2, "v"));
      for (std::size_t i = 0; i < n; ++i) ASSERT_FALSE(rows.values[i].has_value()) << i;
    }
  }
  const int64_t p = int64_t{1} << 62;
  const Rows<double> ints = rows_of<double>(zscore(NumericView<int64_t>(column_of<int64_t>({p + 3, null, p + 3})), 2, "v"));
  EXPECT_FALSE(ints.values[0].has_value());
}

TEST(Zscore, EveryInputTypeReadsTheSameSmallIntegers) {
  const Opt<double> as_double = {3, null, -4, 10, 10, 2};
  // Integer columns take their deviations from the integer nearest the mean, floating-point
  // ones from the mean itself: the results agree to the last bit or two.
  const Opt<double> want = rows_of<double>(zscore(NumericView<double>(column_of<double>(as_double)), 2, "x")).values;
  const Opt<double> got[] = {
      rows_of<double>(zscore(NumericView<int32_t>(column_of<int32_t>({3, null, -4, 10, 10, 2})), 2, "x")).values,
      rows_of<double>(zscore(NumericView<int64_t>(column_of<int64_t>({3, null, -4, 10, 10, 2})), 2, "x")).values,
      rows_of<double>(zscore(NumericView<float>(column_of<float>({3, null, -4, 10, 10, 2})), 2, "x")).values};
  for (const Opt<double>& g : got) {
    ASSERT_EQ(g.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(g[i].has_value(), want[i].has_value()) << i;
      if (want[i]) { EXPECT_NEAR(*g[i], *want[i], 4e-16 * std::fabs(*want[i])) << i; }
    }
  }
}

}  // namespace
}  // namespace kestrel
