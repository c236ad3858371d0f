// Exponentially weighted rolling mean, bit for bit, and its integer power.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernels/rolling_ewm.h"
#include "core/error.h"
#include "tests/cpp/rolling_results.h"

namespace kestrel {
namespace {

using namespace test::rolling;

// Wraps rolling_ewm on a double view and reads its result back into optional values for
// comparison. min_periods defaults to null.
Opt<double> ewm(const Column& x, uint64_t window, std::optional<uint64_t> min_periods = null) {
  return read_result(rolling_ewm(NumericView<double>(x), window, min_periods, "x"));
}

// One input column, window and min_periods, with the expected output compared bit for bit.
struct Case {
  const char* what;
  Opt<double> input;
  uint64_t window;
  std::optional<uint64_t> min_periods;
  Opt<double> want;
};

// Worked number for the first case: window 3 gives beta 1/3. Row 1 is (2 + 1/3·1)/(1 + 1/3) =
// 1.75. At row 3 the window holds 2, 3, 4, giving (4 + 1 + 2/9)/(13/9) ≈ 3.6154. In the null case
// row 2 weighs 1 by beta, not beta², so a null does not age the weights. The null still takes a
// window slot, so the 1 leaves at row 3.
const Case kCases[] = {
    {"alpha 2/3; at row 3 the value 1 has left", {1, 2, 3, 4}, 3, null,
     {1.0, 1.7500000000000002, 2.615384615384615, 3.6153846153846154}},
    {"a null neither enters nor ages the weights", {1, null, 3, 4}, 3, null, {1.0, 1.0, 2.5000000000000004, 3.75}},
    {"alpha 1/2, min_periods 2", {1, 2, 3, 4}, 4, null, {null, 1.6666666666666667, 2.4285714285714284, 3.2666666666666666}},
    {"window 2: beta 0, the newest valid value", {5, null, null, 7, 8}, 2, null, {5, 5, null, 7, 8}},
    {"window 1: beta -1, each valid value itself", {5, null, -3, 2.5}, 1, null, {5, null, -3, 2.5}},
    {"a NaN voids the windows holding it, then leaves", {1, 2, N, 4, 5, 6}, 2, 1, {1, 2, null, null, 5, 6}},
    {"min_periods capped at the window", {1, 2, 3, 4}, 3, 9, {null, null, 2.615384615384615, 3.6153846153846154}},
    // With min_periods 0 an emptied window would divide the sum's rounding residue by
    // 1 - beta^0 = 0: -inf. It has no mean; the residue stays in the sum for the rows after.
    {"an empty window has no mean, not an infinite one", {-7.3, 6.9, 5.3, null, null, null, 1.5}, 3, 0,
     {-7.3, 3.349999999999999, 4.699999999999999, 5.7, 5.299999999999999, null, 1.4999999999999998}},
    {"no valid value yet", {null, null, 2}, 4, 0, {null, null, 2}},
    {"empty", {}, 3, null, {}},
};

TEST(RollingEwm, EdgeCasesBitForBit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // expect_bits compares exact bit patterns, so even a last-bit rounding change fails.
    expect_bits(c.want, ewm(f64_column(c.input), c.window, c.min_periods));
  }
}

// Non-finite values are counted, not summed: a window holding one has no mean, and once it has
// left, every result is bit for bit that of the same column with a null in its place.
TEST(RollingEwm, NonFiniteValuesHeal) {
  // Each spoil puts a non-finite value into chosen rows of one walk. The expected result is the
  // walk with nulls there, with results also voided wherever a window holds a spoiled row.
  constexpr double I = std::numeric_limits<double>::infinity();
  const Opt<double> walk = {3.5, -1.25, 7.0, 2.0, null, 4.5, 9.75, -6.0, 1.5, 0.25, 8.0, 5.5, null, -2.75, 3.0, 6.25};
  struct Spoil {
    const char* what;
    std::vector<std::pair<std::size_t, double>> rows;
  };
  const Spoil spoils[] = {
      {"NaN at the first row", {{0, N}}},
      {"NaN at the last row", {{15, N}}},
      {"+inf", {{5, I}}},
      {"-inf", {{5, -I}}},
      {"+inf and -inf together", {{3, I}, {4, -I}}},
      {"several apart", {{1, N}, {7, I}, {12, N}}},
      {"every row", {{0, N}, {1, N}, {2, N}, {3, N}, {4, N}, {5, N}, {6, N}, {7, N},
                     {8, N}, {9, N}, {10, N}, {11, N}, {12, N}, {13, N}, {14, N}, {15, N}}},
  };
  for (const Spoil& spoil : spoils) {
    for (uint64_t window : {1, 2, 3, 5, 16, 40}) {
      // Both the default min_periods and 0 are run; with 0, windows emptied by the nulls must
      // still give no mean.
      for (std::optional<uint64_t> min_periods : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
        SCOPED_TRACE(std::string(spoil.what) + ", window " + std::to_string(window));
        Opt<double> spoiled = walk, nulled = walk;
        for (const auto& [row, value] : spoil.rows) {
          spoiled[row] = value;
          nulled[row] = null;
        }
        Opt<double> want = ewm(f64_column(nulled), window, min_periods);
        for (const auto& [row, value] : spoil.rows) {
          // A value at row r lies in the windows ending at rows r through r + window − 1, clamped
          // to the column end.
          for (std::size_t i = row; i < std::min<std::size_t>(walk.size(), row + window); ++i) want[i] = null;
        }
        // The spoiled column is split into chunks of 4, 5 and the rest, so chunk boundaries fall
        // among spoiled rows too.
        expect_bits(want, ewm(f64_column(spoiled, {4, 5}), window, min_periods));
      }
    }
  }
}

TEST(RollingEwm, ChunkingChangesNothing) {
  Opt<double> input;
  // Every sixth row starting at row 2 is null, so the nulls fall on both sides of chunk edges.
  for (int i = 0; i < 50; ++i) input.push_back(i % 6 == 2 ? std::nullopt : std::optional<double>(std::cos(i) * 10));
  for (uint64_t window : {1, 2, 5, 17, 80}) {
    // The chunk sizes 7, 0, 30, 13 sum to the 50 rows and include an empty chunk.
    expect_bits(ewm(f64_column(input), window), ewm(f64_column(input, {7, 0, 30, 13}), window),
                "window " + std::to_string(window));
  }
}

TEST(RollingEwm, PowerIsRepeatedSquaringLowestBitFirst) {
  // The weights must be the compiler runtime's integer power, not std::pow.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> base(-1.0, 1.0);
  int differs_from_pow = 0;
  for (int k = 0; k < 2000; ++k) {
    const double x = base(rng);
    // Exponents run from −100 to 299, which covers negative, zero and large powers.
    const int n = static_cast<int>(rng() % 400) - 100;
    // ASSERT stops at the first mismatch and prints the base and exponent that caused it.
    ASSERT_EQ(std::bit_cast<uint64_t>(__builtin_powi(x, n)), std::bit_cast<uint64_t>(powi(x, n))) << x << "^" << n;
    if (powi(x, n) != std::pow(x, n)) ++differs_from_pow;
  }
  // At least one draw must differ from std::pow. Otherwise the loop would not show that the two
  // powers can disagree.
  EXPECT_GT(differs_from_pow, 0);
  EXPECT_EQ(powi(0.0, 0), 1.0);
  EXPECT_EQ(powi(-1.0, 7), -1.0);
}

// A window of 0 has no rows to average, and rolling_ewm rejects it with a Fault instead of
// returning a column.
TEST(RollingEwm, ZeroWindowIsAFault) {
  const Column x = f64_column({1, 2});
  EXPECT_THROW(rolling_ewm(NumericView<double>(x), 0, null, "x"), Fault);
}

}  // namespace
}  // namespace kestrel
