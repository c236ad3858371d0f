// The rolling mean, standard deviation and z-score kernels, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/rolling_zscore.h"
#include "core/column.h"
#include "core/error.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/rolling_results.h"
#include "tests/cpp/rolling_mean_std.h"

namespace kestrel {
namespace {

// In the mean and std vectors NaN marks "no result", matching a null in the kernels' output.
constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr auto null = std::nullopt;

using Values = std::vector<std::optional<double>>;

// A column of T split into chunks of the given sizes, every other chunk a slice.
template <class T>
Column make_column(DataType type, const Values& values, std::vector<std::size_t> sizes = {}) {
  // Each value goes through double to T, so only values T holds exactly survive. Large int64
  // columns are built directly instead.
  test::Values<T> typed;
  for (const auto& v : values) typed.push_back(v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt);
  // column_of takes every size but the last, giving the rest of the rows to a final chunk.
  if (!sizes.empty()) sizes.pop_back();  // the last chunk takes the rest
  return test::column_of<T>("x", std::move(type), typed, std::move(sizes), 1);
}

// A kernel's column as doubles, NaN where it holds no result.
std::vector<double> doubles(const Column& column) {
  std::vector<double> out;
  // A null becomes NaN, so a missing mean or std compares like any other NaN.
  for (const auto& v : test::values_of<double>(column)) out.push_back(v.value_or(N));
  return out;
}

Column f64(const Values& values, std::vector<std::size_t> sizes = {}) {
  return make_column<double>(float64_type(), values, std::move(sizes));
}

// mean and std lose the null/NaN difference. z keeps optionals, since a z-score null must stay
// distinct from a NaN result.
struct Results {
  std::vector<double> mean, std;
  Values z;
};

// Runs the three kernels and checks the shape of the z-score column on the way.
template <class T>
Results run(const Column& column, uint64_t window, std::optional<uint64_t> min_periods) {
  const NumericView<T> view(column);
  Results r{doubles(test::rolling_mean(view, window, min_periods, "m")), doubles(test::rolling_std(view, window, min_periods, "s")), {}};
  // The z-score column must carry the input column's name, while mean and std names are not
  // checked.
  const Column z = rolling_zscore(view, window, min_periods, column.name);
  EXPECT_EQ(z.name, column.name);
  EXPECT_EQ(z.type, float64_type());
  // However many chunks the input has, the output is one chunk of the column's full length.
  EXPECT_EQ(z.chunks.size(), 1u) << "one chunk whatever the input's chunking";
  const PrimitiveChunk<double> out(z.chunks.at(0)->get());
  int64_t nulls = 0;
  for (int64_t i = 0; i < out.length; ++i) {
    if (out.valid(i)) {
      r.z.push_back(out.values[i]);
    } else {
      r.z.push_back(null);
      ++nulls;
      // Comparing as bits means a stored -0.0 or NaN under a null fails as well.
      EXPECT_EQ(std::bit_cast<uint64_t>(out.values[i]), 0u) << "a null stores 0.0, row " << i;
    }
  }
  // The chunk's recorded null count must equal the invalid slots counted here.
  EXPECT_EQ(z.chunks[0]->get().null_count, nulls);
  EXPECT_EQ(out.length, column.length());
  return r;
}

// Equal bit for bit; any NaN matches any NaN (NaN means "no result").
void expect_floats(const std::vector<double>& want, const std::vector<double>& got, const char* what) {
  // The sizes are asserted first, so the loop below never indexes past got.
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Any NaN matches any NaN. Every other value must match in all 64 bits, so 0.0 and -0.0
    // differ.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " row " << i << ": " << got[i];
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(want[i]), std::bit_cast<uint64_t>(got[i]))
          << what << " row " << i << ": want " << want[i] << " got " << got[i];
    }
  }
}

void expect_same(const Results& want, const Results& got) {
  expect_floats(want.mean, got.mean, "mean");
  expect_floats(want.std, got.std, "std");
  test::expect_bits(want.z, got.z, "zscore");
}

struct Case {
  const char* what;
  Values input;
  uint64_t window;
  std::optional<uint64_t> min_periods;
  std::vector<double> mean;
  std::vector<double> std;
  Values z;
};

// The values are written as the kernels give them. For example, [1, 2, 3] gives a std of
// 1.0000000000000002, not 1, from the running sums 6 and 14. A flat window has std 0 but no
// z-score, since z needs a positive std.
const Case kCases[] = {
    {"[1,2,3] w3: running-sum variance 14/3 - 4", {1, 2, 3}, 3, null,
     {1, 1.5, 2}, {N, 0.7071067811865476, 1.0000000000000002}, {null, 0.7071067811865475, 0.9999999999999998}},
    {"min_periods 3", {1, 2, 3}, 3, 3,
     {N, N, 2}, {N, N, 1.0000000000000002}, {null, null, 0.9999999999999998}},
    {"min_periods capped at the window", {1, 2, 3}, 3, 10,
     {N, N, 2}, {N, N, 1.0000000000000002}, {null, null, 0.9999999999999998}},
    {"window 1: mean is the value, 0/0 at a null", {1, null, 3}, 1, null,
     {1, N, 3}, {N, N, N}, {null, null, null}},
    {"all equal", {5, 5, 5, 5}, 3, null,
     {5, 5, 5, 5}, {N, 0, 0, 0}, {null, null, null, null}},
    {"a null inside the window", {1, null, 3, 4}, 2, null,
     {1, 1, 3, 3.5}, {N, N, N, 0.7071067811865476}, {null, null, null, 0.7071067811865475}},
    {"window longer than the column expands", {1, 2, 3}, 100, 1,
     {1, 1.5, 2}, {N, 0.7071067811865476, 1.0000000000000002}, {null, 0.7071067811865475, 0.9999999999999998}},
    {"window longer than the column: min_periods window/2", {1, 2, 3}, 100, null,
     {N, N, N}, {N, N, N}, {null, null, null}},
    {"a NaN spoils only the windows holding it", {1, 2, N, 4, 5, 6}, 2, null,
     {1, 1.5, N, N, 4.5, 5.5}, {N, 0.7071067811865476, N, N, 0.7071067811865476, 0.7071067811865476},
     {null, 0.7071067811865475, null, null, 0.7071067811865475, 0.7071067811865475}},
    {"infinities are held, not summed: inf - inf never reaches the sums", {1, INF, -INF, 4, 5, INF}, 2, 1,
     {1, N, N, N, 4.5, N}, {N, N, N, N, 0.7071067811865476, N}, {null, null, null, null, 0.7071067811865475, null}},
    {"NaN under a minimum it never reaches", {N, 1}, 2, 2,
     {N, N}, {N, N}, {null, null}},
    {"a flat decimal price is flat: its running sums leave a residue above 1e-14", {100.05, 100.05, 100.05, 100.05,
     100.05, 100.05}, 3, null, {100.05, 100.05, 100.05, 100.05, 100.05, 100.05}, {N, 0, 0, 0, 0, 0},
     {null, null, null, null, null, null}},
    {"empty", {}, 5, null, {}, {}, {}},
    {"a longer run with nulls", {0.0, -3.6, -7.0, -10.200000000000001, null, -16.0, -18.6, -21.0, -23.200000000000003, null, -27.0, -28.6}, 4, null,
     {N, -1.8, -3.533333333333333, -5.2, -6.933333333333334, -11.066666666666668, -14.933333333333335,
      -18.533333333333335, -19.700000000000003, -20.933333333333337, -23.733333333333338, -26.26666666666667},
     {N, 2.545584412271571, 3.500476158086687, 4.390899680020031, 3.300505011863085, 4.562163229580161,
      4.300387579432026, 2.500666577801473, 3.100537587795592, 2.300724523564953, 3.0353473167552334,
      2.7736858750286078},
     {null, -0.7071067811865476, -0.9903414593063533, -1.1387187966856924, null, -1.0813583567871, -0.8526363261310836,
      -0.986403660753246, -1.1288365004110195, null, -1.076208527648397, -0.8412392168631087}},
};

TEST(RollingZscore, EdgeCasesBitForBit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    expect_same(Results{c.mean, c.std, c.z}, run<double>(f64(c.input), c.window, c.min_periods));
  }
}

// The rows include a two-null run at 20 and 21.
TEST(RollingZscore, MultiChunkIdenticalToSingleChunk) {
  Values input;
  for (int i = 0; i < 60; ++i) {
    if (i % 7 == 3 || i == 20 || i == 21) {
      input.push_back(null);
    } else {
      input.push_back(std::sin(i * 0.37) * 1e3 + i * 0.125);
    }
  }
  // The splits include empty chunks, a one-row tail, and the whole column between two empty
  // chunks. Each must give the single-chunk bits.
  const std::vector<std::vector<std::size_t>> splits = {{1, 0, 20, 39}, {7, 7, 7, 7, 7, 7, 7, 11}, {59, 1}, {0, 60, 0}};
  for (uint64_t window : {1, 2, 3, 7, 20, 60, 200}) {
    for (std::optional<uint64_t> mp : {std::optional<uint64_t>(), std::optional<uint64_t>(0), std::optional<uint64_t>(5)}) {
      const Results single = run<double>(f64(input), window, mp);
      for (const auto& sizes : splits) {
        SCOPED_TRACE("window " + std::to_string(window) + ", chunks " + std::to_string(sizes.size()));
        expect_same(single, run<double>(f64(input, sizes), window, mp));
      }
    }
  }
}

// The kernels form their statistics a block of rows at a time. Row by row, with the scalar window
// formulas, the results must be the same bits: across block edges, in a flat stretch, around a
// NaN and an infinity, with nulls or none (a column without nulls takes a faster read), for
// windows shorter and longer than a block.
Results row_by_row(const Column& column, uint64_t window, std::optional<uint64_t> min_periods) {
  const NumericView<double> view(column);
  // std uses the same rule but with a floor of 2, given as the third argument.
  const uint64_t min_valid = effective_min_periods(window, min_periods);
  const uint64_t std_min = effective_min_periods(window, min_periods, 2);
  Results r;
  RollingSums sums;
  // walk_window calls back per row with that row's element and the current sums. Each statistic is
  // then formed from those sums alone, with no blocks.
  walk_window(view, window, sums, [&](int64_t, Element x, const RollingSums& s) {
    // A mean needs enough valid rows and no NaN or infinity held in the window.
    r.mean.push_back(s.n >= min_valid && s.nonfinite == 0 ? s.mean() : N);
    const double sd = rolling_std(s);
    // std is gated only on the count of valid rows.
    r.std.push_back(s.n >= std_min ? sd : N);
    // A z-score needs the row itself valid and a std strictly above 0. Flat windows, and a NaN
    // std, therefore give null.
    if (x.valid && s.n >= min_valid && sd > 0.0) {
      r.z.push_back((x.value - s.mean()) / sd);
    } else {
      r.z.push_back(null);
    }
  });
  return r;
}

TEST(RollingZscore, BlocksGiveTheRowByRowBits) {
  for (const bool nulls : {false, true}) {
    Values input;
    for (int i = 0; i < 700; ++i) {
      // The null variant adds a 40-row null stretch (300 to 339), longer than the small windows.
      if (nulls && (i % 11 == 5 || (i >= 300 && i < 340))) {
        input.push_back(null);
      } else if (i >= 100 && i < 140) {
        input.push_back(100.05);  // flat, at a decimal price
      } else {
        input.push_back(100.0 + std::sin(i * 0.61) * 3.0 + i * 1e-3);
      }
    }
    // The NaN at 650 and the infinity at 500 lie outside the flat and null stretches.
    Values poisoned = input;
    poisoned[650] = N;
    poisoned[500] = INF;
    for (const Values* values : {&input, &poisoned}) {
      for (uint64_t window : {1, 2, 15, 16, 17, 33, 250, 1000}) {
        for (std::optional<uint64_t> mp : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
          SCOPED_TRACE("nulls " + std::to_string(nulls) + ", window " + std::to_string(window));
          const Results want = row_by_row(f64(*values), window, mp);
          expect_same(want, run<double>(f64(*values), window, mp));
          // 17 + 300 + 383 = 700, so the chunk edges fall at rows 17 and 317.
          expect_same(want, run<double>(f64(*values, {17, 300, 383}), window, mp));
        }
      }
    }
  }
}

TEST(RollingZscore, EveryInputTypeReadsTheSameIntegers) {
  // Small integers are exact in all four types, so every type must give the float64 bits.
  const Values input = {3, null, -4, 10, 10, 2, null, null, 7, -1};
  const Results want = run<double>(f64(input), 4, 1);
  expect_same(want, run<int32_t>(make_column<int32_t>(int32_type(), input, {3, 7}), 4, 1));
  expect_same(want, run<int64_t>(make_column<int64_t>(int64_type(), input, {5, 5}), 4, 1));
  expect_same(want, run<float>(make_column<float>(float32_type(), input), 4, 1));
}

TEST(RollingZscore, Int64ConvertsToTheNearestDouble) {
  // 2^63 is the nearest double to INT64_MAX. 2^53 + 1 lies halfway and rounds to the even 2^53.
  constexpr double two63 = 9223372036854775808.0;
  // Built from integers: make_column goes through double, which cannot hold these values.
  const Column column = test::column_of<int64_t>("x", int64_type(), {INT64_MAX, INT64_MAX, (int64_t{1} << 53) + 1});
  const Results r = run<int64_t>(column, 1, null);
  expect_floats({two63, two63, 9007199254740992.0}, r.mean, "mean");
  const Results pair = run<int64_t>(column, 2, null);
  // Row 2's window holds INT64_MAX and 2^53 + 1, which read as 2^63 and 2^53, so the mean is their
  // halved sum.
  expect_floats({two63, two63, (two63 + 9007199254740992.0) / 2}, pair.mean, "mean");
  // The two INT64_MAX rows read as the same double, so the variance is 0 and the z-score null.
  EXPECT_EQ(pair.std[1], 0.0) << "two equal values: variance 0";
  EXPECT_FALSE(pair.z[1].has_value());
}

TEST(RollingZscore, Float32Widens) {
  const Column x = make_column<float>(float32_type(), {0.1f, 0.2f});
  const Results r = run<float>(x, 2, null);
  // Each float is widened exactly to double before summing. The mean is of 0.1f's own value, not
  // of 0.1.
  expect_floats({static_cast<double>(0.1f), (static_cast<double>(0.1f) + static_cast<double>(0.2f)) / 2}, r.mean,
                "mean");
}

TEST(RollingZscore, ZeroWindowIsAFault) {
  // Both the filled and the empty column must throw from all three kernels.
  for (const Column& x : {f64({1, 2, 3}), f64({})}) {
    const NumericView<double> view(x);
    EXPECT_THROW(test::rolling_mean(view, 0, null, "x"), Fault);
    EXPECT_THROW(test::rolling_std(view, 0, 1, "x"), Fault);
    EXPECT_THROW(rolling_zscore(view, 0, null, "x"), Fault);
  }
}

}  // namespace
}  // namespace kestrel
