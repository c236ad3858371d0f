// The rolling maximum and minimum: the window and min_periods rules, NaN and tie handling, and
// the queue kernels against the plain rescan on random columns of all four types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernels/rolling_extremes.h"
#include "core/column.h"
#include "core/error.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/rescan_extremes.h"

namespace kestrel {
namespace {

constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr auto null = std::nullopt;
using reference::Rows;

template <class T>
DataType type_of();
template <>
DataType type_of<int32_t>() { return int32_type(); }
template <>
DataType type_of<int64_t>() { return int64_type(); }
template <>
DataType type_of<float>() { return float32_type(); }
template <>
DataType type_of<double>() { return float64_type(); }

// A column of T cut into chunks of the given sizes, every other chunk a slice.
template <class T>
Column typed_column(const Rows<T>& values, std::vector<std::size_t> sizes = {}) {
  if (!sizes.empty()) sizes.pop_back();  // the last chunk is the rest
  return test::column_of<T>("x", type_of<T>(), values, std::move(sizes), 1);
}

bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string show(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += (std::signbit(x) && x == 0.0 ? std::string("-0") : std::to_string(x)) + " ";
  return s;
}

::testing::AssertionResult same_sequence(const std::vector<double>& got, const std::vector<double>& expected) {
  bool ok = got.size() == expected.size();
  for (std::size_t i = 0; ok && i < got.size(); ++i) ok = same_bits(got[i], expected[i]);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << show(got) << "\nexpected " << show(expected);
}

template <class T>
std::vector<double> vmax(const Rows<T>& values, uint64_t window, std::optional<uint64_t> mp,
                         std::vector<std::size_t> sizes = {}) {
  const Column c = typed_column(values, std::move(sizes));
  return rolling_max(NumericView<T>(c), window, mp);
}

template <class T>
std::vector<double> vmin(const Rows<T>& values, uint64_t window, std::optional<uint64_t> mp,
                         std::vector<std::size_t> sizes = {}) {
  const Column c = typed_column(values, std::move(sizes));
  return rolling_min(NumericView<T>(c), window, mp);
}

// ---------------------------------------------------------------------------------------------
// Rules, on small columns.

TEST(RollingExtremes, WindowAndMinPeriodsRules) {
  struct Case {
    const char* what;
    Rows<double> values;
    uint64_t window;
    std::optional<uint64_t> mp;
    std::vector<double> max, min;
  };
  const Rows<double> walk = {1, 3, 2, 5, 4};
  const std::vector<Case> cases = {
      {"min_periods 1", walk, 3, 1, {1, 3, 3, 5, 5}, {1, 1, 1, 2, 2}},
      {"default min_periods (1 for w 3)", walk, 3, null, {1, 3, 3, 5, 5}, {1, 1, 1, 2, 2}},
      {"min_periods 3", walk, 3, 3, {N, N, 3, 5, 5}, {N, N, 1, 2, 2}},
      // The stale 5 forces a rescan at row 3 over null, 1, 2.
      {"rescan past a null", {5, null, 1, 2}, 3, 1, {5, 5, 5, 2}, {5, 5, 1, 1}},
      // window 10 on 4 rows: w = 4 and the default min_periods is 2, not 5.
      {"window shortened to the column", {4, 1, 3, 2}, 10, null, {N, 4, 4, 4}, {N, 1, 1, 1}},
      // A given min_periods is not capped at the shortened window.
      {"min_periods above the window", {4, 1, 3, 2}, 2, 3, {N, N, N, N}, {N, N, N, N}},
      {"min_periods 0 on nulls only", {null, null, 7}, 2, 0, {N, N, 7}, {N, N, 7}},
      {"window 1", {3, null, N, -2}, 1, null, {3, N, N, -2}, {3, N, N, -2}},
      {"empty column", {}, 3, null, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same_sequence(vmax(c.values, c.window, c.mp), c.max)) << c.what;
    EXPECT_TRUE(same_sequence(vmin(c.values, c.window, c.mp), c.min)) << c.what;
  }
}

TEST(RollingExtremes, NaNAndTies) {
  struct Case {
    const char* what;
    Rows<double> values;
    uint64_t window;
    std::vector<double> max, min;
  };
  const std::vector<Case> cases = {
      // The extreme of a window is that of its numbers; NaN only when every valid value is NaN.
      {"NaN around a number", {N, 1, N}, 3, {N, 1, 1}, {N, 1, 1}},
      {"NaN only", {N, N, N}, 2, {N, N, N}, {N, N, N}},
      {"numbers leave, NaN stays", {2, N, N, 5}, 2, {2, 2, N, 5}, {2, 2, N, 5}},
      // Ties keep the later position: the sign of a zero shows which one was kept.
      {"later zero kept", {0.0, -0.0, 0.0, -0.0}, 3, {0.0, -0.0, 0.0, -0.0}, {0.0, -0.0, 0.0, -0.0}},
      // The later -0.0 is kept while it is in the window, even after the 0.0 before it leaves.
      {"tie survives the earlier one leaving", {0.0, -0.0, -1.0, -1.0}, 2, {0.0, -0.0, -0.0, -1}, {0, -0.0, -1, -1}},
      {"infinities", {-INFINITY, INFINITY, N}, 2, {-INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, INFINITY}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same_sequence(vmax(c.values, c.window, 1), c.max)) << c.what;
    EXPECT_TRUE(same_sequence(vmin(c.values, c.window, 1), c.min)) << c.what;
  }
}

TEST(RollingExtremes, IntegersComparedExactly) {
  // 2^53 + 1 rounds to 2^53: the integers differ, their doubles do not; either way the result
  // is the double of the integer extreme.
  const int64_t big = (int64_t{1} << 53);
  const Rows<int64_t> values = {big + 1, big, big + 3, std::numeric_limits<int64_t>::max(), 1};
  const double d = static_cast<double>(big);
  EXPECT_TRUE(same_sequence(vmax(values, 2, 1), {d, d, static_cast<double>(big + 3), 0x1p63, 0x1p63}));
  EXPECT_TRUE(same_sequence(vmin(values, 2, 1), {d, d, d, static_cast<double>(big + 3), 1.0}));
  const Rows<int32_t> small = {std::numeric_limits<int32_t>::min(), -1, null, 7};
  EXPECT_TRUE(same_sequence(vmax(small, 2, 1), {-2147483648.0, -1, -1, 7}));
}

TEST(RollingExtremes, WindowZeroIsAFault) {
  const Column c = typed_column<double>({1.0, 2.0});
  EXPECT_THROW(rolling_max(NumericView<double>(c), 0, null), Fault);
  const Column empty = typed_column<double>({});
  EXPECT_THROW(rolling_min(NumericView<double>(empty), 0, 1), Fault);
}

// The longest window there is: the queue is bounded by the column, so a steadily falling column
// (every value a candidate for the maximum) must neither allocate by the window nor fail.
TEST(RollingExtremes, HugeWindowOnFallingColumn) {
  Rows<double> values;
  std::vector<double> max, min;
  for (int i = 0; i < 5000; ++i) {
    values.push_back(5000.0 - i);
    max.push_back(5000.0);
    min.push_back(5000.0 - i);
  }
  constexpr uint64_t kLongest = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(same_sequence(vmax(values, kLongest, 1), max));
  EXPECT_TRUE(same_sequence(vmin(values, kLongest, 1), min));
  EXPECT_TRUE(same_sequence(vmax(values, std::numeric_limits<uint64_t>::max(), 1), max));
}

// ---------------------------------------------------------------------------------------------
// The queue kernels against the rescan.

// Random columns with the features that steer the rescan: sorted runs (rising and falling),
// ties and signed zeros, NaN and null stretches.
template <class T>
Rows<T> random_rows(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> small(-6, 6);
  Rows<T> out;
  double level = 0.0;
  int trend = 0, run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (run-- <= 0) {
      trend = pick(rng) % 3 - 1;
      run = pick(rng) % 40;
    }
    level += trend * (1 + pick(rng) % 3);
    const int r = pick(rng);
    if (r < 8) {
      out.push_back(null);
    } else if (r < 12 && std::is_floating_point_v<T>) {
      out.push_back(static_cast<T>(N));
    } else if (r < 16 && std::is_floating_point_v<T>) {
      out.push_back(static_cast<T>(r % 2 ? -0.0 : 0.0));
    } else if (r < 30) {
      out.push_back(static_cast<T>(small(rng)));  // ties with each other
    } else {
      out.push_back(static_cast<T>(level));
    }
    if (pick(rng) < 2) {  // a stretch of nulls or NaNs, longer than small windows
      const bool nan = std::is_floating_point_v<T> && pick(rng) % 2;
      for (int k = pick(rng) % 12; k > 0 && out.size() < n; --k) {
        out.push_back(nan ? std::optional<T>(static_cast<T>(N)) : std::nullopt);
        ++i;
      }
    }
  }
  if constexpr (std::is_same_v<T, int64_t>) {  // integers above 2^53 that round together
    for (std::size_t i = 0; i < out.size(); i += 7) {
      if (out[i]) *out[i] = (int64_t{1} << 60) + *out[i];
    }
  }
  out.resize(n);
  return out;
}

template <class T>
void differential(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::size_t sizes[] = {0, 1, 2, 7, 64, 300, 1000};
  for (std::size_t n : sizes) {
    const Rows<T> values = random_rows<T>(rng, n);
    // Chunks of varying sizes, including empty ones.
    std::vector<std::size_t> chunks;
    for (std::size_t left = n; left > 0;) {
      const std::size_t c = std::min<std::size_t>(left, rng() % 90);
      chunks.push_back(c);
      left -= c;
    }
    const Column column = typed_column(values, chunks.empty() ? std::vector<std::size_t>{} : chunks);
    const NumericView<T> view(column);
    for (uint64_t window : {1, 2, 3, 5, 17, 64, 999, 5000}) {
      for (std::optional<uint64_t> mp : {std::optional<uint64_t>{}, std::optional<uint64_t>{0},
                                         std::optional<uint64_t>{1}, std::optional<uint64_t>{4}}) {
        ASSERT_TRUE(same_sequence(rolling_max(view, window, mp), reference::rescan_extreme<true>(values, window, mp)))
            << "max n " << n << " window " << window << " seed " << seed;
        ASSERT_TRUE(same_sequence(rolling_min(view, window, mp), reference::rescan_extreme<false>(values, window, mp)))
            << "min n " << n << " window " << window << " seed " << seed;
      }
    }
  }
}

TEST(RollingExtremes, SameAsTheRescanOnRandomColumns) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    differential<double>(seed);
    differential<float>(seed);
    differential<int64_t>(seed);
    differential<int32_t>(seed);
  }
}

}  // namespace
}  // namespace kestrel
