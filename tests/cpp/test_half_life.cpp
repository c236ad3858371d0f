// Half-life of mean reversion: the doubling and bisection of the lag over the autocorrelation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/half_life.h"
#include "tests/cpp/rolling_results.h"

namespace kestrel {
namespace {

using namespace test::rolling;

uint64_t lag_of(const Column& x, std::optional<uint64_t> min_periods = null) {
  return half_life(NumericView<double>(x), min_periods);
}

Opt<double> ar1(std::size_t length, double phi) {
  Opt<double> x;
  double v = 0.0;
  uint64_t state = 12345;
  for (std::size_t i = 0; i < length; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double noise = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    v = phi * v + noise;
    x.push_back(v);
  }
  return x;
}

TEST(HalfLife, Cases) {
  Opt<double> alternating;
  for (int i = 0; i < 20; ++i) alternating.push_back(i % 2 ? -1.0 : 1.0);
  const struct {
    const char* what;
    Opt<double> input;
    std::optional<uint64_t> min_periods;
    uint64_t want;
  } cases[] = {
      {"empty", {}, null, 0},
      {"one row", {5}, null, 0},
      {"two rows", {5, 6}, null, 1},
      // Lags 1, 2, 4 correlate fully, lag 8 has no pairs: bisect [4, 7]; lag 5 has 3 pairs
      // against a minimum of 4, so its correlation is undefined and ends the search there.
      {"a straight line", {1, 2, 3, 4, 5, 6, 7, 8}, null, 5},
      {"a straight line, two pairs suffice", {1, 2, 3, 4, 5, 6, 7, 8}, 2, 7},
      {"alternating: rho(1) = -1", alternating, null, 1},
      {"constant: no variance, no correlation", {3, 3, 3, 3, 3, 3}, null, 1},
      {"nulls only", {null, null, null}, null, 1},
      {"a NaN makes every correlation undefined", {1, 2, N, 4, 5, 6, 7, 8}, 2, 1},
      // With phi = 0.9 the autocorrelation at lag g is about 0.9^g: one half near g = 6.6.
      {"an AR(1) series", ar1(20000, 0.9), null, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, lag_of(f64_column(c.input), c.min_periods));
  }
}

TEST(HalfLife, NullsReducePairsWithoutShiftingTheLag) {
  Opt<double> x = ar1(4000, 0.8);
  const uint64_t full = lag_of(f64_column(x));
  for (std::size_t i = 5; i < x.size(); i += 97) x[i] = null;
  EXPECT_EQ(full, lag_of(f64_column(x, {1000, 3000})));
  const Column ints = typed_column<int32_t>({1, 2, 3, 4, 5, 6, 7, 8}, {3, 5});
  EXPECT_EQ(5u, half_life(NumericView<int32_t>(ints), null));
}

TEST(HalfLife, CorrelationOfLaggedPairs) {
  const Column x = f64_column({1, 2, null, 4, 3, 5});
  // Lag 1 pairs the rows where both are valid: (2, 1), (3, 4), (5, 3).
  const double r = lag_correlation(NumericView<double>(x), 1, 2);
  const double want = [] {
    const double xs[] = {2, 3, 5}, ys[] = {1, 4, 3};
    double sx = 0, sxx = 0, sy = 0, syy = 0, sxy = 0;
    for (int k = 0; k < 3; ++k) {
      sx += xs[k];
      sxx += xs[k] * xs[k];
      sy += ys[k];
      syy += ys[k] * ys[k];
      sxy += xs[k] * ys[k];
    }
    const double vx = sxx / 3 - (sx / 3) * (sx / 3), vy = syy / 3 - (sy / 3) * (sy / 3);
    return (sxy / 3 - sx * sy / 9) / std::sqrt(vx * vy);
  }();
  EXPECT_EQ(want, r);
  EXPECT_TRUE(std::isnan(lag_correlation(NumericView<double>(x), 1, 4)));
  EXPECT_TRUE(std::isnan(lag_correlation(NumericView<double>(x), 6, 0)));
}

}  // namespace
}  // namespace kestrel
