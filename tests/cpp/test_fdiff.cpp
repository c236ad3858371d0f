// Fractional differencing: the binomial weights, the worked cases, and the tiled kernels against
// a row-by-row sum on random columns.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernels/binom.h"
#include "kernels/fdiff.h"
#include "core/error.h"
#include "tests/cpp/rolling_results.h"

namespace kestrel {
namespace {

using namespace test::rolling;

void expect_doubles(const std::vector<double>& want, const std::vector<double>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " entry " << i;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(want[i]), std::bit_cast<uint64_t>(got[i]))
          << what << " entry " << i << ": want " << want[i] << " got " << got[i];
    }
  }
}

TEST(Fdiff, Weights) {
  const struct {
    uint64_t m;
    double d;
    std::vector<double> want;
  } cases[] = {
      {3, 0.5, {-0.125, -0.5, 1.0}},
      // The numerator's factor is (d - k) + j; (j + d) - k would give C(0.4, 1) = 0.3999999999999999.
      {4, 0.4, {-0.064, -0.12, -0.4, 1.0}},
      {2, 1.0, {-1.0, 1.0}},
      // C(d, k) = 0 for an integer d < k; zero weights keep the sign their arithmetic gives.
      {4, 1.0, {-0.0, 0.0, -1.0, 1.0}},
      {5, 2.0, {0.0, -0.0, 1.0, -2.0, 1.0}},
      {3, 0.0, {-0.0, -0.0, 1.0}},  // the identity
      {3, -1.0, {N, N, N}},  // a negative integer order: every weight NaN, the last too
      {1, 0.3, {1.0}},
      {0, 0.3, {}},
  };
  for (const auto& c : cases) {
    expect_doubles(c.want, fdiff_coef(c.m, c.d), "fdiff_coef(" + std::to_string(c.m) + ", " + std::to_string(c.d) + ")");
  }
}

TEST(Fdiff, ShorterWeightsAreTheTailOfLongerOnes) {
  for (double d : {0.4, 0.5, 1.3, -0.7, 2.0, 1e-9}) {
    const std::vector<double> full = fdiff_coef(60, d);
    for (uint64_t m : {1, 2, 19, 20, 21, 45}) {
      const std::vector<double> tail(full.end() - static_cast<std::ptrdiff_t>(m), full.end());
      expect_doubles(tail, fdiff_coef(m, d), "d " + std::to_string(d) + ", m " + std::to_string(m));
    }
  }
}

TEST(Fdiff, BinomialCoefficient) {
  EXPECT_EQ(binom(5, 2), 10.0);
  EXPECT_EQ(binom(5, 3), 10.0);  // by symmetry, from C(5, 2)
  EXPECT_EQ(binom(30, 25), 142506.0);
  EXPECT_EQ(binom(3, 7), 0.0);
  EXPECT_EQ(binom(0.5, 0), 1.0);
  EXPECT_TRUE(std::isnan(binom(-2, 0)));
  EXPECT_EQ(binom(-0.5, 3), -0.3125);
  // Orders that are no short binary fraction: the numerator and the denominator are divided once,
  // at the end. Dividing each factor by j before multiplying it in lands 1 or 2 ulp away on these.
  const struct {
    double d, k, want;
  } one_division[] = {
      {0.3, 3, 0x1.e76c8b439580fp-5},   {0.3, 19, 0x1.4d00ea359de27p-8}, {0.35, 4, -0x1.538a0902de00dp-5},
      {0.35, 19, 0x1.3b0309edcca8ep-8}, {0.4, 5, 0x1.eabbcb1cc9645p-6},  {0.4, 19, 0x1.21a028679769bp-8},
  };
  for (const auto& c : one_division) {
    EXPECT_EQ(std::bit_cast<uint64_t>(binom(c.d, c.k)), std::bit_cast<uint64_t>(c.want)) << c.d << ", " << c.k;
  }
  // A numerator past 1e50 takes in the quotient so far: (1e17)^19 alone would overflow, while
  // C(1e17, 19) is about 8.2e305.
  EXPECT_NEAR(binom(1e17, 19) / 8.220635246624316e+305, 1.0, 1e-14);
  // k >= 20 goes through the beta function: near the product's value (and SciPy's binom), not bit for
  // bit.
  double product = 1.0;
  for (int j = 1; j <= 25; ++j) product *= (0.4 - 25 + j) / j;
  EXPECT_NEAR(binom(0.4, 25), product, 1e-13 * std::fabs(product));
  EXPECT_NEAR(binom(0.4, 250) / -0.00011816264568697104, 1.0, 1e-12);
  EXPECT_NEAR(binom(-0.7, 33) / -0.2690132069912013, 1.0, 1e-12);
}

// The definition, one row at a time.
Opt<double> rowwise(const Opt<double>& x, uint64_t window, std::optional<uint64_t> min_periods, double d,
                    bool skip_nulls) {
  const uint64_t min_valid = min_periods ? std::min(*min_periods, window) : window / 2;
  // fdiff_coef(n, d) for n <= window, as the tail of the longest (ShorterWeightsAreTheTailOfLongerOnes).
  const std::vector<double> longest = fdiff_coef(std::min<uint64_t>(window, x.size()), d);
  Opt<double> out;
  for (std::size_t t = 0; t < x.size(); ++t) {
    const std::size_t s = t + 1 >= window ? t + 1 - window : 0;
    std::vector<double> values;
    for (std::size_t r = s; r <= t; ++r) {
      if (x[r]) {
        values.push_back(*x[r]);
      } else if (!skip_nulls) {
        values.push_back(N);
      }
    }
    if (skip_nulls && values.size() != window && values.size() < min_valid) {
      out.push_back(null);
      continue;
    }
    const double* w = longest.data() + (longest.size() - values.size());
    double sum = 0.0;
    for (std::size_t j = 0; j < values.size(); ++j) sum += w[j] * values[j];
    out.push_back(std::isnan(sum) ? std::nullopt : std::optional<double>(sum));
  }
  return out;
}

Opt<double> vfdiff(const Column& x, uint64_t window, std::optional<uint64_t> min_periods, double d) {
  return read_result(fdiff(NumericView<double>(x), window, min_periods, d, "x"));
}
Opt<double> fdiff(const Column& x, uint64_t window, double d) {
  return read_result(fdiff_every_row(NumericView<double>(x), window, d, "x"));
}

struct Case {
  const char* what;
  Opt<double> input;
  double d;
  uint64_t window;
  std::optional<uint64_t> min_periods;
  Opt<double> skipping, not_skipping;
};

const Case kCases[] = {
    {"d 0.5", {1, 2, 3, 4}, 0.5, 3, null, {1.0, 1.5, 1.875, 2.25}, {1.0, 1.5, 1.875, 2.25}},
    {"nulls closed up: 1 and 3 take -0.5 and 1", {1, null, 3, 4}, 0.5, 3, null, {1.0, 1.0, 2.5, 2.5},
     {1.0, null, null, null}},
    {"no window holds min_periods valid values", {1, null, 3, 4}, 0.5, 3, 3, {null, null, null, null},
     {1.0, null, null, null}},
    {"d 1 and window 2: the first difference", {3, 5, 4, 10}, 1.0, 2, null, {3, 2, -1, 6}, {3, 2, -1, 6}},
    {"d 0: the values themselves", {3, -5, 4.5}, 0.0, 3, null, {3, -5, 4.5}, {3, -5, 4.5}},
    {"d -1: no result at all", {3, 5, 4}, -1.0, 2, null, {null, null, null}, {null, null, null}},
    {"min_periods 0 and no valid value: the empty sum", {null, null, 2}, 0.5, 2, 0, {0.0, 0.0, 2.0},
     {null, null, null}},
    {"a NaN gives null wherever it is in the window", {1, N, 3, 4}, 0.5, 2, null, {1.0, null, null, 2.5},
     {1.0, null, null, 2.5}},
    {"window longer than the column", {1, 2, 3}, 0.5, 10, 1, {1.0, 1.5, 1.875}, {1.0, 1.5, 1.875}},
    {"empty", {}, 0.5, 3, null, {}, {}},
};

TEST(Fdiff, EdgeCasesBitForBit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    expect_bits(c.skipping, vfdiff(f64_column(c.input), c.window, c.min_periods, c.d), "nulls skipped");
    expect_bits(c.not_skipping, fdiff(f64_column(c.input), c.window, c.d), "nulls kept");
  }
}

TEST(Fdiff, TiledKernelsSumLikeTheRowByRowDefinition) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> step(0.0, 1.0);
  for (int round = 0; round < 40; ++round) {
    const std::size_t length = rng() % 1600;
    const unsigned null_share = static_cast<unsigned>(rng() % 3);  // in hundredths: rare nulls
    Opt<double> x;
    double level = 100.0;
    for (std::size_t i = 0; i < length; ++i) {
      level += step(rng);
      x.push_back(rng() % 100 < null_share ? std::nullopt : std::optional<double>(level));
    }
    if (length > 10 && round % 5 == 0) x[length / 2] = N;
    const uint64_t windows[] = {1, 2, 1 + rng() % 30, 300 + rng() % 700, length + 3};
    const uint64_t window = windows[rng() % 5];
    const double d = round % 7 == 0 ? 1.0 : std::ldexp(static_cast<double>(rng() % 1024), -9) - 0.3;
    std::optional<uint64_t> min_periods;
    if (rng() % 2) min_periods = rng() % (window + 2);
    std::vector<std::size_t> sizes;
    for (std::size_t left = length; left > 0;) {
      const std::size_t cut = std::min<std::size_t>(left, 1 + rng() % 900);
      sizes.push_back(cut);
      left -= cut;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", window " + std::to_string(window) + ", d " +
                 std::to_string(d));
    const Column column = f64_column(x, sizes);
    expect_bits(rowwise(x, window, min_periods, d, true), vfdiff(column, window, min_periods, d), "nulls skipped");
    expect_bits(rowwise(x, window, min_periods, d, false), fdiff(column, window, d), "nulls kept");
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Fdiff, ZeroWindowIsAFault) {
  const Column x = f64_column({1, 2});
  EXPECT_THROW(fdiff(NumericView<double>(x), 0, null, 0.5, "x"), Fault);
  EXPECT_THROW(fdiff_every_row(NumericView<double>(x), 0, 0.5, "x"), Fault);
}

}  // namespace
}  // namespace kestrel
