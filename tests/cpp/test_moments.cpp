// Rolling skewness and kurtosis from running power sums, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/features.h"
#include "src/error.h"
#include "tests/cpp/rolling_results.h"

namespace kestrel {
namespace {

using test::expect_bits;
using test::f64_column;
using test::Opt;
using test::read_result;
using test::typed_column;

// A quiet NaN placed among the inputs, to see what a NaN does to the windows that hold it and to
// those after it.
constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr auto null = std::nullopt;

// Runs the rolling skewness kernel over a Float64 view, with an optional min_periods, and reads
// its rows back as optional doubles.
Opt<double> skew(const Column& x, uint64_t window, std::optional<uint64_t> min_periods = null) {
  return read_result(ts_vskew_to(NumericView<double>(x), window, min_periods, "x"));
}
// The same as skew above, for the rolling kurtosis kernel.
Opt<double> kurt(const Column& x, uint64_t window, std::optional<uint64_t> min_periods = null) {
  return read_result(ts_vkurt_to(NumericView<double>(x), window, min_periods, "x"));
}

// One row of the table: skew and kurt share the input, window and min_periods, each with its own
// expected rows.
struct Case {
  const char* what;
  Opt<double> input;
  uint64_t window;
  std::optional<uint64_t> min_periods;
  Opt<double> skew;
  Opt<double> kurt;
};

// Skew never has a value with fewer than 3 values in its window, and kurt none with fewer than 4,
// whatever min_periods says. In the null case, {1, 2, null, 4, 8, null} with window 4 holds 1, 2
// and 4 at row 3, so skew matches the doubling case's row 2. Kurt never reaches 4 values there, so
// it stays null.
const Case kCases[] = {
    {"doubling values", {1, 2, 4, 8}, 4, null,
     {null, null, 0.9352195295828349, 1.137624366957689}, {null, null, null, 0.7576559546313817}},
    {"symmetric start: raw moments leave a residue, then a jump", {1, 2, 3, 4, 10}, 5, null,
     {null, null, -1.3053503572900975e-14, -9.230220894641107e-15, 1.6970562748477118},
     {null, null, null, -1.1999999999999957, 3.1520000000000223}},
    {"floors hold against a smaller min_periods", {1, 2, 4, 8, 3}, 5, 0,
     {null, null, 0.9352195295828349, 1.137624366957689, 1.3385038869326558},
     {null, null, null, 0.7576559546313817, 2.0210170763745268}},
    {"skew window 2, kurt window 3: the floor is never met", {1, 5, 2, 8, 3}, 2, 1,
     {null, null, null, null, null}, {null, null, null, null, null}},
    {"a flat window reads 0.0, not null", {7, 7, 7, 7, 7}, 4, null,
     {null, null, 0.0, 0.0, 0.0}, {null, null, null, 0.0, 0.0}},
    {"a null lowers n without shortening the window", {1, 2, null, 4, 8, null}, 4, 1,
     {null, null, null, 0.9352195295828349, 0.9352195295828349, null}, {null, null, null, null, null, null}},
    {"after a NaN enters, every result with enough values is 0.0", {1, 2, 4, N, 8, 3, 9, 1}, 4, null,
     {null, null, 0.9352195295828349, 0.0, 0.0, 0.0, 0.0, 0.0}, {null, null, null, 0.0, 0.0, 0.0, 0.0, 0.0}},
    {"min_periods above the window is capped at it", {1, 2, 4, 8}, 4, 100,
     {null, null, null, 1.137624366957689}, {null, null, null, 0.7576559546313817}},
    {"empty", {}, 3, null, {}, {}},
};

TEST(RollingMoments, EdgeCasesBitForBit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The kurtosis of a 3-row window can never be met; kCases gives windows for both at once.
    const uint64_t kurt_window = c.window == 2 ? 3 : c.window;
    // Each expected row is compared bit for bit against the result.
    expect_bits(c.skew, skew(f64_column(c.input), c.window, c.min_periods), "skew");
    expect_bits(c.kurt, kurt(f64_column(c.input), kurt_window, c.min_periods), "kurt");
  }
}

// The same rows must come out bit for bit when the column is split into different chunks, or
// stored as Int32.
TEST(RollingMoments, SameForEveryChunkingAndInputType) {
  Opt<double> input;
  Opt<int32_t> ints;
  for (int i = 0; i < 80; ++i) {
    // Rows with i % 9 == 4 are nulls, and rows 30 and 31 add two nulls side by side.
    const bool gap = i % 9 == 4 || i == 30 || i == 31;
    // (i * 37) % 23 lies in 0..22, so v is a whole number in -11..11. It is exact in both int32
    // and double, so both column types start from the same values.
    const int v = (i * 37) % 23 - 11;
    input.push_back(gap ? std::nullopt : std::optional<double>(v));
    ints.push_back(gap ? std::nullopt : std::optional<int32_t>(v));
  }
  // The last window, 200, is longer than the 80 rows.
  for (uint64_t window : {3, 4, 7, 20, 200}) {
    SCOPED_TRACE("window " + std::to_string(window));
    const Opt<double> s = skew(f64_column(input), window, 2);
    const Opt<double> k = kurt(f64_column(input), window, 2);
    // {1, 0, 40, 39} and {13, 13, 13, 41} both sum to 80; the first includes a one-row chunk and
    // an empty one.
    expect_bits(s, skew(f64_column(input, {1, 0, 40, 39}), window, 2), "skew, chunked");
    expect_bits(k, kurt(f64_column(input, {13, 13, 13, 41}), window, 2), "kurt, chunked");
    const Column x32 = typed_column<int32_t>(ints, {50, 30});
    expect_bits(s, read_result(ts_vskew_to(NumericView<int32_t>(x32), window, 2, "x")), "skew, Int32");
    expect_bits(k, read_result(ts_vkurt_to(NumericView<int32_t>(x32), window, 2, "x")), "kurt, Int32");
  }
}

// The kernels form skewness and kurtosis a block of rows at a time; row by row, with the scalar
// window formulas, the bits must be the same: across block edges, in a flat stretch, after a NaN,
// with nulls or none, for windows shorter and longer than a block.
TEST(RollingMoments, BlocksGiveTheRowByRowBits) {
  // One pass with no nulls, and one with nulls at every i % 13 == 6 and a run of 30 nulls from row
  // 200.
  for (const bool nulls : {false, true}) {
    Opt<double> input;
    for (int i = 0; i < 500; ++i) {
      if (nulls && (i % 13 == 6 || (i >= 200 && i < 230))) {
        input.push_back(null);
      } else if (i >= 60 && i < 90) {
        input.push_back(-3.5);  // flat
      } else {
        input.push_back(50.0 + std::sin(i * 0.83) * 4.0 + (i % 7) * 0.3);
      }
    }
    // The same column with a NaN at row 450.
    Opt<double> poisoned = input;
    poisoned[450] = N;
    for (const Opt<double>* values : {&input, &poisoned}) {
      for (uint64_t window : {3, 4, 5, 16, 17, 40, 1000}) {
        SCOPED_TRACE("nulls " + std::to_string(nulls) + ", window " + std::to_string(window));
        const Column column = f64_column(*values);
        const NumericView<double> view(column);
        Opt<double> want_skew, want_kurt;
        PowerSums<3> s3;
        // walk_window feeds the running power sums row by row. The scalar formula runs only once
        // at least 3 values are in the window, matching the kernel's floor. min_periods 1 below
        // leaves that floor as the only limit.
        walk_window(view, window, s3, [&](int64_t, Element, const PowerSums<3>& s) {
          want_skew.push_back(s.n >= 3 ? std::optional<double>(window_skew(s)) : null);
        });
        PowerSums<4> s4;
        walk_window(view, window, s4, [&](int64_t, Element, const PowerSums<4>& s) {
          want_kurt.push_back(s.n >= 4 ? std::optional<double>(window_kurt(s)) : null);
        });
        // A NaN from the scalar formula is expected as null from the kernel.
        for (auto& v : want_skew) if (v && std::isnan(*v)) v = null;
        for (auto& v : want_kurt) if (v && std::isnan(*v)) v = null;
        expect_bits(want_skew, skew(f64_column(*values), window, 1), "skew");
        expect_bits(want_kurt, kurt(f64_column(*values), window, 1), "kurt");
        // A different chunk layout for each moment must still give the row-by-row bits.
        expect_bits(want_skew, skew(f64_column(*values, {17, 200, 100}), window, 1), "skew, chunked");
        expect_bits(want_kurt, kurt(f64_column(*values, {5, 16, 300}), window, 1), "kurt, chunked");
      }
    }
  }
}

// A window of 0 throws Fault for both moments, even on a non-empty column.
TEST(RollingMoments, ZeroWindowIsAFault) {
  const Column x = f64_column({1, 2, 3});
  EXPECT_THROW(ts_vskew_to(NumericView<double>(x), 0, null, "x"), Fault);
  EXPECT_THROW(ts_vkurt_to(NumericView<double>(x), 0, null, "x"), Fault);
}

}  // namespace
}  // namespace kestrel
