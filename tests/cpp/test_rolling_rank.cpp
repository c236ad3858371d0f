// Rolling rank: the worked cases, and the order-statistic kernel against a rescan of the window
// on random columns full of ties, nulls and NaN, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <type_traits>
#include <string>
#include <vector>

#include "kernels/rolling_rank.h"
#include "core/error.h"
#include "tests/cpp/rolling_results.h"

namespace kestrel {
namespace {

using namespace test::rolling;

// The definition, O(w) per row: count the earlier valid values of the window below and equal to
// the row's own, in the column's own type.
template <class T>
Opt<double> rescan(const Opt<T>& x, uint64_t window, std::optional<uint64_t> min_periods, bool pct, bool rev) {
  // The rescan is O(w) per row and works in the column's own type T. It reads the same window,
  // min_periods and NaN rules as the kernel under test, so a table case can be checked against
  // both.
  const int64_t length = static_cast<int64_t>(x.size());
  // The window is cut to the column's length. For example, window 10 on 4 rows gives w = 4.
  const int64_t w = static_cast<int64_t>(std::min<uint64_t>(window, x.size()));
  // An absent min_periods becomes w / 2 in integer division: w 4 gives 2, and w 1 gives 0. A given
  // value is used as it stands, even above w.
  const uint64_t min_valid = min_periods ? *min_periods : static_cast<uint64_t>(w) / 2;
  Opt<double> out;
  // n is the number of valid rows in the window ending at row i. It is raised when row i is valid
  // and lowered at the end of each pass once the oldest row leaves.
  uint64_t n = 0;
  for (int64_t i = 0; i < length; ++i) {
    // Every row starts null. Only a valid row whose window holds at least min_valid valid values
    // is overwritten.
    out.push_back(null);
    if (x[i]) {
      ++n;
      uint64_t less = 0;
      uint64_t equal = 0;
      // Only the earlier rows of the window are scanned. The row itself is the "1 +" in the rank.
      for (int64_t k = std::max<int64_t>(0, i - w + 1); k < i; ++k) {
        if (!x[k]) continue;
        // Any comparison with NaN is false, so a NaN row adds to neither count. A NaN at row i
        // sees no earlier value below or equal, and gets rank 1. Also -0.0 == 0.0 counts as a tie.
        if (*x[k] < *x[i]) ++less;
        if (*x[k] == *x[i]) ++equal;
      }
      if (n >= min_valid) {
        // Ties share the average rank. For {3, 1, 2, 2} with w 3, row 3 sees the earlier values 1
        // and 2: less 1, equal 1, so the rank is 1 + 1 + 0.5 = 2.5.
        double r = 1.0 + static_cast<double>(less) + static_cast<double>(equal) / 2.0;
        // Descending mirrors the rank within the n valid values: with n 3, 2.5 becomes 3 + 1 - 2.5
        // = 1.5.
        if (rev) r = static_cast<double>(n) + 1.0 - r;
        // As a fraction: 2.5 / 3 = 0.8333333333333334.
        if (pct) r /= static_cast<double>(n);
        out.back() = r;
      }
    }
    // The oldest row leaves only after row i is ranked, and the step runs on null rows too. In {5,
    // 1, 9, null, 2} with w 3, the null row 3 drops the 1 at row 1, leaving n 1 for row 4.
    if (i >= w - 1 && x[i - w + 1]) --n;
  }
  return out;
}

template <class T>
Opt<double> rank(const Column& x, uint64_t window, std::optional<uint64_t> min_periods, bool pct, bool rev) {
  // read_result turns the kernel's column back into optional doubles, so nulls and NaN can be
  // compared bit for bit.
  return read_result(rolling_rank(NumericView<T>(x), window, min_periods, pct, rev, "x"));
}

struct Case {
  const char* what;
  Opt<double> input;
  uint64_t window;
  std::optional<uint64_t> min_periods;
  bool pct, rev;
  Opt<double> want;
};

const Case kCases[] = {
    {"ties share the average rank", {3, 1, 2, 2}, 3, null, false, false, {1, 1, 2, 2.5}},
    {"descending", {3, 1, 2, 2}, 3, null, false, true, {1, 2, 2, 1.5}},
    {"as a fraction of n", {3, 1, 2, 2}, 3, null, true, false, {1.0, 0.5, 0.6666666666666666, 0.8333333333333334}},
    {"descending fraction", {3, 1, 2, 2}, 3, null, true, true, {1.0, 1.0, 0.6666666666666666, 0.5}},
    {"a null row is null; nulls in the window lower n", {3, null, 1, 2}, 3, 1, true, false, {1.0, null, 0.5, 1.0}},
    {"the leaving step runs on a null row too", {5, 1, 9, null, 2}, 3, 1, false, false, {1, 1, 3, null, 1}},
    {"window longer than the column: w = length, default min_periods 2", {4, 3, 2, 1}, 10, null, false, false,
     {null, 1, 1, 1}},
    {"min_periods above w is not capped", {1, 2, 3}, 2, 3, false, false, {null, null, null}},
    {"a single value", {42}, 5, null, true, false, {1.0}},
    {"NaN counts in n but ranks first and moves nothing", {2, N, 1, 2, N}, 5, 1, false, false, {1, 1, 1, 2.5, 1}},
    {"NaN descending: n + 1 - 1", {2, N, 1}, 5, 1, false, true, {1, 2, 3}},
    {"-0.0 equals 0.0", {0.0, -0.0, 0.0}, 3, 1, false, false, {1, 1.5, 2}},
    {"empty", {}, 3, null, false, false, {}},
};

TEST(RollingRank, EdgeCasesBitForBit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case is held against its written values and against the rescan. The table thus pins the
    // rescan too, which the random test then trusts.
    const Opt<double> got = rank<double>(typed_column<double>(c.input), c.window, c.min_periods, c.pct, c.rev);
    expect_bits(c.want, got);
    expect_bits(rescan<double>(c.input, c.window, c.min_periods, c.pct, c.rev), got, "rescan");
  }
}

TEST(RollingRank, Int64ComparesExactlyBeyondDoublePrecision) {
  // 2^60 + 1 and 2^60 are one double; as integers they are distinct.
  const int64_t big = int64_t{1} << 60;
  // Worked with window 6. Row 2 (big + 1) sees big + 1 and big: 1 + 1 + 0.5 = 2.5. INT64_MAX is
  // above three: 4. Row 5 (big) is above INT64_MIN and ties one big: 2.5.
  const Opt<int64_t> x = {big + 1, big, big + 1, INT64_MAX, INT64_MIN, big};
  const Opt<double> got = rank<int64_t>(typed_column<int64_t>(x), 6, 1, false, false);
  expect_bits({1, 1, 2.5, 4, 1, 2.5}, got);
}

template <class T>
T random_value(std::mt19937_64& rng, int distinct) {
  // v lies in [-distinct / 2, distinct - 1 - distinct / 2]. A small distinct gives many ties.
  const int v = static_cast<int>(rng() % static_cast<uint64_t>(distinct)) - distinct / 2;
  if constexpr (std::is_floating_point_v<T>) {
    // In one draw in sixteen each, the value is a NaN, a -0.0, a half step, an infinity with the
    // sign of v, or a denormal multiple of v. Otherwise it is v itself.
    switch (rng() % 16) {
      case 0: return std::numeric_limits<T>::quiet_NaN();
      case 1: return static_cast<T>(-0.0);
      case 2: return static_cast<T>(v) + static_cast<T>(0.5);
      case 3: return v < 0 ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
      case 4: return std::numeric_limits<T>::denorm_min() * static_cast<T>(v);
      default: return static_cast<T>(v);
    }
  } else {
    // Neighbours above 2^53 (which a comparison through doubles would merge) and the extremes.
    switch (rng() % 8) {
      // A negative v is replaced by 0, so neither extreme can overflow.
      case 0: return std::numeric_limits<T>::min() + (v < 0 ? 0 : v);
      case 1: return std::numeric_limits<T>::max() - (v < 0 ? 0 : v);
      // For int32_t the discarded branch leaves only the fallthrough, so that case gives v.
      case 2: if constexpr (std::is_same_v<T, int64_t>) return (int64_t{1} << 55) + v;
              [[fallthrough]];
      default: return static_cast<T>(v);
    }
  }
}

template <class T>
void differential(uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 150; ++round) {
    // One round in five is short (0 to 7 rows, so empty columns come up). The rest run up to 1499
    // rows.
    const std::size_t length = rng() % 5 == 0 ? rng() % 8 : rng() % 1500;
    const int distinct = 1 + static_cast<int>(rng() % 12);
    // 0 to 3 rows in eight are null.
    const unsigned null_share = static_cast<unsigned>(rng() % 4);  // in eighths
    Opt<T> x;
    for (std::size_t i = 0; i < length; ++i) {
      if (rng() % 8 < null_share) {
        x.push_back(null);
      } else {
        x.push_back(random_value<T>(rng, distinct));
      }
    }
    std::vector<std::size_t> sizes;
    for (std::size_t left = length; left > 0;) {
      // Chunks run from 1 to 400 rows, so none is empty.
      const std::size_t cut = std::min<std::size_t>(left, 1 + rng() % 400);
      sizes.push_back(cut);
      left -= cut;
    }
    // The last choice is always longer than the column, to exercise the shortened window.
    const uint64_t windows[] = {1, 2, 3, 1 + rng() % 40, 1 + rng() % 600, length + rng() % 5 + 1};
    const uint64_t window = windows[rng() % 6];
    std::optional<uint64_t> min_periods;
    // min_periods may exceed the window by up to 2, checking that it is not capped.
    if (rng() % 2) min_periods = rng() % (window + 3);
    const bool pct = rng() % 2;
    const bool rev = rng() % 2;
    SCOPED_TRACE("round " + std::to_string(round) + ": length " + std::to_string(length) + ", window " +
                 std::to_string(window));
    const Column column = typed_column<T>(x, sizes);
    expect_bits(rescan<T>(x, window, min_periods, pct, rev), rank<T>(column, window, min_periods, pct, rev));
    // The first failing round ends the seed, so one fault does not repeat 150 times.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RollingRank, SameAsTheRescanOnRandomColumns) {
  differential<double>(1);
  differential<float>(2);
  differential<int64_t>(3);
  differential<int32_t>(4);
}

TEST(RollingRank, ZeroWindowIsAFault) {
  // An empty column throws too, so the window is checked before any row is read.
  for (const Column& x : {typed_column<double>({1, 2}), typed_column<double>({})}) {
    EXPECT_THROW(rolling_rank(NumericView<double>(x), 0, null, false, false, "x"), Fault);
  }
}

}  // namespace
}  // namespace kestrel
