// Rolling skewness and kurtosis: exact where the arithmetic allows, close to a two-pass
// computation at any price level, flat windows flat; and how a NaN or an infinity passes through
// every running-sum kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernels/rolling_skew_kurt.h"
#include "kernels/rolling_zscore.h"
#include "core/error.h"
#include "tests/cpp/rolling_mean_std.h"
#include "tests/cpp/rolling_results.h"

namespace kestrel {
namespace {

using namespace test::rolling;

constexpr double INF = std::numeric_limits<double>::infinity();

Opt<double> skew(const Column& x, uint64_t window, std::optional<uint64_t> min_periods = null) {
  return read_result(rolling_skew(NumericView<double>(x), window, min_periods, "x"));
}
Opt<double> kurt(const Column& x, uint64_t window, std::optional<uint64_t> min_periods = null) {
  return read_result(rolling_kurt(NumericView<double>(x), window, min_periods, "x"));
}

struct Case {
  const char* what;
  Opt<double> input;
  uint64_t window;
  std::optional<uint64_t> min_periods;
  Opt<double> skew;
  Opt<double> kurt;
};

const Case kCases[] = {
    {"doubling values", {1, 2, 4, 8}, 4, null,
     {null, null, 0.9352195295828261, 1.1376243669576889}, {null, null, null, 0.7576559546313799}},
    {"symmetric windows are exactly 0; then a jump", {1, 2, 3, 4, 10}, 5, null,
     {null, null, 0.0, 0.0, 1.6970562748477138}, {null, null, null, -1.200000000000001, 3.151999999999996}},
    {"floors hold against a smaller min_periods", {1, 2, 4, 8, 3}, 5, 0,
     {null, null, 0.9352195295828261, 1.1376243669576889, 1.3385038869326578},
     {null, null, null, 0.7576559546313799, 2.0210170763745574}},
    {"skew window 2, kurt window 3: the floor is never met", {1, 5, 2, 8, 3}, 2, 1,
     {null, null, null, null, null}, {null, null, null, null, null}},
    {"a flat window reads 0.0, not null", {7, 7, 7, 7, 7}, 4, null,
     {null, null, 0.0, 0.0, 0.0}, {null, null, null, 0.0, 0.0}},
    {"a flat decimal price is flat too", {100.05, 100.05, 100.05, 100.05, 100.05, 100.05}, 5, null,
     {null, null, 0.0, 0.0, 0.0, 0.0}, {null, null, null, 0.0, 0.0, 0.0}},
    {"a null lowers n without shortening the window", {1, 2, null, 4, 8, null}, 4, 1,
     {null, null, null, 0.9352195295828261, 0.9352195295828234, null}, {null, null, null, null, null, null}},
    {"a NaN spoils only the windows holding it", {1, 2, 4, N, 8, 3, 9, 1, 2}, 4, null,
     {null, null, 0.9352195295828261, null, null, null, null, -0.16923763134384154, 1.6963867993291315},
     {null, null, null, null, null, null, null, -4.4092256795980145, 3.014360041623309}},
    {"min_periods above the window is capped at it", {1, 2, 4, 8}, 4, 100,
     {null, null, null, 1.1376243669576889}, {null, null, null, 0.7576559546313799}},
    {"empty", {}, 3, null, {}, {}},
};

TEST(RollingSkewKurt, EdgeCasesBitForBit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The kurtosis of a 3-row window can never be met; kCases gives windows for both at once.
    const uint64_t kurt_window = c.window == 2 ? 3 : c.window;
    expect_bits(c.skew, skew(f64_column(c.input), c.window, c.min_periods), "skew");
    expect_bits(c.kurt, kurt(f64_column(c.input), kurt_window, c.min_periods), "kurt");
  }
}

TEST(RollingSkewKurt, SameForEveryChunkingAndInputType) {
  Opt<double> input;
  Opt<int32_t> ints;
  for (int i = 0; i < 80; ++i) {
    const bool gap = i % 9 == 4 || i == 30 || i == 31;
    const int v = (i * 37) % 23 - 11;
    input.push_back(gap ? std::nullopt : std::optional<double>(v));
    ints.push_back(gap ? std::nullopt : std::optional<int32_t>(v));
  }
  for (uint64_t window : {3, 4, 7, 20, 200}) {
    SCOPED_TRACE("window " + std::to_string(window));
    const Opt<double> s = skew(f64_column(input), window, 2);
    const Opt<double> k = kurt(f64_column(input), window, 2);
    expect_bits(s, skew(f64_column(input, {1, 0, 40, 39}), window, 2), "skew, chunked");
    expect_bits(k, kurt(f64_column(input, {13, 13, 13, 41}), window, 2), "kurt, chunked");
    const Column x32 = typed_column<int32_t>(ints, {50, 30});
    expect_bits(s, read_result(rolling_skew(NumericView<int32_t>(x32), window, 2, "x")), "skew, Int32");
    expect_bits(k, read_result(rolling_kurt(NumericView<int32_t>(x32), window, 2, "x")), "kurt, Int32");
  }
}

// The statistics of one window's valid values, two passes in long double: the reference.
struct TwoPass {
  double skew, kurt;
};
TwoPass two_pass(const Opt<double>& x, std::size_t end, std::size_t window) {
  const std::size_t begin = end + 1 >= window ? end + 1 - window : 0;
  long double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = begin; i <= end; ++i) {
    if (x[i]) {
      sum += *x[i];
      ++n;
    }
  }
  const long double mean = sum / n;
  long double m2 = 0, m3 = 0, m4 = 0;
  for (std::size_t i = begin; i <= end; ++i) {
    if (!x[i]) continue;
    const long double d = *x[i] - mean;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  m2 /= n;
  m3 /= n;
  m4 /= n;
  const long double c = n;
  const long double g1 = m3 / (m2 * std::sqrt(m2));
  const long double g2 = m4 / (m2 * m2);
  return {static_cast<double>(std::sqrt(c * (c - 1)) / (c - 2) * g1),
          static_cast<double>(((c * c - 1) * g2 - 3 * (c - 1) * (c - 1)) / ((c - 2) * (c - 3)))};
}

// Random walks in cents at a price level, with nulls, a volatile stretch that leaves the window
// (its rounding would otherwise linger in the sums) and a calm one.
Opt<double> price_walk(double level, std::size_t rows, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Opt<double> out;
  double p = level;
  const double scale = std::max(level * 1e-3, 0.01);
  for (std::size_t i = 0; i < rows; ++i) {
    const double vol = (i / 1500) % 3 == 1 ? 30.0 : (i / 1500) % 3 == 2 ? 0.05 : 1.0;
    p += step(rng) * scale * vol;
    if (u(rng) < 0.03) {
      out.push_back(null);
    } else {
      out.push_back(std::round(p * 100.0) / 100.0);
    }
  }
  return out;
}

// Within 1e-9 of the two-pass values, relative to max(1, |value|): the skewness of a symmetric
// window is near 0, where a relative error means nothing.
TEST(RollingSkewKurt, CloseToTwoPassAtAnyPriceLevel) {
  for (const double level : {1.0, 100.0, 3600.0, 1e5, 1e7}) {
    const Opt<double> x = price_walk(level, 6000, static_cast<unsigned>(level));
    const Column column = f64_column(x, {1000, 2500});
    for (const uint64_t window : {3, 4, 5, 20, 200, 2000}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", window " + std::to_string(window));
      const Opt<double> s = skew(column, window, 3);
      const Opt<double> k = kurt(column, window, 4);
      double worst_s = 0, worst_k = 0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!k[i] || !s[i]) continue;
        const TwoPass want = two_pass(x, i, window);
        worst_s = std::max(worst_s, std::fabs(*s[i] - want.skew) / std::max(1.0, std::fabs(want.skew)));
        worst_k = std::max(worst_k, std::fabs(*k[i] - want.kurt) / std::max(1.0, std::fabs(want.kurt)));
      }
      EXPECT_LT(worst_s, 1e-9);
      EXPECT_LT(worst_k, 1e-9);
    }
  }
}

// A price wandering within a few per cent of a level, in steps of a ten-thousandth of it, as
// decimals with four significant digits after the level's own.
Opt<double> level_walk(double level, std::size_t rows, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 1e-3);
  const double tick = std::pow(10.0, std::floor(std::log10(level)) - 4);
  Opt<double> out;
  double log_offset = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    log_offset = 0.999 * log_offset + step(rng);
    out.push_back(std::round(level * std::exp(log_offset) / tick) * tick);
  }
  return out;
}

// Flat windows of a decimal price read 0.0 at every level, also after a long walk around that
// level has passed through the sums, and the z-score has no result there.
TEST(RollingSkewKurt, FlatWindowsAfterAWalkAreFlat) {
  for (const double level : {0.01, 1.07, 100.05, 3600.01, 1e5 + 0.07, 1e7 + 0.03}) {
    for (const uint64_t window : {4, 20, 300}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", window " + std::to_string(window));
      Opt<double> x = level_walk(level, 50000, 7);
      const std::size_t flat_from = x.size();
      for (uint64_t i = 0; i < window + 5; ++i) x.push_back(level);
      const Column column = f64_column(x);
      const NumericView<double> view(column);
      const Opt<double> s = skew(column, window), k = kurt(column, window);
      const Opt<double> z = read_result(rolling_zscore(view, window, null, "x"));
      const Opt<double> sd = read_result(test::rolling_std(view, window, null, "x"));
      for (std::size_t i = flat_from + window - 1; i < x.size(); ++i) {
        EXPECT_EQ(s[i], 0.0) << "row " << i;
        EXPECT_EQ(k[i], 0.0) << "row " << i;
        EXPECT_EQ(z[i], null) << "row " << i;
        EXPECT_EQ(sd[i], 0.0) << "row " << i;
      }
      // The last window of the walk is not flat and keeps its statistics.
      EXPECT_NE(sd[flat_from - 1], 0.0);
      EXPECT_NE(z[flat_from - 1], null);
    }
  }
}

// The five running-sum kernels of one column, as optional values.
struct Kernels {
  Opt<double> mean, std, z, skew, kurt;
};
Kernels all_kernels(const Opt<double>& x, uint64_t window) {
  const Column column = f64_column(x, {3, 11});
  const NumericView<double> view(column);
  return {read_result(test::rolling_mean(view, window, 1, "x")), read_result(test::rolling_std(view, window, 1, "x")),
          read_result(rolling_zscore(view, window, 1, "x")), read_result(rolling_skew(view, window, 1, "x")),
          read_result(rolling_kurt(view, window, 1, "x"))};
}

// A NaN or an infinity is counted, not summed: every window holding one has no result, and
// every other row is the same bits as with a null in its place.
TEST(RollingSkewKurt, NonFiniteValuesSpoilOnlyTheirWindows) {
  Opt<double> base;
  for (int i = 0; i < 60; ++i) base.push_back(3600.0 + std::sin(i * 0.7) * 5.0 + (i % 5) * 0.01);
  const struct {
    const char* what;
    std::vector<std::pair<std::size_t, double>> at;
  } cases[] = {
      {"NaN at the first row", {{0, N}}},
      {"NaN at the last row", {{59, N}}},
      {"+inf", {{20, INF}}},
      {"-inf", {{20, -INF}}},
      {"+inf then -inf within one window", {{20, INF}, {22, -INF}}},
      {"several apart", {{5, N}, {30, INF}, {45, N}}},
  };
  for (const auto& c : cases) {
    for (const uint64_t window : {1, 4, 7, 40}) {
      SCOPED_TRACE(std::string(c.what) + ", window " + std::to_string(window));
      Opt<double> spoilt = base, holed = base;
      std::vector<bool> held(base.size(), false);
      for (const auto& [row, value] : c.at) {
        spoilt[row] = value;
        holed[row] = null;
        for (std::size_t i = row; i < std::min(base.size(), row + window); ++i) held[i] = true;
      }
      const Kernels got = all_kernels(spoilt, window), want = all_kernels(holed, window);
      const auto check = [&](const Opt<double>& g, const Opt<double>& w, const char* name) {
        Opt<double> expected = w;
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (held[i]) expected[i] = null;
        }
        expect_bits(expected, g, name);
      };
      check(got.mean, want.mean, "mean");
      check(got.std, want.std, "std");
      check(got.z, want.z, "zscore");
      check(got.skew, want.skew, "skew");
      check(got.kurt, want.kurt, "kurt");
    }
  }
}

TEST(RollingSkewKurt, ZeroWindowIsAFault) {
  const Column x = f64_column({1, 2, 3});
  EXPECT_THROW(rolling_skew(NumericView<double>(x), 0, null, "x"), Fault);
  EXPECT_THROW(rolling_kurt(NumericView<double>(x), 0, null, "x"), Fault);
}

}  // namespace
}  // namespace kestrel
