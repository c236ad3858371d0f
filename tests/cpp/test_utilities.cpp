// Whole-column z-score, binning, running-sum groups, evenly spaced ranges and the float format
// of their messages.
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

namespace kestrel {
namespace {

constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr auto null = std::nullopt;

template <class T>
using Opt = test::Values<T>;

template <class T>
DataType type_of() {
  if constexpr (std::is_same_v<T, int32_t>) return int32_type();
  if constexpr (std::is_same_v<T, int64_t>) return int64_type();
  if constexpr (std::is_same_v<T, float>) return float32_type();
  if constexpr (std::is_same_v<T, double>) return float64_type();
}

// A column of T cut into chunks (`cuts`: the sizes of the leading ones); every other chunk is a
// slice behind an offset, so readers must honour offsets.
template <class T>
Column column_of(const Opt<T>& values, std::vector<std::size_t> cuts = {}) {
  return test::column_of<T>("x", type_of<T>(), values, std::move(cuts), 3);
}

// The chunk lengths a column of `total` rows cut at `cuts` has.
std::vector<int64_t> chunk_sizes(const std::vector<std::size_t>& cuts, std::size_t total) {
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
void expect_doubles(const Opt<double>& want, const Opt<double>& got) {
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

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------------------------
// Float format of messages

TEST(DebugFormat, ShortestRoundTripWithFloatMarkers) {
  const struct {
    double value;
    const char* text;
  } doubles[] = {
      {5.0, "5.0"},           {0.1, "0.1"},         {-2.5, "-2.5"},
      {0.0, "0.0"},           {-0.0, "-0.0"},       {N, "NaN"},
      {INFINITY, "inf"},      {-INFINITY, "-inf"},  {100.0, "100.0"},
      {123.456, "123.456"},   {0.30000000000000004, "0.30000000000000004"},
      {1e-4, "0.0001"},       {1.5e-4, "0.00015"},  {9.9999e-5, "9.9999e-5"},
      {1.5e-5, "1.5e-5"},     {-1e-7, "-1e-7"},     {5e-324, "5e-324"},
      {1e16, "1e16"},         {1.5e16, "1.5e16"},   {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},                 {-1.7976931348623157e308, "-1.7976931348623157e308"},
      {1e100, "1e100"},       {2147483647.0, "2147483647.0"},
  };
  for (const auto& c : doubles) EXPECT_EQ(debug_format(c.value), c.text) << c.text;

  // Single-precision values print the digits that identify them as Float32, not their double expansion.
  const struct {
    float value;
    const char* text;
  } floats[] = {
      {0.1f, "0.1"},           {16777217.0f, "16777216.0"}, {3.4028234663852886e38f, "3.4028235e38"},
      {-3.4028234663852886e38f, "-3.4028235e38"},           {1e-5f, "1e-5"},
      {1e-4f, "0.0001"},       {1e16f, "1e16"},             {9.999999e15f, "9999999000000000.0"},
      {-0.0f, "-0.0"},         {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {1.4e-45f, "1e-45"},
  };
  for (const auto& c : floats) EXPECT_EQ(debug_format(c.value), c.text) << c.text;

  EXPECT_EQ(debug_format(int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(debug_format(int64_t{9223372036854775807}), "9223372036854775807");
  EXPECT_EQ(debug_format(int64_t{0}), "0");
}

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

// ---------------------------------------------------------------------------------------------
// Binning

template <class T>
Opt<double> cut(const Opt<T>& values, const Opt<T>& edges, const Opt<double>& labels, CutParams params,
                std::vector<std::size_t> value_chunks = {}) {
  const Column out = cut(NumericView<T>(column_of<T>(values, std::move(value_chunks))), NumericView<T>(column_of<T>(edges)),
                          NumericView<double>(column_of<double>(labels)), params, "v");
  EXPECT_EQ(out.name, "v");
  EXPECT_EQ(out.chunks.size(), 1u);
  return rows_of<double>(out).values;
}

template <class T>
std::string cut_fails(const Opt<T>& values, const Opt<T>& edges, const Opt<double>& labels, CutParams params) {
  return error_of([&] { cut<T>(values, edges, labels, params); });
}

TEST(Cut, IntervalsLabelsAndBounds) {
  const CutParams both{true, true}, left{false, true}, right_only{true, false}, left_only{false, false};
  const struct {
    const char* what;
    Opt<int64_t> values, edges;
    Opt<double> labels;
    CutParams params;
    Opt<double> want;
  } cases[] = {
      {"right-closed with outer bounds", {1, 5, 10, 3, 7, null}, {3, 7}, {0, 1, 2}, both, {0, 1, 2, 0, 1, null}},
      {"left-closed", {1, 5, 10}, {1, 5, 10}, {10, 20, 30, 40}, left, {20, 30, 40}},
      {"no bounds, left-closed lower edge", {0, 10 - 1}, {0, 10}, {1}, left_only, {1, 1}},
      {"no bounds, right-closed upper edge", {10, 1}, {0, 10}, {1}, right_only, {1, 1}},
      {"null label gives null, NaN label NaN", {1, 5, 10}, {3, 7}, {null, N, 2}, both, {null, N, 2}},
      {"unsorted edges: first matching pair", {5, 1, 9}, {0, 10, 4, 6}, {7, 8, 9}, right_only, {7, 7, 7}},
      {"descending pair never matches", {5}, {10, 0, 4, 6}, {7, 8, 9}, right_only, {9}},
      {"repeated edge: empty interval skipped", {3, 4}, {3, 3, 5}, {0, 1, 2, 3}, both, {0, 2}},
      {"no edges with bounds: one interval", {-5, 0, 9}, {}, {4}, both, {4, 4, 4}},
      {"highest value is in the last right-closed interval", {9223372036854775807}, {0}, {0, 1}, both, {1}},
      {"lowest value is in the first left-closed interval", {-9223372036854775807 - 1}, {0}, {0, 1}, left, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_doubles(c.want, cut<int64_t>(c.values, c.edges, c.labels, c.params));
    // Values spread over chunks bin the same and still come back as one chunk.
    if (c.values.size() > 1) expect_doubles(c.want, cut<int64_t>(c.values, c.edges, c.labels, c.params, {1}));
  }
}

TEST(Cut, Failures) {
  const CutParams both{true, true}, left{false, true}, right_only{true, false}, left_only{false, false};
  const struct {
    const char* what;
    Opt<int64_t> values, edges;
    Opt<double> labels;
    CutParams params;
    const char* message;
  } cases[] = {
      {"labels for bounds", {1}, {3, 7}, {0, 1}, both,
       "function cut: Number of labels must be one more than the number of bin edges, label: 2, bins: 2"},
      {"labels without bounds", {1}, {3, 7}, {0, 1, 2}, right_only,
       "function cut: Number of labels must be one fewer than the number of bin edges, label: 3, bins: 2"},
      {"null edges count before they are rejected", {1}, {3, null}, {0, 1}, both,
       "function cut: Number of labels must be one more than the number of bin edges, label: 2, bins: 2"},
      {"null edge", {1}, {3, null}, {0, 1, 2}, both, "function cut: bin edge 1 is null or not representable as i64"},
      {"right-closed lower edge", {5, 0}, {0, 10}, {1}, right_only, "function cut: value: 0 not in bins"},
      {"left-closed upper edge", {10}, {0, 10}, {1}, left_only, "function cut: value: 10 not in bins"},
      {"below every edge, the first failing row is named", {5, -1, -2}, {0, 10}, {1}, right_only,
       "function cut: value: -1 not in bins"},
      {"lowest value, right-closed", {-9223372036854775807 - 1}, {0}, {0, 1}, both,
       "function cut: value: -9223372036854775808 not in bins"},
      {"highest value, left-closed", {9223372036854775807}, {0}, {0, 1}, left,
       "function cut: value: 9223372036854775807 not in bins"},
      {"a single edge holds no interval", {0}, {0}, {}, left_only, "function cut: value: 0 not in bins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut_fails<int64_t>(c.values, c.edges, c.labels, c.params), c.message);
  }
  // Floats: NaN is in no interval; infinities lie beyond the largest finite outer bounds.
  const Opt<double> two = {0, 1, 2};
  EXPECT_EQ(cut_fails<double>({1.0, N}, {0.5, 1.5}, two, both), "function cut: value: NaN not in bins");
  EXPECT_EQ(cut_fails<double>({N}, {0.5, 1.5}, two, left), "function cut: value: NaN not in bins");
  EXPECT_EQ(cut_fails<double>({-INFINITY}, {0.5, 1.5}, two, left), "function cut: value: -inf not in bins");
  EXPECT_EQ(cut_fails<double>({INFINITY}, {0.5, 1.5}, two, both), "function cut: value: inf not in bins");
  EXPECT_EQ(cut_fails<double>({1e-7}, {0.5, 1.5}, {0}, CutParams{true, false}), "function cut: value: 1e-7 not in bins");
  EXPECT_EQ(cut_fails<float>({-std::numeric_limits<float>::max()}, {0.5f}, {0, 1}, both),
            "function cut: value: -3.4028235e38 not in bins");
  EXPECT_EQ(cut_fails<int32_t>({-2147483647 - 1}, {0}, {0, 1}, both), "function cut: value: -2147483648 not in bins");
  EXPECT_EQ(cut_fails<float>({1.0f}, {null}, {0, 1}, both), "function cut: bin edge 0 is null or not representable as f32");
}

// The edges are compared in the values' own type: an Int64 edge is not rounded to a double and a
// Float32 edge compares in single precision, as the cast to the values' type leaves them.
TEST(Cut, EdgesCompareInTheValuesType) {
  const CutParams both{true, true};
  const int64_t p = int64_t{1} << 62;
  // p and p + 1 are the same double; as Int64 they fall on either side of the edge p.
  expect_doubles({0, 1}, cut<int64_t>({p, p + 1}, {p}, {0, 1}, both));

  // A Float64 edge 0.1 cast to Float32 is 0.1f; the value 0.1f is on it, so it is in the lower
  // (right-closed) interval. Compared in double, 0.1f > 0.1 would have put it in the upper one.
  const Column edges = cast_column(column_of<double>({0.1, 0.2}), float32_type());
  const Column out = cut(NumericView<float>(column_of<float>({0.1f, 0.2f, 0.15f})), NumericView<float>(edges),
                          NumericView<double>(column_of<double>({0, 1, 2})), both, "v");
  expect_doubles({0, 1, 1}, rows_of<double>(out).values);

  // Int32 edges out of the Int32 range are null after the cast: an error naming the edge.
  const Column wide = cast_column(column_of<int64_t>({0, int64_t{3'000'000'000}}), int32_type());
  EXPECT_EQ(error_of([&] {
              cut(NumericView<int32_t>(column_of<int32_t>({1})), NumericView<int32_t>(wide),
                   NumericView<double>(column_of<double>({0, 1, 2})), both, "v");
            }),
            "function cut: bin edge 1 is null or not representable as i32");

  // Float32 bounds are the largest finite single-precision values.
  expect_doubles({0, 1}, cut<float>({-std::numeric_limits<float>::max() / 2, std::numeric_limits<float>::max()}, {0.0f},
                                    {0, 1}, both));
}

// Sorted edges take a binary search; it must agree with the first-match scan on every value,
// including repeated edges, signed zeros, values on edges and NaN.
TEST(Cut, SortedSearchAgreesWithScan) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> pick(-6, 6);
  for (int round = 0; round < 300; ++round) {
    std::vector<double> e;
    const int count = round % 7;
    for (int k = 0; k < count; ++k) e.push_back(pick(rng) * 0.5);
    std::sort(e.begin(), e.end());
    for (std::size_t k = 0; k < e.size(); k += 2) {
      if (e[k] == 0.0) e[k] = -0.0;  // signed zeros mixed among the zero edges
    }
    ASSERT_TRUE(edges_sorted(e));
    for (int v = -8; v <= 8; ++v) {
      for (double x : {v * 0.5, v * 0.5 + 0.25, -0.0, N}) {
        for (bool right : {true, false}) {
          ASSERT_EQ((right ? find_interval_sorted<true>(e, x) : find_interval_sorted<false>(e, x)),
                    (right ? find_interval_scan<true>(e, x) : find_interval_scan<false>(e, x)))
              << "x " << x << " right " << right << " round " << round;
        }
      }
    }
  }
  EXPECT_FALSE(edges_sorted(std::vector<double>{0.0, N, 1.0}));
  EXPECT_FALSE(edges_sorted(std::vector<double>{1.0, 0.0}));
}

// ---------------------------------------------------------------------------------------------
// Running-sum groups

TEST(ComposeBy, GroupNumbers) {
  const struct {
    const char* what;
    Opt<double> values;
    double threshold;
    std::vector<std::size_t> chunks;
    std::vector<int32_t> want;
  } cases[] = {
      {"closing row stays in its group", {1, 2, 3, 4, 5}, 5, {}, {0, 0, 0, 1, 1}},
      {"every row reaches the threshold", {5, 5, 5}, 5, {}, {0, 1, 2}},
      {"absolute running sum", {-3, -3, 1}, 5, {}, {0, 0, 1}},
      {"nulls take the current group", {1, null, 4, null}, 5, {}, {0, 0, 0, 1}},
      {"threshold 0", {1, 2, 3}, 0, {}, {0, 1, 2}},
      {"negative threshold, nulls still do not close", {1, null, 3}, -1, {}, {0, 1, 1}},
      {"NaN threshold never closes", {1e9, 2, 3}, N, {}, {0, 0, 0}},
      {"a NaN value stalls the sum for good", {1, N, 10, 10}, 5, {}, {0, 0, 0, 0}},
      {"sum resets to zero, not to the excess", {9, 1, 3, 1}, 5, {}, {0, 1, 1, 1}},
      {"chunks do not reset the state", {1, 2, 3}, 3, {2}, {0, 0, 1}},
      {"empty", {}, 5, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Column out = compose_by(NumericView<double>(column_of<double>(c.values, c.chunks)), c.threshold, "q");
    EXPECT_EQ(out.name, "q");
    EXPECT_EQ(out.type, int32_type());
    const Rows<int32_t> rows = rows_of<int32_t>(out);
    std::vector<int32_t> got;
    for (const auto& g : rows.values) {
      ASSERT_TRUE(g.has_value());
      got.push_back(*g);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(rows.chunks, chunk_sizes(c.chunks, c.values.size()));
  }
}

TEST(ComposeBy, IntegerAndSinglePrecisionInputsSumAsDoubles) {
  // 2^24 + 1 is not a Float32, but the running sum is a double: 16777216 + 1 + 1 reaches 16777218.
  const Column f = compose_by(NumericView<float>(column_of<float>({16777216.0f, 1.0f, 1.0f, 1.0f})), 16777218.0, "q");
  EXPECT_EQ(rows_of<int32_t>(f).values, (Opt<int32_t>{0, 0, 0, 1}));
  const Column i = compose_by(NumericView<int32_t>(column_of<int32_t>({2'000'000'000, 2'000'000'000, 1, null})), 4e9, "q");
  EXPECT_EQ(rows_of<int32_t>(i).values, (Opt<int32_t>{0, 0, 1, 1}));
}

// ---------------------------------------------------------------------------------------------
// Evenly spaced ranges

TEST(Linspace, ValuesAndCounts) {
  const struct {
    double start, end;
    int64_t count;
    Opt<double> want;
  } cases[] = {
      {0, 1, 5, {0.0, 0.25, 0.5, 0.75, 1.0}},
      {2, 2, 3, {2.0, 2.0, 2.0}},
      {10, 0, 3, {10.0, 5.0, 0.0}},
      {3, 9, 1, {3.0}},
      {3, 9, 0, {}},
      {N, 1, 3, {null, null, null}},
      {0, INFINITY, 3, {null, INFINITY, INFINITY}},  // 0 + inf * 0 is NaN
      // Each value is start + step * i, not a running sum: 0.1 * 3 != 0.1 + 0.1 + 0.1.
      {0, 0.9, 10, {0.0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6000000000000001, 0.7000000000000001, 0.8, 0.9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.end) + " " + std::to_string(c.count));
    const Column out = linspace(c.start, c.end, c.count, "s");
    EXPECT_EQ(out.name, "s");
    ASSERT_EQ(out.chunks.size(), 1u);
    expect_doubles(c.want, rows_of<double>(out).values);
  }
  EXPECT_EQ(error_of([] { linspace(0, 1, -3, "s"); }), "linspace expects a count of at least 0, got -3");
}

}  // namespace
}  // namespace kestrel
